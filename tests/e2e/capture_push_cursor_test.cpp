// `git push` with Cursor's state database in place: the conversation whose edit wrote the
// pushed lines is staged under its composer id, the database left byte for byte as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "support/cursor_state.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

const std::string kBefore = "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
const std::string kAfter =
    kBefore + "\nexport function mul(a: number, b: number): number {\n  return a * b;\n}\n";

// A home whose path holds "?" and "#", as Cursor's files then do.
class CapturePushCursorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(homeDir);
    home.Set("HOME", homeDir);
    home.Set("XDG_CONFIG_HOME", homeDir + "/.config");
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    home.Set("VORN_SUPPRESS_ADOPTED_PUBLICATION", "1");
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    repo.BareRemote();
  }

  platform::RunResult Push() const {
    platform::RunOptions opts;
    opts.merge_stderr = true;
    return repo.TryGit({"push", "origin", "main"}, opts);
  }

  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  }

  test::TempHome home;
  const std::string homeDir = home.Root() + "/h?o#me";
  const std::string cursorUser = homeDir + "/.config/Cursor/User";
  const std::string db = cursorUser + "/globalStorage/state.vscdb";
  test::GitRepo repo{homeDir + "/work/app"};
  test::GitRepo other{homeDir + "/work/other checkout#2"};
};

TEST_F(CapturePushCursorE2E, EditOfTheStateDatabaseStagesItsComposer) {
  repo.Write("src/app.ts", kBefore);
  repo.Commit("add");
  auto first = Push();
  ASSERT_TRUE(first.ok()) << first.out;

  repo.Write("src/app.ts", kAfter);
  const std::string head = repo.Commit("mul");
  test::WriteCursorWorkspace(cursorUser + "/workspaceStorage", "ws-repo", repo.Dir());
  test::WriteCursorWorkspace(cursorUser + "/workspaceStorage", "ws-other", other.Dir());
  test::BuildCursorState(db, repo.Dir(), other.Dir(), base::timeutil::NowMillis());
  const std::string hash = base::crypto::Sha256Hex(test::ReadAll(db));

  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find(" sessions=1 coverage=100.0% "), std::string::npos) << push.out;
  // The conversation of the other checkout and the month-old one write the same lines; neither
  // is staged.
  EXPECT_EQ(
      Sql("SELECT session_id || ' ' || tool || ' ' || json_extract(payload_json, '$.events[0].FilePath') "
          "FROM capture_sessions"),
      "cursor-c-in cursor src/app.ts");
  EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.hunkLinks[0].sessionID') || ' ' || "
                "(json_extract(payload_json, '$.hunkLinks[0].hunkID') LIKE '" +
                head +
                ":src/app.ts:%') "
                "FROM capture_extracts_full WHERE json_array_length(payload_json, '$.hunkLinks') > 0"),
            "cursor-c-in 1");
  EXPECT_EQ(base::crypto::Sha256Hex(test::ReadAll(db)), hash);
  EXPECT_FALSE(fs::exists(db + "-journal"));
  EXPECT_TRUE(!fs::exists(db + "-wal") || fs::file_size(db + "-wal") == 0);
}

}  // namespace
