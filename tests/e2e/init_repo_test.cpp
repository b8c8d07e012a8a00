// `vorn init` in a repository, end to end with real git: hook scripts, identity, the analytics
// event, the sign-up upsert, foreign hooks and a second run that changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

using test::ReadAll;

// The hook slots a repository init is expected to fill. The quiet test checks each script here,
// and the foreign hook test walks the same list, leaving out the slot it occupied itself.
const std::vector<std::string> kRepoHooks = {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"};

// Every regular file below root with its bytes and modification time.
std::map<std::string, std::pair<std::string, int64_t>> Snapshot(const std::string& root,
                                                                const std::vector<std::string>& skip = {}) {
  // Keyed by path, so two snapshots compare equal whatever order the iterator visits files in, and
  // a file added or removed between them shows up as a difference too.
  std::map<std::string, std::pair<std::string, int64_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    bool skipped = false;
    // Matches by prefix, not by whole name: "vorn.db" also leaves out SQLite's side files such as
    // vorn.db-wal and vorn.db-shm.
    for (const auto& s : skip) skipped = skipped || name.starts_with(s);
    if (skipped) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns give 2000000005. The
    // cast comes before the multiplication to keep it in 64 bits. With the time stored beside the
    // bytes, rewriting a file with identical content still counts as a change.
    files[e.path().string()] = {ReadAll(e.path()),
                                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

// GoogleTest builds a new fixture for each test, so home, server and repository start fresh. Tests
// run the real executable through Vorn(), then look at its output, the files it left, the requests
// the fake server received and the rows in its database.
class InitRepoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replies and addresses are in place before any command runs, so both the analytics event
    // and the sign-up call land on the same local server. That is why the tests tell requests
    // apart by path.
    server.Reply("POST", "/capture/", 200, "{}");
    server.Reply("POST", "/rest/v1/signups", 201, "[]");
    home.Set("VORN_POSTHOG_KEY", "phc_test");
    home.Set("VORN_POSTHOG_HOST", server.URL());
    home.Set("VORN_LISKET_URL", server.URL() + "/rest/v1/signups");
  }

  // Runs in the repository unless cwd is given. Tests that need piped input or extra environment
  // variables build their own RunVornOptions instead, because this helper always presents a
  // terminal.
  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& cwd = "") {
    test::RunVornOptions opts;
    opts.cwd = cwd.empty() ? repo.Dir() : cwd;
    // As a user at a terminal: without one init runs as with --yes.
    opts.terminal_stdin = true;
    return test::RunVorn(args, opts);
  }

  // The "cli.init.run" events the analytics host received, as property objects.
  std::vector<base::json::Json> InitEvents() const {
    std::vector<base::json::Json> events;
    for (const auto& r : server.Requests()) {
      if (r.path != "/capture/") continue;
      // With exceptions turned off, a body that does not parse becomes a discarded value. That is
      // not an object, so is_object() skips it before value() is called, which would throw on
      // anything else.
      auto body = base::json::Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("event", "") == "cli.init.run") events.push_back(body["properties"]);
    }
    return events;
  }

  // Reads vorn's database with the sqlite3 command line tool. A failure is recorded against the
  // test and yields an empty string, so the caller's comparison still runs. Trimming removes the
  // newline after the last row, which lets a single value be compared directly.
  std::string Sql(const std::string& query) {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : "";
  }

  // The order of these members matters: repo is built from home.Root(), so home has to be declared
  // before it.
  test::TempHome home;
  test::FakeServer server;
  test::GitRepo repo{home.Root() + "/repo"};
};

TEST_F(InitRepoE2E, QuietInitStampsRecordsAndLetsThePushThrough) {
  auto r = Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  for (const auto& name : kRepoHooks) {
    const std::string script = ReadAll(repo.Path(".git/hooks/" + name));
    // The closing quote and newline are part of the pattern, so a longer path that merely begins
    // with the expected one does not match.
    EXPECT_NE(script.find("vorn_bin='" + test::EmbeddedVornPath() + "'\n"), std::string::npos)
        << name << script;
  }
  // No identity line and no sign-up call with --yes; one event, not interactive.
  EXPECT_EQ(server.Count("POST", "/rest/v1/signups"), 0u);
  // Gives the event up to five seconds to arrive before the list of requests is read.
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  auto events = InitEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "success");
  EXPECT_EQ(events[0]["interactive"], false);
  EXPECT_FALSE(events[0].contains("global"));
  EXPECT_NE(ReadAll(home.VornHome() + "/config.json").find("ada@example.com"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo.Path("AGENTS.md")));

  repo.Write("a.txt", "a\n");
  // This commit runs the hooks just installed. The message is read back from git afterwards, since
  // the trailer is not in the text passed in.
  const std::string sha = repo.Commit("first change");
  const std::string message = repo.Git("log", "-1", "--format=%B");
  EXPECT_NE(message.find("\nVORN: "), std::string::npos) << message;
  // The query has no filter, so equality also proves there is exactly one recorded change: a
  // second row would add a second line and no longer equal the hash.
  EXPECT_EQ(Sql("select current_commit_id from changes"), sha);

  const std::string remote = repo.BareRemote();
  // Pushing to a real bare repository runs the pre-push hook. The exit code shows the hook let it
  // pass, and the remote's main shows the commit arrived.
  auto push = repo.TryGit({"push", "origin", "main"});
  EXPECT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(test::RunGit(remote, {"rev-parse", "main"}), sha);
}

TEST_F(InitRepoE2E, LoudInitPrintsItsLinesAndUpsertsTheIdentity) {
  auto r = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("$ vorn init\n\n")) << r.out;
  EXPECT_NE(r.out.find("\nConfigured    vorn identity as Ada Dev <ada@example.com>\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ok: commit metadata and push capture"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\nNext          git add <files> && git commit -m \"...\"\n")) << r.out;
  // Two requests are expected here, the sign-up and the event. Nothing below depends on which came
  // first.
  ASSERT_TRUE(server.WaitForRequests(2, std::chrono::seconds(5)));
  ASSERT_EQ(server.Count("POST", "/rest/v1/signups"), 1u);
  for (const auto& req : server.Requests()) {
    if (req.path != "/rest/v1/signups") continue;
    auto body = base::json::Json::parse(req.body, nullptr, false);
    // Stops the test before body[0] is used on something that is not a list of rows.
    ASSERT_TRUE(body.is_array()) << req.body;
    EXPECT_EQ(body[0]["name"], "Ada Dev");
    EXPECT_EQ(body[0]["email"], "ada@example.com");
  }
  auto events = InitEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["interactive"], true);

  // The second run finds the identity and rewrites nothing.
  auto again = Vorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nUsing         vorn identity Ada Dev <ada@example.com>\n"), std::string::npos)
      << again.out;
}

TEST_F(InitRepoE2E, SecondInitChangesNoFile) {
  ASSERT_EQ(Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}).status, 0);
  // The database is left out of the home comparison only; the repository snapshots skip nothing
  // and include .git with its hooks and config.
  const std::vector<std::string> db = {"vorn.db"};
  auto repoBefore = Snapshot(repo.Dir());
  auto homeBefore = Snapshot(home.VornHome(), db);
  auto again = Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Snapshot(repo.Dir()), repoBefore);
  EXPECT_EQ(Snapshot(home.VornHome(), db), homeBefore);
  // The first and last positions differ once the entry is repeated: ".vorn/\n.vorn/\n" would give
  // 0 and 7.
  EXPECT_EQ(ReadAll(repo.Path(".git/info/exclude")).find(".vorn/"),
            ReadAll(repo.Path(".git/info/exclude")).rfind(".vorn/"));
}

// The warning names the slot left whole, says what that costs, and is printed with --yes too;
// interactive init says on standard output what it did with every other slot. With colour on
// for standard output, standard error (a pipe here) gets none, and no row of it is padded out.
TEST_F(InitRepoE2E, ForeignPostCommitHookIsLeftAloneWithAWarning) {
  struct Case {
    std::string hook, cost;
  };
  // Both cases share one repository, so the second starts with the hooks the first one's init
  // wrote.
  for (const Case& c : {Case{"post-commit", "commits are not recorded"},
                        Case{"prepare-commit-msg", "commits get no revision id and are not recorded"}}) {
    SCOPED_TRACE(c.hook);
    const std::string path = repo.Path(".git/hooks/" + c.hook);
    const std::string foreign = "#!/bin/sh\necho team hook\n";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // init runs. In the second case this replaces the script vorn wrote there during the first.
    std::ofstream(path) << foreign;
    ::chmod(path.c_str(), 0755);

    test::RunVornOptions colour;
    colour.cwd = repo.Dir();
    // Forces colour although the output is captured and not shown on a terminal.
    colour.env = {{"CLICOLOR_FORCE", "1"}};
    colour.terminal_stdin = true;
    auto loud = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, colour);
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_TRUE(loud.err.starts_with("Hook          " + c.hook + " left as it is: " + path +
                                     " is not vorn's, so " + c.cost +
                                     "; to do vorn's part of it, add this line to " + path + ":\n    if "))
        << loud.err;
    EXPECT_EQ(loud.err.find('\x1b'), std::string::npos) << loud.err;
    for (const auto& line : base::SplitLines(loud.err))
      EXPECT_FALSE(line.ends_with(" ")) << "[" << line << "]";
    // pre-push is the foreign slot in neither case, so its name here would mean a warning about a
    // hook that was in fact written.
    EXPECT_EQ(loud.err.find("pre-push"), std::string::npos) << loud.err;
    // The one-line summary stands for a complete set of hooks, so it must be missing when a slot
    // was left; the lines for single slots checked below take its place.
    EXPECT_EQ(loud.out.find("commit metadata and push capture"), std::string::npos) << loud.out;
    EXPECT_EQ(ReadAll(path), foreign);
    // Every other slot is written all the same, and said so.
    ASSERT_NE(loud.out.find('\x1b'), std::string::npos) << "colour is on for standard output";
    // Strips the colour sequences so that the rows can be matched as plain text:
    // "\x1b[1mHook\x1b[0m" becomes "Hook".
    const std::string out = std::regex_replace(loud.out, std::regex("\x1b\\[[0-9;]*m"), "");
    for (const auto& name : kRepoHooks) {
      if (name == c.hook) continue;
      const std::string script = repo.Path(".git/hooks/" + name);
      EXPECT_NE(ReadAll(script).find("# vorn lifecycle hooks"), std::string::npos) << name;
      EXPECT_NE(out.find("Hook          ok: " + name + ": vorn's script, " + script + "\n"),
                std::string::npos)
          << name << "\n"
          << out;
    }

    auto quiet = Vorn({"init", "--yes"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_NE(quiet.err.find(c.hook + " left as it is: " + path), std::string::npos) << quiet.err;
    EXPECT_EQ(ReadAll(path), foreign);
    // Frees the slot for the next case, whose init must then write vorn's own post-commit script
    // there, as the loop over kRepoHooks checks.
    std::filesystem::remove(path);
  }
}

// Outside any repository init and review say where to run them, not git's own words.
TEST_F(InitRepoE2E, OutsideARepositoryFailsAndStillSendsTheEvent) {
  // The folder lies beside the repository, not below it, because git searches parent folders for a
  // repository.
  fs::create_directories(home.Root() + "/plain");
  auto r = Vorn({"init", "--yes"}, home.Root() + "/plain");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "not inside a git repository: run `vorn init` inside a repository (or `vorn init --global` for "
            "every repository of this machine)\n");
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  auto events = InitEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "error");

  auto review = Vorn({"review"}, home.Root() + "/plain");
  EXPECT_EQ(review.status, 1);
  EXPECT_EQ(review.err, "not inside a git repository: run `vorn review` inside a repository\n");
}

// No terminal to ask on (a pipe, as a script or an agent runs it): init runs as --yes does and
// says so, so piped text answers nothing and AGENTS.md is not written.
TEST_F(InitRepoE2E, WithoutATerminalInitRunsAsWithYesAndSaysSo) {
  // Built by hand because Vorn() would attach a terminal, the very thing that has to be absent
  // here.
  test::RunVornOptions piped;
  piped.cwd = repo.Dir();
  piped.stdin_data = "y\n";
  auto r = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, piped);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vorn init: no terminal to ask on, so it runs as `vorn init --yes` does"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(repo.Path("AGENTS.md")));
  EXPECT_TRUE(fs::exists(repo.Path(".git/hooks/post-commit")));
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  auto events = InitEvents();
  ASSERT_EQ(events.size(), 1u);
  // The event reports how init actually ran, not which flags it was given: --yes was never passed.
  EXPECT_EQ(events[0]["interactive"], false);
}

TEST_F(InitRepoE2E, GlobalInitIgnoresTheNameAndTouchesNoRepository) {
  // Covers .git as well, so a hook script or a local config change made by the global run would
  // show.
  auto before = Snapshot(repo.Dir());
  auto r = Vorn({"init", "--global", "--yes", "--name", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Snapshot(repo.Dir()), before);
  // A repository init stores the identity in this file, so its absence shows that --name was
  // ignored.
  EXPECT_FALSE(fs::exists(home.VornHome() + "/config.json"));
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
  auto events = InitEvents();
  ASSERT_EQ(events.size(), 1u);
  // The key is present only for a global run; the event of a repository init omits it instead of
  // sending false.
  EXPECT_EQ(events[0]["global"], true);
  EXPECT_EQ(events[0]["status"], "success");
}

}  // namespace
