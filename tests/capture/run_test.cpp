// The capture of a push's ranges in one run: what every range stages is what a capture of that
// range alone stages, the ranges that share the parsed edits included.
#include "capture/orchestrator/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "storage/capture_stage.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::capture::orchestrator {
namespace {

constexpr int64_t kDayMS = 24 * 60 * 60 * 1000;

// Secrets of the forms that redacting twice used to nest.
const std::string kApp =
    "const db = \"postgres://admin:hunter22@db.internal/app\";\n"
    "// password=hunter22\n"
    "const header = \"Cookie: sid=abc123; theme=dark\";\n";
const std::string kOld = "export const old = 'pwd=oldsecret';\n";

class RunRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = base::timeutil::NowMillis();
    // An older commit three days back, then the agent's commit now, each with its edit.
    repo.Write("src/old.ts", kOld);
    repo.Git("add", "-A");
    platform::RunOptions at;
    at.env_set = {{"GIT_COMMITTER_DATE", "@" + std::to_string((now - 3 * kDayMS) / 1000) + " +0000"},
                  {"GIT_AUTHOR_DATE", "@" + std::to_string((now - 3 * kDayMS) / 1000) + " +0000"}};
    ASSERT_TRUE(repo.TryGit({"commit", "-q", "-m", "old"}, at).ok());
    older = repo.Head();
    repo.Write("src/app.ts", kApp);
    head = repo.Commit("app");
    Transcript({WriteLine("toolu_old", "src/old.ts", kOld, now - 3 * kDayMS),
                WriteLine("toolu_app", "src/app.ts", kApp, now)});
  }

  std::string ProjectDir() const {
    std::string slug = repo.Dir();
    for (char& c : slug)
      if (c == '/') c = '-';
    return home.Home() + "/.claude/projects/" + slug;
  }

  void Transcript(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    test::WriteFile(ProjectDir() + "/sess-1.jsonl", text);
  }

  std::string WriteLine(const std::string& id, const std::string& path, const std::string& content,
                        int64_t ms) const {
    base::json::OJson input = {{"file_path", repo.Path(path)}, {"content", content}};
    base::json::OJson block = {{"type", "tool_use"}, {"id", id}, {"name", "Write"}, {"input", input}};
    base::json::OJson line = {{"type", "assistant"},
                              {"sessionId", "sess-1"},
                              {"timestamp", base::timeutil::FormatRFC3339(ms / 1000)},
                              {"message", {{"model", "m"}, {"content", base::json::OJson::array({block})}}}};
    return line.dump();
  }

  RunOptions Options() const {
    RunOptions o;
    o.RepoRoot = repo.Dir();
    o.HomeDir = home.Home();
    o.Tools = {"claude"};
    // The transcript, written now, is found for the older commit too; an edit's window still
    // ends an hour after its range's last commit.
    o.TimeSlack = std::chrono::milliseconds(4 * kDayMS);
    return o;
  }

  // The staged session payloads, emptied for the next run.
  std::string TakeSessions() {
    auto stage = storage::OpenCaptureStager();
    EXPECT_TRUE(stage);
    if (!stage) return {};
    std::string out;
    auto st = stage->db().Prepare("SELECT payload_json FROM capture_sessions ORDER BY rowid");
    EXPECT_TRUE(st);
    while (st) {
      auto row = st->Step();
      if (!row || !*row) break;
      out += st->Bytes(0) + "\n";
    }
    EXPECT_TRUE(stage->db().Exec("DELETE FROM capture_sessions; DELETE FROM capture_extracts"));
    return out;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string older, head;
};

TEST_F(RunRangesTest, EveryRangeStagesWhatItsCaptureAloneStages) {
  struct Case {
    const char* name;
    std::vector<std::string> heads;  // each range is everything up to it
  } cases[] = {
      // Both ranges hold every parsed edit and share them.
      {"the same edits twice", {"head", "head"}},
      // The last range's window holds only the older edit.
      {"shared, then a part", {"head", "older"}},
      {"a part, then shared", {"older", "head"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& last = c.heads.back() == "head" ? head : older;
    RunOptions alone = Options();
    alone.Head = last;
    RunResult one;
    ASSERT_TRUE(orchestrator::Run(alone, one)) << one.RefRange;
    const std::string want = TakeSessions();
    ASSERT_NE(want, "");

    std::vector<RangeEnds> ends;
    for (const auto& h : c.heads) ends.push_back({"", h == "head" ? head : older});
    std::vector<RunResult> results;
    for (const auto& st : RunRanges(Options(), ends, results)) ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(results.size(), c.heads.size());
    for (const auto& r : results) EXPECT_EQ(r.StagedSessions, 1);
    const std::string got = TakeSessions();
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("[REDACTED:[REDACTED"), std::string::npos) << got;
    EXPECT_EQ(got.find("hunter22"), std::string::npos) << got;
    if (last == head) {
      EXPECT_NE(got.find("]@db.internal/app"), std::string::npos) << got;
    }
  }
}

// One discovery serves every range, and its problems come with the first range that got to it.
TEST_F(RunRangesTest, DiscoveryProblemsComeOnce) {
  ASSERT_EQ(::mkfifo((ProjectDir() + "/pipe.jsonl").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> heads;
    std::vector<bool> told;
  } cases[] = {
      {"three ranges", {head, older, head}, {true, false, false}},
      {"the first range does not resolve", {"no-such-ref", head, older}, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RangeEnds> ends;
    for (const auto& h : c.heads) ends.push_back({"", h});
    std::vector<RunResult> results;
    RunRanges(Options(), ends, results);
    ASSERT_EQ(results.size(), c.told.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(!results[i].DiscoveryProblems.empty(), c.told[i]) << i;
      for (const auto& p : results[i].DiscoveryProblems)
        EXPECT_NE(p.find("pipe.jsonl"), std::string::npos) << p;
    }
    TakeSessions();
  }
}

// The head's history is taken as it is, whatever the default base holds: a range kept without a
// base is captured again as that same range.
TEST_F(RunRangesTest, HeadHistoryIgnoresTheDefaultBase) {
  repo.Git("checkout", "-q", "-b", "side", older);
  repo.Write("side.txt", "side\n");
  const std::string side = repo.Commit("side");
  repo.Git("checkout", "-q", "main");

  RunOptions o = Options();
  o.Head = side;
  RunResult detected;
  ASSERT_TRUE(orchestrator::Run(o, detected));
  EXPECT_EQ(detected.RefRange, "main.." + side);
  EXPECT_EQ(detected.EligibleHunks, 1);

  o.HeadHistory = true;
  o.Base = "main";  // unused
  RunResult history;
  ASSERT_TRUE(orchestrator::Run(o, history));
  EXPECT_EQ(history.RefRange, side);
  EXPECT_EQ(history.EligibleHunks, 2);  // old.ts and side.txt

  o.Head = "no-such-ref";
  RunResult missing;
  auto st = orchestrator::Run(o, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("commit count: invalid head ref \"no-such-ref\"", 0), 0u)
      << st.error().message;
}

}  // namespace
}  // namespace vorn::capture::orchestrator
