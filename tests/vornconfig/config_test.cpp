/*
 * Checks that one per-user config.json is found, read, written and shown as expected. Tests that
 * touch files create a TempHome first and place the file through VORN_HOME, so the real home is
 * left alone. LoadAt and SaveAt are given various repository paths and must still use the same
 * file as Load and Save.
 */
#include "vornconfig/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace vorn::vornconfig {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the comparison in the test fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An output stream does not create folders, so the parents come first. The temporary stream closes
// at the end of its statement, so the text is written before the next Load.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(Config, HasIdentityNeedsNameAndEmail) {
  struct Case {
    std::string name, email;
    bool want;
  } cases[] = {
      {"Ada", "ada@example.com", true},
      {"  ", "ada@example.com", false},
      {"Ada", "", false},
      {"", "", false},
      {"\t", " \n", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.User = {c.name, c.email};
    EXPECT_EQ(cfg.HasIdentity(), c.want) << "'" << c.name << "' '" << c.email << "'";
  }
}

TEST(Config, LoadMissingOrEmptyGivesNoIdentity) {
  test::TempHome home;
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_FALSE(cfg->HasIdentity());

  writeFile(home.VornHome() + "/config.json", "{}");
  cfg = LoadAt("/some/repo");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->User.Name, "");
  EXPECT_EQ(cfg->User.Email, "");

  // A JSON null, for the whole file or for user, counts as not set and is no parse error.
  for (const char* empty : {"null", " null\n", R"({"user":null})"}) {
    writeFile(home.VornHome() + "/config.json", empty);
    cfg = Load();
    ASSERT_TRUE(cfg) << empty << ": " << cfg.error().message;
    EXPECT_FALSE(cfg->HasIdentity());
  }

  // An unknown key is ignored, and the email loads even though the blank name leaves no identity.
  writeFile(home.VornHome() + "/config.json", R"({"user":{"name":"   ","email":"a@b.c"},"extra":1})");
  cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->User.Email, "a@b.c");
  EXPECT_FALSE(cfg->HasIdentity());
}

TEST(Config, LoadErrors) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/config.json";
  writeFile(path, "{not json");
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message.starts_with("parse vorn config: ")) << cfg.error().message;

  // Valid JSON with a number where a string belongs is a parse error too; 5 is not turned into
  // text.
  writeFile(path, R"({"user":{"name":5}})");
  cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message.starts_with("parse vorn config: ")) << cfg.error().message;

  // The file must go first, since a directory cannot be created over it.
  fs::remove(path);
  fs::create_directories(path);  // a folder where the file should be
  cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message.starts_with("read vorn config: ")) << cfg.error().message;
}

TEST(Config, SaveWritesOnePerUserFile) {
  test::TempHome home;
  // Neither folder exists yet, so saving has to create both levels.
  home.Set("VORN_HOME", home.Root() + "/nested/vorn-home");
  Config cfg;
  cfg.User = {"Ada <Lovelace>", "ada@example.com"};
  ASSERT_TRUE(SaveAt("/any/repository", cfg));

  const std::string path = home.Root() + "/nested/vorn-home/config.json";
  EXPECT_EQ(slurp(path),
            "{\n  \"user\": {\n    \"name\": \"Ada \\u003cLovelace\\u003e\",\n    \"email\": "
            "\"ada@example.com\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((home.Root() + "/nested/vorn-home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The mode is applied again on a rewrite; the repository argument changes nothing.
  chmod(path.c_str(), 0600);
  cfg.User.Name = "Ada";
  ASSERT_TRUE(Save(cfg));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Opening an existing file for writing leaves its mode alone, so 0600 becomes 0644 only if
  // saving sets it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = LoadAt("/another/repository");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->User.Name, "Ada");
  EXPECT_TRUE(back->HasIdentity());
}

TEST(Config, SaveReportsDirectoryErrors) {
  test::TempHome home;
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever the
  // user's rights.
  writeFile(home.Root() + "/blocker", "x");
  home.Set("VORN_HOME", home.Root() + "/blocker/home");
  auto st = Save(Config{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("create vorn config dir: ")) << st.error().message;
}

TEST(Config, DisplayPath) {
  test::TempHome home;
  home.Unset("VORN_HOME");
  EXPECT_EQ(DisplayPath(), "~/.vorn/config.json");
  // A blank value counts as unset. A real one is shown in full, and its trailing slash is not
  // doubled.
  home.Set("VORN_HOME", "   ");
  EXPECT_EQ(DisplayPath(), "~/.vorn/config.json");
  home.Set("VORN_HOME", "/srv/vorn/");
  EXPECT_EQ(DisplayPath(), "/srv/vorn/config.json");
  auto p = DefaultPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/vorn/config.json");
}

}  // namespace
}  // namespace vorn::vornconfig
