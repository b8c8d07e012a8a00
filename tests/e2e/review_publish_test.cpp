// `vorn review` publishing its report, end to end through the built executable: the summary
// comment and inline comments on the branch's pull request at a fake GitHub, the review-history
// record at the fake cloud, and nothing at all without a GitHub remote, with --no-publish or when
// nothing was reviewed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/fake_server.h"
#include "support/review_fixture.h"

namespace vorn {
namespace {

using base::json::Json;
using test::FakeReply;
using test::ModelAnswer;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kModelA;
constexpr const char* kToken = "ghp_publishtoken";
constexpr const char* kMarker = "<!-- vorn review summary -->";
constexpr const char* kIssueComments = "/repos/acme/widgets/issues/7/comments";
constexpr const char* kInline = "/repos/acme/widgets/pulls/7/comments";

// Line 10 of app.go calls retryForever after the change.
std::string appGo(bool changed) {
  std::string out = "package app\n";
  for (int i = 2; i <= 12; i++)
    out += i == 10 && changed ? "func run() { retryForever() }\n" : "// line " + std::to_string(i) + "\n";
  return out;
}

// GitHub with one open pull request (#7) whose conversation already holds a summary comment of
// another user; comments posted are kept, so a second run finds its own.
class FakeGitHub {
 public:
  FakeGitHub() {
    server.Reply("GET", "/repos/acme/widgets/pulls", 200,
                 R"([{"number":7,"html_url":"https://github.com/acme/widgets/pull/7","state":"open",
                     "base":{"ref":"main"}}])");
    server.Reply("GET", "/user", 200, R"({"id":42,"login":"me"})");
    comments_.push_back(
        {{"id", 5}, {"body", std::string(kMarker) + "\nsomeone else's"}, {"user", {{"id", 99}}}});
    server.Route("GET", kIssueComments, [this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      return FakeReply{.body = comments_.dump()};
    });
    server.Route("POST", kIssueComments, [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      Json c = {{"id", 100 + static_cast<int>(comments_.size())},
                {"body", Json::parse(r.body)["body"]},
                {"user", {{"id", 42}}}};
      comments_.push_back(c);
      return FakeReply{.status = 201, .body = c.dump()};
    });
    server.Route("PATCH", "/repos/acme/widgets/issues/comments/101", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      comments_[1]["body"] = Json::parse(r.body)["body"];
      return FakeReply{.body = comments_[1].dump()};
    });
    server.Reply("POST", kInline, 201, "{}");
  }
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  test::FakeServer server;

 private:
  std::mutex mu_;
  Json comments_ = Json::array();
};

// A proxy that answers nothing: counts the connections made to it and closes them at once.
class ProxyCatcher {
 public:
  ProxyCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "proxy catcher: cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          connections_++;
          ::close(c);
        }
      }
    });
  }
  ~ProxyCatcher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class ReviewPublishE2E : public ::testing::Test {
 protected:
  // The model's findings; by default one on line 10 of app.go.
  virtual std::vector<Json> Recommendations() const {
    return {{{"title", "Retry loop never ends"},
             {"summary", "retryForever in app.go spins without bound"},
             {"benefit", "no hung workers"},
             {"recommendation", "bound the retries"},
             {"strength", "Strong"},
             {"file", "app.go"},
             {"line", 10},
             {"evidence", Json::array({"app.go:10 calls retryForever"})}}};
  }
  // The branch's history and working tree; by default its last commit changes line 10 of app.go.
  virtual void Prepare() {
    repo.Write("app.go", appGo(false));
    repo.Commit("first");
    repo.Branch("main");  // the pull request's base
    repo.Git("remote", "add", "origin", "git@github.com:acme/widgets.git");
    repo.Write("app.go", appGo(true));
    repo.Commit("retry");
  }
  void SetUp() override {
    // Colour forced on standard output: what is published must still be plain.
    home.Unset("NO_COLOR");
    home.Set("CLICOLOR_FORCE", "1");
    home.Set("COLORTERM", "truecolor");
    home.Set("TERM", "xterm-256color");
    home.Set("VORN_CREDENTIAL_STORE", "file");
    home.Set("GH_TOKEN", kToken);
    home.Set("VORN_GITHUB_API_URL", github.server.URL());
    home.Set("VORN_CLOUD_URL", cloud.URL());
    home.Set("VORN_REVIEW_JUDGE", "0");
    cloud.Server().Reply("POST", "/v1/code-review-history/record", 200,
                         R"({"runId":"run-1","findingCount":1})");
    Prepare();
    cloud.On(kModelA, "static", ModelAnswer::Canned(Json{{"recommendations", Recommendations()}}.dump()));
  }
  test::VornResult Review(std::vector<std::string> args = {}, const std::string& dir = "") {
    args.insert(args.begin(), "review");
    test::RunVornOptions o;
    o.cwd = dir.empty() ? repo.Dir() : dir;
    auto r = test::RunVorn(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  std::vector<Json> HistoryRecords() {
    std::vector<Json> out;
    for (const auto& r : cloud.Server().Requests())
      if (r.path == "/v1/code-review-history/record") out.push_back(Json::parse(r.body));
    return out;
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo", "feature"};
  FakeGitHub github;
  test::FakeModelService cloud;
};

TEST_F(ReviewPublishE2E, FirstRunPostsTheSummarySecondEditsItInlineCommentsAtTheHeadCommit) {
  auto first = Review();
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find('\x1b'), std::string::npos) << "the terminal's report is coloured";

  auto pulls = github.Requests("GET", "/repos/acme/widgets/pulls");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_THAT(pulls[0].query, HasSubstr("head=acme%3Afeature"));
  EXPECT_THAT(pulls[0].query, HasSubstr("state=open"));
  for (const auto& r : github.server.Requests())
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);

  auto inline_comments = github.Requests("POST", kInline);
  ASSERT_EQ(inline_comments.size(), 1u);
  Json comment = Json::parse(inline_comments[0].body);
  EXPECT_EQ(comment["commit_id"], repo.Head());
  EXPECT_EQ(comment["side"], "RIGHT");
  EXPECT_EQ(comment["path"], "app.go");
  EXPECT_EQ(comment["line"], 10);
  EXPECT_EQ(comment["body"],
            "**Retry loop never ends**\n\nretryForever in app.go spins without bound\n\n**Do next:** bound "
            "the retries");

  // Another user's comment with the marker is left alone: a comment of our own is created.
  auto posted = github.Requests("POST", kIssueComments);
  ASSERT_EQ(posted.size(), 1u);
  const std::string summary = Json::parse(posted[0].body)["body"];
  EXPECT_THAT(summary, StartsWith(std::string(kMarker) + "\n"));
  EXPECT_THAT(summary, HasSubstr("Retry loop never ends"));
  EXPECT_THAT(summary, ::testing::Not(HasSubstr("uncommitted"))) << "the commits alone were read";
  EXPECT_EQ(summary.find('\x1b'), std::string::npos) << summary;

  auto history = HistoryRecords();
  ASSERT_EQ(history.size(), 1u);
  const Json& h = history[0];
  EXPECT_EQ(h["repoFullName"], "acme/widgets");
  EXPECT_EQ(h["repoRootPath"], repo.Dir());
  EXPECT_EQ(h["branchName"], "feature");
  EXPECT_EQ(h["headCommitId"], repo.Head());
  EXPECT_EQ(h["sourceKind"], "session_intent");
  EXPECT_EQ(h["mode"], "patch");
  EXPECT_EQ(h["summaryKind"], "pr");
  EXPECT_EQ(h["reviewer"], "heuristic+ai");
  EXPECT_EQ(h["summaryText"], summary.substr(std::string(kMarker).size() + 1));
  EXPECT_EQ(h["payload"],
            Json::parse(R"({"changed_files":1,"deep":false,"review_mode":"range","reviewed":true,
                                          "scope_explicit":false,"whole_repo":false})"));
  const Json* model_finding = nullptr;
  for (const auto& f : h["findings"])
    if (f["payload"]["id"] == "bedrock-a.ai.review.1") model_finding = &f;
  ASSERT_NE(model_finding, nullptr) << h.dump(2);
  EXPECT_EQ((*model_finding)["fingerprint"].get<std::string>().size(), 32u);
  EXPECT_EQ((*model_finding)["filePath"], "app.go");
  EXPECT_EQ((*model_finding)["lineStart"], 10);
  EXPECT_EQ((*model_finding)["lineEnd"], 10);
  EXPECT_EQ((*model_finding)["language"], "go");
  EXPECT_EQ((*model_finding)["confidence"], 8);
  EXPECT_EQ((*model_finding)["outcome"], "valid");

  auto second = Review();
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(github.Requests("POST", kIssueComments).size(), 1u) << "no second summary comment";
  auto edited = github.Requests("PATCH", "/repos/acme/widgets/issues/comments/101");
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(Json::parse(edited[0].body)["body"], summary);
  EXPECT_EQ(github.Requests("PATCH", "/repos/acme/widgets/issues/comments/5").size(), 0u);
  EXPECT_EQ(github.Requests("POST", kInline).size(), 2u) << "inline comments are posted again";
  EXPECT_EQ(HistoryRecords().size(), 2u);
}

// A review before committing: app.go has a staged line at 5 on top of the last commit, which
// changed line 10 (now line 11 of the working tree). The pull request holds only the commit.
class ReviewPublishUncommittedE2E : public ReviewPublishE2E {
 protected:
  std::vector<Json> Recommendations() const override {
    auto at = [](const std::string& title, const std::string& call, int line) {
      return Json{{"title", title},
                  {"summary", call + " in app.go spins without bound"},
                  {"benefit", "no hung workers"},
                  {"recommendation", "bound it"},
                  {"strength", "Strong"},
                  {"file", "app.go"},
                  {"line", line},
                  {"evidence", Json::array({"app.go:" + std::to_string(line) + " calls " + call})}};
    };
    return {at("Spin loop never ends", "spinForever", 5), at("Retry loop never ends", "retryForever", 11)};
  }
  void Prepare() override {
    ReviewPublishE2E::Prepare();
    std::string staged = appGo(true);
    staged.insert(staged.find("// line 5\n"), "func spin() { spinForever() }\n");
    repo.Write("app.go", staged);
    repo.Git("add", "app.go");
  }
};

TEST_F(ReviewPublishUncommittedE2E, InlineCommentsOnlyOnTheCommitsLinesAndTheSummarySaysSo) {
  cloud.On(
      test::kJudge, "pairs",
      ModelAnswer::Canned(R"({"results":[{"pair_id":"p0-1","same_defect":false,"reason":"two loops"}]})"));
  auto r = Review();
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Spin loop never ends")) << "the staged line was reviewed";
  auto inline_comments = github.Requests("POST", kInline);
  ASSERT_EQ(inline_comments.size(), 1u) << "none on the staged line";
  Json comment = Json::parse(inline_comments[0].body);
  EXPECT_EQ(comment["commit_id"], repo.Head());
  EXPECT_EQ(comment["path"], "app.go");
  EXPECT_EQ(comment["line"], 10) << "the commit's own number of the line";
  EXPECT_THAT(comment["body"].get<std::string>(), StartsWith("**Retry loop never ends**"));

  auto posted = github.Requests("POST", kIssueComments);
  ASSERT_EQ(posted.size(), 1u);
  const std::string summary = Json::parse(posted[0].body)["body"];
  EXPECT_THAT(summary, StartsWith(std::string(kMarker) + "\n> Note: this review read uncommitted changes"));
  EXPECT_THAT(summary, HasSubstr("Spin loop never ends"));
}

// Each line of a file of its own, so git pairs a renamed file with its old name.
std::string numberedLines(const std::string& name, int count, std::map<int, std::string> changed = {}) {
  std::string out;
  for (int i = 1; i <= count; i++)
    out += changed.contains(i) ? changed[i] + "\n"
                               : "int " + name + "_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  return out;
}

// The pull request `feature` onto main: c1 changes util.c:10, c2 app.c:30, c3 (HEAD) app.c:20 and
// renames old_name.c to new_name.c with its line 5 changed. The model names the lines each case
// lists; the judge confirms them all, so every finding reaches the report.
class ReviewPublishPullRequestDiffE2E : public ReviewPublishE2E {
 protected:
  struct Row {
    std::string file;
    int line;
    std::optional<int> posted;  // the line of the comment on `file`; none: no comment
  };
  void Prepare() override {
    repo.Write("app.c", numberedLines("app", 40));
    repo.Write("util.c", numberedLines("util", 40));
    repo.Write("old_name.c", numberedLines("renamed", 30));
    repo.Commit("base");
    repo.Branch("main");
    repo.Git("remote", "add", "origin", "git@github.com:acme/widgets.git");
    repo.Git("update-ref", "refs/remotes/origin/main", "main");  // as a clone has it
    repo.Write("util.c", numberedLines("util", 40, {{10, "int util_10 = compute();"}}));
    repo.Commit("c1");
    repo.Write("app.c", numberedLines("app", 40, {{30, "int app_30 = compute();"}}));
    repo.Commit("c2");
    repo.Write("app.c",
               numberedLines("app", 40, {{20, "int app_20 = compute();"}, {30, "int app_30 = compute();"}}));
    repo.Git("mv", "old_name.c", "new_name.c");
    repo.Write("new_name.c", numberedLines("renamed", 30, {{5, "int renamed_5 = compute();"}}));
    repo.Commit("c3");
    home.Unset("VORN_REVIEW_JUDGE");
    cloud.On(kModelA, "static", ModelAnswer::Computed([this](const test::ModelCall&) {
               return ModelAnswer::Canned(Json{{"recommendations", Recommendations()}}.dump());
             }));
    cloud.On(test::kJudge, "candidates", test::ConfirmEveryCandidate());
  }
  std::vector<Json> Recommendations() const override {
    // Words of their own per finding, so none reads as another's duplicate.
    std::vector<Json> out;
    for (size_t i = 0; i < rows_.size(); i++) {
      const Row& r = rows_[i];
      const std::string at = r.file + ":" + std::to_string(r.line);
      const auto& w = kWords[i % std::size(kWords)];
      out.push_back({{"title", Title(i)},
                     {"summary", std::string(w[0]) + " where " + at + " " + w[1]},
                     {"benefit", std::string("no ") + w[0]},
                     {"recommendation", std::string(w[2]) + " it"},
                     {"strength", "Strong"},
                     {"file", r.file},
                     {"line", r.line},
                     {"evidence", Json::array({at + " is the place"})}});
    }
    return out;
  }
  static constexpr const char* kWords[][3] = {{"Overflow", "widens", "saturate"},
                                              {"Leak", "retains", "release"},
                                              {"Race", "interleaves", "serialise"},
                                              {"Staleness", "caches", "refresh"},
                                              {"Truncation", "narrows", "bound"}};
  std::string Title(size_t i) const {
    return std::string(kWords[i % std::size(kWords)][0]) + " near " + rows_[i].file + ":" +
           std::to_string(rows_[i].line);
  }
  // Runs the review with the model naming each row's line; checks which rows got a comment where,
  // and that the pull request's diff was read once, whatever the number of findings and files.
  void Check(const std::string& how, std::vector<std::string> args, std::vector<Row> rows) {
    rows_ = rows;
    const size_t before = github.Requests("POST", kInline).size();
    const size_t git_before = bin_.Calls("git").size();
    auto r = Review(args);
    size_t renames = 0, since_head = 0;
    auto calls = bin_.Calls("git");
    for (size_t i = git_before; i < calls.size(); i++) {
      renames += std::count(calls[i].begin(), calls[i].end(), "-M");
      since_head += std::count(calls[i].begin(), calls[i].end(), "-U0");
    }
    const bool range = std::find(args.begin(), args.end(), "--base") != args.end();
    EXPECT_EQ(renames, 1u) << how << ": the pull request's diff, once\n" << bin_.Log("git");
    EXPECT_EQ(since_head, range ? 0u : 1u) << how << ": the working tree against HEAD, once for a tree";
    std::map<std::string, Json> posted;  // by the finding's title
    auto comments = github.Requests("POST", kInline);
    for (size_t i = before; i < comments.size(); i++) {
      Json c = Json::parse(comments[i].body);
      const std::string body = c["body"];
      posted[body.substr(2, body.find("**", 2) - 2)] = c;
      EXPECT_EQ(c["commit_id"], repo.Head()) << how;
    }
    for (size_t i = 0; i < rows.size(); i++) {
      const Row& row = rows[i];
      const std::string at = row.file + ":" + std::to_string(row.line);
      EXPECT_THAT(r.out, HasSubstr(Title(i))) << how << ": the finding is reported";
      auto it = posted.find(Title(i));
      if (!row.posted) {
        EXPECT_EQ(it, posted.end()) << how << ": " << at << " gets no comment";
        continue;
      }
      ASSERT_NE(it, posted.end()) << how << ": " << at << " gets a comment\n" << r.out << r.err;
      EXPECT_EQ(it->second["path"], row.file) << how << ": " << at;
      EXPECT_EQ(it->second["line"], *row.posted) << how << ": " << at;
    }
    EXPECT_EQ(posted.size(), static_cast<size_t>(std::count_if(rows.begin(), rows.end(),
                                                               [](const Row& r) { return r.posted; })))
        << how;
  }

  void SetUp() override {
    ReviewPublishE2E::SetUp();
    auto git = platform::LookPath("git");
    ASSERT_TRUE(git);
    bin_.Add("git", "exec '" + *git + "' \"$@\"");
  }

 private:
  std::vector<Row> rows_;
  test::FakeBin bin_;
};

TEST_F(ReviewPublishPullRequestDiffE2E, CommentsOnlyOnLinesOfThePullRequestsOwnDiff) {
  const std::vector<std::string> base = {"--base", "main"}, tree = {"--scope", "architecture"};
  Check("the range", base,
        {{"util.c", 10, 10},
         {"app.c", 30, 30},
         {"app.c", 20, 20},
         {"new_name.c", 5, 5},
         {"new_name.c", 25, std::nullopt}});  // a renamed file's untouched line

  // A staged insert at app.c:2 on top: the range review's numbers are HEAD's; the working
  // tree's review posts HEAD's number of a line it left alone, none for its own lines.
  std::string app =
      numberedLines("app", 40, {{20, "int app_20 = compute();"}, {30, "int app_30 = compute();"}});
  app.insert(app.find('\n') + 1, "int inserted = 1;\n");
  repo.Write("app.c", app);
  repo.Git("add", "app.c");
  Check("--base over a dirty tree", base, {{"app.c", 2, std::nullopt}, {"app.c", 20, 20}});
  Check(
      "the working tree", tree,
      {{"app.c", 2, std::nullopt}, {"app.c", 21, 20}, {"util.c", 10, 10}, {"new_name.c", 25, std::nullopt}});
  repo.Git("reset", "-q", "--hard");

  // HEAD a merge of main, which changed app.c:35: main's lines are no line of the pull request.
  repo.Checkout("main");
  repo.Write("app.c", numberedLines("app", 40, {{35, "int app_35 = from_main();"}}));
  repo.Commit("on main");
  repo.Git("update-ref", "refs/remotes/origin/main", "main");
  repo.Checkout("feature");
  repo.Git("merge", "-q", "--no-edit", "main");
  Check("a merge of the base", base, {{"app.c", 35, std::nullopt}, {"app.c", 20, 20}});
  repo.Write("util.c",
             numberedLines("util", 40, {{10, "int util_10 = compute();"}, {40, "int util_40 = 0;"}}));
  Check("a merge of the base under a dirty tree", tree,
        {{"app.c", 35, std::nullopt}, {"app.c", 20, 20}, {"util.c", 10, 10}, {"util.c", 40, std::nullopt}});
}

TEST_F(ReviewPublishE2E, NoPublishOrNothingReviewedSendsNothing) {
  auto r = Review({"--no-publish"});
  EXPECT_EQ(r.err, "");
  test::GitRepo empty{home.Root() + "/empty", "feature"};
  empty.Git("remote", "add", "origin", "git@github.com:acme/widgets.git");
  auto none = Review({}, empty.Dir());
  EXPECT_THAT(none.out, HasSubstr("Nothing to review"));
  EXPECT_TRUE(github.server.Requests().empty());
  EXPECT_TRUE(HistoryRecords().empty());
}

TEST_F(ReviewPublishE2E, AMissingOrUnreachablePullRequestLeavesTheHistoryRecord) {
  struct Case {
    const char* name;
    FakeReply pulls;
    const char* warning;  // "" none
  };
  const std::vector<Case> cases = {
      {"no open pull request", FakeReply{.body = "[]"}, ""},
      {"pull request lookup fails", FakeReply{.status = 500, .body = "boom"},
       "Could not find pull request for feature: find github pull request: status 500 Internal Server Error: "
       "boom"},
  };
  for (const auto& c : cases) {
    github.server.Route("GET", "/repos/acme/widgets/pulls", [&](const RecordedRequest&) { return c.pulls; });
    size_t records = HistoryRecords().size();
    auto r = Review();
    if (*c.warning) {
      EXPECT_THAT(r.err, HasSubstr("Warning")) << c.name;
      EXPECT_THAT(r.err, HasSubstr(c.warning)) << c.name;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": one line";
      EXPECT_EQ(r.err.find(kToken), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_TRUE(github.Requests("POST", kIssueComments).empty()) << c.name;
    EXPECT_TRUE(github.Requests("POST", kInline).empty()) << c.name;
    EXPECT_EQ(HistoryRecords().size(), records + 1) << c.name;
  }
}

// GitHub's words are a peer's: escapes (a title set, the screen cleared), C1 controls and bidi
// controls in a 403 reach the terminal only as shown text, from a JSON message or a raw body.
TEST_F(ReviewPublishE2E, AForbiddenReplysControlsNeverReachTheTerminal) {
  struct Case {
    std::string body, shown;  // shown: what the warning says of the reply
  };
  const std::vector<Case> cases = {
      {"{\"message\":\"denied\\u001b]0;pwned\\u0007\\u001b[2J \\u009b31m \\u0085 evil\\u202etxt.exe "
       "\\u2066x\\u2069 \\u200f\\u061c\"}",
       "403 Forbidden: denied\\x1b]0;pwned\\x07\\x1b[2J \\x9b31m \\x85 evil\\u202etxt.exe \\u2066x\\u2069 "
       "\\u200f\\u061c. Run"},
      {"denied\x1b]0;pwned\x07\x1b[2J \x9b"
       "31m",
       "403 Forbidden: denied\\x1b]0;pwned\\x07\\x1b[2J \\x9b31m. Run"},  // a raw body, not UTF-8
  };
  for (const auto& c : cases) {
    github.server.Route("GET", "/repos/acme/widgets/pulls",
                        [&](const RecordedRequest&) { return FakeReply{.status = 403, .body = c.body}; });
    auto r = Review();
    EXPECT_THAT(r.err,
                HasSubstr("Could not find pull request for feature: find github pull request: github auth "
                          "failed: status " +
                          c.shown));
    for (const char* raw : {"\x1b]0;", "\x1b[2J", "\x07", "\x9b", "\xc2\x85", "\xe2\x80\xae", "\xe2\x81\xa6",
                            "\xe2\x81\xa9", "\xe2\x80\x8f", "\xd8\x9c"})
      EXPECT_EQ(r.err.find(raw), std::string::npos) << base::Quote(raw) << " in " << base::Quote(r.err);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one warning line";
  }
}

// Without VORN_GITHUB_API_URL the GitHub token goes only to github.com. Every proxy variable points
// at a catcher, so a request to any outside host would show there instead of leaving the machine.
TEST_F(ReviewPublishE2E, AGitLabRemoteSendsNoRequestAndNoToken) {
  ProxyCatcher proxy;
  home.Unset("VORN_GITHUB_API_URL");
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    home.Set(v, proxy.URL());
  repo.Git("remote", "set-url", "origin", "git@gitlab.com:acme/widgets.git");
  auto r = Review();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_TRUE(HistoryRecords().empty()) << "the history is kept for GitHub repositories only";

  // The catcher does see what a github.com remote sends to the public API.
  repo.Git("remote", "set-url", "origin", "git@github.com:acme/widgets.git");
  auto to_github = Review();
  EXPECT_GE(proxy.Connections(), 1);
  EXPECT_THAT(to_github.err, HasSubstr("Could not find pull request for feature"));
}

}  // namespace
}  // namespace vorn
