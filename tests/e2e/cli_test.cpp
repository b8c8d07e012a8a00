// The built executable: entry, exit status, the vornr alias, version, the root screen and colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using test::RunVorn;
using test::RunVornOptions;

RunVornOptions plain() {
  RunVornOptions o;
  o.env = {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}};
  return o;
}

RunVornOptions coloured() {
  RunVornOptions o;
  o.env = {{"TERM", "xterm-256color"}};
  o.env_unset = {"NO_COLOR", "CLICOLOR_FORCE"};
  return o;
}

TEST(CliE2E, VersionLine) {
  test::TempHome home;
  auto r = RunVorn({"version", "extra", "args"}, plain());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("version [0-9a-f]{8}\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CliE2E, VersionJSONKeyOrder) {
  test::TempHome home;
  auto r = RunVorn({"version", "--json"}, plain());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line of compact JSON";
  auto j = base::json::ParseOrdered(r.out);
  ASSERT_TRUE(j) << r.out;
  const std::vector<std::string> order = {"version",  "release_version",  "git_sha",    "revision",
                                          "modified", "compiler_version", "module_path"};
  size_t pos = 0;
  for (const auto& [key, v] : j->items()) {
    auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(pos), order.end(), key);
    ASSERT_NE(it, order.end()) << "unexpected or out-of-order key " << key << " in " << r.out;
    pos = static_cast<size_t>(it - order.begin()) + 1;
  }
  EXPECT_EQ(j->begin().key(), "version");
  EXPECT_EQ((*j)["revision"], (*j)["version"]);
  EXPECT_EQ((*j)["git_sha"].get<std::string>().substr(0, 8), (*j)["revision"].get<std::string>());
  EXPECT_TRUE(j->contains("compiler_version"));
}

TEST(CliE2E, ParserErrorsAreOneLineOnStderr) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"vorn\"\n"},
      {{"version", "--nosuch"}, "unknown flag: --nosuch\n"},
      {{"review", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
      {{"index", "x"}, "unknown command \"x\" for \"vorn index\"\n"},
      {{"report", "x"}, "unknown command \"x\" for \"vorn report\"\n"},
      // A word where a flag was meant is said, not taken silently.
      {{"doctor", "fix"}, "unknown command \"fix\" for \"vorn doctor\"\n"},
      {{"init", "yes"}, "unknown command \"yes\" for \"vorn init\"\n"},
  };
  for (const auto& c : cases) {
    auto r = RunVorn(c.args, plain());
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Outside a work tree the repository's error is one line: outside any repository, where to run
// the command; in a bare one, git's own reason.
TEST(CliE2E, OutsideAWorkTreeTheErrorIsOneLine) {
  test::TempHome home;
  const std::string folder = home.Root() + "/folder", bare = home.Root() + "/bare.git";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(bare);
  test::RunGit(bare, {"init", "-q", "--bare"});
  struct Case {
    std::string where, start, reason;
  };
  for (const Case& c :
       {Case{folder, "not inside a git repository: run `vorn ", " inside a repository"},
        Case{bare, "not a git repository: ", "fatal: this operation must be run in a work tree"}}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"review"}, std::vector<std::string>{"init", "-y"}}) {
      auto o = plain();
      o.cwd = c.where;
      auto r = RunVorn(args, o);
      SCOPED_TRACE(args[0] + " in " + c.where);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.start)) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
  }
}

TEST(CliE2E, VornrRunsReviewOtherNamesDoNot) {
  test::TempHome home;
  auto o = plain();
  o.argv0 = "vornr";
  auto r = RunVorn({}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Outside a repository the review stops at the repository resolution.
  EXPECT_EQ(r.err, "not inside a git repository: run `vorn review` inside a repository\n");

  o.argv0 = "vornrx";
  r = RunVorn({"-h"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("$ vorn help\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CliE2E, InitNoteOnlyOnBareRootWithoutIdentity) {
  test::TempHome home;
  auto r = RunVorn({}, plain());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Run `vorn init` first.\n\n██╗")) << r.out;

  for (const auto& flag : {"-h", "--help"}) {
    auto h = RunVorn({flag}, plain());
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.find("vorn init` first"), std::string::npos) << flag;
    EXPECT_EQ(h.out, r.out.substr(std::string("Run `vorn init` first.\n\n").size())) << flag;
  }

  std::filesystem::create_directories(home.VornHome());
  std::ofstream(home.VornHome() + "/config.json") << R"({"user":{"name":"Ada","email":"ada@example.com"}})";
  r = RunVorn({}, plain());
  EXPECT_TRUE(r.out.starts_with("██╗")) << r.out;
}

TEST(CliE2E, LogoEscapesSurviveAPipeOtherColoursDoNot) {
  test::TempHome home;
  auto r = RunVorn({"version"}, coloured());
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\x1b\\[1;36mversion [0-9a-f]{8}\x1b\\[0m\n"))) << r.out;

  // Standard output is a pipe: the palette colours are removed, the bold cyan stays.
  auto screen = RunVorn({"-h"}, coloured());
  EXPECT_NE(screen.out.find("\x1b[1;36mreview (vornr)\x1b[0m"), std::string::npos) << screen.out;
  EXPECT_EQ(screen.out.find("\x1b[38;"), std::string::npos) << screen.out;

  for (auto env : {std::pair<std::string, std::string>{"NO_COLOR", "1"},
                   {"NO_COLOR", "0"},
                   {"TERM", "dumb"},
                   {"TERM", "DUMB"}}) {
    auto o = coloured();
    o.env.push_back(env);
    for (const auto& args : {std::vector<std::string>{"version"}, std::vector<std::string>{"-h"}}) {
      auto p = RunVorn(args, o);
      EXPECT_EQ(p.out.find('\x1b'), std::string::npos) << env.first << "=" << env.second << " " << args[0];
    }
  }
}

TEST(CliE2E, ForcedColourKeepsThePalette) {
  test::TempHome home;
  auto o = coloured();
  o.env.push_back({"CLICOLOR_FORCE", "1"});
  auto r = RunVorn({"-h"}, o);
  // 256-colour terminal: the 24-bit value colour of the invocation is reduced to an index.
  EXPECT_NE(r.out.find("\x1b[38;5;"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b[38;2;"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorn
