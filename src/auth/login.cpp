/*
 * Signs the user in through GitHub's device flow and keeps the resulting session on this machine.
 * Login drives the steps in a fixed order: it gets a device code, shows the user code, polls for
 * an access token, trades that token at the site for an account and CLI session token, checks the
 * session and stores everything last. The validation functions report a refused token in their
 * result and keep failure for a request that could not be completed. Later calls to
 * CloudAPITokenWithKind choose between the stored session token and the GitHub token.
 */
#include "auth/login.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <sstream>

#include "authstore/github_token.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "buildconfig/config.h"
#include "cloud/settings.h"
#include "termstyle/show_controls.h"
#include "version/version.h"

namespace vorn::auth {

using base::TrimSpace;
using base::json::DecodeFirstValue;
using base::json::Json;
using base::json::OJson;

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr size_t kErrorReplyLimit = 4096;

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

std::string UserAgent() { return "vorn/" + version::Current(); }

// Drops outer spaces and then trailing slashes, so a path that starts with a slash can be
// appended: "host/ " becomes "host".
std::string TrimURL(std::string_view s) { return base::TrimRight(TrimSpace(s), "/"); }

int64_t ClockNow() { return base::timeutil::NowNanos(); }

// The predicate never holds, so a spurious wake-up goes back to waiting and only the timeout or a
// stop request ends the wait. The stop is tested afterwards, because wait_for returns false in
// both cases.
Status RealSleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  if (stop.stop_requested()) return Fail(Cancelled());
  return {};
}

// Reads members leniently into the fields; a wrong type is an error.
struct Reader {
  // A reference, so the parsed value must outlive the reader.
  const Json& obj;
  // Holds the first error; later reads then do nothing, which lets a parser list its fields and
  // test st once at the end.
  Status st;
  void text(std::string_view key, std::string& out) {
    if (!st) return;
    auto v = base::json::GetString(obj, key);
    if (!v)
      st = Fail(v.error());
    else
      out = std::move(*v);
  }
  void integer(std::string_view key, int64_t& out) {
    if (!st) return;
    auto v = base::json::GetInt(obj, key);
    if (!v)
      st = Fail(v.error());
    else
      out = *v;
  }
};

// A bare null passes like an object; arrays, strings, numbers and booleans are refused by type
// name.
Status RequireObject(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Fail("cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

// Checks only the shape of the reply. An error member or a missing code is left to
// requestGitHubDeviceCode.
Result<deviceCodeResponse> ParseDeviceCode(const std::string& body) {
  auto j = DecodeFirstValue(body);
  if (!j) return Fail(j.error());
  if (auto st = RequireObject(*j); !st) return Fail(st.error());
  deviceCodeResponse r;
  Reader rd{*j, {}};
  rd.text("device_code", r.device_code);
  rd.text("user_code", r.user_code);
  rd.text("verification_uri", r.verification_uri);
  rd.integer("expires_in", r.expires_in);
  rd.integer("interval", r.interval);
  rd.text("error", r.error);
  if (!rd.st) return Fail(rd.st.error());
  return r;
}

// One reader covers all the fields, so a wrongly typed scope fails the reply even if the access
// token is good.
Result<accessTokenResponse> ParseAccessToken(const std::string& body) {
  auto j = DecodeFirstValue(body);
  if (!j) return Fail(j.error());
  if (auto st = RequireObject(*j); !st) return Fail(st.error());
  accessTokenResponse r;
  Reader rd{*j, {}};
  rd.text("access_token", r.access_token);
  rd.text("token_type", r.token_type);
  rd.text("scope", r.scope);
  rd.integer("expires_in", r.expires_in);
  rd.text("refresh_token", r.refresh_token);
  rd.integer("refresh_token_expires_in", r.refresh_token_expires_in);
  rd.text("error", r.error);
  if (!rd.st) return Fail(rd.st.error());
  return r;
}

Result<CompleteAuthResponse> ParseComplete(const std::string& body) {
  auto j = DecodeFirstValue(body);
  if (!j) return Fail(j.error());
  if (auto st = RequireObject(*j); !st) return Fail(st.error());
  CompleteAuthResponse r;
  Reader rd{*j, {}};
  rd.text("user_id", r.user_id);
  rd.text("login", r.login);
  rd.text("avatar_url", r.avatar_url);
  rd.text("github_app_install_url", r.github_app_install_url);
  rd.text("cli_session_token", r.cli_session_token);
  rd.integer("cli_session_expires_at", r.cli_session_expires_at);
  if (!rd.st) return Fail(rd.st.error());
  return r;
}

// Caps at the largest value instead of overflowing. Dividing the room left keeps the test itself
// in range for a now of 0 or more: from 0, 9,223,372,036 seconds still fit and one more gives the
// cap.
int64_t AddSeconds(int64_t now, int64_t secs) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (secs > (kMax - now) / kSecond) return kMax;
  return now + secs * kSecond;
}

// The buffer starts zeroed and its last byte is held back, so a name cut short still ends in a
// null. Failure gives an empty name.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

base::http::Client DefaultClient(std::chrono::seconds timeout) {
  return base::http::Client(base::http::ClientOptions{.timeout = timeout});
}

}  // namespace

// ---- device flow ----

Result<deviceCodeResponse> requestGitHubDeviceCode(std::stop_token, const base::http::Client& client,
                                                   const std::string& url, const std::string& client_id) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = base::http::EncodeForm({{"client_id", client_id}, {"scope", "repo"}});
  req.headers = {{"Content-Type", std::string(kFormContentType)}, {"Accept", "application/json"}};
  auto resp = client.Do(req);
  if (!resp) return Fail(Wrap("request github device code", resp.error()));
  auto r = ParseDeviceCode(resp->body);
  if (!r) return Fail(Wrap("decode github device code response", r.error()));
  // The error is tested before the codes, since a refusal without codes would otherwise be
  // reported as a response with missing fields. The HTTP status is not consulted.
  if (!r->error.empty()) return Fail("github device code: " + termstyle::ShowControls(r->error));
  if (r->device_code.empty() || r->user_code.empty())
    return Fail("github device code response missing device_code or user_code");
  return r;
}

// Polls at once and then after each wait until a token, a final error, the deadline or a stop ends
// it.
Result<accessTokenResponse> pollGitHubAccessToken(std::stop_token stop, const base::http::Client& client,
                                                  const std::string& url, const std::string& client_id,
                                                  const deviceCodeResponse& device, const SleepFunc& sleep,
                                                  const std::function<int64_t()>& now) {
  const int64_t start = now();
  // A missing or non-positive lifetime falls back to 900 seconds, and an interval below 1 to 5
  // seconds.
  const int64_t deadline = AddSeconds(start, device.expires_in > 0 ? device.expires_in : 900);
  int64_t interval = device.interval >= 1 ? device.interval : 5;
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = base::http::EncodeForm({{"client_id", client_id},
                                     {"device_code", device.device_code},
                                     {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  req.headers = {{"Content-Type", std::string(kFormContentType)}, {"Accept", "application/json"}};
  req.same_origin_redirects = true;  // the device code is in the body
  for (;;) {
    // Tested before each request, so a wait that runs past the deadline is not followed by another
    // poll.
    if (now() > deadline) return Fail("github device authorization timed out");
    auto resp = client.Do(req);
    if (!resp) return Fail(Wrap("poll github access token", resp.error()));
    auto r = ParseAccessToken(resp->body);
    if (!r) return Fail(Wrap("decode github access token response", r.error()));
    // A token wins over an error member; a reply with neither gives no reason to wait, so it ends
    // the loop.
    if (!r->access_token.empty()) return r;
    if (r->error.empty()) return Fail("github access token response missing access_token");
    // The longer interval stays for the remaining polls: 5 seconds becomes 10, and a second
    // slow_down makes it 15.
    if (r->error == "slow_down") {
      interval += 5;
    } else if (r->error == "expired_token" || r->error == "incorrect_device_code") {
      return Fail(
          "github device authorization was rejected or expired; run `vorn auth login` again and use the "
          "newest code");
    } else if (r->error != "authorization_pending") {
      // authorization_pending skips this branch and goes on to the wait. Masking comes before
      // ShowControls so that the device code is looked for in the text as received.
      return Fail("github access token: " +
                  termstyle::ShowControls(base::http::MaskSecrets(r->error, {device.device_code})));
    }
    // The stop token reaches only the wait, so a stop asked for during a request takes effect
    // here.
    if (auto st = sleep(std::chrono::seconds(interval), stop); !st) return Fail(st.error());
  }
}

Result<CompleteAuthResponse> completeConvexAuth(std::stop_token, const base::http::Client& client,
                                                const std::string& site_url,
                                                const completeAuthRequest& body) {
  OJson j = OJson::object();
  j["github_access_token"] = body.github_access_token;
  j["machine_id"] = body.machine_id;
  j["machine_name"] = body.machine_name;
  j["vorn_version"] = body.vorn_version;
  auto payload = base::json::Encode(j);
  if (!payload) return Fail(Wrap("marshal auth complete payload", payload.error()));
  base::http::Request req;
  req.method = "POST";
  req.url = site_url + "/cx/auth/complete";
  req.body = *payload;
  req.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", UserAgent()}};
  req.max_response_bytes = size_t{64} << 20;
  req.max_error_response_bytes = kErrorReplyLimit;
  req.same_origin_redirects = true;  // the GitHub token is in the body
  auto resp = client.Do(req);
  if (!resp) return Fail(Wrap("auth complete request", resp.error()));
  // Only 200 counts as success, so a 204 is reported as a failure too.
  if (resp->status != 200) {
    std::string text = TrimSpace(std::string_view(resp->body).substr(0, kErrorReplyLimit));
    return Fail("auth complete: status " + termstyle::ShowControls(resp->status_text) + ": " +
                termstyle::ShowControls(base::http::MaskSecrets(text, {body.github_access_token})));
  }
  auto r = ParseComplete(resp->body);
  if (!r) return Fail(Wrap("decode auth complete response", r.error()));
  return r;
}

// Each step returns at its first failure, and nothing is stored before the session check is done.
// Missing configuration is found before the first request.
Result<cloud::CloudCredentials> Login(std::stop_token stop, const LoginOptions& opts) {
  std::string client_id = TrimSpace(buildconfig::GitHubClientIDOrEnv());
  if (client_id.empty()) return Fail("cloud auth not configured (dev build? set GITHUB_CLIENT_ID)");
  std::string site = TrimURL(opts.Endpoints.ConvexSiteURL);
  if (site.empty()) site = TrimURL(buildconfig::ConvexSiteURLFromEnv());
  if (site.empty()) return Fail("cloud auth not configured (dev build? set CONVEX_SITE_URL)");

  base::http::Client fallback = DefaultClient(kLoginRequestTimeout);
  const base::http::Client& client = opts.HTTPClient ? *opts.HTTPClient : fallback;
  // With both supplied by the caller, the polling loop can run without real time passing.
  const std::function<int64_t()> now = opts.Now ? opts.Now : std::function<int64_t()>(ClockNow);
  const SleepFunc sleep = opts.Sleep ? opts.Sleep : SleepFunc(RealSleep);
  const std::string web = authstore::GitHubWebBaseURL();
  std::string device_url = opts.Endpoints.GitHubDeviceCodeURL;
  if (base::IsBlank(device_url)) device_url = web + "/login/device/code";
  std::string token_url = opts.Endpoints.GitHubAccessTokenURL;
  if (base::IsBlank(token_url)) token_url = web + "/login/oauth/access_token";

  auto device = requestGitHubDeviceCode(stop, client, device_url, client_id);
  if (!device) return Fail(device.error());
  if (opts.Out) {
    // Both come from the peer: a code of escape sequences must not drive the terminal.
    std::string visit = device->verification_uri.empty() ? web + "/login/device" : device->verification_uri;
    *opts.Out << "Visit " << termstyle::ShowControls(visit) << "\n"
              << "Enter code: " << termstyle::ShowControls(device->user_code) << "\n";
    // Polling may block for minutes, so the code must leave the stream's buffer before it starts.
    opts.Out->flush();
  }
  auto token = pollGitHubAccessToken(stop, client, token_url, client_id, *device, sleep, now);
  if (!token) return Fail(token.error());

  auto machine_id = cloud::DefaultMachineID();
  if (!machine_id) return Fail(machine_id.error());
  // A blank name becomes the host name, and stays empty if that cannot be read.
  std::string machine_name = TrimSpace(opts.MachineName);
  if (machine_name.empty()) machine_name = HostName();

  auto complete = completeConvexAuth(
      stop, client, site,
      completeAuthRequest{token->access_token, *machine_id, machine_name, version::Current()});
  if (!complete) return Fail(complete.error());

  // One clock reading serves ObtainedAt and both GitHub expiry times, so they share a base.
  const int64_t t = now();
  cloud::CloudCredentials creds;
  creds.UserID = complete->user_id;
  creds.Login = complete->login;
  creds.AvatarURL = complete->avatar_url;
  creds.CLISessionToken = complete->cli_session_token;
  creds.MachineID = *machine_id;
  creds.MachineName = machine_name;
  creds.ObtainedAt = t;
  // Zero or less leaves the expiry unset, and CloudAPITokenWithKind then does not test the
  // session's age.
  if (complete->cli_session_expires_at > 0) {
    constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
    // The server's milliseconds become nanoseconds. Clamping first keeps the product in range:
    // 1,700,000,000,000 gives 1,700,000,000,000,000,000, while a value above kMaxMillis stops at
    // the cap.
    creds.CLISessionExpiresAt = std::min(complete->cli_session_expires_at, kMaxMillis) * 1000000;
  }
  creds.GitHubKeychainAccount = authstore::GitHubKeychainAccount(complete->user_id, complete->login);
  authstore::GitHubToken gh;
  gh.AccessToken = token->access_token;
  // 0 stands for an expiry the server did not give; 28,800 seconds would give t plus eight hours.
  gh.AccessTokenExpiresAt = token->expires_in > 0 ? AddSeconds(t, token->expires_in) : 0;
  gh.RefreshToken = token->refresh_token;
  gh.RefreshTokenExpiresAt =
      token->refresh_token_expires_in > 0 ? AddSeconds(t, token->refresh_token_expires_in) : 0;

  // Without a session token there is nothing to check, and the login can still complete with the
  // GitHub token alone. An empty cloud URL skips the check too.
  if (!base::IsBlank(creds.CLISessionToken)) {
    std::string cloud_url = TrimURL(opts.Endpoints.CloudURL);
    if (cloud_url.empty()) cloud_url = cloud::CloudURL();
    if (!cloud_url.empty()) {
      auto check = validateCloudAPISessionAtURL(stop, &client, cloud_url, creds.CLISessionToken);
      if (!check) return Fail(check.error());
      if (!check->Valid) {
        std::string reason = TrimSpace(check->Error);
        if (reason.empty()) reason = "console API rejected CLI session";
        return Fail("verify vorn console session: " + termstyle::ShowControls(reason));
      }
    }
  }

  // The token goes in first, so saved credentials do not name a keychain account that was never
  // filled.
  if (auto st = authstore::StoreGitHubToken(creds.GitHubKeychainAccount, gh); !st)
    return Fail(Wrap("store GitHub token in keychain", st.error()));
  if (auto st = cloud::SaveCloudCredentials(creds); !st) return Fail(st.error());

  if (opts.Out && !base::IsBlank(complete->github_app_install_url)) {
    *opts.Out << "Install the VORN GitHub App: "
              << termstyle::ShowControls(TrimSpace(complete->github_app_install_url)) << "\n";
    opts.Out->flush();
  }
  return creds;
}

Status Logout(std::stop_token, const AuthEndpoints&, const base::http::Client*) {
  return cloud::ClearCloudCredentials();
}

// ---- checks ----

Result<GitHubTokenValidation> ValidateGitHubAccessToken(std::stop_token, const base::http::Client* client,
                                                        std::string_view token) {
  GitHubTokenValidation out;
  std::string t = TrimSpace(token);
  if (t.empty()) {
    out.Error = "missing token";
    return out;
  }
  // The environment variable replaces the endpoint when it is not blank.
  std::string url = TrimSpace(Env("VORN_GITHUB_USER_URL"));
  if (url.empty()) url = "https://api.github.com/user";
  base::http::Client fallback = DefaultClient(kTokenCheckTimeout);
  if (client == nullptr) client = &fallback;
  base::http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.github+json"},
                 {"Authorization", "Bearer " + std::string(token)},
                 {"User-Agent", UserAgent()},
                 {"X-GitHub-Api-Version", "2022-11-28"}};
  req.max_response_bytes = 1 << 20;
  auto resp = client->Do(req);
  if (!resp) return Fail(Wrap("validate github token", resp.error()));
  out.StatusCode = resp->status;
  std::string login, message;
  int64_t id = 0;
  // A body that is not a JSON object leaves the fields empty instead of failing, so an HTML error
  // page with status 502 ends up reporting its status text.
  if (auto j = base::json::Parse(resp->body); j && j->is_object()) {
    login = base::json::StringOr(*j, "login");
    message = base::json::StringOr(*j, "message");
    // A missing or wrongly typed id also reads as 0, which the check below turns into an invalid
    // result even on a 2xx status.
    id = base::json::GetInt(*j, "id").value_or(0);
  }
  if (resp->status < 200 || resp->status > 299) {
    out.Error = base::http::MaskSecrets(TrimSpace(message), {token});
    if (out.Error.empty()) out.Error = resp->status_text;
    return out;
  }
  if (id == 0) {
    out.Error = "GitHub response missing user id";
    return out;
  }
  out.Valid = true;
  out.Login = login;
  out.UserID = id;
  return out;
}

Result<CloudAPISessionValidation> validateCloudAPISessionAtURL(std::stop_token,
                                                               const base::http::Client* client,
                                                               std::string_view cloud_url,
                                                               std::string_view token) {
  CloudAPISessionValidation out;
  std::string t = TrimSpace(token);
  if (t.empty()) {
    out.Error = "missing token";
    return out;
  }
  std::string url = cloud::cloudURLWithPath(cloud_url, "/v1/auth/me");
  if (url.empty()) {
    out.Error = "vorn cloud URL is not configured";
    return out;
  }
  base::http::Client fallback = DefaultClient(kTokenCheckTimeout);
  if (client == nullptr) client = &fallback;
  base::http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"},
                 {"Authorization", "Bearer " + std::string(token)},
                 {"User-Agent", UserAgent()}};
  req.max_response_bytes = 1 << 20;
  auto resp = client->Do(req);
  if (!resp) return Fail(Wrap("validate vorn api token", resp.error()));
  out.StatusCode = resp->status;
  std::string user_id, login, error;
  if (auto j = base::json::Parse(resp->body); j && j->is_object()) {
    user_id = base::json::StringOr(*j, "user_id");
    login = base::json::StringOr(*j, "github_user_login");
    error = base::json::StringOr(*j, "error");
  }
  if (resp->status >= 200 && resp->status <= 299) {
    // A 2xx status is not enough: without a user id the session is not taken as valid.
    if (base::IsBlank(user_id)) {
      out.Error = "VORN API response missing user id";
      return out;
    }
    out.Valid = true;
    out.UserID = user_id;
    out.Login = login;
    return out;
  }
  out.Error = TrimSpace(error);
  // Falls from the JSON error to the raw body and then the status text. Masking comes last, so it
  // covers whichever was chosen.
  if (out.Error.empty()) out.Error = TrimSpace(resp->body);
  if (out.Error.empty()) out.Error = resp->status_text;
  out.Error = base::http::MaskSecrets(out.Error, {token});
  return out;
}

Result<CloudAPISessionValidation> ValidateCloudAPISession(std::stop_token stop,
                                                          const base::http::Client* client,
                                                          std::string_view token) {
  return validateCloudAPISessionAtURL(stop, client, cloud::CloudURL(), token);
}

// ---- bearer choice ----

Result<CloudAPIBearer> CloudAPITokenWithKind() {
  auto creds = cloud::LoadCloudCredentials();
  if (!creds) return Fail(creds.error());
  // A stored CLI session is preferred; with no credentials or a blank session token the GitHub
  // token is used.
  if (*creds && !base::IsBlank((*creds)->CLISessionToken)) {
    const auto& expires = (*creds)->CLISessionExpiresAt;
    // An expired session fails here instead of falling through to the GitHub token, and its error
    // kind lets BearerKindOfError tell which bearer was meant. The expiry instant itself still
    // counts as live.
    if (expires && base::timeutil::NowNanos() > *expires) {
      std::string text = "vorn cloud session expired: run `vorn auth logout` then `vorn auth login`";
      if (!base::IsBlank(Env("VORN_MCP"))) text += " in a terminal, then retry the MCP tool";
      return Fail(text, ErrorKind::kSessionExpired);
    }
    return CloudAPIBearer{TrimSpace((*creds)->CLISessionToken), std::string(kKindVornCLI)};
  }
  auto gh = authstore::GitHubAccessToken();
  if (!gh) return Fail(gh.error());
  return CloudAPIBearer{*gh, std::string(kKindGitHub)};
}

Result<std::string> CloudAPIToken() {
  auto b = CloudAPITokenWithKind();
  if (!b) return Fail(b.error());
  return b->token;
}

// Gives an empty string for every other error, since only an expired session shows which bearer
// was chosen.
std::string BearerKindOfError(const Error& err) {
  return err.Is(ErrorKind::kSessionExpired) ? std::string(kKindVornCLI) : std::string();
}

Result<std::string> GitHubAccessToken() { return authstore::GitHubAccessToken(); }

}  // namespace vorn::auth
