/*
 * Loads, saves and clears the signed-in user's record and keeps the machine id, each in its own
 * file in the home directory. One table of keys and member pointers drives both the encoder and
 * the decoder of the record, so the two agree on names and types. Loading goes from path to text
 * to parsed document to record, and the first step that fails returns its error. Clearing and
 * creating a machine id read the file before they write, so content that does not parse stops
 * them; saving replaces the file without reading it.
 */
#include "cloud/credentials.h"

#include <array>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "storage/home.h"

namespace vorn::cloud {

namespace json = base::json;
using base::json::Json;
using base::json::OJson;

std::string FormatTime(const Time& t) {
  if (!t) return std::string(base::timeutil::kZeroTimeRFC3339);
  return base::timeutil::FormatRFC3339Nano(*t);
}

std::optional<Time> ParseTime(std::string_view text) { return base::timeutil::ParseStoredTime(text); }

namespace {

enum class Kind { kText, kTime };

// Just one of the two member pointers is set, the one that kind selects. The other is null, so
// kind must be checked before either is used.
struct Field {
  const char* key;
  Kind kind;
  std::string CloudCredentials::*text;
  Time CloudCredentials::*time;
  bool always_in_cloud_writer;  // texts only
};

// The encoder inserts row by row, so the row order is the key order in the file. A new member of
// the record needs a row here, or it is neither saved nor loaded. The array size must equal the
// number of rows: a larger one would add a row with a null key.
const std::array<Field, 13>& fields() {
  using C = CloudCredentials;
  static const std::array<Field, 13> kFields = {{
      {"github_access_token", Kind::kText, &C::GitHubAccessToken, nullptr, false},
      {"github_access_token_expires_at", Kind::kTime, nullptr, &C::GitHubAccessTokenExpiresAt, true},
      {"github_refresh_token", Kind::kText, &C::GitHubRefreshToken, nullptr, false},
      {"github_refresh_token_expires_at", Kind::kTime, nullptr, &C::GitHubRefreshTokenExpiresAt, true},
      {"github_keychain_account", Kind::kText, &C::GitHubKeychainAccount, nullptr, false},
      {"cli_session_token", Kind::kText, &C::CLISessionToken, nullptr, false},
      {"cli_session_expires_at", Kind::kTime, nullptr, &C::CLISessionExpiresAt, true},
      {"user_id", Kind::kText, &C::UserID, nullptr, true},
      {"login", Kind::kText, &C::Login, nullptr, true},
      {"avatar_url", Kind::kText, &C::AvatarURL, nullptr, false},
      {"machine_id", Kind::kText, &C::MachineID, nullptr, true},
      {"machine_name", Kind::kText, &C::MachineName, nullptr, true},
      {"obtained_at", Kind::kTime, nullptr, &C::ObtainedAt, true},
  }};
  return kFields;
}

std::string typeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// A number stored under "login" gives "json: cannot unmarshal number into Go struct field
// CloudCredentials.login of type string". The message names the type of the value and leaves its
// content out.
Error typeError(const Json& v, std::string_view where, std::string_view want) {
  return Err("json: cannot unmarshal " + typeName(v) + " into " + std::string(where) + " of type " +
             std::string(want));
}

// Home-directory errors pass through unchanged.
Result<std::string> homeFile(std::string_view name) {
  auto dir = storage::DefaultDir();
  if (!dir) return Fail(dir.error());
  return base::path::Join({*dir, name});
}

}  // namespace

OJson CloudCredentialsToJSON(const CloudCredentials& creds, CredentialsWriter writer) {
  OJson out = OJson::object();
  for (const Field& f : fields()) {
    if (f.kind == Kind::kTime) {
      out[f.key] = FormatTime(creds.*f.time);
      continue;
    }
    const std::string& v = creds.*f.text;
    // An empty login is written as "" by kCloud and left out by kAuthstore; an empty access token
    // is left out by both.
    bool keep = !v.empty() || (writer == CredentialsWriter::kCloud && f.always_in_cloud_writer);
    if (keep) out[f.key] = v;
  }
  return out;
}

Result<CloudCredentials> CloudCredentialsFromJSON(const Json& value) {
  CloudCredentials c;
  if (value.is_null()) return c;
  if (!value.is_object()) return Fail(typeError(value, "Go value", "cloud.CloudCredentials"));
  for (const Field& f : fields()) {
    auto it = value.find(f.key);
    // A missing or null key keeps the member's default, an empty text or the zero time. Keys
    // outside the table are not looked at, so they are gone once the decoded record is saved
    // again.
    if (it == value.end() || it->is_null()) continue;
    std::string where = std::string("Go struct field CloudCredentials.") + f.key;
    if (!it->is_string()) return Fail(typeError(*it, where, f.kind == Kind::kTime ? "time.Time" : "string"));
    const std::string& s = it->get_ref<const std::string&>();
    if (f.kind == Kind::kText) {
      c.*f.text = s;
      continue;
    }
    // The result is an optional within an optional: the outer one is empty when the text does not
    // parse, the inner one when it is the zero time.
    auto t = ParseTime(s);
    // The field is named, never its content: a misplaced token must not reach the screen.
    if (!t) return Fail("parsing time for " + std::string(f.key) + " as RFC 3339: invalid time");
    c.*f.time = *t;
  }
  return c;
}

// A null document, a missing "cloud" and a null "cloud" all give an empty result. {"cloud": {}} is
// different: it gives a record with every member at its default.
Result<std::optional<CloudCredentials>> ParseCredentialsFile(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::optional<CloudCredentials>();
  if (!doc->is_object()) return Fail(typeError(*doc, "Go value", "cloud.credentialsFile"));
  auto it = doc->find("cloud");
  if (it == doc->end() || it->is_null()) return std::optional<CloudCredentials>();
  auto creds = CloudCredentialsFromJSON(*it);
  if (!creds) return Fail(creds.error());
  return std::optional<CloudCredentials>(std::move(*creds));
}

Result<std::string> credentialsPath() { return homeFile("credentials.json"); }
Result<std::string> machineIDPath() { return homeFile("machine_id.json"); }

Status writeJSONFile(const std::string& path, const OJson& value, mode_t mode) {
  const std::string name = base::path::Base(path);
  if (auto st = base::files::MkdirAll(base::path::Dir(path), 0755); !st) {
    return Fail(Wrap("create vorn home dir", st.error()));
  }
  // Encoding comes before the write, so a value that cannot be encoded leaves the existing file as
  // it was.
  auto bytes = json::EncodeFile(value, true);
  if (!bytes) return Fail(Wrap("marshal " + name, bytes.error()));
  if (auto st = base::files::WriteAtomic(path, *bytes, mode); !st) {
    return Fail(Wrap("write " + name, st.error()));
  }
  return {};
}

namespace {

// The file's parsed content: nullopt for no file.
Result<std::optional<std::optional<CloudCredentials>>> readCredentials(const std::string& path) {
  auto text = base::files::ReadRegularIfExists(path, base::files::RegularFile::Links::kRefuse);
  if (!text) return Fail(Wrap("read cloud credentials", text.error()));
  // The outer optional is empty when there is no file, the inner one when the file holds no
  // record. Both callers treat the two cases alike.
  if (!*text) return std::optional<std::optional<CloudCredentials>>();
  auto parsed = ParseCredentialsFile(**text);
  if (!parsed) return Fail(Wrap("parse cloud credentials", parsed.error()));
  return std::optional<std::optional<CloudCredentials>>(std::move(*parsed));
}

}  // namespace

Result<std::optional<CloudCredentials>> LoadCloudCredentials() {
  auto path = credentialsPath();
  if (!path) return Fail(path.error());
  auto file = readCredentials(*path);
  if (!file) return Fail(file.error());
  if (!*file) return std::optional<CloudCredentials>();
  return std::move(**file);
}

Status SaveCloudCredentials(const CloudCredentials& creds) {
  auto path = credentialsPath();
  if (!path) return Fail(path.error());
  OJson doc = OJson::object();
  doc["cloud"] = CloudCredentialsToJSON(creds, CredentialsWriter::kCloud);
  return writeJSONFile(*path, doc, 0600);
}

Status ClearCloudCredentials() {
  auto path = credentialsPath();
  if (!path) return Fail(path.error());
  auto file = readCredentials(*path);
  if (!file) return Fail(file.error());
  // This also makes a second call harmless: it finds the {} left by the first, sees no record and
  // writes nothing.
  if (!*file || !**file) return {};
  return writeJSONFile(*path, OJson::object(), 0600);
}

namespace {

// The trimmed "id" of machine_id.json; nullopt when the file is missing.
Result<std::optional<std::string>> readMachineID() {
  auto path = machineIDPath();
  if (!path) return Fail(path.error());
  auto text = base::files::ReadRegularIfExists(*path, base::files::RegularFile::Links::kRefuse);
  if (!text) return Fail(Wrap("read machine id", text.error()));
  if (!*text) return std::optional<std::string>();
  auto doc = json::Parse(**text);
  if (!doc) return Fail(Wrap("parse machine id", doc.error()));
  // Stays empty for a null document and for a missing or null "id". That differs from the nullopt
  // of a missing file, though both callers take either as no id.
  std::string id;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Fail(Wrap("parse machine id", typeError(*doc, "Go value", "cloud.machineIDFile")));
    }
    auto it = doc->find("id");
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(Wrap("parse machine id", typeError(*it, "Go struct field machineIDFile.id", "string")));
      }
      id = base::TrimSpace(it->get_ref<const std::string&>());
    }
  }
  return std::optional<std::string>(std::move(id));
}

}  // namespace

Result<std::string> ExistingMachineID() {
  auto id = readMachineID();
  if (!id) return Fail(id.error());
  return id->value_or("");
}

Result<std::string> DefaultMachineID() {
  auto id = readMachineID();
  if (!id) return Fail(id.error());
  // An id of white space only was trimmed to "" and is replaced below like a missing one.
  if (*id && !(*id)->empty()) return **id;
  auto fresh = base::crypto::UUIDv4();
  if (!fresh) return Fail(fresh.error());
  auto path = machineIDPath();
  if (!path) return Fail(path.error());
  OJson doc = OJson::object();
  doc["id"] = *fresh;
  // The new id is returned only once it is stored. Handing it out after a failed write would let
  // the next call create a different one.
  if (auto st = writeJSONFile(*path, doc, 0600); !st) return Fail(st.error());
  return *fresh;
}

}  // namespace vorn::cloud
