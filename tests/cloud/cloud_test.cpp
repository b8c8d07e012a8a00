/*
 * Checks how the cloud URL setting is cleaned up, how the sign-in record is saved to, read from
 * and removed from credentials.json, and how machine_id.json is created and reused. Tests that
 * depend on the environment or the disk start with a TempHome and take their paths from it, so the
 * library and the raw file helpers work on the same folder. They plant or save a file, call the
 * library, then compare exact bytes and permission bits as well as the values read back. Failures
 * are told apart by the prefix of the error text: "read" for a file that cannot be read, "parse"
 * for bad content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "buildconfig/config.h"
#include "cloud/credentials.h"
#include "cloud/settings.h"
#include "support/temp_home.h"

namespace vorn::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default mode differs from the 0600 that the library sets, so a later mode check shows
// whether the library rewrote the file.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the mode is set. The explicit chmod makes the mode independent of the umask and of an earlier
  // file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the test is marked failed but carries on with 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Canonical lower-case version-4 UUID: 8-4-4-4-12 hex digits, version 4, variant 10xx.
bool isUUIDv4(const std::string& s) {
  // This length check also keeps the fixed indexes 14 and 19 below in range.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash at the four fixed places and a stray dash
    // anywhere else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) return false;
  }
  // Index 14 starts the third group and holds the version; index 19 starts the fourth, where the
  // bits 10xx leave just 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Uses lstat, so a dangling symbolic link still counts as existing. A failure of any kind counts
// as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CloudURL, EnvironmentValueIsNormalised) {
  test::TempHome home;
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"0", ""},
      {"off", ""},
      {" OfF ", ""},
      {"  https://api.example.test//  ", "https://api.example.test"},
      {"https://Api.Example.test/Base", "https://Api.Example.test/Base"},
      {"https://api.example.test/vorn/pr", "https://api.example.test"},
      {"https://api.example.test/x//VORN/Pr///", "https://api.example.test/x"},
      {"https://api.example.test/vorn/prx", "https://api.example.test/vorn/prx"},
  };
  for (const auto& c : cases) {
    home.Set("VORN_CLOUD_URL", c.env);
    EXPECT_EQ(CloudURL(), c.want) << "VORN_CLOUD_URL=" << c.env;
    EXPECT_EQ(CloudBaseURL(), c.want) << "VORN_CLOUD_URL=" << c.env;
  }
}

TEST(CloudURL, UnsetVariableFallsBackToBuildSetting) {
  test::TempHome home;
  // The expected value is normalised too, so the test holds whatever URL the build was configured
  // with.
  EXPECT_EQ(CloudURL(), normalizeCloudURL(buildconfig::CloudURL));
  // The default build reaches no cloud.
  if (std::string(buildconfig::CloudURL).empty()) {
    EXPECT_EQ(CloudURL(), "");
  }
}

// Slashes on either side of the join collapse to one, and a missing one is added. A blank base
// yields an empty string, not a bare path that could pass for a URL.
TEST(CloudURL, JoiningPutsExactlyOneSlash) {
  EXPECT_EQ(cloudURLWithPath("https://c.test/", "v1/auth/me"), "https://c.test/v1/auth/me");
  EXPECT_EQ(cloudURLWithPath("https://c.test", "/v1/auth/me"), "https://c.test/v1/auth/me");
  EXPECT_EQ(cloudURLWithPath("  https://c.test// ", "/v1/publish"), "https://c.test/v1/publish");
  EXPECT_EQ(cloudURLWithPath("   ", "/v1/publish"), "");
  EXPECT_EQ(cloudURLWithPath("", "v1"), "");
}

// 2026-01-02T03:04:05Z
constexpr int64_t kT0 = 1767323045LL * 1000000000LL;

// The markup characters in the token and login exercise JSON escaping, and the half second
// exercises fractional times. Fields not set here, such as the machine name, show how empty values
// are written.
CloudCredentials signedIn() {
  CloudCredentials c;
  c.CLISessionToken = "sess<&>";
  c.CLISessionExpiresAt = kT0 + 500000000;  // half a second later
  c.UserID = "user_1";
  c.Login = "octo<cat>";
  c.MachineID = "m-1";
  c.ObtainedAt = kT0;
  return c;
}

TEST(CredentialsFile, SignInWriterBytes) {
  test::TempHome home;
  ASSERT_TRUE(SaveCloudCredentials(signedIn()));
  // Comparing the whole file pins key order, indentation, escaping and the final newline. An empty
  // machine_name is written while empty GitHub tokens are left out, and an unset time appears as
  // year 1.
  const std::string want =
      "{\n"
      "  \"cloud\": {\n"
      "    \"github_access_token_expires_at\": \"0001-01-01T00:00:00Z\",\n"
      "    \"github_refresh_token_expires_at\": \"0001-01-01T00:00:00Z\",\n"
      "    \"cli_session_token\": \"sess\\u003c\\u0026\\u003e\",\n"
      "    \"cli_session_expires_at\": \"2026-01-02T03:04:05.5Z\",\n"
      "    \"user_id\": \"user_1\",\n"
      "    \"login\": \"octo\\u003ccat\\u003e\",\n"
      "    \"machine_id\": \"m-1\",\n"
      "    \"machine_name\": \"\",\n"
      "    \"obtained_at\": \"2026-01-02T03:04:05Z\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(readFile(home.VornHome() + "/credentials.json"), want);
  EXPECT_EQ(modeOf(home.VornHome() + "/credentials.json"), 0600);

  // The result has two levels: the outer one fails on a read or parse error, the inner one is
  // empty when there is no record. Hence the double dereference below.
  auto loaded = LoadCloudCredentials();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, signedIn());  // zero times read back as no time
}

TEST(CredentialsFile, EmptyRecordStillHasIdentityKeysAndTimes) {
  test::TempHome home;
  ASSERT_TRUE(SaveCloudCredentials(CloudCredentials{}));
  auto text = readFile(home.VornHome() + "/credentials.json");
  for (const char* key :
       {"user_id", "login", "machine_id", "machine_name", "obtained_at", "github_access_token_expires_at",
        "github_refresh_token_expires_at", "cli_session_expires_at"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\"") + key + "\"")) << key;
  }
  // The two GitHub token names are searched with their quotes because the bare names also occur
  // inside the "_expires_at" keys, which must be present.
  for (const char* key : {"\"github_access_token\"", "\"github_refresh_token\"", "github_keychain_account",
                          "cli_session_token", "avatar_url"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(key))) << key;
  }
}

TEST(CredentialsFile, TokenStoreWriterLeavesOutEveryEmptyText) {
  CloudCredentials c;
  c.GitHubKeychainAccount = "github.com:42";
  c.Login = "octo";
  // Encodes in memory, without touching disk. Unlike the sign-in writer, this one also drops empty
  // user_id, machine_id and machine_name, but it still writes unset times.
  auto text = base::json::EncodeFile(
      base::json::OJson{{"cloud", CloudCredentialsToJSON(c, CredentialsWriter::kAuthstore)}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"cloud\": {\n"
            "    \"github_access_token_expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"github_refresh_token_expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"github_keychain_account\": \"github.com:42\",\n"
            "    \"cli_session_expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"login\": \"octo\",\n"
            "    \"obtained_at\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}\n");
}

TEST(CredentialsFile, SaveCreatesHomeAndForcesModeOverExistingFile) {
  test::TempHome home;
  std::string nested = home.Root() + "/a/b/vorn";
  home.Set("VORN_HOME", nested);
  ASSERT_TRUE(SaveCloudCredentials(signedIn()));
  EXPECT_EQ(modeOf(nested), 0755);
  EXPECT_EQ(modeOf(nested + "/credentials.json"), 0600);

  // A mode given at file creation has no effect on a file that already exists, so starting from
  // 0644 proves that saving sets the mode itself. The unparsable text shows that old content
  // cannot block a save.
  writeFile(nested + "/credentials.json", "not json at all", 0644);
  ASSERT_TRUE(SaveCloudCredentials(signedIn()));  // replaces whatever the file held
  EXPECT_EQ(modeOf(nested + "/credentials.json"), 0600);
  EXPECT_THAT(readFile(nested + "/credentials.json"), StartsWith("{\n  \"cloud\""));
}

TEST(CredentialsFile, ReadingIsLenient) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/credentials.json";
  // Four valid shapes that hold no record; each must load as success with an empty inner value.
  for (const char* text : {"{}", "{\"cloud\": null}", "null", "{\"other\": 1}"}) {
    writeFile(path, text);
    auto r = LoadCloudCredentials();
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_FALSE(r->has_value()) << text;
  }

  // Unknown keys are skipped and a null text reads as empty. 05:04:05 at +02:00 is 03:04:05 UTC,
  // so it equals kT0, and the year 1 time reads back as unset.
  writeFile(path, R"({"cloud": {"user_id": "u", "extra": [1], "login": null,
      "obtained_at": "2026-01-02T05:04:05+02:00", "cli_session_expires_at": "0001-01-01T00:00:00Z"}})");
  auto r = LoadCloudCredentials();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->UserID, "u");
  EXPECT_EQ((*r)->Login, "");
  EXPECT_EQ((*r)->ObtainedAt, Time(kT0));
  EXPECT_EQ((*r)->CLISessionExpiresAt, Time());
}

TEST(CredentialsFile, BadContentIsAnError) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/credentials.json";
  // In turn: broken syntax, a top level that is no object, a number for a text, an unreadable
  // time, and a "cloud" value that is no object.
  const char* bad[] = {"{not json", "[1]", R"({"cloud": {"user_id": 7}})",
                       R"({"cloud": {"obtained_at": "yesterday"}})", R"({"cloud": "x"})"};
  for (const char* text : bad) {
    writeFile(path, text);
    auto r = LoadCloudCredentials();
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().text(), StartsWith("parse cloud credentials: ")) << text;
  }
  // A folder where the file should be: reading fails.
  ::unlink(path.c_str());
  // Reading a folder fails even for root, whereas a file without permissions would still be
  // readable there.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  auto r = LoadCloudCredentials();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("read cloud credentials: "));
}

TEST(CredentialsFile, SignOut) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/credentials.json";

  ASSERT_TRUE(ClearCloudCredentials());  // no file: nothing written
  EXPECT_FALSE(exists(path));

  ASSERT_TRUE(SaveCloudCredentials(signedIn()));
  ASSERT_TRUE(ClearCloudCredentials());
  // Signing out empties the object but keeps the file, and the result loads as "no record".
  EXPECT_EQ(readFile(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0600);
  auto r = LoadCloudCredentials();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // The odd spacing and missing newline would not survive re-encoding, so equal bytes and the
  // untouched 0644 mode show that nothing was written.
  const std::string without = "{ \"other\": true }";
  writeFile(path, without);
  ASSERT_TRUE(ClearCloudCredentials());
  EXPECT_EQ(readFile(path), without);
  EXPECT_EQ(modeOf(path), 0644);

  // Sign-out must report a file it cannot parse and leave its bytes alone.
  const std::string corrupt = "{\"cloud\": {";
  writeFile(path, corrupt);
  auto st = ClearCloudCredentials();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("parse cloud credentials: "));
  EXPECT_EQ(readFile(path), corrupt);
}

TEST(MachineID, ExistingNeverCreatesDefaultCreatesOnce) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/machine_id.json";

  // A missing file is a success with an empty id, not an error, and asking must not create the
  // file.
  auto none = ExistingMachineID();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(exists(path));

  auto id = DefaultMachineID();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(isUUIDv4(*id)) << *id;
  EXPECT_EQ(readFile(path), "{\n  \"id\": \"" + *id + "\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600);
  // Both lookups must now return the stored id; generating a new one on each call would fail here.
  EXPECT_EQ(DefaultMachineID().value_or(""), *id);
  EXPECT_EQ(ExistingMachineID().value_or(""), *id);
}

TEST(MachineID, BlankIdIsReplacedAndPaddedIdIsTrimmed) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/machine_id.json";

  writeFile(path, R"({"id": "   "})");
  // The fallback "x" differs from the expected empty string, so an error cannot pass as a blank
  // id.
  EXPECT_EQ(ExistingMachineID().value_or("x"), "");
  auto fresh = DefaultMachineID();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(ExistingMachineID().value_or(""), *fresh);

  // In this raw string the \n is a JSON escape, so the decoded id ends in a real newline that has
  // to be trimmed along with the spaces.
  writeFile(path, R"({"id": "  kept-id \n"})");
  EXPECT_EQ(ExistingMachineID().value_or(""), "kept-id");
  EXPECT_EQ(DefaultMachineID().value_or(""), "kept-id");
}

// An unreadable id is an error for both lookups, even the one that may create an id. The bytes are
// compared after both calls, so neither may overwrite the file.
TEST(MachineID, CorruptFileIsNeverReplaced) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/machine_id.json";
  for (const char* text : {"{\"id\":", R"({"id": 12})"}) {
    writeFile(path, text);
    auto d = DefaultMachineID();
    ASSERT_FALSE(d) << text;
    EXPECT_THAT(d.error().text(), StartsWith("parse machine id: "));
    auto e = ExistingMachineID();
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().text(), StartsWith("parse machine id: "));
    EXPECT_EQ(readFile(path), text);
  }
}

}  // namespace
}  // namespace vorn::cloud
