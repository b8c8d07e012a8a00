/*
 * Finds the GitHub access token, trying environment variables, then the credential store, then the
 * token fields of credentials.json. A stored token passes through validStoredToken, which trades
 * the refresh token for a new pair when expiry is near; the lookup then saves the changed token
 * before handing it out. Tokens found in the file are moved to the credential store and cleared
 * from the file, so later lookups take the store path. Nothing is cached in memory: each lookup
 * reads its sources again. Times are Unix nanoseconds, with 0 for unset.
 */
#include "authstore/github_token.h"

#include <cstdlib>
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "buildconfig/config.h"
#include "platform/credstore.h"
#include "storage/home.h"

namespace vorn::authstore {

using base::TrimSpace;
using base::json::Json;
using base::json::OJson;
using base::json::ReadInt;
using base::json::ReadString;

namespace {

constexpr int64_t kSecond = 1000000000;

// An unset variable reads as empty, since a std::string can't be built from a null pointer.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// Changes only the wording of errors, not where tokens are looked for.
bool MCPMode() { return !base::IsBlank(Env("VORN_MCP")); }

// Empty text gives 0, the same value that ParseTime gives for the zero time, so callers have one
// "unset" to test.
Status ReadTime(const Json& obj, std::string_view key, int64_t& out) {
  std::string text;
  if (auto st = ReadString(obj, key, text); !st) return st;
  if (text.empty()) {
    out = 0;
    return {};
  }
  auto t = ParseTime(text);
  // The field is named, never its content: a misplaced token must not reach the screen.
  if (!t) return Fail("parsing time for " + std::string(key) + ": not RFC 3339");
  out = *t;
  return {};
}

// Adds a lifetime in seconds to a nanosecond time, stopping at the largest int64_t instead of
// overflowing. With now at 1.7e18, about 7.5e9 seconds still fit: 28800 gives now + 2.88e13, while
// 1e10 gives the maximum. The test divides, because multiplying secs first could itself overflow.
// now must not be negative, or kMax - now would overflow.
int64_t AddSeconds(int64_t now, int64_t secs) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (secs > (kMax - now) / kSecond) return kMax;
  return now + secs * kSecond;
}

// The variable holds a complete URL and wins over the web base; the path is appended only to the
// base.
std::string GitHubAccessTokenURL() {
  std::string u = TrimSpace(Env("VORN_GITHUB_ACCESS_TOKEN_URL"));
  if (!u.empty()) return u;
  return GitHubWebBaseURL() + "/login/oauth/access_token";
}

}  // namespace

// Trailing slashes are cut because callers append a path that begins with one.
std::string GitHubWebBaseURL() {
  std::string u = base::TrimRight(TrimSpace(Env("VORN_GITHUB_WEB_URL")), "/");
  if (!u.empty()) return u;
  return "https://" + std::string(kGitHubWebDomain);
}

// 0 must become the zero-time text and not 1970, or ParseTime would read back a real, long past
// expiry instead of "none".
std::string FormatTime(int64_t nanos) {
  if (nanos == 0) return std::string(base::timeutil::kZeroTimeRFC3339);
  return base::timeutil::FormatRFC3339Nano(nanos);
}

std::optional<int64_t> ParseTime(std::string_view text) {
  auto t = base::timeutil::ParseStoredTime(text);
  if (!t) return std::nullopt;
  return t->value_or(0);  // the zero time is this record's "no expiry"
}

// Returns the first value that isn't blank, trimmed, or an empty string when there is none. The
// order of the list is the order of preference.
std::string firstNonEmpty(const std::vector<std::string_view>& values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

// The MCP wording leaves out the environment variables and asks for a sign-in in a terminal.
Error tokenError() {
  if (MCPMode())
    return Err(
        "github token is not configured for MCP: run `vorn auth login` in a terminal, then retry the MCP "
        "tool");
  return Err("github token is not configured: run `vorn auth login` or set GH_TOKEN/GITHUB_TOKEN");
}

Error reloginError(std::string_view reason) {
  std::string r = TrimSpace(reason);
  if (r.empty()) r = "stored GitHub token is invalid";
  if (MCPMode()) return Err(r + "; run `vorn auth login` in a terminal, then retry the MCP tool");
  return Err(r + "; run `vorn auth login` to refresh stored credentials or set GH_TOKEN/GITHUB_TOKEN");
}

// Builds the credential-store account name, preferring the user id to the login. With id "42" and
// login "ada" the name is the domain followed by ":42"; with a blank id it ends in ":ada"; with
// both blank it is the bare domain. Changing this format would hide items already stored under a
// derived name.
std::string GitHubKeychainAccount(std::string_view userID, std::string_view login) {
  std::string domain(kGitHubWebDomain);
  std::string id = TrimSpace(userID);
  if (!id.empty()) return domain + ":" + id;
  std::string l = TrimSpace(login);
  if (!l.empty()) return domain + ":" + l;
  return domain;
}

// Empty tokens are left out, but both times are always written, with 0 as the zero time.
// ParseGitHubToken reads the same four keys, so the two must change together.
Result<std::string> EncodeGitHubToken(const GitHubToken& token) {
  OJson j = OJson::object();
  if (!token.AccessToken.empty()) j["access_token"] = token.AccessToken;
  j["access_token_expires_at"] = FormatTime(token.AccessTokenExpiresAt);
  if (!token.RefreshToken.empty()) j["refresh_token"] = token.RefreshToken;
  j["refresh_token_expires_at"] = FormatTime(token.RefreshTokenExpiresAt);
  return base::json::Encode(j);
}

// Checks shape and types only. A record without an access token can pass here, which is why
// loadKeychainToken tests for one itself.
Result<GitHubToken> ParseGitHubToken(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail("cannot unmarshal " + std::string(doc->type_name()) + " into GitHub token");
  GitHubToken t;
  if (auto st = ReadString(*doc, "access_token", t.AccessToken); !st) return Fail(st.error());
  if (auto st = ReadTime(*doc, "access_token_expires_at", t.AccessTokenExpiresAt); !st)
    return Fail(st.error());
  if (auto st = ReadString(*doc, "refresh_token", t.RefreshToken); !st) return Fail(st.error());
  if (auto st = ReadTime(*doc, "refresh_token_expires_at", t.RefreshTokenExpiresAt); !st)
    return Fail(st.error());
  return t;
}

Status StoreGitHubToken(std::string_view account, const GitHubToken& token) {
  std::string acct = TrimSpace(account);
  if (acct.empty()) acct = std::string(kGitHubWebDomain);
  // Refused before anything is written, so a blank token can't replace a good stored item.
  if (base::IsBlank(token.AccessToken)) return Fail("missing GitHub access token");
  auto secret = EncodeGitHubToken(token);
  if (!secret) return Fail(Wrap("marshal GitHub token secret", secret.error()));
  return platform::SetCredential(std::string(kKeychainService), acct, *secret);
}

Result<GitHubToken> loadKeychainToken(std::string_view account) {
  auto secret = platform::GetCredential(std::string(kKeychainService), std::string(account));
  // Passed on unwrapped, as GitHubAccessTokenWithSource asks IsCredentialNotFound about this error
  // to decide whether to try the file.
  if (!secret) return Fail(secret.error());
  auto token = ParseGitHubToken(*secret);
  // A damaged item is an error of its own and not "not found", so the lookup stops here and
  // doesn't go on to the file's tokens.
  if (!token) return Fail(Wrap("parse GitHub token from keychain", token.error()));
  if (base::IsBlank(token->AccessToken)) return Fail("GitHub token in keychain is missing access token");
  return *token;
}

// ---- credentials.json ----

namespace {

Result<cloudCredentials> ParseCloud(const Json& j) {
  if (!j.is_object())
    return Fail("cannot unmarshal " + std::string(j.type_name()) + " into cloud credentials");
  cloudCredentials c;
  Status st;
  // Each step assigns st and tests it, and || stops at the first failure, so st holds that field's
  // error when the branch is taken.
  if (!(st = ReadString(j, "github_access_token", c.GitHubAccessToken)) ||
      !(st = ReadTime(j, "github_access_token_expires_at", c.GitHubAccessTokenExpiresAt)) ||
      !(st = ReadString(j, "github_refresh_token", c.GitHubRefreshToken)) ||
      !(st = ReadTime(j, "github_refresh_token_expires_at", c.GitHubRefreshTokenExpiresAt)) ||
      !(st = ReadString(j, "github_keychain_account", c.GitHubKeychainAccount)) ||
      !(st = ReadString(j, "cli_session_token", c.CLISessionToken)) ||
      !(st = ReadTime(j, "cli_session_expires_at", c.CLISessionExpiresAt)) ||
      !(st = ReadString(j, "user_id", c.UserID)) || !(st = ReadString(j, "login", c.Login)) ||
      !(st = ReadString(j, "avatar_url", c.AvatarURL)) || !(st = ReadString(j, "machine_id", c.MachineID)) ||
      !(st = ReadString(j, "machine_name", c.MachineName)) ||
      !(st = ReadTime(j, "obtained_at", c.ObtainedAt)))
    return Fail(st.error());
  return c;
}

// The counterpart of ParseCloud: a field added to only one of them would be lost at the next
// rewrite of the file. Empty texts are left out, while times are always written.
OJson EncodeCloud(const cloudCredentials& c) {
  OJson j = OJson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("github_access_token", c.GitHubAccessToken);
  j["github_access_token_expires_at"] = FormatTime(c.GitHubAccessTokenExpiresAt);
  text("github_refresh_token", c.GitHubRefreshToken);
  j["github_refresh_token_expires_at"] = FormatTime(c.GitHubRefreshTokenExpiresAt);
  text("github_keychain_account", c.GitHubKeychainAccount);
  text("cli_session_token", c.CLISessionToken);
  j["cli_session_expires_at"] = FormatTime(c.CLISessionExpiresAt);
  text("user_id", c.UserID);
  text("login", c.Login);
  text("avatar_url", c.AvatarURL);
  text("machine_id", c.MachineID);
  text("machine_name", c.MachineName);
  j["obtained_at"] = FormatTime(c.ObtainedAt);
  return j;
}

}  // namespace

// Separates "no credentials" from "unreadable credentials". A missing file, a null document and a
// missing or null "cloud" all succeed with creds unset; bad JSON or a wrong type is an error. path
// is set in every successful result, so a caller can write back to the same place.
Result<LoadedCredentials> loadCredentials() {
  auto dir = storage::DefaultDir();
  if (!dir) return Fail(dir.error());
  LoadedCredentials out;
  out.path = *dir + "/credentials.json";
  auto raw = base::files::ReadRegularIfExists(out.path, base::files::RegularFile::Links::kRefuse);
  if (!raw) return Fail(Wrap("read github credentials", raw.error()));
  // The result has two layers: the outer one is a failed read, handled above, and the inner one is
  // a file that doesn't exist.
  if (!*raw) return out;
  auto doc = base::json::Parse(**raw);
  if (!doc) return Fail(Wrap("parse github credentials", doc.error()));
  if (doc->is_null()) return out;  // null reads as the empty file
  if (!doc->is_object())
    return Fail(Wrap("parse github credentials",
                     Err("cannot unmarshal " + std::string(doc->type_name()) + " into credentials file")));
  auto it = doc->find("cloud");
  if (it == doc->end() || it->is_null()) return out;
  auto creds = ParseCloud(*it);
  if (!creds) return Fail(Wrap("parse github credentials", creds.error()));
  out.creds = std::move(*creds);
  return out;
}

// Builds the whole file from creds, with "cloud" as its one top-level key. Callers therefore pass
// the full loaded record with their changes made, not just the changed fields.
Status writeCredentials(const std::string& path, const cloudCredentials& creds) {
  OJson file = OJson::object();
  file["cloud"] = EncodeCloud(creds);
  auto text = base::json::EncodeFile(file);
  if (!text) return Fail(Wrap("marshal credentials.json", text.error()));
  // Mode 0600 keeps the file to its owner, since it can hold session and GitHub tokens. The atomic
  // write keeps a reader from seeing half a file.
  if (auto st = base::files::WriteAtomic(path, *text, 0600); !st)
    return Fail(Wrap("write credentials.json", st.error()));
  return {};
}

// The recorded account wins over one derived from the id or login, so an item stays reachable if
// those fields change. Unlike GitHubKeychainAccount this returns an empty string when nothing
// identifies the user, which makes the lookup skip the credential store.
std::string githubKeychainAccountForCloud(const cloudCredentials& creds) {
  std::string stored = TrimSpace(creds.GitHubKeychainAccount);
  if (!stored.empty()) return stored;
  if (!base::IsBlank(creds.UserID) || !base::IsBlank(creds.Login))
    return GitHubKeychainAccount(creds.UserID, creds.Login);
  return {};
}

GitHubToken legacyTokenFromCloud(const cloudCredentials& creds) {
  return GitHubToken{TrimSpace(creds.GitHubAccessToken), creds.GitHubAccessTokenExpiresAt,
                     TrimSpace(creds.GitHubRefreshToken), creds.GitHubRefreshTokenExpiresAt};
}

// ---- refresh ----

Result<accessTokenResponse> refreshGitHubAccessToken(std::string_view refresh_token,
                                                     const base::http::Client* client) {
  std::string client_id = TrimSpace(buildconfig::GitHubClientIDOrEnv());
  if (client_id.empty()) return Fail("missing GITHUB_CLIENT_ID");
  // Declared at function scope because client may point to it until the request is done.
  base::http::Client fallback(base::http::ClientOptions{.timeout = kTokenRefreshTimeout});
  if (client == nullptr) client = &fallback;
  base::http::Request req;
  req.method = "POST";
  req.url = GitHubAccessTokenURL();
  req.body = base::http::EncodeForm({{"client_id", client_id},
                                     {"grant_type", "refresh_token"},
                                     {"refresh_token", std::string(refresh_token)}});
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // One mebibyte, far more than a token reply needs.
  req.max_response_bytes = 1 << 20;
  req.same_origin_redirects = true;  // the refresh token is in the body
  auto resp = client->Do(req);
  if (!resp) return Fail(Wrap("request github refresh token", resp.error()));

  accessTokenResponse out;
  // The body is parsed before the status is checked, since the error text below draws on its
  // fields. A body that isn't a JSON object therefore ends as a decode error whatever the status.
  auto doc = base::json::Parse(resp->body);
  if (!doc) return Fail(Wrap("decode github refresh response", doc.error()));
  if (!doc->is_object())
    return Fail("decode github refresh response: cannot unmarshal " + std::string(doc->type_name()) +
                " into refresh response");
  Status st;
  if (!(st = ReadString(*doc, "access_token", out.access_token)) ||
      !(st = ReadInt(*doc, "expires_in", out.expires_in)) ||
      !(st = ReadString(*doc, "refresh_token", out.refresh_token)) ||
      !(st = ReadInt(*doc, "refresh_token_expires_in", out.refresh_token_expires_in)) ||
      !(st = ReadString(*doc, "error", out.error)) ||
      !(st = ReadString(*doc, "error_description", out.error_description)) ||
      !(st = ReadString(*doc, "message", out.message)))
    return Fail(Wrap("decode github refresh response", st.error()));

  // Server text could echo the refresh token, so it is masked before it becomes part of an error
  // message.
  auto shown = [&](std::string text) { return Err(base::http::MaskSecrets(text, {refresh_token})); };
  // The message runs from the most specific field to the least. A 404 with {"message":"Not Found"}
  // has no error fields and shows "Not Found"; a 500 with {} shows the body itself.
  if (resp->status < 200 || resp->status > 299)
    return Fail(
        shown(firstNonEmpty({out.error_description, out.error, out.message, resp->body, resp->status_text})));
  // GitHub's OAuth endpoint can report a failure with status 200, so the error field is tested as
  // well.
  if (!base::IsBlank(out.error)) return Fail(shown(firstNonEmpty({out.error_description, out.error})));
  return out;
}

// Returns a usable access token, refreshing it if needed. A refresh updates token in place and
// sets changed; saving it is the caller's job. Every failure returns before the first assignment,
// so token is then as it was.
Result<ValidToken> validStoredToken(GitHubToken& token, int64_t now, const base::http::Client* client) {
  // An expiry of 0 means the token doesn't expire. Otherwise it is refreshed early, by the skew,
  // so that it doesn't run out while in use; an expiry exactly one skew away already triggers the
  // refresh.
  if (token.AccessTokenExpiresAt == 0 || now + kTokenRefreshSkewNanos < token.AccessTokenExpiresAt)
    return ValidToken{TrimSpace(token.AccessToken), false};
  std::string refresh = TrimSpace(token.RefreshToken);
  if (refresh.empty())
    return Fail(reloginError("stored GitHub token expired and no refresh token is available"));
  // No skew here: the refresh token is tried up to its last moment, and one that expires exactly
  // now counts as expired.
  if (token.RefreshTokenExpiresAt != 0 && !(now < token.RefreshTokenExpiresAt))
    return Fail(reloginError("stored GitHub refresh token expired"));
  auto reply = refreshGitHubAccessToken(refresh, client);
  if (!reply) return Fail(reloginError("stored GitHub token refresh failed: " + reply.error().text()));
  std::string access = TrimSpace(reply->access_token);
  if (access.empty()) return Fail(reloginError("GitHub refresh response did not include an access token"));
  token.AccessToken = access;
  // Without a positive lifetime the new token is stored as not expiring; keeping the old expiry
  // would force a refresh on every lookup.
  token.AccessTokenExpiresAt = reply->expires_in > 0 ? AddSeconds(now, reply->expires_in) : 0;
  // A reply without a new refresh token leaves the old one in place for the next refresh.
  if (!base::IsBlank(reply->refresh_token)) token.RefreshToken = TrimSpace(reply->refresh_token);
  if (reply->refresh_token_expires_in > 0)
    token.RefreshTokenExpiresAt = AddSeconds(now, reply->refresh_token_expires_in);
  return ValidToken{access, true};
}

// ---- lookup ----

Result<TokenWithSource> GitHubAccessTokenWithSource() {
  // GH_TOKEN wins over GITHUB_TOKEN. A token from the environment is returned as it is, without an
  // expiry check or refresh, and the stored credentials aren't even read, so a damaged file does
  // no harm here.
  for (const char* key : {"GH_TOKEN", "GITHUB_TOKEN"}) {
    std::string v = TrimSpace(Env(key));
    if (!v.empty()) return TokenWithSource{v, "env"};
  }
  auto loaded = loadCredentials();
  if (!loaded) return Fail(loaded.error());
  if (!loaded->creds) return Fail(tokenError());
  cloudCredentials& creds = *loaded->creds;

  std::string account = githubKeychainAccountForCloud(creds);
  if (!account.empty()) {
    auto stored = loadKeychainToken(account);
    if (stored) {
      auto valid = validStoredToken(*stored, base::timeutil::NowNanos(), nullptr);
      // An expired or unrefreshable stored token ends the lookup with a request to sign in; the
      // file's tokens aren't tried instead.
      if (!valid) return Fail(valid.error());
      if (valid->changed) {
        // The refreshed pair must be saved before use, because the refresh may have replaced the
        // refresh token and the stored one may no longer work. A failed save fails the lookup.
        if (auto st = StoreGitHubToken(account, *stored); !st)
          return Fail(Wrap("update GitHub token in keychain", st.error()));
      }
      return TokenWithSource{valid->access_token, "keychain"};
    }
    // Only a missing item leads on to the file. Other failures, such as a store that can't be
    // read, are reported.
    if (!platform::IsCredentialNotFound(stored.error()))
      return Fail(Wrap("read GitHub token from keychain", stored.error()));
  }

  GitHubToken legacy = legacyTokenFromCloud(creds);
  if (legacy.AccessToken.empty()) return Fail(tokenError());
  // Refreshed before the move, so what goes into the credential store is already current.
  auto valid = validStoredToken(legacy, base::timeutil::NowNanos(), nullptr);
  if (!valid) return Fail(valid.error());
  account = githubKeychainAccountForCloud(creds);
  // An empty account means that the id and login are blank too, so this gives the bare domain.
  // Recording it in the file below lets the next lookup find the item.
  if (account.empty()) account = GitHubKeychainAccount(creds.UserID, creds.Login);
  // The store is written before the file is cleared: if this fails, the file still has its tokens.
  if (auto st = StoreGitHubToken(account, legacy); !st)
    return Fail(Wrap("migrate GitHub token to keychain", st.error()));
  creds.GitHubKeychainAccount = account;
  creds.GitHubAccessToken.clear();
  // The expiries go with their tokens; 0 is written to the file as the zero time.
  creds.GitHubAccessTokenExpiresAt = 0;
  creds.GitHubRefreshToken.clear();
  creds.GitHubRefreshTokenExpiresAt = 0;
  if (auto st = writeCredentials(loaded->path, creds); !st) return Fail(st.error());
  // Reported for the call that does the move; once the file is rewritten, later lookups find the
  // item and report "keychain".
  return TokenWithSource{valid->access_token, "legacy"};
}

// For callers that don't need the source; a refresh or move can still happen on the way.
Result<std::string> GitHubAccessToken() {
  auto t = GitHubAccessTokenWithSource();
  if (!t) return Fail(t.error());
  return t->token;
}

}  // namespace vorn::authstore
