// The doctor's one verdict, end to end: its text line, its exit status and the document's "ok"
// agree in every state a home goes through (fresh, with registered repositories, after each of
// the documented undos, outside any repository and inside one), and no command sets up a
// repository that opted out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The five scripts `vorn init` writes into a repository.
constexpr const char* kRepoHooks[] = {"prepare-commit-msg", "commit-msg", "post-commit", "post-rewrite",
                                      "pre-push"};

class DoctorVerdictE2E : public test::RecordFixture {
 protected:
  void SetUp() override {
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    home.Set("NO_COLOR", "1");  // label and value on one line
  }

  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& cwd,
                        const std::optional<std::string>& input = std::nullopt) {
    test::RunVornOptions o;
    o.cwd = cwd;
    o.stdin_data = input;
    auto r = test::RunVorn(args, o);
    EXPECT_FALSE(r.timed_out) << base::Join(args, " ");
    return r;
  }
  void Sh(const std::string& script, const std::string& cwd) {
    platform::RunOptions o;
    o.cwd = cwd;
    auto r = platform::Run({"/bin/sh", "-ec", script}, o);
    ASSERT_TRUE(r && r->ok()) << script << "\n" << (r ? r->err : r.error().message);
  }
  void Init(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Vorn(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// One verdict per run of the doctor, whichever output asked for it.
struct Verdict {
  bool ok = false;
  test::VornResult text, json;
  Json doc;
};

// Runs the doctor in cwd as text and as JSON and checks what must hold in every state: the
// verdict line, both exit statuses and the document's "ok" say the same, and no git error
// reaches the user. outside: no repository is "this repository".
void ExpectOneVerdict(Verdict& v, bool outside) {
  const std::string rows = v.text.out + v.text.err + v.json.out + v.json.err;
  auto parsed = base::json::Parse(v.json.out);
  ASSERT_TRUE(parsed) << v.json.out << v.json.err;
  v.doc = *parsed;
  const int status = v.ok ? 0 : 1;
  EXPECT_EQ(v.text.status, status) << v.text.out << v.text.err;
  EXPECT_EQ(v.json.status, status) << v.json.err;
  EXPECT_EQ(v.doc["doctor"]["ok"], v.ok);
  EXPECT_THAT(v.text.out, HasSubstr(v.ok ? "Verdict ok\n" : "Verdict fail: ")) << v.text.out;
  for (const char* raw : {"fatal:", "not a git repository", "rev-parse", "exit status 128"})
    EXPECT_THAT(rows, Not(HasSubstr(raw))) << raw;
  if (!outside) return;
  // Registered repositories are entries, none of them "this repository".
  if (v.ok) {
    EXPECT_THAT(v.text.out, HasSubstr("Hooks installed not checked: run `vorn doctor` inside a git repo\n"));
  }
  EXPECT_THAT(v.text.out, Not(HasSubstr("Hooks installed ok")));
  EXPECT_THAT(v.text.out, Not(HasSubstr("opted out")));
  EXPECT_THAT(v.text.out, Not(HasSubstr("Stale stacks")));
  EXPECT_EQ(v.doc["doctor"]["capture"]["hookApplicable"], false);
  EXPECT_FALSE(v.doc["doctor"]["capture"].contains("repoRoot")) << v.json.out;
  EXPECT_FALSE(v.doc.contains("stale_stacks"));
}

// A home from its first day to both undos, and a registered repository that git can no longer
// reach: in each state, outside any repository and inside one, with and without --fix.
TEST_F(DoctorVerdictE2E, TextExitStatusAndJSONGiveOneVerdictInEveryState) {
  const std::string outside = home.Root();
  test::GitRepo other(home.Root() + "/other");
  test::GitRepo lost(home.Root() + "/lost");
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string cwd;
    bool ok;
    std::vector<std::string> lines;  // in the text output
    bool fixOk;                      // the verdict of --fix, run after the plain checks
    std::vector<std::string> fixLines;
  } rows[] = {
      {"a fresh home, outside any repository", [] {}, outside, true, {}, true, {}},
      {"a fresh home, in a new repository",
       [&] {
         repo.Write("a.txt", "a\n");
         repo.Commit("first");
       },
       repo.Dir(),
       true,
       {"Hooks installed ok\n", "Stale stacks ok: none\n"},
       true,
       {"Workflow repair ok: no changes needed\n"}},
      {"registered repositories, outside any", [] {}, outside, true, {}, true, {}},
      // A rebase whose post-rewrite did not run: the JSON fails with the text, and the repair
      // block and the workflow line that follows it agree.
      {"a rebase whose post-rewrite did not run",
       [&] {
         Git({"checkout", "-q", "-b", "feat"});
         Commit("f.txt", "Feature");
         Git({"checkout", "-q", "main"});
         Commit("m.txt", "Main moves");
         Git({"checkout", "-q", "feat"});
         fs::rename(repo.Path(".git/hooks/post-rewrite"), repo.Path(".git/hooks/post-rewrite.away"));
         Git({"rebase", "-q", "main"});
         fs::rename(repo.Path(".git/hooks/post-rewrite.away"), repo.Path(".git/hooks/post-rewrite"));
       },
       repo.Dir(),
       false,
       {"Verdict fail: 1 commit of `feat` in " + repo.Dir() + " is not recorded"},
       true,
       {"Recorded commits repair\n  recorded 1 commit of `feat`",
        "Workflow repair ok: no further changes needed\n"}},
      {"after the documented undo, in the repository",
       [&] { Sh(test::kReadmeRepoUndo, repo.Dir()); },
       repo.Dir(),
       true,
       {"Hooks installed off: this repository opted out (git config vorn.enabled false)\n"},
       true,
       {}},
      {"after the documented undo, outside any repository", [] {}, outside, true, {}, true, {}},
      {"after the machine-wide undo, outside any repository",
       [&] {
         Init(outside, {"--global"});
         Init(other.Dir());
         Sh(test::kReadmeGlobalUndo, outside);
       },
       outside,
       true,
       {},
       true,
       {}},
      {"after the machine-wide undo, in a repository that took part through them",
       [] {},
       other.Dir(),
       true,
       {"Hooks installed off: this repository opted out (git config vorn.enabled false)\n"},
       true,
       {}},
      {"a registered repository git cannot reach",
       [&] {
         Init(lost.Dir());
         fs::remove_all(lost.Path(".git"));
       },
       outside,
       false,
       {"Hooks installed warn: 0 missing, 1 unreachable of 3 repos\n",
        "Verdict fail: 1 registered repo hooks unreachable\n"},
       false,
       {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    const bool out = row.cwd == outside;
    Verdict plain{row.ok, Vorn({"doctor"}, row.cwd), Vorn({"doctor", "--json"}, row.cwd), {}};
    ExpectOneVerdict(plain, out);
    for (const auto& line : row.lines) EXPECT_THAT(plain.text.out, HasSubstr(line));
    Verdict fixed{
        row.fixOk, Vorn({"doctor", "--fix"}, row.cwd), Vorn({"doctor", "--fix", "--json"}, row.cwd), {}};
    ExpectOneVerdict(fixed, out);
    for (const auto& line : row.fixLines) EXPECT_THAT(fixed.text.out, HasSubstr(line));
    EXPECT_EQ(fixed.doc.contains("repair"), !out) << fixed.json.out;
  }
}

// Everything `vorn init` writes into a repository, as it stands.
std::map<std::string, test::FileForm> SetupOf(const test::GitRepo& r) {
  return test::FormsOf({r.Path(".git/hooks"), r.Path(".git/info/exclude"), r.Path(".git/vorn"),
                        r.Path(".vorn"), r.Path(".claude"), r.Path("AGENTS.md")});
}

std::vector<std::string> HooksOf(const test::GitRepo& r) {
  std::vector<std::string> hooks;
  for (const char* h : kRepoHooks)
    if (fs::exists(r.Path(".git/hooks/" + std::string(h)))) hooks.push_back(h);
  return hooks;
}

// An opted-out repository stays as the user left it, whatever runs there: the doctor with its
// repairs, the commands hooks and agents start (a push among them, which prints nothing), and
// everything else. Three ways to be opted out: the documented undo of a set-up repository, the
// opt-out of one never set up, and the machine-wide undo of one that took part through it.
TEST_F(DoctorVerdictE2E, NoCommandSetsUpAnOptedOutRepositoryAgain) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  Init(repo.Dir());
  Sh(test::kReadmeRepoUndo, repo.Dir());
  test::GitRepo never(home.Root() + "/never");
  never.Write("a.txt", "a\n");
  never.Commit("first");
  never.Git("config", "vorn.enabled", "false");
  test::GitRepo through(home.Root() + "/through");
  through.Write("a.txt", "a\n");
  through.Commit("first");

  const std::string transcript = home.Root() + "/session.jsonl";
  ASSERT_TRUE(base::files::WriteAtomic(transcript, "{}\n", 0600));
  struct Command {
    std::vector<std::string> args;
    bool pushInput = false;  // the pre-push hook's standard input
  };
  const std::vector<Command> commands = {
      {{}},
      {{"help"}},
      {{"doctor"}},
      {{"doctor", "--json"}},
      {{"doctor", "--fix"}},
      {{"doctor", "--fix", "--json"}},
      {{"capture", "push", "--stdin"}, true},
      {{"capture", "push"}},
      {{"capture", "sync", "--quiet"}},
      {{"capture", "transcript", "--path", transcript}},
      {{"capture", "reparse"}},
      {{"report"}},
      {{"index", "--quiet"}},
      {{"review"}},
      {{"version"}},
      {{"auth", "status"}},
  };
  auto runAll = [&](const test::GitRepo& r) {
    ASSERT_EQ(HooksOf(r), std::vector<std::string>{});
    const auto before = SetupOf(r);
    const std::string rows = Sql("select root_path from initialized_repos order by root_path");
    for (const auto& c : commands) {
      SCOPED_TRACE("vorn " + base::Join(c.args, " "));
      std::optional<std::string> input;
      if (c.pushInput)
        input = "refs/heads/main " + r.Head() + " refs/heads/main " + std::string(40, '0') + "\n";
      auto res = Vorn(c.args, r.Dir(), input);
      EXPECT_EQ(SetupOf(r), before) << res.out << res.err;
      if (c.args.size() > 1 && c.args[0] == "capture" && c.args[1] == "push") {
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out + res.err, "");
      }
    }
    EXPECT_EQ(Sql("select root_path from initialized_repos order by root_path"), rows);
  };
  {
    SCOPED_TRACE("after the documented undo");
    runAll(repo);
  }
  {
    SCOPED_TRACE("opted out before it was ever set up");
    runAll(never);
  }
  {
    SCOPED_TRACE("after the machine-wide undo");
    Init(home.Root(), {"--global"});
    Init(through.Dir());
    Sh(test::kReadmeGlobalUndo, home.Root());
    runAll(through);
  }
  // An explicit `vorn init` is the user's choice: it sets the repository up, opted out or not.
  Init(never.Dir());
  EXPECT_EQ(HooksOf(never).size(), 5u);
}

}  // namespace
}  // namespace vorn
