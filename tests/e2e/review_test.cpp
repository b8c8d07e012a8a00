// `vorn review` end to end with real git and no model: the report document, the change under
// review, the user's index and home left alone (also when interrupted), the gate's exit
// statuses, the vornr name and the run's analytics event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using test::RunVorn;
using test::RunVornOptions;

class ReviewE2E : public ::testing::Test {
 protected:
  void SetUp() override { home.Set("NO_COLOR", "1"); }

  test::VornResult Vorn(const std::vector<std::string>& args, RunVornOptions o = {}) {
    if (o.cwd.empty()) o.cwd = repo.Dir();
    return RunVorn(args, o);
  }
  Json Doc(const test::VornResult& r) {
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }
  std::vector<std::string> ScratchFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.Tmp()))
      if (e.path().filename().string().starts_with("vorn-review-index-")) out.push_back(e.path());
    return out;
  }
  // Every path under the home directory, with its size.
  std::vector<std::string> HomeTree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home.Home()))
      out.push_back(e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string IndexSum() const {
    auto r = platform::Run({"sha256sum", repo.Path(".git/index")});
    return r && r->ok() ? r->out : "";
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(ReviewE2E, EmptyRepositoryIsTheNothingToReviewDocument) {
  auto r = Vorn({"review", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n") && !r.out.ends_with("\n\n")) << r.out;
  EXPECT_NE(r.out.find("\n  \"findings\": null,\n"), std::string::npos) << r.out;
  Json j = Doc(r);
  EXPECT_TRUE(j["findings"].is_null());
  EXPECT_EQ(j["triage"], Json::object());
  EXPECT_EQ(j["reviewed"], false);
  EXPECT_EQ(j["review_mode"], "none");
  EXPECT_EQ(j["reviewer"], "none");
  EXPECT_EQ(j["review_target"], "the working tree (no commits in this repository)");
  EXPECT_EQ(j["coverage"], (Json{{"total", 0}, {"read", 0}}));
  EXPECT_FALSE(j.contains("verbose"));
  EXPECT_FALSE(j.contains("color"));

  auto style = Vorn({"review", "--json", "--scope", "style"});
  EXPECT_EQ(style.status, 1);
  EXPECT_EQ(style.out, "");
  EXPECT_EQ(style.err, "unsupported review scope \"style\"\n");

  auto prompt = Vorn({"review", "--json", "<a&b>"});
  ASSERT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_NE(prompt.out.find("\"prompt\": \"\\u003ca\\u0026b\\u003e\""), std::string::npos) << prompt.out;
  EXPECT_EQ(Doc(prompt)["prompt"], "<a&b>");
}

TEST_F(ReviewE2E, MarkdownWithoutJSON) {
  const std::string nothing =
      "## Recommendations\n- Nothing to review: no changes found in the working tree (no commits in this "
      "repository). No code was inspected, so this is not a clean review.\n";
  auto r = Vorn({"review"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, nothing);
  EXPECT_EQ(r.err, "");

  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.c", "int b;\n");
  RunVornOptions noModel;
  noModel.env = {{"VORN_REVIEW_AI", "0"}};
  auto verbose = Vorn({"review", "--verbose"}, noModel);
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out,
            "## Recommendations\n- No material issues found in this change.\n\n"
            "## Sources\n"
            "- [OWASP Application Security Verification Standard]"
            "(https://owasp.org/www-project-application-security-verification-standard/)\n"
            "- [OWASP Secure Coding Practices]"
            "(https://owasp.org/www-project-secure-coding-practices-quick-reference-guide/stable-en/)\n"
            "- [NIST Secure Software Development Framework](https://csrc.nist.gov/pubs/sp/800/218/final)\n"
            "- [OpenSSF Scorecard](https://openssf.org/projects/scorecard/)\n"
            "- [OpenSSF Best Practices](https://openssf.org/projects/best-practices-badge/)\n"
            "- [SLSA](https://slsa.dev/spec/v1.2/about)\n"
            "- [Google Engineering Practices](https://google.github.io/eng-practices/)\n"
            "- [Go Code Review Comments](https://go.dev/wiki/CodeReviewComments)\n"
            "- [Go Package Names](https://go.dev/blog/package-names)\n"
            "- [Practical Test Pyramid](https://varnok.com/articles/practical-test-pyramid.html)\n\n"
            "## Repo Facts\n- Tracked/source files scanned: `1`\n- Test files: `0`\n- Context snippets: `0`\n"
            "- Evidence: code index: disabled \u2014 TURBOPUFFER_API_KEY is not set\n"
            "- Evidence: indexed sessions: disabled \u2014 TURBOPUFFER_API_KEY is not set\n"
            "- Dependency manifests: none detected\n\n"
            "## Docs\n- `README.md`: missing\n- `AGENTS.md`: missing\n- `CONTEXT.md`: missing\n- `docs/`: "
            "missing\n\n"
            "## Changed Files\n- `b.c`\n");
  auto degraded = Vorn({"review"});
  ASSERT_EQ(degraded.status, 0) << degraded.err;
  EXPECT_TRUE(degraded.out.starts_with("> Warning: AI review unavailable (")) << degraded.out;
  EXPECT_TRUE(
      degraded.out.ends_with("); results are from deterministic checks only.\n\n## Recommendations\n"
                             "- No material issues found in this change.\n"))
      << degraded.out;
}

// What a user sees on a terminal: vorn's standard output is a pseudo-terminal. The spinner,
// which shares that terminal on standard error, is not part of this case.
TEST_F(ReviewE2E, TerminalReportIsColouredUnlessNoColor) {
  const std::string cmd = "'" + test::VornBinary() + "' review";
  home.Set("VORN_PLAIN_PROMPTS", "1");
  auto onTerminal = [&] {
    auto r = platform::Run({"script", "-qec", cmd, "/dev/null"},
                           {.cwd = repo.Dir(), .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().message);
    return r ? base::ReplaceAll(r->out, "\r\n", "\n") : "";
  };
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm-256color");
  home.Set("COLORTERM", "truecolor");
  std::string coloured = onTerminal();
  EXPECT_TRUE(coloured.starts_with("\x1b[38;2;61;220;151m## Recommendations\x1b[0m\n- Nothing to review: "))
      << coloured;
  EXPECT_TRUE(coloured.ends_with("not a clean review.\n") && !coloured.ends_with("\n\n")) << coloured;

  home.Set("NO_COLOR", "1");
  std::string plain = onTerminal();
  EXPECT_TRUE(plain.starts_with("## Recommendations\n- Nothing to review: ")) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
}

// Run from a terminal with the report redirected to a file: the file gets no escape bytes.
TEST_F(ReviewE2E, ReportRedirectedToAFileHasNoColour) {
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm-256color");
  home.Set("COLORTERM", "truecolor");
  const std::string file = home.Root() + "/review.md";
  const std::string cmd = "'" + test::VornBinary() + "' review > '" + file + "'";
  auto r = platform::Run({"script", "-qec", cmd, "/dev/null"},
                         {.cwd = repo.Dir(), .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().message);
  std::string report = test::ReadAll(file);
  EXPECT_TRUE(report.starts_with("## Recommendations\n- Nothing to review: ")) << report;
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
}

TEST_F(ReviewE2E, WorkingTreeChangesAreWhatGitStatusLists) {
  repo.Write("kept.txt", "k\n");
  repo.Write("old name.txt", "o\n");
  repo.Write("same.txt", "s\n");
  repo.Commit("first");
  repo.Write("kept.txt", "changed\n");
  repo.Git("mv", "old name.txt", "new name.txt");
  repo.Write("with blank.txt", "b\n");
  repo.Write("caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", "e\n");
  repo.Write("untracked dir/a/b.txt", "u\n");

  auto status = repo.TryGit({"status", "--porcelain", "-z", "--untracked-files=all"});
  ASSERT_TRUE(status.ok());
  std::vector<std::string> want;
  auto entries = base::Split(status.out, std::string_view("\0", 1));
  for (size_t i = 0; i < entries.size(); i++) {
    if (entries[i].size() < 4) continue;
    want.push_back(entries[i].substr(3));
    if (entries[i][0] == 'R') i++;  // the rename's source follows
  }
  std::sort(want.begin(), want.end());

  // A new timestamp on an unchanged file: git status refreshes it into the index it reads.
  fs::last_write_time(repo.Path("same.txt"), fs::file_time_type::clock::now() + std::chrono::seconds(3));

  const std::string sumBefore = IndexSum();
  const auto homeBefore = HomeTree();
  auto r = Vorn({"review", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Doc(r);
  EXPECT_EQ(j["review_mode"], "working-tree");
  EXPECT_EQ(j["changed_files"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(j["changed_files"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", "kept.txt", "new name.txt",
                                      "untracked dir/a/b.txt", "with blank.txt"}));
  EXPECT_EQ(j["tracked_file_count"], 3);
  EXPECT_EQ(IndexSum(), sumBefore);
  EXPECT_TRUE(ScratchFolders().empty());
  EXPECT_EQ(HomeTree(), homeBefore) << "a review writes nothing in the home directory";
  EXPECT_FALSE(fs::exists(home.VornHome() + "/vorn.db"));
}

TEST_F(ReviewE2E, CleanMainWithTwoCommitsReviewsTheLastCommit) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("b.txt", "b\n");
  repo.Commit("second");
  auto r = Vorn({"review", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Doc(r);
  EXPECT_EQ(j["review_range"], "HEAD~1...HEAD");
  EXPECT_EQ(j["review_base"], "HEAD~1");
  EXPECT_EQ(j["changed_files"], Json::array({"b.txt"}));
  EXPECT_EQ(j["reviewed"], true);

  // A base that reads as an option is an unknown ref: nothing reviewed, nothing written by git.
  auto odd = Vorn({"review", "--json", "--base=--output=leak.txt"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(Doc(odd)["review_mode"], "none");
  EXPECT_FALSE(fs::exists(repo.Path("leak.txt")));

  // A mistyped base is said as such, with the exit statuses of any review that saw nothing.
  auto unknown = Vorn({"review", "--no-publish", "--base", "nosuchref"});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(
      unknown.out,
      "## Recommendations\n- Nothing to review: git knows no revision `nosuchref`, so there is no range "
      "`nosuchref...HEAD` to review. No code was inspected, so this is not a clean review.\n");
  auto gated = Vorn({"review", "--json", "--base", "nosuchref", "--fail-on", "blocking"});
  EXPECT_EQ(gated.status, 4);
  EXPECT_EQ(gated.err,
            "vorn review: nothing was reviewed (looked at `nosuchref...HEAD`, but git knows no revision "
            "`nosuchref`); refusing to pass a gate without inspecting any code\n");
  // A known base without changes is still a range without changes.
  auto same = Vorn({"review", "--no-publish", "--base", "HEAD"});
  EXPECT_NE(same.out.find("no changes found in `HEAD...HEAD`"), std::string::npos) << same.out;
}

TEST_F(ReviewE2E, GateExitStatuses) {
  auto nothing = Vorn({"review", "--fail-on", "blocking", "--json"});
  EXPECT_EQ(nothing.status, 4);
  EXPECT_EQ(nothing.err,
            "vorn review: nothing was reviewed (looked at the working tree (no commits in this repository)); "
            "refusing to pass a gate without inspecting any code\n");
  EXPECT_EQ(Doc(nothing)["reviewed"], false) << "the report is printed before the gate";

  EXPECT_EQ(Vorn({"review", "--json"}).status, 0);
  auto nothingMarkdown = Vorn({"review", "--fail-on", "any"});
  EXPECT_EQ(nothingMarkdown.status, 4);
  EXPECT_TRUE(nothingMarkdown.out.starts_with("## Recommendations\n- Nothing to review: "))
      << nothingMarkdown.out;

  // The empty repository reviewed with a scope: no README, tests or manifest, as the fallback
  // rules say ("Strong", "Strong", "Worth exploring" after the cap of three).
  auto scoped = Vorn({"review", "--json", "--fail-on", "Worth Exploring", "--scope", "security"});
  EXPECT_EQ(scoped.status, 3);
  EXPECT_EQ(scoped.err, "vorn review: 3 finding(s) at or above \"worth-exploring\"\n");
  EXPECT_EQ(Vorn({"review", "--json", "--fail-on", "strong", "--scope", "security"}).err,
            "vorn review: 2 finding(s) at or above \"strong\"\n");
  EXPECT_EQ(Vorn({"review", "--json", "--fail-on", "blocking", "--scope", "security"}).status, 0);

  // A change that none of those findings is about: the patch-focused review keeps none of them.
  repo.Write("main.c", "int main(void) { return 0; }\n");
  EXPECT_EQ(Vorn({"review", "--json", "--fail-on", "any"}).status, 0)
      << "a review without findings passes every level";
  auto markdown = Vorn({"review", "--fail-on", "worth_exploring"});
  EXPECT_EQ(markdown.status, 0) << markdown.err;
  EXPECT_TRUE(markdown.out.starts_with("> Warning: AI review unavailable")) << markdown.out;

  // The level is checked before the repository: outside one the level error still comes first.
  RunVornOptions outside;
  outside.cwd = home.Root();
  auto bogus = Vorn({"review", "--fail-on", "high"}, outside);
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(
      bogus.err,
      "unsupported --fail-on level \"high\" (want one of: none, any, speculative, worth-exploring, strong, "
      "blocking)\n");
  auto notRepo = Vorn({"review", "--json"}, outside);
  EXPECT_EQ(notRepo.status, 1);
  EXPECT_EQ(notRepo.err, "not inside a git repository: run `vorn review` inside a repository\n");
  EXPECT_EQ(notRepo.out, "");
}

TEST_F(ReviewE2E, VornrPrintsTheSameDocument) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("a.txt", "b\n");
  auto review = Vorn({"review", "--json"});
  RunVornOptions o;
  o.argv0 = "vornr";
  auto vornr = Vorn({"--json"}, o);
  ASSERT_EQ(vornr.status, 0) << vornr.err;
  EXPECT_EQ(vornr.out, review.out);
  EXPECT_EQ(Doc(vornr)["changed_files"], Json::array({"a.txt"}));
}

// git trusts an entry whose stat data matches unless the index is no older than the file
// ("racily clean"); a scratch copy with a fresh timestamp would hide such a change.
TEST_F(ReviewE2E, RacilyCleanChangeIsSeenThroughTheScratchCopy) {
  // One timestamp for the file before and after an edit of the same size, and for the index:
  // only the index's age tells git to compare the contents.
  const struct timespec past[2] = {{1577836800, 0}, {1577836800, 0}};
  auto setPast = [&](const std::string& rel) {
    ASSERT_EQ(::utimensat(AT_FDCWD, repo.Path(rel).c_str(), past, 0), 0) << rel;
  };
  repo.Git("config", "core.trustctime", "false");
  repo.Write("a.txt", "a\n");
  setPast("a.txt");
  repo.Commit("first");
  repo.Write("a.txt", "b\n");
  setPast("a.txt");
  setPast(".git/index");
  ASSERT_EQ(repo.Git("diff-files", "--name-only"), "a.txt");  // git sees it (and writes no index)

  auto r = Vorn({"review", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Doc(r)["changed_files"], Json::array({"a.txt"}));
  EXPECT_EQ(Doc(r)["review_mode"], "working-tree");
}

TEST_F(ReviewE2E, InterruptLeavesNoScratchCopyBehind) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  const std::string sumBefore = IndexSum();
  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  // git hangs in the review's status call and tells us who started it.
  const std::string marker = home.Root() + "/review.pid";
  test::FakeBin bin;
  bin.Add("git", "for a in \"$@\"; do if [ \"$a\" = status ]; then echo $PPID > '" + marker +
                     "'; exec sleep 30; fi; done\nexec '" + *git + "' \"$@\"");

  auto run = std::async(std::launch::async, [&] { return Vorn({"review", "--json"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (test::ReadAll(marker).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto pid = base::ParseInt(base::TrimSpace(test::ReadAll(marker)));
  ASSERT_TRUE(pid) << "the review never reached git status";
  EXPECT_EQ(ScratchFolders().size(), 1u);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  auto r = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(ScratchFolders().empty());
  EXPECT_EQ(IndexSum(), sumBefore);
}

TEST_F(ReviewE2E, GitRunsAsOftenForAHundredChangedFilesAsForTen) {
  auto name = [](int i) { return "pkg" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".go"; };
  for (int i = 0; i < 200; i++) repo.Write(name(i), "package p\n");
  repo.Commit("first");
  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  test::FakeBin bin;
  bin.Add("git", "exec '" + *git + "' \"$@\"");
  std::vector<size_t> calls;
  for (int changed : {10, 100}) {
    for (int i = 0; i < changed; i++) repo.Write(name(i), "package p\n\nfunc G() {}\n");
    const size_t before = bin.Calls("git").size();
    auto r = Vorn({"review", "--json", "--no-publish"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Doc(r)["changed_files"].size(), static_cast<size_t>(changed));
    auto all = bin.Calls("git");
    calls.push_back(all.size() - before);
    size_t diffs = 0;
    for (size_t i = before; i < all.size(); i++)
      diffs += std::count(all[i].begin(), all[i].end(), std::string("diff"));
    EXPECT_EQ(diffs, 2u) << "one per side: " << bin.Log("git");
  }
  EXPECT_EQ(calls[0], calls[1]) << bin.Log("git");
}

// The git children of a review without models, by what each asks: the command's one rev-parse
// also locates the index, a range's names and patch come from one diff, and the listing runs
// beside it. A range that both adds and deletes files asks git once more which are renames,
// beside the patch.
TEST_F(ReviewE2E, TheGitChildrenOfADeterministicReview) {
  for (int i = 0; i < 30; i++) repo.Write("pkg/f" + std::to_string(i) + ".go", "package pkg\n");
  repo.Write("gone.go", "package pkg\n\nfunc Gone() {}\n");
  repo.Commit("first");
  repo.Git("branch", "base");
  for (int i = 0; i < 10; i++)
    repo.Write("pkg/f" + std::to_string(i) + ".go", "package pkg\n\nfunc G() {}\n");
  repo.Commit("second");
  auto git = platform::LookPath("git");
  ASSERT_TRUE(git);
  test::FakeBin bin;
  bin.Add("git", "exec '" + *git + "' \"$@\"");
  // What each child asks: its subcommand, with --raw for the one diff of names and patch.
  auto asked = [&](const std::vector<std::string>& args) {
    const size_t before = bin.Calls("git").size();
    auto r = Vorn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> out;
    auto all = bin.Calls("git");
    for (size_t i = before; i < all.size(); i++) {
      std::string what;
      for (const auto& a : all[i]) {
        if (a.starts_with("-") || a.find('=') != std::string::npos) continue;
        what = a;
        break;
      }
      if (what == "diff" && std::find(all[i].begin(), all[i].end(), "--raw") != all[i].end())
        what += " --raw";
      if (what == "diff" && std::find(all[i].begin(), all[i].end(), "--cached") != all[i].end())
        what += " --cached";
      out.insert(what);
    }
    return out;
  };
  using Asked = std::multiset<std::string>;
  EXPECT_EQ(asked({"review", "--json", "--no-publish", "--base", "base"}), (Asked{"diff --raw", "ls-files"}))
      << bin.Log("git");
  for (int i = 0; i < 3; i++) repo.Write("pkg/f" + std::to_string(i) + ".go", "package pkg\n\nfunc H() {}\n");
  EXPECT_EQ(asked({"review", "--json", "--no-publish"}),
            (Asked{"status", "diff", "diff --cached", "ls-files"}))
      << bin.Log("git");
  repo.Git("checkout", "--", ".");
  repo.Git("mv", "gone.go", "moved.go");
  repo.Write("new.go", "package pkg\n");
  repo.Commit("third");
  auto r = Vorn({"review", "--json", "--no-publish", "--base", "base"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = Doc(r)["changed_files"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(files.begin(), files.end(), "gone.go"), 0) << "a rename lists its new name only";
  EXPECT_EQ(std::count(files.begin(), files.end(), "moved.go"), 1);
  EXPECT_EQ(asked({"review", "--json", "--no-publish", "--base", "base"}),
            (Asked{"diff --raw", "diff", "ls-files"}))
      << bin.Log("git");
}

TEST_F(ReviewE2E, RunEventCarriesCountsNotContent) {
  test::FakeServer server;
  server.Reply("POST", "/capture/", 200, "{}");
  home.Set("VORN_POSTHOG_KEY", "phc_test");
  home.Set("VORN_POSTHOG_HOST", server.URL());
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Write("secret-name.txt", "b\n");
  const auto homeBefore = HomeTree();
  auto r = Vorn({"review", "--json", "--scope", "architecture", "look at <this>"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto runEvents = [&] {
    std::vector<Json> out;
    for (const auto& req : server.Requests())
      if (auto j = base::json::Parse(req.body); j && (*j)["event"] == "cli.review.run") out.push_back(*j);
    return out;
  };
  auto events = runEvents();
  ASSERT_EQ(events.size(), 1u);
  const Json& p = events[0]["properties"];
  EXPECT_EQ(p["status"], "success");
  EXPECT_EQ(p["mode"], "prompt");
  EXPECT_EQ(p["scope"], "architecture");
  EXPECT_EQ(p["scope_explicit"], true);
  EXPECT_EQ(p["has_prompt"], true);
  EXPECT_EQ(p["has_focus"], false);
  EXPECT_EQ(p["changed_file_count"], 1);
  EXPECT_EQ(p["tracked_file_count"], 1);
  EXPECT_EQ(p["finding_count"], 3) << "the fallback findings, three at most without a judge";
  EXPECT_EQ(p["reviewer"], "heuristic fallback");
  EXPECT_EQ(p["review_mode"], "working-tree");
  EXPECT_EQ(p["reviewed"], true);
  EXPECT_TRUE(p["duration_ms"].is_number_integer());
  EXPECT_FALSE(p.contains("review_models"));
  for (const char* leak : {"secret-name", "look at", repo.Dir().c_str()})
    EXPECT_EQ(events[0].dump().find(leak), std::string::npos) << leak;
  EXPECT_EQ(HomeTree(), homeBefore) << "no install sentinel or machine id for a review";

  // Outside a repository: one event with status "error" and empty counts.
  RunVornOptions outside;
  outside.cwd = home.Root();
  ASSERT_EQ(Vorn({"review"}, outside).status, 1);
  events = runEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["properties"]["status"], "error");
  EXPECT_EQ(events[1]["properties"]["mode"], "patch");
  EXPECT_EQ(events[1]["properties"]["finding_count"], 0);
  EXPECT_FALSE(events[1]["properties"].contains("reviewer"));
  EXPECT_FALSE(events[1]["properties"].contains("review_mode"));
}

}  // namespace
}  // namespace vorn
