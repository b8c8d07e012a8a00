/*
 * Checks how upload credentials are put together from environment variables and upload.json, and
 * where that file is looked for. Each table case sets up its own home, variables and optional
 * file, then compares the merged URL, token and organisation from LoadUpload, and the token that
 * Load reports. The last test covers how the folder is derived from VORN_HOME.
 */
#include "auth/upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace vorn::auth {
namespace {

// The folder must already exist, since the stream does not create it. The temporary stream closes
// at the end of the statement, so a load that follows sees the full text.
void writeUpload(const std::string& dir, const std::string& text) {
  std::ofstream(dir + "/upload.json", std::ios::trunc) << text;
}

TEST(UploadCredentials, Precedence) {
  // A null variable is left unset, which differs from a blank one. When found is false the last
  // three fields are not compared.
  struct Case {
    const char* name;
    const char* env_url;
    const char* env_token;
    const char* env_org;
    const char* file;  // nullptr: no upload.json
    bool found;
    const char* url;
    const char* token;
    const char* org;
  } cases[] = {
      {"nothing", nullptr, nullptr, nullptr, nullptr, false, "", "", ""},
      {"env only", " http://up.test/// ", " tok ", " org ", nullptr, true, "http://up.test", "tok", "org"},
      {"env token, default URL", nullptr, "tok", nullptr, nullptr, true, kDefaultUploadAPIURL, "tok", ""},
      {"file fills everything", nullptr, nullptr, nullptr,
       R"({"api_url": " http://file.test/ ", "token": " ftok ", "org_id": " forg "})", true,
       "http://file.test", "ftok", "forg"},
      {"env URL other than default wins", "http://env.test", nullptr, nullptr,
       R"({"api_url": "http://file.test", "token": "ftok"})", true, "http://env.test", "ftok", ""},
      {"env URL equal to default gives way", "http://127.0.0.1:3201/", nullptr, nullptr,
       R"({"api_url": "http://file.test", "token": "ftok"})", true, "http://file.test", "ftok", ""},
      {"env token and org win", nullptr, "etok", "eorg", R"({"token": "ftok", "org_id": "forg"})", true,
       kDefaultUploadAPIURL, "etok", "eorg"},
      {"file without token", nullptr, nullptr, "eorg", R"({"api_url": "http://file.test", "org_id": "forg"})",
       false, "", "", ""},
      {"blank token everywhere", nullptr, "   ", nullptr, R"({"token": "  "})", false, "", "", ""},
      {"corrupt file ignored", nullptr, "etok", nullptr, "{token", true, kDefaultUploadAPIURL, "etok", ""},
      {"wrongly typed file ignored", nullptr, nullptr, nullptr, R"({"token": 5})", false, "", "", ""},
  };
  // A non-blank environment token or organisation beats the file. An environment URL wins unless
  // it equals the default, here even with a trailing slash, and then the file's URL is used.
  // Without a token from either source nothing is found, whatever URL or organisation is given.
  for (const auto& c : cases) {
    // The home is built per case because null fields set nothing: in a shared one, a token or file
    // from an earlier case would still be in place.
    test::TempHome home;
    if (c.env_url) home.Set("VORN_API_URL", c.env_url);
    if (c.env_token) home.Set("VORN_UPLOAD_TOKEN", c.env_token);
    if (c.env_org) home.Set("VORN_ORG_ID", c.env_org);
    if (c.file) writeUpload(home.VornHome(), c.file);
    auto got = LoadUpload();
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->APIURL, c.url) << c.name;
    EXPECT_EQ(got->Token, c.token) << c.name;
    EXPECT_EQ(got->OrgID, c.org) << c.name;
    auto creds = Load();
    ASSERT_TRUE(creds) << c.name;
    EXPECT_EQ(creds->Token, c.token) << c.name;
  }
}

TEST(UploadCredentials, PathTrimsVornHome) {
  test::TempHome home;
  home.Set("VORN_HOME", "  " + home.Root() + "/custom  ");
  EXPECT_EQ(UploadPath().value_or(""), home.Root() + "/custom/upload.json");

  // A VORN_HOME of spaces counts as unset and falls back to .vorn under the home folder. Loading
  // the planted token then shows that this folder is really read.
  home.Set("VORN_HOME", "   ");
  EXPECT_EQ(UploadPath().value_or(""), home.Home() + "/.vorn/upload.json");
  writeUpload(home.VornHome(), R"({"token": "ftok"})");
  auto got = LoadUpload();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "ftok");
}

}  // namespace
}  // namespace vorn::auth
