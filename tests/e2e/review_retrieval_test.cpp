// `vorn review --json` with its context sources against loopback fakes of the embeddings API, the
// vector store and the cloud: the evidence status of every namespace, the freshness warning of an
// old index, snippets from the code index, each source's switch, and that the only file a review
// writes is the index manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/timeutil.h"
#include "support/fake_index_services.h"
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
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The text the reviews must report word for word as an index's detail. The 20 in it ties to the
// DaysAgo(20) calls in both tests that compare against it, so the two numbers have to change
// together.
constexpr const char* kFreshness =
    "index last written 20 day(s) ago; results may describe code that no longer exists";

// Schema entries for the seeded namespaces: FullText marks a field for full-text search,
// Filterable one that queries can filter on.
Json FullText() { return Json{{"type", "string"}, {"full_text_search", true}}; }
Json Filterable() { return Json{{"type", "string"}, {"filterable", true}}; }

// Turns an age in whole days into an RFC 3339 timestamp. The clock gives milliseconds, so it is
// divided down to seconds first; DaysAgo(20) then subtracts 20 * 86400 = 1,728,000 seconds. The
// cast makes the multiplication 64-bit.
std::string DaysAgo(int days) {
  return base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000 - int64_t(days) * 86400);
}

// Gives each test a fresh home, repository and pair of fakes, seeded so that one review can reach
// ok, empty, missing and unavailable states in the same run. Tests go through Review() and read
// the evidence back with Evidence() or Status().
class ReviewRetrievalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The owner and name in this remote are what the repo-Owner-Repo namespace seeded below is
    // named after.
    repo.Git("remote", "add", "origin", "https://github.com/Owner/Repo.git");
    repo.Write("app/main.go", "package main\n\n// serveHome answers the home page.\nfunc serveHome() {}\n");
    repo.Commit("first");
    // Left uncommitted on purpose: this edit is the change under review, and its retry() call is
    // what the seeded history, knowledge and session texts talk about.
    repo.Write("app/main.go",
               "package main\n\n// serveHome answers the home page.\nfunc serveHome() { retry() }\n");

    // The cloud's history search gives one exact match whatever the request holds, enough for the
    // prior findings source to end as ok.
    cloud.Route("POST", "/v1/code-review-history/search", [](const test::RecordedRequest&) {
      Json reply = {{"exactMatches",
                     {{{"id", "e1"},
                       {"fingerprint", "fp-1"},
                       {"title", "Unchecked retry"},
                       {"file_path", "app/main.go"}}}}};
      return test::FakeReply{.body = reply.dump(), .headers = {{"Content-Type", "application/json"}}};
    });
    // The stored vector has 512 numbers, while VORN_EMBEDDING_DIMENSIONS in Env() is 8 and the
    // legacy row below has 8. The knowledge source must still end as ok under that setting.
    fake.SeedNamespace("vorn-review-knowledge", {{"body", FullText()}},
                       {{{"id", "k1"},
                         {"source_id", "guide"},
                         {"chunk_index", 2},
                         {"body", "retry budgets"},
                         {"title", "Retries"},
                         {"source_kind", "review_corpus"},
                         {"tier", "security"},
                         {"historical", false},
                         {"superseded_by", ""},
                         {"vector", test::FakeIndexServices::VectorFor("retry budgets", 512)}}});
    // This schema declares only an 8-number vector and no full-text field, so the row has to be
    // found by its vector. The size must agree with VORN_EMBEDDING_DIMENSIONS, and the name with
    // VORN_TPUF_NAMESPACE.
    fake.SeedNamespace("legacy-ns", {{"vector", {{"type", "[8]f32"}}}},
                       {{{"id", "l1"},
                         {"text", "legacy serveHome"},
                         {"source_kind", "code_file"},
                         {"source_id", "l1"},
                         {"file_path", "app/main.go"},
                         {"start_line", 4},
                         {"repo_root", repo.Dir()},
                         {"vector", test::FakeIndexServices::VectorFor("v", 8)}}});
    // The cloud console's namespace exists, old, with nothing a code query admits.
    fake.SeedNamespace("repo-Owner-Repo", {{"text", FullText()}, {"source_kind", Filterable()}},
                       {{{"id", "d1"}, {"text", "serveHome notes"}, {"source_kind", "doc"}}});
    // Backdated so that a namespace with no usable rows still has an age to report: the first test
    // expects state empty together with the freshness text.
    fake.SetLastWrite("repo-Owner-Repo", DaysAgo(20));
    // Sessions: one namespace with a captured session, and one that fails. (The organisation's
    // own session namespace is the code index's, which the refresh may create while sessions probe.)
    fake.SeedNamespace("team-sessions",
                       {{"text", FullText()},
                        {"source_kind", Filterable()},
                        {"session_id", Filterable()},
                        {"request_id", Filterable()}},
                       {{{"id", "s1"},
                         {"text", "agent decided serveHome retries"},
                         {"source_kind", "session_context"},
                         {"session_id", "S1"},
                         {"request_id", "R1"}}});
    // The scripted 500 answers the metadata request, which must turn into an unavailable status
    // for this namespace alone while the review itself still exits 0.
    fake.ScriptMetadata("vorn-sessions-dev", {test::FakeReply{.status = 500}});
  }

  // Every source configured: code index and sessions, the legacy context, history, knowledge.
  std::vector<std::pair<std::string, std::string>> Env() const {
    auto env = fake.Env();
    // The session list has a space after its comma, and the first test expects a status for each
    // of the two names, so the list must be split and trimmed.
    env.insert(env.end(), {{"VORN_EMBEDDING_DIMENSIONS", "8"},
                           {"VORN_TPUF_NAMESPACE", "legacy-ns"},
                           {"VORN_CLOUD_URL", cloud.URL()},
                           {"GH_TOKEN", "ghp_reviewhistory123"},
                           {"VORN_REVIEW_SESSION_NAMESPACE", "team-sessions, vorn-sessions-dev"},
                           {"VORN_REVIEW_AI", "0"}});
    return env;
  }
  // Runs one review in the repository with Env() plus the caller's variables and returns its JSON.
  // It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value; unreadable output therefore records a failure and yields null.
  Json Review(std::vector<std::pair<std::string, std::string>> extra = {}) {
    RunVornOptions o;
    o.cwd = repo.Dir();
    o.env = Env();
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    auto r = RunVorn({"review", "--json", "--no-publish"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::json::Parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }
  // "source|namespace|state|detail" of every evidence status; the namespace as its first 10 bytes.
  static std::vector<std::string> Evidence(const Json& doc) {
    // Flattens each entry so one string comparison covers four fields. Cutting the namespace to 10
    // bytes turns repo-Owner-Repo into repo-Owner and vorn-sessions-dev into vorn-sessi; a missing
    // field becomes an empty part, as in "review knowledge||ok|".
    std::vector<std::string> out;
    for (const auto& e : doc.value("evidence", Json::array()))
      out.push_back(e.value("source", "") + "|" + e.value("namespace", "").substr(0, 10) + "|" +
                    e.value("state", "") + "|" + e.value("detail", ""));
    return out;
  }
  // Finds the first entry with this source and state, or null. Entries about the refresh are
  // passed over because they share the code index source and would otherwise hide the retrieval's
  // own status.
  static Json Status(const Json& doc, const std::string& source, const std::string& state) {
    for (const auto& e : doc.value("evidence", Json::array()))
      if (e.value("source", "") == source && e.value("state", "") == state &&
          !e.value("detail", "").starts_with("index refreshed"))
        return e;
    return Json();
  }
  // home must stay ahead of repo: members are built in declaration order, and repo's path is made
  // from home.Root().
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  test::FakeIndexServices fake;
  test::FakeServer cloud;
};

TEST_F(ReviewRetrievalE2E, EveryNamespaceLeavesItsStatusAndTheIndexGivesSnippets) {
  // Both snapshots have to be taken before the review, as the checks at the end compare against
  // them.
  const auto homeBefore = test::FormsOf({home.Home()});
  const auto repoBefore = test::FormsOf({repo.Dir()});  // the work tree and all of .git

  Json doc = Review();
  auto evidence = Evidence(doc);
  // The refresh indexed the repository into its own namespace, which then answered.
  Json refreshed;
  // Searched by hand because Status() skips refresh entries. "1 of 1" holds since app/main.go is
  // the repository's only file.
  for (const auto& e : doc["evidence"])
    if (e.value("detail", "").starts_with("index refreshed before retrieval: 1 of 1 files reindexed"))
      refreshed = e;
  // Fatal, since the next line reads the namespace name out of this entry.
  ASSERT_FALSE(refreshed.is_null()) << doc["evidence"].dump(1);
  const std::string own = refreshed["namespace"];
  EXPECT_EQ(refreshed["source"], "code index");
  Json ok = Status(doc, "code index", "ok");
  EXPECT_EQ(ok["namespace"], own);
  EXPECT_GE(ok.value("snippets", 0), 1);
  EXPECT_THAT(evidence,
              Contains("code index|vorn-local|missing|no index under this repository's pre-remote name"));
  // The namespace holds one row of kind doc, which the code query does not admit, so it is empty
  // rather than missing.
  EXPECT_THAT(evidence, Contains(std::string("code index|repo-Owner|empty|") + kFreshness));
  EXPECT_THAT(evidence, Contains("indexed sessions|team-sessi|ok|"));
  EXPECT_THAT(evidence, Contains("indexed sessions|vorn-sessi|unavailable|status 500 Internal Server Error"));
  EXPECT_THAT(evidence, Contains("legacy indexed context||ok|"));
  EXPECT_THAT(evidence, Contains("prior review findings||ok|"));
  EXPECT_THAT(evidence, Contains("review knowledge||ok|"));

  // The code index's snippets are cited as R labels with their file and namespace.
  bool codeRef = false;
  // Requiring the refreshed namespace as well as the file keeps a snippet of app/main.go from
  // another source from satisfying this check.
  for (const auto& ref : doc["source_refs"])
    if (ref["kind"] == "code" && ref["source"] == "turbopuffer:" + own && ref["file"] == "app/main.go") {
      codeRef = true;
      EXPECT_THAT(ref["id"].get<std::string>(), ::testing::StartsWith("R"));
    }
  EXPECT_TRUE(codeRef) << doc["source_refs"].dump(1);
  EXPECT_GE(doc["context_snippets"].get<int>(), 4);
  // Compared for equality, so an unexpected kind fails as well as a missing one. Five sources give
  // four kinds: the legacy context brings none of its own.
  std::set<std::string> kinds;
  for (const auto& ref : doc["source_refs"]) kinds.insert(ref["kind"]);
  EXPECT_EQ(kinds, (std::set<std::string>{"code", "session", "resource", "code_review_history"}));

  // The only file written: the manifest of the refreshed namespace. Nothing in the repository.
  auto homeAfter = test::FormsOf({home.Home()});
  std::vector<std::string> added;
  // Collects paths that are new and also paths whose form differs from before.
  for (const auto& [path, form] : homeAfter) {
    auto before = homeBefore.find(path);
    if (before == homeBefore.end() || !(before->second == form)) added.push_back(path);
  }
  // A changed path is in added without raising the count, and a removed one lowers it. With 5
  // paths before and one rewritten, 5 is compared with 5 + 1 and fails.
  EXPECT_EQ(homeAfter.size(), homeBefore.size() + added.size());  // nothing changed or went away
  EXPECT_EQ(added, (std::vector<std::string>{home.VornHome() + "/index",
                                             home.VornHome() + "/index/" + own + ".json"}));
  EXPECT_EQ(test::FormsOf({repo.Dir()}), repoBefore);
  EXPECT_THAT(doc.dump(), Not(HasSubstr("tpuf-fake-key")));
  EXPECT_THAT(doc.dump(), Not(HasSubstr("ghp_reviewhistory123")));
}

// Builds the index with a separate command, ages it, then reviews with the refresh off, since a
// refresh would write to the namespace and report its own status.
TEST_F(ReviewRetrievalE2E, AnOldIndexCarriesTheFreshnessWarning) {
  RunVornOptions o;
  o.cwd = repo.Dir();
  o.env = Env();
  auto indexed = RunVorn({"index", "--json"}, o);
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  const std::string own = Json::parse(indexed.out)["Namespace"];
  // Must follow the index run, whose writes would otherwise come after the backdating.
  fake.SetLastWrite(own, DaysAgo(20));

  Json doc = Review({{"VORN_REVIEW_INDEX_REFRESH", "0"}});
  Json ok = Status(doc, "code index", "ok");
  EXPECT_EQ(ok["namespace"], own) << doc["evidence"].dump(1);
  EXPECT_EQ(ok["detail"], kFreshness);
  EXPECT_GE(ok.value("snippets", 0), 1);
  for (const auto& e : doc["evidence"]) EXPECT_THAT(e.value("detail", ""), Not(HasSubstr("refreshed")));
}

// Turns off one source per review and checks that its evidence disappears while the other four
// sources still report.
TEST_F(ReviewRetrievalE2E, EachSourceSwitchedOffRecordsNothing) {
  struct Case {
    const char* variable;
    std::vector<std::string> sources;
  } cases[] = {
      {"VORN_REVIEW_CODE_INDEX", {"code index"}},
      {"VORN_REVIEW_SESSION_CONTEXT", {"indexed sessions"}},
      {"VORN_REVIEW_INDEXED_CONTEXT", {"legacy indexed context"}},
      {"VORN_REVIEW_HISTORY_CONTEXT", {"prior review findings"}},
      {"VORN_REVIEW_RESOURCES", {"review knowledge"}},
  };
  const std::vector<std::string> all = {"code index", "indexed sessions", "legacy indexed context",
                                        "prior review findings", "review knowledge"};
  for (const auto& c : cases) {
    // The blanks around the 0 are deliberate: a switch has to work with surrounding spaces.
    Json doc = Review({{c.variable, " 0 "}});
    std::set<std::string> seen;
    for (const auto& e : doc["evidence"]) seen.insert(e["source"]);
    // For VORN_REVIEW_HISTORY_CONTEXT, "prior review findings" must be absent and the remaining
    // four names present.
    for (const auto& source : all)
      EXPECT_EQ(seen.contains(source), source != c.sources[0]) << c.variable << " " << source;
  }
  // With the code index off the index is not refreshed either.
  fs::remove_all(home.VornHome() + "/index");
  // The loop's reviews with the code index on may already have written a manifest and upserted
  // rows, so the directory is removed and the counter read before the last run.
  size_t upserts = fake.UpsertRequests();
  Review({{"VORN_REVIEW_CODE_INDEX", "0"}});
  EXPECT_FALSE(fs::exists(home.VornHome() + "/index"));
  EXPECT_EQ(fake.UpsertRequests(), upserts);
}

}  // namespace
}  // namespace vorn
