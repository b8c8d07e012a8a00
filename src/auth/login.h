#pragma once
// Sign-in through GitHub's device flow and the hosted backend, sign-out, checks of stored
// credentials against GitHub and the cloud API, and the bearer every cloud request carries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "cloud/credentials.h"

namespace vorn::auth {

// Each blank field means the default.
struct AuthEndpoints {
  std::string GitHubDeviceCodeURL;   // <GitHub web>/login/device/code
  std::string GitHubAccessTokenURL;  // <GitHub web>/login/oauth/access_token
  std::string ConvexSiteURL;         // ConvexSiteURLFromEnv()
  std::string CloudURL;              // cloud::CloudURL()
};

// The time limit of each request of a sign-in, and of a check of a token or session.
inline constexpr std::chrono::seconds kLoginRequestTimeout{30};
inline constexpr std::chrono::seconds kTokenCheckTimeout{5};

// Waits for d unless stop is requested first (then Cancelled()).
using SleepFunc = std::function<Status(std::chrono::milliseconds d, std::stop_token stop)>;

struct LoginOptions {
  std::string MachineName;
  AuthEndpoints Endpoints;
  const base::http::Client* HTTPClient = nullptr;  // nullptr: kLoginRequestTimeout for every request
  std::ostream* Out = nullptr;                     // nullptr: nothing is printed
  SleepFunc Sleep;                                 // empty: a real wait
  std::function<int64_t()> Now;                    // Unix nanoseconds; empty: the clock
};

Result<cloud::CloudCredentials> Login(std::stop_token stop, const LoginOptions& opts);
// Clears the identity of credentials.json; the credential-store item and the machine id stay.
Status Logout(std::stop_token stop, const AuthEndpoints& endpoints, const base::http::Client* client);

struct GitHubTokenValidation {
  bool Valid = false;
  std::string Login;
  int64_t UserID = 0;
  int StatusCode = 0;  // 0 when no request was made
  std::string Error;   // the reason when not valid
};

struct CloudAPISessionValidation {
  bool Valid = false;
  std::string UserID;
  std::string Login;
  int StatusCode = 0;
  std::string Error;
};

// The error is set only when no HTTP answer was obtained. client nullptr: kTokenCheckTimeout.
Result<GitHubTokenValidation> ValidateGitHubAccessToken(std::stop_token stop,
                                                        const base::http::Client* client,
                                                        std::string_view token);
Result<CloudAPISessionValidation> ValidateCloudAPISession(std::stop_token stop,
                                                          const base::http::Client* client,
                                                          std::string_view token);
Result<CloudAPISessionValidation> validateCloudAPISessionAtURL(std::stop_token stop,
                                                               const base::http::Client* client,
                                                               std::string_view cloud_url,
                                                               std::string_view token);

inline constexpr std::string_view kKindVornCLI = "vorn-cli";
inline constexpr std::string_view kKindGitHub = "github";
inline constexpr std::string_view kKindLegacy = "legacy";

struct CloudAPIBearer {
  std::string token;
  std::string kind;  // "vorn-cli" or "github"
};
// The stored CLI session token, else a GitHub token. An expired session is an error (of kind
// ErrorKind::kSessionExpired, whose bearer kind is "vorn-cli"), never a fallback to GitHub.
Result<CloudAPIBearer> CloudAPITokenWithKind();
Result<std::string> CloudAPIToken();
// The kind a failed bearer choice had: "vorn-cli" for an expired session, else "".
std::string BearerKindOfError(const Error& err);
// The GitHub token of the whole system (environment, credential store, legacy file fields).
Result<std::string> GitHubAccessToken();

// ---- steps of the sign-in, exposed for tests ----

struct deviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t expires_in = 0;
  int64_t interval = 0;
  std::string error;
};

struct accessTokenResponse {
  std::string access_token;
  std::string token_type;
  std::string scope;
  int64_t expires_in = 0;
  std::string refresh_token;
  int64_t refresh_token_expires_in = 0;
  std::string error;
};

struct completeAuthRequest {
  std::string github_access_token;
  std::string machine_id;
  std::string machine_name;
  std::string vorn_version;
};

struct CompleteAuthResponse {
  std::string user_id;
  std::string login;
  std::string avatar_url;
  std::string github_app_install_url;
  std::string cli_session_token;
  int64_t cli_session_expires_at = 0;  // Unix milliseconds; 0: none
};

Result<deviceCodeResponse> requestGitHubDeviceCode(std::stop_token stop, const base::http::Client& client,
                                                   const std::string& url, const std::string& client_id);
Result<accessTokenResponse> pollGitHubAccessToken(std::stop_token stop, const base::http::Client& client,
                                                  const std::string& url, const std::string& client_id,
                                                  const deviceCodeResponse& device, const SleepFunc& sleep,
                                                  const std::function<int64_t()>& now);
Result<CompleteAuthResponse> completeConvexAuth(std::stop_token stop, const base::http::Client& client,
                                                const std::string& site_url, const completeAuthRequest& req);

}  // namespace vorn::auth
