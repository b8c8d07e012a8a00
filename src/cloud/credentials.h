#pragma once
// The per-user identity files: credentials.json (who is signed in) and machine_id.json.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorn::cloud {

// An instant as Unix nanoseconds; empty is the zero time ("0001-01-01T00:00:00Z" in files).
using Time = std::optional<int64_t>;

// RFC 3339 in UTC with up to nine fraction digits; the zero time as year 1.
std::string FormatTime(const Time& t);
// Any RFC 3339 time; the zero time reads as empty, an instant outside 1678..2261 as the nearest
// end of the range. nullopt when the text is not RFC 3339.
std::optional<Time> ParseTime(std::string_view text);

// The "cloud" member of credentials.json; the file's keys follow the field order.
struct CloudCredentials {
  std::string GitHubAccessToken;
  Time GitHubAccessTokenExpiresAt;
  std::string GitHubRefreshToken;
  Time GitHubRefreshTokenExpiresAt;
  std::string GitHubKeychainAccount;
  std::string CLISessionToken;
  Time CLISessionExpiresAt;
  std::string UserID;
  std::string Login;
  std::string AvatarURL;
  std::string MachineID;
  std::string MachineName;
  Time ObtainedAt;

  bool operator==(const CloudCredentials&) const = default;
};

// The two record types that write credentials.json differ only in which empty texts they leave out.
enum class CredentialsWriter {
  // After a sign-in: tokens, keychain account and avatar left out when empty; the identity
  // texts and every time always written.
  kCloud,
  // The GitHub token store: every empty text left out; every time written.
  kAuthstore,
};

// The record as the writer encodes it (keys in field order).
base::json::OJson CloudCredentialsToJSON(const CloudCredentials& creds, CredentialsWriter writer);
// Lenient decode of the record: unknown keys ignored, null gives the zero value, a wrong type
// or an unreadable time is an error.
Result<CloudCredentials> CloudCredentialsFromJSON(const base::json::Json& value);
// The whole file's text: empty when it has no "cloud" member (or it is null). The error is the
// parser's, without a prefix.
Result<std::optional<CloudCredentials>> ParseCredentialsFile(std::string_view text);

Result<std::string> credentialsPath();
Result<std::string> machineIDPath();

// Absent when there is no file or no "cloud" member.
Result<std::optional<CloudCredentials>> LoadCloudCredentials();
// Replaces the whole file with {"cloud": creds}, mode 0600.
Status SaveCloudCredentials(const CloudCredentials& creds);
// Rewrites a file that has a "cloud" member as {}; leaves other files alone. A corrupt file is
// never overwritten.
Status ClearCloudCredentials();

// The stored machine id trimmed, "" when there is none; never creates the file.
Result<std::string> ExistingMachineID();
// The stored machine id, or a new version-4 UUID written to machine_id.json (0600).
Result<std::string> DefaultMachineID();

// The writer of both files: parent folders 0755, two-space JSON and a newline, written
// atomically with the mode applied on every write.
Status writeJSONFile(const std::string& path, const base::json::OJson& value, mode_t mode);

}  // namespace vorn::cloud
