#pragma once
// Which GitHub access token to use now: the environment, the credential-store item of the
// signed-in identity (refreshed shortly before it expires), or a token an older sign-in left in
// credentials.json (moved into the store on first read).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace vorn::authstore {

inline constexpr std::string_view kKeychainService = "vorn";
// Host name of GitHub's website; the account names of the store items start with it.
inline constexpr std::string_view kGitHubWebDomain = "github.com";
inline constexpr int64_t kTokenRefreshSkewNanos = int64_t{5} * 60 * 1000000000;
// The time limit of a refresh of the GitHub token when the caller gives no client.
inline constexpr std::chrono::seconds kTokenRefreshTimeout{30};

// Times are Unix nanoseconds in UTC; 0 is the zero time (no expiry).
struct GitHubToken {
  std::string AccessToken;
  int64_t AccessTokenExpiresAt = 0;
  std::string RefreshToken;
  int64_t RefreshTokenExpiresAt = 0;
};

struct TokenWithSource {
  std::string token;
  std::string source;  // "env", "keychain" or "legacy"
};

Result<TokenWithSource> GitHubAccessTokenWithSource();
Result<std::string> GitHubAccessToken();
std::string GitHubKeychainAccount(std::string_view userID, std::string_view login);
Status StoreGitHubToken(std::string_view account, const GitHubToken& token);
Result<GitHubToken> loadKeychainToken(std::string_view account);

// The base of GitHub's web endpoints: VORN_GITHUB_WEB_URL (trimmed, no trailing "/") when set,
// else "https://github.com".
std::string GitHubWebBaseURL();

// ---- pieces below are exposed for the sign-in and for tests ----

// Compact JSON of the store item's secret, and its reading.
Result<std::string> EncodeGitHubToken(const GitHubToken& token);
Result<GitHubToken> ParseGitHubToken(std::string_view text);

// This package's own record of the "cloud" member of credentials.json.
struct cloudCredentials {
  std::string GitHubAccessToken;
  int64_t GitHubAccessTokenExpiresAt = 0;
  std::string GitHubRefreshToken;
  int64_t GitHubRefreshTokenExpiresAt = 0;
  std::string GitHubKeychainAccount;
  std::string CLISessionToken;
  int64_t CLISessionExpiresAt = 0;
  std::string UserID;
  std::string Login;
  std::string AvatarURL;
  std::string MachineID;
  std::string MachineName;
  int64_t ObtainedAt = 0;
};

struct LoadedCredentials {
  std::string path;
  std::optional<cloudCredentials> creds;
};
Result<LoadedCredentials> loadCredentials();
Status writeCredentials(const std::string& path, const cloudCredentials& creds);
std::string githubKeychainAccountForCloud(const cloudCredentials& creds);
GitHubToken legacyTokenFromCloud(const cloudCredentials& creds);

struct accessTokenResponse {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  int64_t refresh_token_expires_in = 0;
  std::string error;
  std::string error_description;
  std::string message;
};

struct ValidToken {
  std::string access_token;
  bool changed = false;
};
// client: nullptr means a client with a 30-second timeout.
Result<ValidToken> validStoredToken(GitHubToken& token, int64_t now_nanos, const base::http::Client* client);
Result<accessTokenResponse> refreshGitHubAccessToken(std::string_view refresh_token,
                                                     const base::http::Client* client);

Error tokenError();
Error reloginError(std::string_view reason);
std::string firstNonEmpty(const std::vector<std::string_view>& values);

// RFC 3339 in UTC (the zero time as "0001-01-01T00:00:00Z"), and back; nullopt for bad text.
std::string FormatTime(int64_t nanos);
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace vorn::authstore
