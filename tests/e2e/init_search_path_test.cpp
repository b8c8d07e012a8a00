// `vorn init` run from an executable the hook scripts will not find: a copy in the temp folder
// (never written into the scripts) with no vorn on the search path. Real git shows what a user
// would see: no trailer until vorn is on the search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNoVORN = "find no vorn executable to call";
constexpr std::string_view kFix = "put vorn on the search path (PATH)";
// What git and the hook scripts run.
constexpr const char* kTools[] = {"git", "sh", "cat", "grep", "mktemp", "rm"};

class InitSearchPathE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("NO_COLOR", "1");
    copy = home.Tmp() + "/unpacked/vorn";
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(test::VornBinary(), copy);
    ::chmod(copy.c_str(), 0755);
    // The search path of a user who has not installed vorn, whatever this machine has installed.
    tools = home.Root() + "/tools";
    fs::create_directories(tools);
    for (const char* tool : kTools) {
      auto found = platform::LookPath(tool);
      ASSERT_TRUE(found) << tool;
      fs::create_symlink(*found, tools + "/" + tool);
    }
    home.Set("PATH", tools);
  }

  platform::RunResult Copy(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{copy};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    // Answered at a terminal, as a user runs init.
    test::TerminalInput terminal(input);
    auto r = platform::Run(terminal.Wrap(argv), opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : platform::RunResult{};
  }

  std::string CommitMessage(const std::string& file) {
    repo.Write(file, file + "\n");
    repo.Commit("add " + file);
    return repo.Git("log", "-1", "--format=%B");
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string copy;
  std::string tools;
};

TEST_F(InitSearchPathE2E, WarnsAndNamesTheFixUntilVornIsOnTheSearchPath) {
  auto loud = Copy({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "n\n");
  ASSERT_EQ(loud.exit_code, 0) << loud.err;
  EXPECT_THAT(loud.err, HasSubstr(kNoVORN));
  EXPECT_THAT(loud.err, HasSubstr(kFix));
  EXPECT_THAT(loud.err, HasSubstr("the hooks never call " + copy + ": it lies in a temporary folder"));
  EXPECT_THAT(loud.out, Not(HasSubstr("commit metadata and push capture")));
  // What the warning says is so: the commit went through and carries no trailer.
  EXPECT_THAT(CommitMessage("a.txt"), Not(HasSubstr("VORN: ")));

  // --yes prints nothing else, but this still.
  auto quiet = Copy({"init", "--yes"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_THAT(quiet.err, HasSubstr(kFix));

  // The doctor's hooks line and its verdict say the same, in text and in JSON.
  auto doctor = Copy({"doctor"});
  EXPECT_NE(doctor.exit_code, 0);
  EXPECT_THAT(doctor.out, HasSubstr("Hooks installed warn: they find no vorn executable to call"));
  EXPECT_THAT(doctor.out, HasSubstr("Verdict fail: VORN lifecycle hooks find no vorn executable"));
  auto json = Copy({"doctor", "--json"});
  EXPECT_EQ(json.exit_code, doctor.exit_code);
  auto j = base::json::Parse(json.out);
  ASSERT_TRUE(j) << json.out;
  EXPECT_EQ((*j)["doctor"]["ok"], false);
  EXPECT_EQ((*j)["doctor"]["capture"]["hookVORNMissing"], true);
  EXPECT_EQ((*j)["doctor"]["capture"]["issues"][0]["code"], "hook_vorn_missing");
  EXPECT_EQ((*j)["doctor"]["capture"]["issues"][0]["action"].get<std::string>().find(kFix), 0u);

  // Once vorn is on the search path, the same scripts find it: no warning, and a trailer.
  const std::string bin = home.Root() + "/bin";
  fs::create_directories(bin);
  fs::create_symlink(test::VornBinary(), bin + "/vorn");
  home.Set("PATH", bin + ":" + tools);
  auto fixed = Copy({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, "n\n");
  ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_THAT(fixed.err, Not(HasSubstr(kNoVORN)));
  EXPECT_THAT(fixed.out, HasSubstr("ok: commit metadata and push capture"));
  EXPECT_THAT(CommitMessage("b.txt"), HasSubstr("\nVORN: "));
}

// The machine-wide scripts follow the same lookup.
TEST_F(InitSearchPathE2E, MachineWideInitWarnsToo) {
  auto r = Copy({"init", "--global"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Global hooks"));
  EXPECT_THAT(r.err, HasSubstr(kFix));
  EXPECT_THAT(r.out, HasSubstr("Git config"));
  EXPECT_THAT(CommitMessage("a.txt"), Not(HasSubstr("VORN: ")));
}

}  // namespace
}  // namespace vorn
