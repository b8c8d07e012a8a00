// `git push` through the pre-push hook `vorn init` installs: the agent transcript around the
// pushed commits captured, linked and staged, the review artifact queued, the workers started.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "storage/db.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

// The whole seconds a push waits for a busy database.
constexpr int kBusySeconds = static_cast<int>(storage::kBusyTimeout.count() / 1000);

const std::string kApp =
    "export function add(a: number, b: number): number {\n"
    "  return a + b;\n"
    "}\n"
    "export const answer = add(40, 2);\n";

int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class CapturePushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    remote = repo.BareRemote();
    repo.Git("config", "user.name", "Ada Dev");
    repo.Git("config", "user.email", "ada@example.com");
  }

  // A Claude Code transcript in the repository's project folder, one line per event; its path.
  std::string Transcript(const std::string& session, const std::vector<std::string>& lines) {
    std::string slug = repo.Dir();
    for (char& c : slug)
      if (c == '/') c = '-';
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const std::string path = home.Home() + "/.claude/projects/" + slug + "/" + session + ".jsonl";
    test::WriteFile(path, text);
    return path;
  }

  // An assistant line that writes content to the file.
  std::string WriteLine(const std::string& session, const std::string& path,
                        const std::string& content) const {
    base::json::OJson input = {{"file_path", repo.Path(path)}, {"content", content}};
    base::json::OJson block = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Write"}, {"input", input}};
    base::json::OJson line = {
        {"type", "assistant"},
        {"sessionId", session},
        {"timestamp", base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000)},
        {"message", {{"model", "claude-test"}, {"content", base::json::OJson::array({block})}}}};
    return line.dump();
  }

  platform::RunResult Push(const std::vector<std::string>& args = {"push", "origin", "main"},
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::RunOptions opts;
    opts.env_set = std::move(env);
    opts.merge_stderr = true;  // the hook's lines and git's, in order
    return repo.TryGit(args, opts);
  }

  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  }

  std::string Outbox() const { return home.VornHome() + "/publish-outbox"; }

  // Another process holds vorn.db's write lock for the given seconds, from the time this returns.
  std::thread HoldDatabase(int seconds) {
    const std::string held = home.Root() + "/lock-held";
    std::thread holder([this, held, seconds] {
      platform::RunOptions opts;
      opts.stdin_data = "BEGIN IMMEDIATE;\n.shell touch " + held + "\n.shell sleep " +
                        std::to_string(seconds) + "\nROLLBACK;\n";
      opts.timeout = std::chrono::seconds(60);
      (void)platform::Run({"sqlite3", "-batch", home.VornHome() + "/vorn.db"}, opts);
    });
    for (int i = 0; i < 200 && !fs::exists(held); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(held));
    return holder;
  }

  // A pushed commit, then an unpushed one the agent's transcript wrote: (the pushed, the new).
  std::pair<std::string, std::string> AgentCommitAfterAPush() {
    repo.Write("README.md", "# app\n");
    repo.Commit("readme");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Push().ok());
    firstPush = std::chrono::steady_clock::now() - start;
    const std::string base = repo.Git("rev-parse", "HEAD");
    repo.Write("src/app.ts", kApp);
    const std::string head = repo.Commit("add the app");
    Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});
    return {base, head};
  }

  bool KeptRangesLeft() const {
    const std::string dir = home.VornHome() + "/capture-kept";
    return fs::exists(dir) && !fs::is_empty(dir);
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string remote;
  // What the push AgentCommitAfterAPush made took: a push's own cost here (a sanitizer build or a
  // loaded machine multiplies it), which bounds on the waits allow for.
  std::chrono::steady_clock::duration firstPush{};
};

TEST_F(CapturePushE2E, AgentWriteBecomesATier1LinkAndTheArtifactIsQueued) {
  repo.Write("README.md", "# app\n");
  const std::string first = repo.Commit("readme");
  repo.Write("src/app.ts", kApp);
  const std::string head = repo.Commit("add the app");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});

  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(test::RunGit(remote, {"rev-parse", "main"}), head);
  // A new branch equal to main: the capture takes the head's history, its first commit (with
  // the files init wrote) too; one extract row per revision, both marked.
  EXPECT_NE(push.out.find("capture staged extract="), std::string::npos) << push.out;
  EXPECT_NE(push.out.find(" sessions=1 coverage="), std::string::npos) << push.out;
  EXPECT_NE(push.out.find(" ref=" + head + " shareable=2/1\n"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("publication queued id=vorn-context-" + head.substr(0, 12)), std::string::npos)
      << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;

  const std::string links =
      "json_each((SELECT payload_json FROM capture_extracts_full LIMIT 1), '$.hunkLinks')";
  EXPECT_EQ(Sql("SELECT json_extract(value, '$.tier') || ' ' || json_extract(value, '$.sessionID') || ' ' || "
                "json_extract(value, '$.eventFingerprint') || ' ' || json_extract(value, '$.hunkID') FROM " +
                links + " WHERE json_extract(value, '$.authorship') = 'agent'"),
            "1 sess-1 toolu_1 " + head + ":src/app.ts:1-4");
  EXPECT_EQ(Sql("SELECT json_extract(value, '$.authorship') FROM " + links +
                " WHERE json_extract(value, '$.hunkID') = '" + first + ":README.md:1-1'"),
            "human");
  EXPECT_EQ(Sql("SELECT count(*), sum(shareable_at IS NOT NULL), acceptor_name FROM capture_extracts"),
            "2|2|Ada Dev");
  EXPECT_EQ(Sql("SELECT session_id || ' ' || tool || ' ' || acceptor_name || ' ' || acceptor_email || ' ' || "
                "(shareable_at IS NOT NULL) || ' ' || json_array_length(payload_json, '$.events') "
                "FROM capture_sessions"),
            "sess-1 claude Ada Dev ada@example.com 1 1");
  // The session is linked to the change of the commit its edit wrote.
  EXPECT_EQ(Sql("SELECT c.current_commit_id FROM change_sessions cs JOIN changes c ON c.id = cs.change_id "
                "WHERE cs.session_id = 'sess-1'"),
            head);

  // The queued artifact of the push.
  const std::string item = Outbox() + "/vorn-context-" + head.substr(0, 12) + ".json";
  EXPECT_EQ(FileMode(Outbox()), 0700);
  EXPECT_EQ(FileMode(item), 0600);
  auto queued = base::json::Parse(test::ReadAll(item));
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["status"], "pending");
  const auto& a = (*queued)["artifact"];
  EXPECT_EQ(a["event"], "vorn.pr");
  EXPECT_EQ(a["schema_version"], 2);
  ASSERT_EQ(a["revisions"].size(), 2u);
  EXPECT_EQ(a["revisions"][0]["commit_id"], first);
  EXPECT_EQ(a["revisions"][1]["commit_id"], head);
  ASSERT_EQ(a["sessions"].size(), 1u);
  EXPECT_EQ(a["sessions"][0]["id"], "sess-1");
  EXPECT_TRUE(fs::exists(home.VornHome() + "/reviews/" + head + ".json"));

  // The same head pushed again keeps one item and its first queuing time.
  const auto createdAt = (*queued)["created_at"];
  auto again = Push({"push", "origin", "main:refs/heads/copy"});
  ASSERT_TRUE(again.ok()) << again.out;
  EXPECT_EQ(base::json::Parse(test::ReadAll(item)).value()["created_at"], createdAt);
  int items = 0;
  for (const auto& e : fs::directory_iterator(Outbox())) items += e.path().extension() == ".json";
  EXPECT_EQ(items, 1);
}

// The agent's hook stages its whole transcript, a push then stages the session with only the
// edits it matched, and the hook run again over the transcript, unchanged, stages all of it.
TEST_F(CapturePushE2E, TheTranscriptCapturedAgainAfterAPushIsStagedWhole) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  repo.Write("src/app.ts", kApp);
  repo.Commit("add the app");
  const base::json::OJson prompt = {
      {"type", "user"},
      {"sessionId", "sess-1"},
      {"timestamp", base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000)},
      {"message",
       {{"role", "user"}, {"content", base::json::OJson::array({{{"type", "text"}, {"text", "add it"}}})}}}};
  const std::string path = Transcript("sess-1", {prompt.dump(), WriteLine("sess-1", "src/app.ts", kApp)});
  test::RunVornOptions opts;
  opts.cwd = repo.Dir();
  const std::vector<std::string> capture = {"capture", "transcript", "--path", path, "--repo", repo.Dir()};
  const std::string events =
      "SELECT count(*), json_array_length(payload_json, '$.events') FROM capture_sessions";

  auto first = test::RunVorn(capture, opts);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.out.ends_with(" events=2\n")) << first.out;
  ASSERT_EQ(Sql(events), "1|2");
  const std::string whole = Sql("SELECT hex(payload_json) FROM capture_sessions");
  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  ASSERT_NE(push.out.find(" sessions=1 coverage="), std::string::npos) << push.out;
  ASSERT_EQ(Sql(events), "1|1");  // the same row, with the edit alone

  auto again = test::RunVorn(capture, opts);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(Sql(events), "1|2");
  EXPECT_EQ(Sql("SELECT hex(payload_json) FROM capture_sessions"), whole);
}

// A transcript with a pasted 5 MB screenshot, a line over the reader's 4 MiB, between two agent
// writes: the push skips that line and stages the session with both edits, on every push.
TEST_F(CapturePushE2E, ATranscriptLineOver4MiBCostsOnlyThatLine) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  const std::string util = "export const twice = (n: number): number => n * 2;\n";
  repo.Write("src/app.ts", kApp);
  repo.Write("src/util.ts", util);
  repo.Commit("add the app");
  const base::json::OJson image = {
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(5'000'000, 'A')}}}};
  const base::json::OJson screenshot = {
      {"type", "user"},
      {"sessionId", "sess-1"},
      {"message", {{"role", "user"}, {"content", base::json::OJson::array({image})}}}};
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp), screenshot.dump(),
                        WriteLine("sess-1", "src/util.ts", util)});

  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find(" sessions=1 coverage="), std::string::npos) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  EXPECT_EQ(Sql("SELECT group_concat(json_extract(e.value, '$.FilePath')) FROM capture_sessions, "
                "json_each(payload_json, '$.events') AS e"),
            "src/app.ts,src/util.ts");
}

TEST_F(CapturePushE2E, GitWarningsOnStandardErrorAreNoPartOfTheValues) {
  // A setting that makes every git command warn on standard error.
  repo.Git("config", "core.fsyncObjectFiles", "true");
  test::RunVornOptions opts;
  opts.cwd = repo.Dir();
  auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  for (const auto& e : fs::directory_iterator(repo.Dir()))
    EXPECT_EQ(e.path().filename().string().find("warning"), std::string::npos)
        << "hooks written to " << e.path();
  EXPECT_TRUE(fs::exists(repo.Path(".git/hooks/pre-push")));

  repo.Write("src/app.ts", kApp);
  const std::string head = repo.Commit("add the app");
  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("publication queued id=vorn-context-" + head.substr(0, 12)), std::string::npos)
      << push.out;
  EXPECT_EQ(Sql("SELECT remote_url FROM repos"), remote);
}

TEST_F(CapturePushE2E, LockfileOnlyCommitIsExcluded) {
  repo.Write("src/app.ts", kApp);
  repo.Commit("app");
  ASSERT_TRUE(Push().ok());
  repo.Write("package-lock.json", "{\n  \"lockfileVersion\": 3\n}\n");
  repo.Commit("lock");
  Transcript("sess-2", {WriteLine("sess-2", "package-lock.json", "{\n  \"lockfileVersion\": 3\n}\n")});
  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find(" sessions=0 coverage=0.0% "), std::string::npos) << push.out;
  EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.fileStats.excludedFiles') || ' ' || "
                "json_extract(payload_json, '$.eligibleHunks') || ' ' || "
                "json_array_length(payload_json, '$.hunkLinks') || ' ' || "
                "json_extract(payload_json, '$.eligibleEvents') FROM capture_extracts_full "
                "WHERE ref_range NOT LIKE '%main%' AND json_extract(payload_json, '$.eligibleHunks') = 0"),
            "1 0 0 0");
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_sessions"), "0");
}

TEST_F(CapturePushE2E, PauseAndOptOutStopEverything) {
  // With workers on, a pending item would start the outbox worker on any push that gets that far.
  test::FakeServer server;
  home.Unset("VORN_DISABLE_BACKGROUND_WORKERS");
  home.Set("VORN_CLOUD_URL", server.URL());
  home.Set("GH_TOKEN", "gho_push_test");
  const std::string pending = Outbox() + "/vorn-context-pending.json";
  test::WriteFile(pending,
                  R"({"id":"vorn-context-pending","status":"pending","artifact":{"event":"vorn.pr"},)"
                  R"("attestation":{"content_hash":"x","created_at":1},"created_at":1,"attempts":0})",
                  0600);
  repo.Write("src/app.ts", kApp);
  repo.Commit("app");
  Transcript("sess-3", {WriteLine("sess-3", "src/app.ts", kApp)});

  auto paused = Push({"push", "origin", "main"}, {{"VORN_CAPTURE_PAUSED", " YES "}});
  ASSERT_TRUE(paused.ok()) << paused.out;
  EXPECT_NE(
      paused.out.find("capture skipped: capture is paused (VORN_CAPTURE_PAUSED or ~/.vorn/pause-capture)"),
      std::string::npos)
      << paused.out;

  repo.Write("src/more.ts", "export const more = 1;\n");
  repo.Commit("more");
  repo.Git("config", "vorn.enabled", "false");
  auto optedOut = Push();
  ASSERT_TRUE(optedOut.ok()) << optedOut.out;
  // An opted-out repository hears nothing of vorn.
  EXPECT_EQ(optedOut.out.find("capture"), std::string::npos) << optedOut.out;

  for (const auto& r : {paused, optedOut}) {
    EXPECT_EQ(r.out.find("capture staged"), std::string::npos);
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM capture_extracts) + (SELECT count(*) FROM capture_sessions)"),
            "0");
  int items = 0;
  for (const auto& e : fs::directory_iterator(Outbox())) items += e.path().extension() == ".json";
  EXPECT_EQ(items, 1);
  // A started worker reaches the fake within a fraction of this.
  EXPECT_FALSE(server.WaitForRequests(1, std::chrono::seconds(1)));
}

TEST_F(CapturePushE2E, LongHistoryWithoutBaseCapturesTheLast100Commits) {
  // 250 commits made without the hooks (one fast-import), each adding a line.
  std::string stream;
  for (int i = 1; i <= 250; ++i) {
    std::string content;
    for (int j = 1; j <= i; ++j) content += "line " + std::to_string(j) + "\n";
    stream += "commit refs/heads/main\ncommitter Ada <ada@example.com> " +
              std::to_string(1'700'000'000 + i * 60) + " +0000\ndata 2\nc\nM 100644 inline log.txt\ndata " +
              std::to_string(content.size()) + "\n" + content + "\n";
  }
  platform::RunOptions in;
  in.stdin_data = stream;
  ASSERT_TRUE(repo.TryGit({"fast-import", "--quiet"}, in).ok());
  repo.Git("reset", "-q", "--hard", "main");
  const std::string head = repo.Head();

  auto push = Push();
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_NE(push.out.find("ref=" + head + "~100.." + head + " "), std::string::npos) << push.out;
  EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.eligibleHunks') FROM capture_extracts_full"), "100");
}

// The first push of a repository captures every pushed commit, its first one included, and a
// capture that fails says so without a staged line before it.
TEST_F(CapturePushE2E, FirstPushCapturesEveryCommit) {
  for (int commits : {1, 3}) {
    SCOPED_TRACE(std::to_string(commits) + " commits");
    test::GitRepo fresh(home.Root() + "/first-" + std::to_string(commits));
    test::RunVornOptions opts;
    opts.cwd = fresh.Dir();
    auto init = test::RunVorn({"init", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string bare = fresh.BareRemote();
    std::vector<std::string> shas;
    for (int i = 1; i <= commits; ++i) {
      fresh.Write("f" + std::to_string(i) + ".txt", "line " + std::to_string(i) + "\n");
      shas.push_back(fresh.Commit("commit " + std::to_string(i)));
    }
    const std::string head = shas.back();
    platform::RunOptions merged;
    merged.merge_stderr = true;
    auto push = fresh.TryGit({"push", "origin", "main"}, merged);
    ASSERT_TRUE(push.ok()) << push.out;
    EXPECT_EQ(test::RunGit(bare, {"rev-parse", "main"}), head);
    EXPECT_NE(push.out.find("capture staged extract="), std::string::npos) << push.out;
    EXPECT_NE(push.out.find(" ref=" + head + " "), std::string::npos) << push.out;
    EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
    // Every pushed commit's lines are in the staged extract (the first's beside the files init wrote).
    std::string want;
    for (const auto& sha : shas) want += sha + "\n";
    EXPECT_EQ(
        Sql("SELECT group_concat(c, char(10)) FROM (SELECT DISTINCT substr(json_extract(value, "
            "'$.hunkID'), 1, "
            "40) AS c FROM json_each((SELECT payload_json FROM capture_extracts_full WHERE repo_root = '" +
            fresh.Dir() + "' LIMIT 1), '$.hunkLinks'))") +
            "\n",
        want);
    for (int i = 1; i <= commits; ++i)
      EXPECT_EQ(Sql("SELECT count(*) FROM json_each((SELECT payload_json FROM capture_extracts_full WHERE "
                    "repo_root = '" +
                    fresh.Dir() + "' LIMIT 1), '$.hunkLinks') WHERE json_extract(value, '$.hunkID') = '" +
                    shas[i - 1] + ":f" + std::to_string(i) + ".txt:1-1'"),
                "1");
    EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE repo_root = '" + fresh.Dir() + "'"),
              std::to_string(commits));  // one row per pushed revision
  }

  // A capture that fails is a warning, never a staged line, and the command exits 0.
  test::RunVornOptions opts;
  opts.cwd = repo.Dir();
  repo.Write("a.txt", "one\n");
  repo.Commit("only");
  auto direct = test::RunVorn({"capture", "push", "--ref-range", "nope..HEAD", "extra-argument"}, opts);
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.out.find("capture staged"), std::string::npos) << direct.out;
  EXPECT_NE(direct.err.find("warning: capture failed, so this push has no session context: commit count: "
                            "invalid base ref \"nope\": "),
            std::string::npos)
      << direct.err;
  EXPECT_NE(direct.err.find("warning: repair VORN revision metadata: scan VORN revision trailers: "),
            std::string::npos)
      << direct.err;
}

// One push of several branches and tags is one capture: each branch's range staged once, the
// tags none, and an artifact per pushed head.
TEST_F(CapturePushE2E, OnePushOfManyRefsCapturesEachRangeOnce) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  ASSERT_TRUE(Push().ok());
  const std::string base = repo.Head();
  repo.Write("src/app.ts", kApp);
  const std::string head = repo.Commit("add the app");
  repo.Git("branch", "twin");
  repo.Git("tag", "v1");
  repo.Git("tag", "-a", "-m", "annotated", "v2");
  repo.CheckoutNew("side");
  repo.Write("side.txt", "side\n");
  const std::string side = repo.Commit("side");
  repo.Checkout("main");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});

  auto push = Push({"push", "origin", "main", "twin", "side", "v1", "v2"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  size_t staged = 0;
  for (size_t at = push.out.find("capture staged"); at != std::string::npos;
       at = push.out.find("capture staged", at + 1))
    ++staged;
  EXPECT_EQ(staged, 3u) << push.out;
  EXPECT_NE(push.out.find(" sessions=1 coverage=100.0% ref=" + base + ".." + head + " "), std::string::npos)
      << push.out;
  EXPECT_EQ(Sql("SELECT count(DISTINCT ref_range) FROM capture_extracts WHERE ref_range = '" + base + ".." +
                head + "'"),
            "1");
  EXPECT_EQ(Sql("SELECT count(DISTINCT ref_range) FROM capture_extracts WHERE ref_range = '" + head + "'"),
            "1");  // the new twin
  EXPECT_EQ(
      Sql("SELECT count(DISTINCT ref_range) FROM capture_extracts WHERE ref_range LIKE '%" + side + "'"),
      "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range LIKE '%v1%' OR ref_range LIKE '%v2%'"),
            "0");
  EXPECT_TRUE(fs::exists(Outbox() + "/vorn-context-" + head.substr(0, 12) + ".json"));
  EXPECT_TRUE(fs::exists(Outbox() + "/vorn-context-" + side.substr(0, 12) + ".json"));
}

// Two branches pushed at once share the transcript's edits: each secret in the staged session
// is one marker, the text around it as it was.
TEST_F(CapturePushE2E, APushOfTwoBranchesRedactsEachSecretOnce) {
  const std::string app =
      "const db = \"postgres://admin:hunter22@db.internal/app\";\n"
      "// password=hunter22\n"
      "const header = \"Cookie: sid=abc123; theme=dark\";\n";
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  ASSERT_TRUE(Push().ok());
  repo.Write("src/app.ts", app);
  repo.Commit("add the app");
  repo.Git("branch", "twin");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", app)});

  auto push = Push({"push", "origin", "main", "twin"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  EXPECT_EQ(
      Sql("SELECT count(DISTINCT ref_range) FROM capture_extracts_full WHERE json_array_length(payload_json, "
          "'$.hunkLinks') > 0 AND json_extract(payload_json, '$.hunkLinks[#-1].authorship') = 'agent'"),
      "2");
  const std::string text =
      Sql("SELECT json_extract(payload_json, '$.events[0].NewText') FROM capture_sessions");
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("[REDACTED:[REDACTED"), std::string::npos) << text;
  EXPECT_NE(text.find("const db = \"postgres://admin:[REDACTED:password:"), std::string::npos) << text;
  EXPECT_NE(text.find("]@db.internal/app\";\n// [REDACTED:password:"), std::string::npos) << text;
  EXPECT_NE(text.find("]\nconst header = \"Cookie: [REDACTED:cookie:"), std::string::npos) << text;
  size_t markers = 0;
  for (size_t at = text.find("[REDACTED:"); at != std::string::npos; at = text.find("[REDACTED:", at + 1))
    ++markers;
  EXPECT_EQ(markers, 3u) << text;
  // The raw input the upload also carries holds the same text.
  EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.events[0].Raw.input.content') FROM capture_sessions"),
            text);
}

// A transcript the capture could not read is told once per push, not once per pushed branch.
TEST_F(CapturePushE2E, APushOfManyBranchesWarnsOfASkippedTranscriptOnce) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  ASSERT_TRUE(Push().ok());
  repo.Write("src/app.ts", kApp);
  repo.Commit("add the app");
  repo.Git("branch", "twin");
  repo.CheckoutNew("side");
  repo.Write("side.txt", "side\n");
  repo.Commit("side");
  repo.Checkout("main");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});
  std::string slug = repo.Dir();
  for (char& c : slug)
    if (c == '/') c = '-';
  const std::string pipe = home.Home() + "/.claude/projects/" + slug + "/pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  auto push = Push({"push", "origin", "main", "twin", "side"});
  ASSERT_TRUE(push.ok()) << push.out;
  size_t staged = 0, warned = 0;
  for (size_t at = push.out.find("capture staged"); at != std::string::npos;
       at = push.out.find("capture staged", at + 1))
    ++staged;
  const std::string warning =
      "warning: capture skipped a tool: claude: read " + pipe + ": not a regular file";
  for (size_t at = push.out.find(warning); at != std::string::npos; at = push.out.find(warning, at + 1))
    ++warned;
  EXPECT_EQ(staged, 3u) << push.out;
  EXPECT_EQ(warned, 1u) << push.out;
}

TEST_F(CapturePushE2E, PushedBranchStackFollowsItsBranch) {
  repo.Write("a.txt", "base\n");
  repo.Commit("base");
  ASSERT_TRUE(Push().ok());
  repo.CheckoutNew("feature");
  repo.Write("b.txt", "one\n");
  repo.Commit("feature one");
  repo.Write("c.txt", "two\n");
  repo.Commit("feature two");
  const std::string members =
      "SELECT count(*) FROM stack_changes sc JOIN stacks s ON s.id = sc.stack_id WHERE s.bookmark_name = "
      "'feature'";
  ASSERT_EQ(Sql(members), "2");
  // The second commit leaves the branch without a hook seeing it; the push is made from main.
  repo.Git("reset", "-q", "--hard", "HEAD~1");
  repo.Checkout("main");
  auto push = Push({"push", "origin", "feature"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  EXPECT_EQ(Sql(members), "1");
}

// The pid of a process whose command line holds every word, 0 when there is none.
// A process of this test's home (other tests run vorn at the same time) whose command line holds
// every word.
pid_t FindProcess(const std::string& vorn_home, const std::vector<std::string>& words) {
  const std::string mark = std::string(1, '\0') + "VORN_HOME=" + vorn_home + '\0';
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    auto pid = base::ParseInt(e->d_name);
    if (!pid) continue;
    std::string cmdline = test::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    bool all = !cmdline.empty();
    for (const auto& w : words) all = all && cmdline.find(w) != std::string::npos;
    if (all && ('\0' + test::ReadAll("/proc/" + std::string(e->d_name) + "/environ")).find(mark) !=
                   std::string::npos) {
      found = static_cast<pid_t>(*pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

TEST_F(CapturePushE2E, WorkersUploadAfterThePushReturns) {
  // The fake holds its answer until it goes away, far longer than any push takes.
  constexpr auto kHeld = std::chrono::seconds(60);
  auto server = std::make_unique<test::FakeServer>();
  server->Route("POST", "/v1/publish", [=](const test::RecordedRequest&) {
    test::FakeReply r;
    r.body = R"({"review_id":"r1","url":"u"})";
    r.delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kHeld).count();
    return r;
  });
  home.Unset("VORN_DISABLE_BACKGROUND_WORKERS");
  home.Set("VORN_CLOUD_URL", server->URL());
  home.Set("GH_TOKEN", "gho_push_test");
  repo.Write("src/app.ts", kApp);
  repo.Commit("app");

  const auto start = std::chrono::steady_clock::now();
  auto push = Push();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_LT(took, kHeld / 2);

  // The capture sync worker may reach the fake first: wait for the publication itself.
  for (int i = 0; i < 400 && server->Count("POST", "/v1/publish") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->Count("POST", "/v1/publish"), 1u);
  // While the fake holds its answer, the worker waits in a session of its own with its
  // standard streams on /dev/null.
  const pid_t worker = FindProcess(home.VornHome(), {test::VornBinary(), "__vorn-upload-outbox", "--quiet"});
  ASSERT_NE(worker, 0);
  EXPECT_NE(getsid(worker), getsid(0));
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(worker) + "/fd/" + std::to_string(fd)).string(),
              "/dev/null");

  // The fake going away ends the upload; the worker is gone before the home is removed.
  server.reset();
  for (int i = 0; i < 200 && FindProcess(home.VornHome(), {test::VornBinary(), "__vorn-upload-outbox"}) != 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(FindProcess(home.VornHome(), {test::VornBinary(), "__vorn-upload-outbox"}), 0);
}

TEST_F(CapturePushE2E, WorkerSwitchesDecideWhatStarts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool queued, sync;
  } cases[] = {
      {"workers off: the artifact is queued, nothing starts",
       {{"VORN_DISABLE_BACKGROUND_WORKERS", "1"}},
       true,
       false},
      // The first case's item is still pending, which would start the outbox worker.
      {"publication suppressed: only the capture sync starts",
       {{"VORN_SUPPRESS_ADOPTED_PUBLICATION", "1"}},
       false,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeServer server;
    home.Unset("VORN_DISABLE_BACKGROUND_WORKERS");
    home.Set("VORN_CLOUD_URL", server.URL());
    home.Set("GH_TOKEN", "gho_push_test");
    repo.Write("src/app" + std::to_string(++n) + ".ts", kApp);
    const std::string head = repo.Commit("app " + std::to_string(n));
    auto push = Push({"push", "origin", "main"}, c.env);
    ASSERT_TRUE(push.ok()) << push.out;
    EXPECT_EQ(fs::exists(Outbox() + "/vorn-context-" + head.substr(0, 12) + ".json"), c.queued);
    if (c.sync) {
      EXPECT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10))) << "the capture sync uploads";
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server.Count("POST", "/v1/publish"), 0u) << "no outbox worker";
    if (!c.sync) {
      EXPECT_TRUE(server.Requests().empty());
    }
    for (int i = 0; i < 200 && FindProcess(home.VornHome(), {test::VornBinary(), "capture", "sync"}) != 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Named pipes and endless devices among the agents' transcripts cost a warning each, never the
// push: before, the hook waited on the pipe, or read the device, for ever. The same in Cursor's
// workspace descriptors and in the profiles every command looks at, which cost nothing; and a
// transcript's name is printed with its escape sequences shown, not sent to the terminal.
TEST_F(CapturePushE2E, PipesAndDevicesAmongTranscriptsNeverBlockThePush) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  repo.Write("src/app.ts", kApp);
  repo.Commit("add the app");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});
  std::string slug = repo.Dir();
  for (char& c : slug)
    if (c == '/') c = '-';
  const std::string own = home.Home() + "/.claude/projects/" + slug;
  const std::string other = home.Home() + "/.claude/projects/-elsewhere";
  const std::string codex = home.Home() + "/.codex/sessions/2026/01/01";
  std::string cursor = repo.Dir().substr(1);
  for (char& c : cursor)
    if (c == '/') c = '-';
  cursor = home.Home() + "/.cursor/projects/" + cursor + "/agent-transcripts";
  const std::string cursorUser = home.Home() + "/.config/Cursor/User";
  for (const auto& dir : {other, codex, cursor, cursorUser + "/globalStorage",
                          cursorUser + "/workspaceStorage/ws1", cursorUser + "/workspaceStorage/ws2"})
    fs::create_directories(dir);
  auto made = platform::Run({"sqlite3", cursorUser + "/globalStorage/state.vscdb",
                             "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)"});
  ASSERT_TRUE(made && made->ok());
  const std::string escaped = own + "/zz-esc\x1b]0;PWN\x1b\\.jsonl";
  const std::vector<std::string> pipes = {own + "/pipe.jsonl",
                                          other + "/pipe.jsonl",
                                          codex + "/rollout-pipe.jsonl",
                                          cursor + "/pipe.jsonl",
                                          cursorUser + "/workspaceStorage/ws1/workspace.json",
                                          escaped,
                                          home.Home() + "/.bashrc"};
  for (const auto& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  for (const auto& link :
       {own + "/random.jsonl", codex + "/rollout-random.jsonl",
        cursorUser + "/workspaceStorage/ws2/workspace.json", home.Home() + "/.codex/config.toml"})
    ASSERT_EQ(::symlink("/dev/urandom", link.c_str()), 0);

  platform::RunOptions opts;
  opts.merge_stderr = true;
  opts.timeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  auto push = repo.TryGit({"push", "origin", "main"}, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(push.timed_out) << push.out;
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_LT(took, std::chrono::seconds(15)) << push.out;
  // The transcript beside them is captured as ever.
  EXPECT_NE(push.out.find(" sessions=1 coverage="), std::string::npos) << push.out;
  // One warning per tool, its problems on the lines below it.
  EXPECT_NE(
      push.out.find("warning: capture skipped a tool: claude: read " + pipes[0] + ": not a regular file"),
      std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("\nread " + pipes[1] + ": not a regular file"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("read " + pipes[2] + ": not a regular file"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("read " + codex + "/rollout-random.jsonl: not a regular file"), std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("warning: capture skipped a tool: cursor: agent transcripts: read " + pipes[3] +
                          ": not a regular file"),
            std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("read " + own + "/zz-esc\\x1b]0;PWN\\x1b\\.jsonl: not a regular file"),
            std::string::npos)
      << push.out;
  EXPECT_EQ(push.out.find('\x1b'), std::string::npos) << push.out;
  // Cursor's descriptors and the profiles are passed over without a word.
  EXPECT_EQ(push.out.find("workspace.json"), std::string::npos) << push.out;
  EXPECT_EQ(push.out.find("Legacy capture"), std::string::npos) << push.out;
}

// Named pipes in place of the files of the home that vorn reads (the model key, the cloud
// credentials, the older upload credentials, the machine id): the push, its workers, the
// doctor, the drain and the support report each read past them at once, never waiting for a
// writer that does not come.
TEST_F(CapturePushE2E, PipesInPlaceOfTheHomeFilesHangNothing) {
  test::FakeServer server;
  home.Unset("VORN_DISABLE_BACKGROUND_WORKERS");
  home.Set("VORN_CLOUD_URL", server.URL());
  home.Set("GH_TOKEN", "gho_push_test");
  const std::vector<std::string> names = {"inference.json", "credentials.json", "upload.json",
                                          "machine_id.json"};
  for (const auto& name : names) ASSERT_EQ(::mkfifo((home.VornHome() + "/" + name).c_str(), 0600), 0) << name;
  repo.Write("src/app.ts", kApp);
  repo.Commit("app");

  platform::RunOptions opts;
  opts.merge_stderr = true;
  opts.timeout = std::chrono::seconds(60);
  auto push = repo.TryGit({"push", "origin", "main"}, opts);
  ASSERT_FALSE(push.timed_out) << push.out;
  EXPECT_TRUE(push.ok()) << push.out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doctor"}, {"capture", "sync"}, {"__vorn-upload-outbox"}, {"report"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    test::RunVornOptions o;
    o.cwd = repo.Dir();
    o.timeout = std::chrono::seconds(60);
    auto r = test::RunVorn(args, o);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
  }
  // The workers the push started end too.
  for (const char* worker : {"capture", "__vorn-upload-outbox"}) {
    for (int i = 0; i < 400 && FindProcess(home.VornHome(), {test::VornBinary(), worker}) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FindProcess(home.VornHome(), {test::VornBinary(), worker}), 0) << worker;
  }
}

// Another process holds vorn.db well past the busy timeout: the push waits about that long,
// keeps its range, and the next push captures it before its own.
TEST_F(CapturePushE2E, ABusyDatabaseDelaysThePushALittleAndLosesNothing) {
  const auto [base, locked] = AgentCommitAfterAPush();

  std::thread holder = HoldDatabase(kBusySeconds + 7);
  const auto lockedAt = std::chrono::steady_clock::now();

  auto push = Push();
  const auto took = std::chrono::steady_clock::now() - lockedAt;
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_LT(took, storage::kBusyTimeout + firstPush + std::chrono::seconds(2)) << push.out;
  EXPECT_GT(took, storage::kBusyTimeout - std::chrono::seconds(1)) << push.out;  // it did wait for the holder
  EXPECT_NE(push.out.find("warning: capture failed, so this push has no session context: stage extract: "),
            std::string::npos)
      << push.out;
  EXPECT_NE(push.out.find("database is locked (the range is kept; the next push captures it)"),
            std::string::npos)
      << push.out;
  EXPECT_EQ(test::RunGit(remote, {"rev-parse", "main"}), locked);
  holder.join();
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range = '" + base + ".." + locked + "'"),
            "0");

  repo.Write("src/more.ts", "export const more = 1;\n");
  const std::string next = repo.Commit("more");
  auto after = Push();
  ASSERT_TRUE(after.ok()) << after.out;
  EXPECT_EQ(after.out.find("warning:"), std::string::npos) << after.out;
  // The kept range first, with its agent link, marked shareable; then this push's own range.
  EXPECT_EQ(
      Sql("SELECT e.ref_range || ' ' || json_extract(f.payload_json, '$.hunkLinks[0].authorship') || ' ' || "
          "(e.shareable_at IS NOT NULL) FROM capture_extracts e JOIN capture_extracts_full f USING (id) "
          "WHERE e.ref_range IN ('" +
          base + ".." + locked + "', '" + locked + ".." + next + "') ORDER BY e.rowid"),
      base + ".." + locked + " agent 1\n" + locked + ".." + next + " human 1");
  EXPECT_EQ(Sql("SELECT session_id || ' ' || (shareable_at IS NOT NULL) FROM capture_sessions"), "sess-1 1");
  EXPECT_FALSE(KeptRangesLeft());
}

// A first push takes the head's whole history; kept while the database was busy, it is captured
// as that same range later, even when main no longer holds the head.
TEST_F(CapturePushE2E, AKeptFirstPushIsCapturedAsItsWholeHistory) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  repo.Write("src/app.ts", kApp);
  const std::string first = repo.Commit("add the app");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});

  std::thread holder = HoldDatabase(kBusySeconds + 2);
  auto push = Push();
  holder.join();
  ASSERT_TRUE(push.ok()) << push.out;
  ASSERT_NE(push.out.find("(the range is kept; the next push captures it)"), std::string::npos) << push.out;
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts"), "0");

  // main is rewritten past the pushed head and pushed again.
  repo.Git("reset", "-q", "--hard", "HEAD~1");
  repo.Write("src/other.ts", "export const other = 1;\n");
  repo.Commit("other");
  auto after = Push({"push", "-f", "origin", "main"});
  ASSERT_TRUE(after.ok()) << after.out;
  EXPECT_EQ(after.out.find("warning:"), std::string::npos) << after.out;
  EXPECT_FALSE(KeptRangesLeft());
  // Both commits of the kept head (one row per revision), the agent's hunk linked and the
  // first commit's README in; no range from the default base.
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range = '" + first + "'"), "2");
  const std::string links = "json_each((SELECT payload_json FROM capture_extracts_full WHERE ref_range = '" +
                            first + "' LIMIT 1), '$.hunkLinks')";
  for (const auto& [file, authorship] : {std::pair{"src/app.ts", "agent"}, std::pair{"README.md", "human"}})
    EXPECT_EQ(Sql("SELECT json_extract(value, '$.authorship') FROM " + links +
                  " WHERE json_extract(value, '$.hunkID') LIKE '%:" + file + ":%'"),
              authorship);
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range LIKE '%.." + first + "'"), "0");
}

// The range a busy push kept is captured by the sync the push starts (run here by hand, from
// outside the repository), before its upload: staged, linked, marked shareable and sent.
TEST_F(CapturePushE2E, TheSyncCapturesARangeABusyPushKept) {
  const auto [base, locked] = AgentCommitAfterAPush();

  std::thread holder = HoldDatabase(kBusySeconds + 2);
  auto push = Push();
  holder.join();
  ASSERT_TRUE(push.ok()) << push.out;
  ASSERT_NE(push.out.find("(the range is kept; the next push captures it)"), std::string::npos) << push.out;
  ASSERT_TRUE(KeptRangesLeft());
  const std::string range = base + ".." + locked;
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range = '" + range + "'"), "0");

  test::FakeServer server;
  server.Reply("POST", "/v1/extracts", 200, "");
  server.Reply("POST", "/v1/sessions", 200, "");
  test::RunVornOptions opts;
  opts.cwd = home.Root();
  opts.env = {{"VORN_API_URL", server.URL() + "/"}, {"VORN_UPLOAD_TOKEN", "up-token-42"}};
  auto sync = test::RunVorn({"capture", "sync"}, opts);
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(sync.err, "");
  EXPECT_FALSE(KeptRangesLeft());
  EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.hunkLinks[0].authorship') || ' ' || (shareable_at IS "
                "NOT NULL) "
                "|| ' ' || (uploaded_at IS NOT NULL) FROM capture_extracts_full WHERE ref_range = '" +
                range + "'"),
            "agent 1 1");
  EXPECT_EQ(Sql("SELECT session_id || ' ' || (uploaded_at IS NOT NULL) FROM capture_sessions"), "sess-1 1");
  bool sentRange = false;
  for (const auto& q : server.Requests())
    if (q.raw_path == "/v1/extracts" && q.body.find(range) != std::string::npos) sentRange = true;
  EXPECT_TRUE(sentRange) << sync.out;
}

// Whatever a repository names its default branch, the first push of that branch and of a topic
// off it stage their rows: a new ref stands on the default branch origin/HEAD names, and where
// nothing names a base, on the head's own commits.
TEST_F(CapturePushE2E, EveryDefaultBranchStagesTheFirstPushesOfItAndOfATopic) {
  struct Case {
    std::string branch;
    bool setHead;  // origin/HEAD set after the first push
    bool clone;    // a clone of a remote whose one branch a colleague made
  };
  const std::vector<Case> cases = {
      {"develop", true, false}, {"trunk", true, false}, {"trunk", false, false},
      {"main", false, false},   {"trunk", false, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.branch + (c.setHead ? " with origin/HEAD" : "") + (c.clone ? " cloned" : ""));
    const std::string dir = home.Root() + "/default-" + std::to_string(n);
    const std::string bare = dir + ".git";
    test::RunGit(home.Root(), {"init", "-q", "--bare", "-b", c.branch, bare});
    if (c.clone) {
      test::GitRepo colleague(dir + "-colleague", c.branch);
      colleague.Write("theirs.txt", "theirs\n");
      colleague.Commit("theirs");
      colleague.Git("remote", "add", "origin", bare);
      colleague.Git("push", "-q", "origin", c.branch);
      test::RunGit(home.Root(), {"clone", "-q", bare, dir});
    }
    test::GitRepo r = c.clone ? test::GitRepo::Open(dir) : test::GitRepo(dir, c.branch);
    if (!c.clone) r.Git("remote", "add", "origin", bare);
    test::RunVornOptions opts;
    opts.cwd = r.Dir();
    auto init = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    r.Git("config", "user.name", "Ada Dev");
    r.Git("config", "user.email", "ada@example.com");
    const std::string rows = "SELECT count(*) FROM capture_extracts WHERE repo_root = '" + r.Dir() + "'";
    platform::RunOptions merged;
    merged.merge_stderr = true;

    r.Write("base.txt", "base\n");
    r.Commit("base");
    auto first = r.TryGit({"push", "origin", c.branch}, merged);
    ASSERT_TRUE(first.ok()) << first.out;
    EXPECT_EQ(first.out.find("capture failed"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("capture staged extract="), std::string::npos) << first.out;
    EXPECT_EQ(Sql(rows), "1");
    if (c.setHead) r.Git("remote", "set-head", "origin", c.branch);

    r.CheckoutNew("topic");
    r.Write("topic.txt", "topic\n");
    const std::string tip = r.Commit("topic");
    auto topic = r.TryGit({"push", "origin", "topic"}, merged);
    ASSERT_TRUE(topic.ok()) << topic.out;
    EXPECT_EQ(topic.out.find("capture failed"), std::string::npos) << topic.out;
    EXPECT_EQ(Sql(rows), "2");
    // The topic's range stands on the default branch where a name gives it, else on its head.
    const bool named = c.setHead || c.clone || c.branch == "main";
    EXPECT_NE(topic.out.find(" ref=" + (named ? c.branch + ".." : std::string()) + tip + " "),
              std::string::npos)
        << topic.out;
    EXPECT_EQ(Sql("SELECT json_extract(payload_json, '$.eligibleHunks') FROM capture_extracts_full WHERE "
                  "ref_range LIKE '%" +
                  tip + "'"),
              "1");
  }
}

// A branch made on a colleague's pushed topic, with one commit an agent wrote whole: the push's
// payload links that commit alone, at full coverage, however long the colleague's topic is.
TEST_F(CapturePushE2E, ABranchOnAColleaguesTopicLinksOnlyItsOwnCommit) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  ASSERT_TRUE(Push().ok());
  const std::string dir = home.Root() + "/colleague";
  test::RunGit(home.Root(), {"clone", "-q", remote, dir});
  auto colleague = test::GitRepo::Open(dir);
  colleague.Git("config", "user.name", "Bo Mate");
  colleague.Git("config", "user.email", "bo@example.com");
  colleague.CheckoutNew("feature");
  for (int i = 0; i < 30; ++i) {
    colleague.Write("theirs" + std::to_string(i) + ".txt", "theirs\n");
    colleague.Commit("theirs " + std::to_string(i));
  }
  colleague.Git("push", "-q", "origin", "feature");

  repo.Git("fetch", "-q", "origin");
  repo.Git("checkout", "-q", "-b", "mine", "origin/feature");
  repo.Write("src/app.ts", kApp);
  const std::string tip = repo.Commit("add the app");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});
  auto push = Push({"push", "origin", "mine"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  // The range stays the one from main; what it links, counts and covers is the sent commit.
  EXPECT_NE(push.out.find(" sessions=1 coverage=100.0% ref=main.." + tip + " "), std::string::npos)
      << push.out;
  const std::string payload =
      "(SELECT payload_json FROM capture_extracts_full WHERE ref_range = 'main.." + tip + "' LIMIT 1)";
  EXPECT_EQ(Sql("SELECT count(*), sum(substr(json_extract(value, '$.hunkID'), 1, 40) = '" + tip +
                "') FROM json_each(" + payload + ", '$.hunkLinks')"),
            "1|1");
  EXPECT_EQ(Sql("SELECT json_extract(" + payload + ", '$.eligibleHunks') || ' ' || json_extract(" + payload +
                ", '$.hunkCoverage')"),
            "1 1");
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range = 'main.." + tip + "'"), "1");
}

// A new branch made on main's commits main's push has not sent yet sends them too: their hunks
// are linked with the branch's own, though main is the base the new branch is read from.
TEST_F(CapturePushE2E, ABranchOnMainsUnpushedCommitsLinksThoseToo) {
  repo.Write("README.md", "# app\n");
  repo.Commit("readme");
  ASSERT_TRUE(Push().ok());
  repo.Write("src/app.ts", kApp);
  const std::string onMain = repo.Commit("add the app");
  Transcript("sess-1", {WriteLine("sess-1", "src/app.ts", kApp)});
  repo.CheckoutNew("stacked");
  repo.Write("s.txt", "stacked\n");
  const std::string tip = repo.Commit("stacked");
  auto push = Push({"push", "origin", "stacked"});
  ASSERT_TRUE(push.ok()) << push.out;
  EXPECT_EQ(push.out.find("warning:"), std::string::npos) << push.out;
  const std::string links = "json_each((SELECT payload_json FROM capture_extracts_full WHERE ref_range = '" +
                            tip + "' LIMIT 1), '$.hunkLinks')";
  EXPECT_EQ(Sql("SELECT group_concat(json_extract(value, '$.hunkID') || ' ' || json_extract(value, "
                "'$.authorship'), ',') FROM (SELECT value FROM " +
                links + " ORDER BY json_extract(value, '$.hunkID'))"),
            std::min(onMain + ":src/app.ts:1-4 agent", tip + ":s.txt:1-1 human") + "," +
                std::max(onMain + ":src/app.ts:1-4 agent", tip + ":s.txt:1-1 human"));
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extracts WHERE ref_range = '" + tip + "'"), "2");
}

}  // namespace
