// `vorn doctor` and `vorn report` end to end: the built executable, real git with the hooks that
// `vorn init` installs, vorn.db read and poked with sqlite3, and a loopback fake of the cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "record_support.h"
#include "support/fake_server.h"
#include "support/run_vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using test::RunVorn;

class DoctorE2E : public test::RecordFixture {
 protected:
  void SetUp() override { home.Set("NO_COLOR", "1"); }

  test::VornResult Vorn(const std::vector<std::string>& args, const std::string& cwd = "") {
    test::RunVornOptions o;
    o.cwd = cwd.empty() ? home.Root() : cwd;
    auto r = RunVorn(args, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  Json DoctorJSON(const std::string& cwd = "") {
    auto r = Vorn({"doctor", "--json"}, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json::object();
  }
  void Init() {
    auto r = Vorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, repo.Dir());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::vector<std::string> IssueCodes(const Json& capture) {
    std::vector<std::string> codes;
    if (capture.contains("issues"))
      for (const auto& i : capture["issues"]) codes.push_back(i["code"].get<std::string>());
    return codes;
  }
};

TEST_F(DoctorE2E, EmptyFolder) {
  Json j = DoctorJSON();
  ASSERT_TRUE(j.contains("doctor"));
  const Json& capture = j["doctor"]["capture"];
  for (const char* key : {"hookInstalled", "hookApplicable", "repoHooksTotal", "repoHooksMissing", "repoHooksUnreachable",
                          "repoHooksOK", "globalHooks", "uploadAuthed", "pendingExtracts", "pendingSessions",
                          "failedUploads", "exhaustedUploads", "staleStagedRows", "cursorReachable", "diskFreeGB",
                          "diskWarn", "ok"})
    EXPECT_TRUE(capture.contains(key)) << key;
  EXPECT_EQ(capture["hookApplicable"], false);
  EXPECT_EQ(capture["repoHooksTotal"], 0);
  EXPECT_EQ(capture["repoHooksOK"], true);
  EXPECT_FALSE(capture.contains("repoHooks"));
  EXPECT_EQ(IssueCodes(capture), (std::vector<std::string>{"upload_auth_missing", "cursor_vscdb_missing"}));
  EXPECT_EQ(j["doctor"]["ok"], false);
  EXPECT_EQ(j["doctor"]["ledger"].size(), 4u);
  EXPECT_EQ(j["doctor"]["mcp"]["transport"], "stdio");
  EXPECT_TRUE(j.contains("publish_uploads"));
  EXPECT_FALSE(j.contains("stale_stacks"));
  EXPECT_FALSE(j.contains("missing_base_refs"));

  // Text mode: the checks that need a repository are skipped, and the command fails once.
  auto r = Vorn({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Hooks installed not checked: run `vorn doctor` inside a git repo\n"));
  EXPECT_THAT(r.out, HasSubstr("Publish outbox ok: empty\n"));
  EXPECT_THAT(r.out, HasSubstr("Stale stacks check skipped: not a git repository"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base check skipped: not a git repository"));
  EXPECT_THAT(r.out, Not(HasSubstr("Code index")));
  EXPECT_TRUE(r.err.starts_with("not a git repository: ")) << r.err;
  EXPECT_EQ(r.err.find("not a git repository: ", 1), std::string::npos) << r.err;

  // With --fix the cleanup fails before anything is printed.
  r = Vorn({"doctor", "--fix", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(DoctorE2E, DeletedRepositoryIsUnreachable) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  Init();
  Json inside = DoctorJSON(repo.Dir());
  EXPECT_EQ(inside["doctor"]["capture"]["hookApplicable"], true);
  EXPECT_EQ(inside["doctor"]["capture"]["hookInstalled"], true);
  EXPECT_EQ(inside["doctor"]["capture"]["repoRoot"], repo.Dir());
  EXPECT_EQ(inside["doctor"]["capture"]["repoHooksOK"], true);

  fs::remove_all(repo.Dir());
  Json j = DoctorJSON();
  const Json& capture = j["doctor"]["capture"];
  ASSERT_EQ(capture["repoHooks"].size(), 1u);
  EXPECT_EQ(capture["repoHooks"][0]["repoRoot"], repo.Dir());
  EXPECT_EQ(capture["repoHooks"][0]["gitReachable"], false);
  EXPECT_EQ(capture["repoHooks"][0]["error"], "git repo not reachable");
  EXPECT_EQ(capture["repoHooksUnreachable"], 1);
  EXPECT_EQ(capture["repoHooksOK"], false);
  EXPECT_EQ(capture["ok"], false);
  EXPECT_THAT(IssueCodes(capture), ::testing::Contains("repo_hooks_unreachable"));
  EXPECT_THAT(j["doctor"]["diagnose"]["summary"].get<std::string>(), HasSubstr("capture fail: "));

  auto r = Vorn({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("Hooks installed warn: 0 missing, 1 unreachable of 1 repos\n"));
}

TEST_F(DoctorE2E, RowsStagedOverTwoDaysAgoAreStranded) {
  DoctorJSON();  // creates vorn.db
  const int64_t now = base::timeutil::NowMillis();
  auto row = [&](const std::string& id, int64_t hours) {
    return "insert into capture_extracts(id, repo_root, ref_range, payload_json, created_at) values ('" + id +
           "', '/r', 'a..b', '{}', " + std::to_string(now - hours * 3600 * 1000) + ");";
  };
  Sql(row("old", 49) + row("fresh", 47));
  Json j = DoctorJSON();
  EXPECT_EQ(j["doctor"]["capture"]["staleStagedRows"], 1);
  EXPECT_THAT(IssueCodes(j["doctor"]["capture"]), Not(::testing::Contains(HasSubstr("stale"))));
  auto r = Vorn({"doctor"});
  EXPECT_THAT(r.out, HasSubstr("Stranded staging rows 1 row(s) staged over 48h0m0s ago and never attested; "
                               "they will not upload\n"));
}

TEST_F(DoctorE2E, StacksWhoseBranchesAreGone) {
  Init();
  Commit("a.txt", "root");
  Git({"checkout", "-q", "-b", "feature/base"});
  Commit("base.txt", "base work");
  // Stacks made from here on are based on feature/base.
  Sql("update repos set authoring_base_ref = 'feature/base'");
  Git({"checkout", "-q", "-b", "feature/x"});
  Commit("x.txt", "x work");
  Git({"checkout", "-q", "main"});
  Commit("main.txt", "main moves on");
  Git({"merge", "-q", "--no-ff", "--no-edit", "feature/base"});
  Git({"branch", "-q", "-D", "feature/base"});
  ASSERT_EQ(Sql("select base_ref from stacks where bookmark_name = 'feature/x'"), "feature/base");

  auto r = Vorn({"doctor"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stale stacks 1 stack(s) with missing branches: feature/base (run vorn doctor)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("Missing parent base 1 stack(s) with missing parent base refs: feature/x (run vorn doctor)\n"));
  Json j = DoctorJSON(repo.Dir());
  EXPECT_EQ(j["missing_base_refs"]["issues"][0]["bookmark_name"], "feature/x");
  EXPECT_EQ(j["stale_stacks"]["stale"][0]["bookmark_name"], "feature/base");

  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stale stack repair\n  closed stale stack feature/base\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base repair\n  rebased stack feature/x onto main and updated "
                               "stored base ref from feature/base\n"));
  EXPECT_THAT(r.out, HasSubstr("Workflow repair ok: no changes needed\n"));
  EXPECT_TRUE(repo.TryGit({"merge-base", "--is-ancestor", "main", "feature/x"}).ok());
  EXPECT_EQ(Sql("select base_ref from stacks where bookmark_name = 'feature/x'"), "main");
  EXPECT_EQ(Sql("select status from stacks where bookmark_name = 'feature/base'"), "closed");

  // Now the stack's own branch goes: --fix closes it, and the next run finds nothing.
  Git({"checkout", "-q", "main"});
  Git({"branch", "-q", "-D", "feature/x"});
  r = Vorn({"doctor"}, repo.Dir());
  EXPECT_THAT(r.out, HasSubstr("Stale stacks 1 stack(s) with missing branches: feature/x (run vorn doctor)\n"));
  r = Vorn({"doctor", "--fix"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stale stack repair\n  closed stale stack feature/x\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base ok: none\n"));
  EXPECT_EQ(Sql("select status from stacks where bookmark_name = 'feature/x'"), "closed");
  r = Vorn({"doctor"}, repo.Dir());
  EXPECT_THAT(r.out, HasSubstr("Stale stacks ok: none\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing parent base ok: none\n"));

  // The same repairs as one document.
  r = Vorn({"doctor", "--fix", "--json"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  auto fixed = base::json::Parse(r.out);
  ASSERT_TRUE(fixed) << r.out;
  EXPECT_TRUE((*fixed)["missing_base_repair"].is_object()) << r.out;
  EXPECT_TRUE((*fixed)["repair"].is_object()) << r.out;
  EXPECT_TRUE((*fixed)["stale_stacks"]["stale"].empty()) << r.out;
}

// The cloud's reported-logs endpoint and analytics on one loopback server.
class ReportE2E : public DoctorE2E {
 protected:
  void SetUp() override {
    DoctorE2E::SetUp();
    home.Set("VORN_CLOUD_URL", cloud.URL());
    home.Set("GH_TOKEN", "gho_bearer0bearer0bearer0bearer0");
    home.Set("VORN_POSTHOG_KEY", "phc_test");
    home.Set("VORN_POSTHOG_HOST", cloud.URL());
    // The doctor checks the GitHub token it would upload with.
    home.Set("VORN_GITHUB_USER_URL", cloud.URL() + "/user");
    cloud.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
    cloud.Reply("POST", "/v1/reported-logs", 200, R"({"id":"rep-1","url":"https://cloud.example/r/rep-1"})");
    cloud.Reply("POST", "/capture/", 200, "{}");
    ASSERT_TRUE(base::files::MkdirAll(home.VornHome() + "/logs"));
  }
  std::vector<Json> Bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : cloud.Requests())
      if (r.path == path)
        if (auto j = base::json::Parse(r.body)) out.push_back(*j);
    return out;
  }
  test::FakeServer cloud;
};

// Every kind of credential the report knows, one per line.
const std::vector<std::string> kSecrets = {
    "Authorization: Bearer bearer-SECRET-01",
    "api_key=apikey-SECRET-02, more",
    "token: token-SECRET-03",
    "password=password-SECRET-04",
    "client secret=secret-SECRET-05",
    "ghp_ghpSECRET06aaaaaaaaaaaaaaaaaaaaaaaa",
    "gho_ghoSECRET07aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghs_ghsSECRET08aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghu_ghuSECRET09aaaaaaaaaaaaaaaaaaaaaaaa",
    "ghr_ghrSECRET10aaaaaaaaaaaaaaaaaaaaaaaa",
    "github_pat_11AAAAAAA0_patSECRET11bbbbbbbbbbbbbbbbbbbb",
    "vcs_session.SECRET-12",
    R"({"authorization":"Basic authSECRET13"})",
    R"({"x_api_key": "jsonkeySECRET14"})",
    R"(msg="{\"refresh_token\":\"escapedSECRET15\"}")",
    "aws AKIAIOSFODNN7SECRET16",
};

TEST_F(ReportE2E, SendsTheFiveNewestLogTailsRedacted) {
  std::string secrets;
  for (const auto& s : kSecrets) secrets += "line " + s + "\n";
  for (int i = 0; i < 7; i++) {
    const std::string path = home.VornHome() + "/logs/vorn-" + std::to_string(i) + ".log";
    ASSERT_TRUE(base::files::WriteAtomic(path, std::string(40000, 'a') + "\n" + secrets, 0600));
    auto when = fs::file_time_type::clock::now() - std::chrono::minutes(10 * i);
    fs::last_write_time(path, when);
  }
  ASSERT_TRUE(base::files::WriteAtomic(home.VornHome() + "/logs/notes.txt", "txt", 0600));
  ASSERT_TRUE(base::files::WriteAtomic(home.VornHome() + "/credentials.json",
                                       R"({"cloud":{"user_id":" u-1 ","login":"octo","machine_id":"m-1"}})", 0600));

  auto r = Vorn({"report", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"rep-1\",\"url\":\"https://cloud.example/r/rep-1\"}\n");

  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  const Json& req = bodies[0];
  EXPECT_EQ(req["os"], "linux");
  EXPECT_EQ(req["user_id"], "u-1");
  EXPECT_EQ(req["login"], "octo");
  EXPECT_EQ(req["machine_id"], "m-1");
  EXPECT_EQ(req["cloud_url"], cloud.URL());
  // Outside a repository the resolution error says why.
  EXPECT_FALSE(req.contains("repo_root"));
  EXPECT_THAT(req["status_error"].get<std::string>(), HasSubstr("not a git repository"));
  ASSERT_EQ(req["logs"].size(), 5u);
  for (int i = 0; i < 5; i++) {
    const Json& log = req["logs"][i];
    EXPECT_EQ(log["path"], "vorn-" + std::to_string(i) + ".log");
    const std::string content = log["content"].get<std::string>();
    EXPECT_LE(content.size(), 32768u);
    EXPECT_THAT(content, HasSubstr("line "));
    EXPECT_THAT(content, HasSubstr(", more"));
  }
  const std::string raw = cloud.Requests()[0].body;
  for (int n = 1; n <= 16; n++) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "SECRET%02d", n);
    std::string dashed = std::string("SECRET-") + (n < 10 ? "0" : "") + std::to_string(n);
    EXPECT_THAT(raw, Not(HasSubstr(mark)));
    EXPECT_THAT(raw, Not(HasSubstr(dashed)));
  }

  auto events = Bodies("/capture/");
  bool sent = false;
  for (const auto& e : events) {
    if (e["event"] != "cli.report.sent") continue;
    sent = true;
    EXPECT_EQ(e["properties"]["log_count"], 5);
    EXPECT_EQ(e["properties"]["attachment_count"], 0);
    EXPECT_EQ(e["properties"]["has_report_id"], true);
    EXPECT_EQ(e["properties"]["has_user_id"], true);
  }
  EXPECT_TRUE(sent);
}

TEST_F(ReportE2E, TextResultAndTheRepositoryOfTheWorkingDirectory) {
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Git("remote", "add", "origin", "https://user:pw@github.com/octo/app.git");
  cloud.Reply("POST", "/v1/reported-logs", 200, R"({"id":"rep-2"})");
  auto r = Vorn({"report"}, repo.Dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Report sent\nReport ID rep-2\n");
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["repo_root"], repo.Dir());
  EXPECT_EQ(bodies[0]["repo_full_name"], "octo/app");
  EXPECT_FALSE(bodies[0].contains("status_error"));
  EXPECT_FALSE(bodies[0].contains("logs"));
  EXPECT_THAT(cloud.Requests()[0].body, Not(HasSubstr("pw@")));
}

TEST_F(ReportE2E, CloudOffOrFailing) {
  home.Set("VORN_CLOUD_URL", "off");
  auto r = Vorn({"report"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vorn cloud is not configured; set VORN_CLOUD_URL or rebuild with cloud endpoints\n");
  EXPECT_EQ(cloud.Count("POST", "/v1/reported-logs"), 0u);

  // The doctor's JSON still comes out, with the sending error, and the command then fails.
  home.Set("VORN_CLOUD_URL", cloud.URL());
  cloud.Reply("POST", "/v1/reported-logs", 500, "down");
  r = Vorn({"doctor", "--json", "--report"}, repo.Dir());
  EXPECT_EQ(r.status, 1);
  auto j = base::json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_THAT((*j)["report_error"].get<std::string>(), HasSubstr("status 500"));
  EXPECT_FALSE(j->contains("report"));
  EXPECT_THAT(r.err, HasSubstr("status 500"));
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["logs"].size(), 1u);
  EXPECT_EQ(bodies[0]["logs"][0]["path"], "vorn-doctor.json");
  EXPECT_THAT(bodies[0]["logs"][0]["content"].get<std::string>(), HasSubstr("\"capture\""));
}

TEST_F(ReportE2E, DoctorReportAttachesWhatItPrinted) {
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm-256color");
  home.Set("CLICOLOR_FORCE", "1");
  auto r = Vorn({"doctor", "--report"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Report sent"));
  EXPECT_THAT(r.out, HasSubstr("rep-1"));
  auto bodies = Bodies("/v1/reported-logs");
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["logs"].size(), 1u);
  EXPECT_EQ(bodies[0]["logs"][0]["path"], "vorn-doctor.txt");
  const std::string text = bodies[0]["logs"][0]["content"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Hooks")) << text;
  EXPECT_THAT(text, HasSubstr("Stale"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, Not(HasSubstr("Report sent")));
}

}  // namespace
}  // namespace vorn
