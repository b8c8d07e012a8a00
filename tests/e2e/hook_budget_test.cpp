// What the hooks cost git, counted in processes: every program started inside a hook that git
// ran (its shell included), traced with strace, for a commit, an amend, a rebase of 20 picks
// and a checkout under the machine-wide scripts. Each budget is held with the hooks `vorn init`
// installs, and the recording they do is checked too.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"
#include "vcs/revision.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

// One hook git ran, and every program started inside it, its own shell first.
struct HookRun {
  std::string name;
  std::vector<std::vector<std::string>> programs;  // argv of each start
  size_t storeOpens = 0;                           // connections SQLite opened on vorn.db (when traced)
  size_t gitChildren() const {
    size_t n = 0;
    for (size_t i = 1; i < programs.size(); ++i)
      if (!programs[i].empty() && base::path::Base(programs[i][0]) == "git") ++n;
    return n;
  }
  std::string text() const {
    std::string out;
    for (const auto& p : programs) out += "  " + base::Join(p, " ").substr(0, 160) + "\n";
    return out;
  }
};

// The C-escaped strings of a strace argument list, in order.
std::vector<std::string> QuotedStrings(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    std::string v;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      v += s[i];
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Every hook git may run: the names of the machine-wide scripts.
const std::set<std::string>& HookNames() {
  static const std::set<std::string> names = [] {
    auto all = hooks::GlobalHookNames();
    return std::set<std::string>(all.begin(), all.end());
  }();
  return names;
}

class BudgetE2E : public test::RecordFixture {
 public:
  using RecordFixture::Count;
  using RecordFixture::Dump;
  using RecordFixture::ExpectChangesMatchCommits;
  using RecordFixture::Git;
  using RecordFixture::repo;

  void SetUp() override {
    auto strace = platform::LookPath("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed";
    auto probe = platform::Run({*strace, "-f", "-qq", "-e", "trace=execve", "-o", "/dev/null", "true"});
    if (!probe || !probe->ok()) GTEST_SKIP() << "strace cannot trace here";
    strace_ = *strace;
  }

  void Init(const std::vector<std::string>& extra = {}) {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    std::vector<std::string> args = {"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::RunVorn(args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The machine-wide scripts, then the repository's own installation.
  void InitMachineWide() {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto global = test::RunVorn({"init", "--global", "--yes"}, opts);
    ASSERT_EQ(global.status, 0) << global.err;
    Init();
  }

  // Runs git under strace; the hooks it ran, in the order they started. With opens, the store's
  // connections are counted too.
  std::vector<HookRun> Traced(const std::vector<std::string>& git_args, bool opens = false) {
    const std::string dir = home.Tmp() + "/trace-" + std::to_string(++traces_);
    fs::create_directories(dir);
    const std::string calls = std::string("trace=execve,clone,clone3,fork,vfork") + (opens ? ",openat" : "");
    std::vector<std::string> argv = {strace_, "-ff",         "-qq", "-s",       "512", "-e", calls,
                                     "-e",    "signal=none", "-o",  dir + "/t", "--",  "git"};
    argv.insert(argv.end(), git_args.begin(), git_args.end());
    platform::RunOptions opts;
    opts.cwd = repo.Dir();
    // A rewrite within the second its commits were made would remake them byte for byte: same
    // ids, nothing rewritten. Each traced run commits a minute later than the one before.
    const std::string date = "@" + std::to_string(::time(nullptr) + 60 * traces_) + " +0000";
    opts.env_set = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}, {"GIT_COMMITTER_DATE", date}};
    auto r = platform::Run(argv, opts);
    EXPECT_TRUE(r && r->ok()) << base::Join(git_args, " ") << "\n" << (r ? r->err : r.error().message);

    // Per process: the programs it started (successful execve) and its children.
    struct Proc {
      std::vector<std::vector<std::string>> execs;
      std::vector<long> children;
      size_t storeOpens = 0;
    };
    // SQLite opens the file with O_NOFOLLOW; the store's own look at the file before it does not.
    const std::string store = "openat(AT_FDCWD, \"" + home.VornHome() + "/vorn.db\", ";
    std::map<long, Proc> procs;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string file = entry.path().filename().string();
      if (!file.starts_with("t.")) continue;
      long pid = std::stol(file.substr(2));
      Proc& p = procs[pid];
      for (const auto& line : base::SplitLines(test::ReadAll(entry.path().string()))) {
        size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) continue;
        std::string ret = base::TrimSpace(line.substr(eq + 3));
        if (line.starts_with(store) && line.find("O_NOFOLLOW") != std::string::npos &&
            !ret.starts_with("-")) {
          ++p.storeOpens;
        } else if (line.starts_with("execve(") && ret == "0") {
          size_t open = line.find('[');
          size_t close = line.find("], ", open);
          if (open != std::string::npos && close != std::string::npos) {
            auto args = QuotedStrings(std::string_view(line).substr(open, close - open));
            auto path = QuotedStrings(std::string_view(line).substr(0, open));
            if (!path.empty() && !args.empty()) args[0] = path[0];
            p.execs.push_back(std::move(args));
          }
        } else if (line.starts_with("clone") || line.starts_with("fork") || line.starts_with("vfork") ||
                   // a start interrupted by a signal ends on a line of its own
                   line.starts_with("<... clone") || line.starts_with("<... fork") ||
                   line.starts_with("<... vfork")) {
          if (auto child = base::ParseInt(ret); child && *child > 0) p.children.push_back(*child);
        }
      }
    }
    std::vector<HookRun> runs;
    std::vector<long> pids;
    for (const auto& [pid, p] : procs) pids.push_back(pid);
    for (long pid : pids) {
      const Proc& p = procs[pid];
      if (p.execs.empty()) continue;
      const std::string& path = p.execs.front().front();
      std::string name = base::path::Base(path);
      if (!HookNames().count(name) || path.find("hooks/") == std::string::npos) continue;
      HookRun run{name, {}};
      std::vector<long> todo = {pid};
      while (!todo.empty()) {
        long at = todo.back();
        todo.pop_back();
        const Proc& q = procs[at];
        run.programs.insert(run.programs.end(), q.execs.begin(), q.execs.end());
        run.storeOpens += q.storeOpens;
        todo.insert(todo.end(), q.children.begin(), q.children.end());
      }
      runs.push_back(std::move(run));
    }
    return runs;
  }

  static size_t Programs(const std::vector<HookRun>& runs, const std::string& name = "") {
    size_t n = 0;
    for (const auto& r : runs)
      if (name.empty() || r.name == name) n += r.programs.size();
    return n;
  }
  static std::string Text(const std::vector<HookRun>& runs) {
    std::string out;
    for (const auto& r : runs) out += r.name + "\n" + r.text();
    return out;
  }

  // The commits of a range as an SQL list of quoted ids.
  std::string SqlList(const std::string& range) {
    std::string ids;
    for (const auto& c : base::SplitLines(repo.Git("rev-list", range)))
      ids += (ids.empty() ? "'" : ",'") + c + "'";
    return ids;
  }

  std::string strace_;
  int traces_ = 0;
};

TEST_F(BudgetE2E, CommitAndAmendWithTheRepositoryScripts) {
  Init();
  Commit("a.txt", "First");  // the branch's stack exists from here on

  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  auto commit = Traced({"commit", "-q", "-m", "Second"});
  // Three shells, one vorn start, no git child: a message given with -m is stamped by its shell
  // with the id the last post-commit left, and commit-msg is its shell alone.
  EXPECT_LE(Programs(commit), 4u) << Text(commit);
  EXPECT_EQ(commit.size(), 3u) << Text(commit);
  for (const auto& run : commit)
    EXPECT_EQ(run.programs.size(), run.name == "post-commit" ? 2u : 1u) << Text(commit);
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);

  for (const std::vector<std::string>& amend :
       {std::vector<std::string>{"commit", "-q", "--amend", "--no-edit"},
        std::vector<std::string>{"commit", "-q", "--amend"}}) {
    auto runs = Traced(amend);
    EXPECT_LE(Programs(runs), 7u) << base::Join(amend, " ") << "\n" << Text(runs);
    EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);
  }
  ExpectChangesMatchCommits();
}

// A branch may be named with anything git takes: the readers answer from the files all the same.
TEST_F(BudgetE2E, BranchNamesGitTakesStartNoGit) {
  Init();
  Commit("a.txt", "First");
  int n = 0;
  for (const std::string branch : {"feat+x", "fix#12", "feat/\xc3\xbc"}) {
    SCOPED_TRACE(branch);
    Git({"checkout", "-q", "-b", branch});
    Commit("c" + std::to_string(++n) + ".txt", "Starts " + branch);  // the branch's stack from here on
    repo.Write("b" + std::to_string(n) + ".txt", "b\n");
    Git({"add", "-A"});
    auto commit = Traced({"commit", "-q", "-m", "On " + branch});
    EXPECT_EQ(commit.size(), 3u) << Text(commit);
    for (const auto& run : commit) EXPECT_EQ(run.gitChildren(), 0u) << Text(commit);
    EXPECT_LE(Programs(commit), 5u) << Text(commit);
    EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);
  }
  ExpectChangesMatchCommits();
}

TEST_F(BudgetE2E, RebaseOfTwentyPicks) {
  Init();
  Commit("base.txt", "Base");
  Git({"checkout", "-q", "-b", "topic"});
  for (int i = 0; i < 20; ++i) Commit("f" + std::to_string(i) + ".txt", "Pick " + std::to_string(i));
  Git({"checkout", "-q", "main"});
  Commit("main.txt", "Main moves");
  Git({"checkout", "-q", "topic"});

  auto runs = Traced({"rebase", "-q", "main"});
  size_t picks = 0, pick_programs = 0, pick_git = 0;
  for (const auto& run : runs) {
    if (run.name == "post-commit") ++picks;
    if (run.name == "prepare-commit-msg" || run.name == "post-commit") {
      pick_programs += run.programs.size();
      pick_git += run.gitChildren();
    }
  }
  EXPECT_EQ(picks, 20u) << Text(runs);
  // Each pick: two shells alone; its message carries its trailer already, and the commit is
  // recorded when the rebase ends.
  EXPECT_EQ(pick_programs, 20u * 2) << Text(runs);
  EXPECT_EQ(pick_git, 0u) << Text(runs);
  // The rebase's own report: its shell, vorn, one settings read, one facts read, one walk.
  EXPECT_LE(Programs(runs, "post-rewrite"), 5u) << Text(runs);

  // Every pick's change moved to its new commit, and the stack lists them in branch order.
  ExpectChangesMatchCommits();
  EXPECT_EQ(Count("select count(*) from stack_changes sc join stacks s on s.id = sc.stack_id "
                  "join changes c on c.id = sc.change_id where s.bookmark_name = 'topic' and "
                  "c.current_commit_id in (" +
                  SqlList("main..topic") + ")"),
            20);
}

// A rebase of a branch no stack lists (the default branch, as after `git pull --rebase`) asks
// once which of its old commits a branch still holds, not once per pick: a change follows its
// new commit unless another branch still has the old one.
TEST_F(BudgetE2E, RebaseOfABranchNoStackListsAsksOnce) {
  Init();
  Commit("base.txt", "Base");
  for (int i = 0; i < 10; ++i) Commit("m" + std::to_string(i) + ".txt", "Main " + std::to_string(i));
  Git({"branch", "kept", "HEAD~3"});
  Sql("delete from stack_changes; delete from stacks;");
  const std::string kept_ids =
      Sql("select group_concat(jj_change_id) from (select jj_change_id from changes "
          "where current_commit_id in (" +
          SqlList("HEAD~10..kept") + ") order by 1)");

  auto runs = Traced({"rebase", "-q", "-f", "HEAD~10"});
  size_t asks = 0, git = 0;
  for (const auto& run : runs) {
    if (run.name != "post-rewrite") continue;
    git += run.gitChildren();
    for (const auto& p : run.programs)
      if (p.size() > 1 && (p[1] == "for-each-ref" || p[1] == "rev-list")) ++asks;
  }
  EXPECT_EQ(asks, 1u) << Text(runs);
  EXPECT_LE(git, 3u) << Text(runs);
  // The seven whose old commits `kept` holds stay there; the three above it moved.
  EXPECT_EQ(Sql("select group_concat(jj_change_id) from (select jj_change_id from changes "
                "where current_commit_id in (" +
                SqlList("HEAD~10..kept") + ") order by 1)"),
            kept_ids);
  EXPECT_EQ(
      Count("select count(*) from changes where current_commit_id in (" + SqlList("HEAD~3..HEAD") + ")"), 3);
  EXPECT_EQ(Count("select count(*) from stacks"), 0);
}

// Under the machine-wide scripts, a hook vorn does no work for costs its shell alone in a
// repository without hooks of its own; a commit costs what it costs per repository.
TEST_F(BudgetE2E, MachineWideScriptsCostTheirShellAlone) {
  InitMachineWide();
  Commit("a.txt", "First");

  auto checkout = Traced({"checkout", "-q", "-B", "topic"});
  EXPECT_FALSE(checkout.empty());
  for (const auto& run : checkout) EXPECT_EQ(run.programs.size(), 1u) << Text(checkout);

  Git({"checkout", "-q", "main"});
  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  auto commit = Traced({"commit", "-q", "-m", "Second"});
  for (const auto& run : commit) {
    size_t budget = run.name == "prepare-commit-msg" || run.name == "post-commit" ? 2 : 1;
    EXPECT_LE(run.programs.size(), budget) << Text(commit);
  }
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);

  // A rebase's picks cost their shells alone here too; its report starts vorn once.
  Git({"checkout", "-q", "-b", "pile"});
  for (int i = 0; i < 5; ++i) Commit("t" + std::to_string(i) + ".txt", "Pile " + std::to_string(i));
  Git({"checkout", "-q", "main"});
  Commit("m.txt", "Main moves on");
  Git({"checkout", "-q", "pile"});
  auto rebase = Traced({"rebase", "-q", "main"});
  size_t picks = 0;
  for (const auto& run : rebase) {
    if (run.name == "post-commit") ++picks;
    if (run.name == "prepare-commit-msg" || run.name == "post-commit") {
      EXPECT_EQ(run.programs.size(), 1u) << Text(rebase);
    }
  }
  EXPECT_EQ(picks, 5u) << Text(rebase);
  EXPECT_LE(Programs(rebase, "post-rewrite"), 5u) << Text(rebase);
  ExpectChangesMatchCommits();
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id in (" + SqlList("main..pile") + ")"),
            5);
}

// An amend post-commit files completely starts vorn once: post-rewrite finds post-commit's note
// and ends in its shell. Amends with the editor too; an amend the user cancels with an empty
// message runs neither hook and leaves the store and the note as they were.
void AmendStartsVornOnce(BudgetE2E& t) {
  for (const std::vector<std::string>& amend :
       {std::vector<std::string>{"commit", "-q", "--amend", "--no-edit"},
        std::vector<std::string>{"commit", "-q", "--amend"},
        std::vector<std::string>{"commit", "-q", "--amend", "--no-edit"}}) {
    // New content: an amend within the second of the commit would make the same commit.
    t.repo.Write("b.txt", t.repo.Head() + "\n");
    t.Git({"add", "b.txt"});
    const std::string old_head = t.repo.Head();
    auto runs = t.Traced(amend);
    size_t vorn = 0;
    for (const auto& run : runs)
      for (const auto& p : run.programs)
        if (!p.empty() && base::path::Base(p[0]) == "vorn") ++vorn;
    const bool editor = amend.back() == "--amend";
    EXPECT_EQ(vorn, editor ? 2u : 1u) << base::Join(amend, " ") << "\n" << BudgetE2E::Text(runs);
    EXPECT_EQ(BudgetE2E::Programs(runs, "post-rewrite"), 1u) << BudgetE2E::Text(runs);
    EXPECT_EQ(t.Count("select count(*) from changes where current_commit_id = '" + t.repo.Head() + "'"), 1);
    EXPECT_EQ(t.Count("select count(*) from changes where current_commit_id = '" + old_head + "'"), 0);
    EXPECT_EQ(t.Count("select count(*) from stacks where bookmark_name = 'main' and head_commit_id = '" +
                      t.repo.Head() + "'"),
              1);
  }
  t.ExpectChangesMatchCommits();

  const std::string head = t.repo.Head(), rows = t.Dump();
  platform::RunOptions opts;
  opts.env_set = {{"GIT_EDITOR", "sh -c ': > \"$1\"' -"}};
  auto cancelled = t.repo.TryGit({"commit", "-q", "--amend"}, opts);
  EXPECT_NE(cancelled.exit_code, 0);
  EXPECT_EQ(t.repo.Head(), head);
  EXPECT_EQ(t.Dump(), rows);
  EXPECT_EQ(test::ReadAll(t.repo.Path(".git/vorn-filed-amend")), "");
}

TEST_F(BudgetE2E, AnAmendStartsVornOnceWithTheRepositoryScripts) {
  Init();
  Commit("a.txt", "First");
  Commit("b.txt", "Second");
  AmendStartsVornOnce(*this);
}

TEST_F(BudgetE2E, AnAmendStartsVornOnceWithTheMachineWideScripts) {
  InitMachineWide();
  Commit("a.txt", "First");
  Commit("b.txt", "Second");
  AmendStartsVornOnce(*this);
}

// Settings that come through include and includeIf are read in the process too: the comment
// string of an included file places the trailer above git's scissors, and a branch opted out
// through an onbranch condition gets no trailer and no record, all without a git child.
TEST_F(BudgetE2E, IncludedSettingsAnswerWithoutGit) {
  Init();
  Commit("a.txt", "First");
  test::WriteFile(repo.Dir() + "/.git/comment.cfg", "[core]\n\tcommentChar = \";\"\n");
  test::WriteFile(home.Home() + "/optout.cfg", "[vorn]\n\tenabled = false\n");
  Git({"config", "include.path", "comment.cfg"});
  Git({"config", "--global", "includeIf.onbranch:private/.path", home.Home() + "/optout.cfg"});

  repo.Write("b.txt", "b\n");
  Git({"add", "b.txt"});
  auto verbose = Traced({"commit", "-q", "-v", "-e", "-m", "Verbose"});
  EXPECT_LE(Programs(verbose), 5u) << Text(verbose);
  for (const auto& run : verbose) EXPECT_EQ(run.gitChildren(), 0u) << Text(verbose);
  EXPECT_NE(repo.Git("log", "-1", "--format=%B").find("VORN: "), std::string::npos);
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);

  Git({"checkout", "-q", "-b", "private/x"});
  repo.Write("c.txt", "c\n");
  Git({"add", "c.txt"});
  auto optedOut = Traced({"commit", "-q", "-m", "Private"});
  EXPECT_LE(Programs(optedOut), 5u) << Text(optedOut);
  for (const auto& run : optedOut) EXPECT_EQ(run.gitChildren(), 0u) << Text(optedOut);
  EXPECT_EQ(repo.Git("log", "-1", "--format=%B"), "Private");
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 0);
}

// A message given with -m and no editor is stamped by the prepare-commit-msg shell itself where it
// can be stamped as vorn stamps it, with the id post-commit left for it, used once; any other
// shape, or a setting that may change the stamp or opt out, starts vorn. Each message is
// committed both ways: the two messages differ in their ids alone.
TEST_F(BudgetE2E, AGivenMessageIsStampedByItsShellAsVornWouldStampIt) {
  Init();
  Commit("a.txt", "First");
  const std::string next = repo.Path(".git/vorn-next-revision");
  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> extra = {};
    bool shell = true;
  };
  std::string long_body = "Subject\n";
  for (int i = 0; i < 120; ++i) long_body += "\nline " + std::to_string(i);
  const std::vector<Case> cases = {
      {"a subject", "Subject"},
      {"paragraphs, a blank line of spaces", "Subject\n\nThe body\n  \nmore of it"},
      {"a line below the subject that reads like a trailer", "Subject\n\nBody: the first\n\nmore", {}, false},
      {"a subject that reads like a trailer", "Fix: the parser"},
      {"a last paragraph of trailers", "Subject\n\nReviewed-by: R <r@x>", {}, false},
      {"a sign-off", "Subject", {"-s"}, false},
      {"a line git may take as a comment", "Subject\n\n#12 is fixed", {}, false},
      {"the trailer's own key", "Subject\n\nVORN: mine", {}, false},
      {"a body too long for the shell", long_body, {}, false},
      {"blank lines below, which git takes out first", "Subject\n\n\n"},
      {"a setting on git's command line", "Subject", {"-c", "core.commentChar=;"}, false},
  };
  auto body_without_ids = [&](const std::string& rev) {
    std::string text = repo.Git("log", "-1", "--format=%B", rev);
    for (const auto& id : vcs::ParseRevisionIDsFromMessage(text)) text = base::ReplaceAll(text, id, "<id>");
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    bool before_commit = !c.extra.empty() && c.extra.front() == "-c";
    if (before_commit) args = c.extra;
    for (const std::string a : {"commit", "-q", "--allow-empty", "-m"}) args.push_back(a);
    args.push_back(c.message);
    if (!before_commit) args.insert(args.end(), c.extra.begin(), c.extra.end());

    fs::remove(next);  // vorn stamps
    Git(args);
    const std::string by_vorn = body_without_ids("HEAD");
    const std::string used = test::ReadAll(next);
    ASSERT_FALSE(base::IsBlank(used));  // left for the next commit
    auto runs = Traced(args);
    size_t vorn = 0;
    for (const auto& run : runs)
      if (run.name == "prepare-commit-msg")
        for (const auto& p : run.programs) vorn += base::path::Base(p[0]) == "vorn";
    EXPECT_EQ(vorn, c.shell ? 0u : 1u) << Text(runs);
    EXPECT_EQ(body_without_ids("HEAD"), by_vorn);
    EXPECT_EQ(vcs::ParseRevisionIDsFromMessage(repo.Git("log", "-1", "--format=%B")),
              std::vector<std::string>{c.shell ? base::TrimSpace(used) : IDOf("HEAD")});
    EXPECT_NE(test::ReadAll(next), used);  // never used twice
    EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);
  }
  ExpectChangesMatchCommits();

  // An opt-out is vorn's to read: the shell stamps nothing there.
  for (const std::vector<std::string>& optout :
       {std::vector<std::string>{"config", "vorn.enabled", "false"},
        std::vector<std::string>{"config", "--global", "include.path", home.Home() + "/optout.cfg"}}) {
    test::WriteFile(home.Home() + "/optout.cfg", "[vorn]\n\tenabled = false\n");
    Git(optout);
    test::WriteFile(next, "AAAAAAAAAAAAAAAAAAAAAA\n");
    Git({"commit", "-q", "--allow-empty", "-m", "Opted out"});
    EXPECT_EQ(repo.Git("log", "-1", "--format=%B"), "Opted out");
    optout.size() == 3 ? Git({"config", "--unset", "vorn.enabled"})
                       : Git({"config", "--global", "--unset", "include.path"});
  }
}

// Most commits are made in clones: a plain one, whose history is packed, and a `--shared` one,
// whose objects are all the other repository's. A commit there starts no git child either, and
// what it records of the commit's files is git's list.
TEST_F(BudgetE2E, ACommitInACloneStartsNoGit) {
  test::GitRepo origin(home.Root() + "/origin");
  for (int i = 0; i < 40; ++i) {
    origin.Write("d" + std::to_string(i % 5) + "/f.txt", "version " + std::to_string(i) + "\n");
    origin.Commit("upstream " + std::to_string(i));
  }
  origin.Git("gc", "-q");
  for (const std::string how : {"--no-local", "--shared"}) {
    SCOPED_TRACE(how);
    fs::remove_all(repo.Dir());
    for (const char* file : {"", "-wal", "-shm"}) fs::remove(DBPath() + file);  // the other clone's rows
    test::RunGit(home.Root(), {"clone", "-q", how, origin.Dir(), repo.Dir()});
    ASSERT_EQ(fs::exists(repo.Path(".git/objects/info/alternates")), how == "--shared");
    Init();
    for (const bool empty : {false, true}) {
      if (!empty) {
        repo.Write("d3/f.txt", "changed in the clone\n");
        repo.Write("new/g.txt", "g\n");
        Git({"add", "d3", "new"});
      }
      auto commit = Traced(empty ? std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "Empty"}
                                 : std::vector<std::string>{"commit", "-q", "-m", "In the clone"});
      EXPECT_EQ(commit.size(), 3u) << Text(commit);
      for (const auto& run : commit) EXPECT_EQ(run.gitChildren(), 0u) << Text(commit);
      EXPECT_LE(Programs(commit), 5u) << Text(commit);
      const std::string head = repo.Head();
      const std::string files =
          Sql("select changed_files_json from change_revisions where jj_commit_id = '" + head + "'");
      EXPECT_EQ(files, empty ? "null" : "[\"d3/f.txt\",\"new/g.txt\"]");
    }
    ExpectChangesMatchCommits();
  }
}

// The git processes vorn starts in the pre-push hook are one log of each range (its commits,
// messages, paths and patches, for the capture, the revision ids and the artifact alike): what the
// push sends and the stack's line are walked from the object files, and the repository is located
// from its files. A new ref's base is read from the ref files; it adds a read of the commits it
// sends that the capture did not read, where there are any. The store is opened once for the push.
TEST_F(BudgetE2E, PushOfCommits) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  Init();
  Git({"config", "user.name", "Ada Dev"});
  Git({"config", "user.email", "ada@example.com"});
  repo.BareRemote();
  Commit("base.txt", "Base");
  Commit("next.txt", "Next");
  auto first = Traced({"push", "-q", "origin", "main"}, true);
  for (int i = 0; i < 3; ++i) Commit("f" + std::to_string(i) + ".txt", "Change " + std::to_string(i));
  auto onBase = Traced({"push", "-q", "origin", "main"}, true);
  Git({"checkout", "-q", "-b", "topic"});
  Commit("t.txt", "Topic");
  auto branch = Traced({"push", "-q", "origin", "topic"}, true);
  // Many refs, one capture: a tag and branches at commits pushed already add nothing.
  Git({"tag", "v1"});
  Git({"branch", "twin"});
  Commit("u.txt", "Topic moves");
  auto many = Traced({"push", "-q", "origin", "topic", "twin", "v1"}, true);
  Git({"tag", "v2"});
  auto tags = Traced({"push", "-q", "origin", "v2", ":twin"});
  ASSERT_EQ(tags.size(), 1u) << Text(tags);
  EXPECT_EQ(tags.front().programs.size(), 1u) << Text(tags);  // its shell alone
  // A new branch made on commits of main that main's push has not sent yet: it sends them too,
  // and the one read of those the capture did not read describes them.
  Git({"checkout", "-q", "main"});
  Commit("m.txt", "Main, not pushed yet");
  Git({"checkout", "-q", "-b", "stacked"});
  Commit("s.txt", "Stacked");
  auto stacked = Traced({"push", "-q", "origin", "stacked"}, true);
  // An agent's session wrote the pushed file: the transcript is found and read without git.
  Commit("agent.ts", "export const agent = 1;");
  {
    std::string slug = repo.Dir();
    for (char& c : slug)
      if (c == '/') c = '-';
    nlohmann::json write = {
        {"type", "tool_use"},
        {"id", "toolu_1"},
        {"name", "Write"},
        {"input", {{"file_path", repo.Path("agent.ts")}, {"content", "export const agent = 1;\n"}}}};
    nlohmann::json line = {{"type", "assistant"},
                           {"sessionId", "sess-budget"},
                           {"timestamp", base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000)},
                           {"message", {{"model", "claude-test"}, {"content", {write}}}}};
    test::WriteFile(home.Home() + "/.claude/projects/" + slug + "/sess-budget.jsonl", line.dump() + "\n");
  }
  auto withTranscript = Traced({"push", "-q", "origin", "stacked"}, true);

  struct Case {
    const char* what;
    const std::vector<HookRun>& runs;
    size_t git;
  } cases[] = {{"first push, equal to its base", first, 1},
               {"commits on a pushed base", onBase, 1},
               {"a new branch", branch, 1},
               {"a branch, a new twin and a tag", many, 2},
               {"a new branch on commits not pushed yet", stacked, 2},
               {"commits an agent's session wrote", withTranscript, 1}};
  for (const auto& c : cases) {
    ASSERT_EQ(c.runs.size(), 1u) << c.what << "\n" << Text(c.runs);
    const HookRun& push = c.runs.front();
    EXPECT_EQ(push.name, "pre-push");
    EXPECT_LE(push.gitChildren(), c.git) << c.what << "\n" << Text(c.runs);
    // One store handle for the push, the pre-run's look at the repository's registration's.
    EXPECT_EQ(push.storeOpens, 1u) << c.what;
    EXPECT_EQ(push.programs.size() - push.gitChildren(), 2u) << c.what << "\n"
                                                             << Text(c.runs);  // its shell, vorn
  }
  // Each push staged its capture and queued its artifact, marked with the identity.
  // The new twin's range is the topic's first one.
  EXPECT_EQ(Count("select count(distinct ref_range) from capture_extracts"), 6);
  EXPECT_EQ(Count("select count(*) from capture_sessions"), 1);
  EXPECT_EQ(
      Count("select count(*) from capture_extracts where shareable_at is null or acceptor_name != 'Ada Dev' "
            "or acceptor_email != 'ada@example.com'"),
      0);
  size_t items = 0;
  std::vector<std::string> sent;  // the subjects the stacked branch's artifact describes
  for (const auto& e : fs::directory_iterator(home.VornHome() + "/publish-outbox")) {
    if (e.path().extension() != ".json") continue;
    ++items;
    auto item = nlohmann::json::parse(test::ReadAll(e.path().string()), nullptr, false);
    ASSERT_TRUE(item.is_object()) << e.path();
    const auto& revisions = item["artifact"]["revisions"];
    if (revisions.empty() || revisions.back()["description"].get<std::string>().rfind("Stacked", 0) != 0)
      continue;
    for (const auto& r : revisions) sent.push_back(base::SplitLines(r["description"].get<std::string>())[0]);
  }
  EXPECT_EQ(items, 6u);  // the twin's head was queued by the topic's first push
  EXPECT_EQ(sent, (std::vector<std::string>{"Main, not pushed yet", "Stacked"}));
}

// A repository with history from before vorn: the reflog holds hundreds of commits made here
// that no trailer marks. They are read from the object files, so a push costs the git children a
// repository born under vorn costs, on the default branch and on a new branch alike.
TEST_F(BudgetE2E, APushWithHistoryFromBeforeInitCostsWhatOneBornUnderVornDoes) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  repo.BareRemote();
  for (int i = 0; i < 120; ++i) {
    const std::string file = "old" + std::to_string(i) + ".txt";
    repo.Write(file, file + "\n");
    Git({"add", file});
    Git({"commit", "-q", "-m", "Before vorn " + std::to_string(i)});
  }
  Git({"push", "-q", "origin", "main"});
  Init();
  for (int i = 0; i < 3; ++i) Commit("f" + std::to_string(i) + ".txt", "Change " + std::to_string(i));
  auto onBase = Traced({"push", "-q", "origin", "main"});
  Git({"checkout", "-q", "-b", "topic"});
  Commit("t.txt", "Topic");
  auto branch = Traced({"push", "-q", "origin", "topic"});
  for (const auto* runs : {&onBase, &branch}) {
    ASSERT_EQ(runs->size(), 1u) << Text(*runs);
    EXPECT_LE(runs->front().gitChildren(), 1u) << Text(*runs);
  }
  EXPECT_EQ(Count("select count(*) from changes"), 4);
  EXPECT_EQ(Count("select count(distinct ref_range) from capture_extracts"), 2);
}

// A push that records the commits post-commit missed costs what a push without them does: one
// walk finds them all, one transaction records them, and no git child runs per commit.
TEST_F(BudgetE2E, APushRecordingHundredsOfMissedCommitsCostsWhatThreeDo) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  Init();
  repo.BareRemote();
  Commit("base.txt", "Base");
  Git({"push", "-q", "origin", "main"});
  std::map<int, size_t> children;
  // Commits stamped as vorn's commit-msg stamps them, made while no hook of this repository
  // runs: hundreds of hook runs would cost the test more than the push it counts.
  const std::string noHooks = home.Tmp() + "/no-hooks";
  fs::create_directories(noHooks);
  for (int missed : {3, 300}) {
    SCOPED_TRACE(missed);
    for (int i = 0; i < missed; ++i) {
      const std::string file = "m" + std::to_string(missed) + "-" + std::to_string(i) + ".txt";
      repo.Write(file, "Missed\n");
      Git({"add", file});
      auto id = vcs::GenerateRevisionID();
      ASSERT_TRUE(id.has_value());
      Git({"-c", "core.hooksPath=" + noHooks, "commit", "-q", "-m",
           vcs::StampRevisionTrailer("Missed", *id)});
    }
    auto push = Traced({"push", "-q", "origin", "main"});
    ASSERT_EQ(push.size(), 1u) << Text(push);
    children[missed] = push.front().gitChildren();
    EXPECT_EQ(Count("select count(*) from changes c join change_revisions r on r.change_id = c.id and "
                    "r.jj_commit_id = c.current_commit_id"),
              missed == 3 ? 4 : 304);
  }
  EXPECT_LE(children[300], children[3]) << children[3];
  ExpectChangesMatchCommits();
}

// A push of many new branches walks the history once for all of them, from the object files,
// and reads their commits for the capture in one log, whatever their number. Each branch still
// gets its own range staged and its own artifact queued.
TEST_F(BudgetE2E, APushOfFiftyNewBranchesWalksOnce) {
  home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
  Init();
  repo.BareRemote();
  Commit("base.txt", "Base");
  Git({"push", "-q", "origin", "main"});
  // Stamped as vorn's commit-msg stamps them, made while no hook runs (as in the test above).
  const std::string noHooks = home.Tmp() + "/no-hooks";
  fs::create_directories(noHooks);
  std::map<int, size_t> children;
  for (int count : {2, 50}) {
    SCOPED_TRACE(count);
    std::vector<std::string> args = {"push", "-q", "origin"};
    for (int i = 0; i < count; ++i) {
      const std::string name = "b" + std::to_string(count) + "-" + std::to_string(i);
      Git({"checkout", "-q", "-b", name, "main"});
      repo.Write(name + ".txt", name + "\n");
      Git({"add", name + ".txt"});
      auto id = vcs::GenerateRevisionID();
      ASSERT_TRUE(id.has_value());
      Git({"-c", "core.hooksPath=" + noHooks, "commit", "-q", "-m", vcs::StampRevisionTrailer(name, *id)});
      args.push_back(name);
    }
    Git({"checkout", "-q", "main"});
    auto push = Traced(args);
    ASSERT_EQ(push.size(), 1u) << Text(push);
    children[count] = push.front().gitChildren();
    EXPECT_EQ(children[count], 1u) << Text(push);
    EXPECT_EQ(Count("select count(distinct ref_range) from capture_extracts where ref_range like 'main..%'"),
              count == 2 ? 2 : 52);
  }
  EXPECT_EQ(children[50], children[2]);
}

}  // namespace
