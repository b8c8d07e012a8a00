// The code-index source: its query texts, its namespaces, one evidence status per namespace, the
// refresh before a search and the snippets, against the loopback fakes and real git repositories.
#include "codereview/context/code_index_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/timeutil.h"
#include "codereview/report/evidence.h"
#include "semantic/turbopuffer.h"
#include "support/fake_index_services.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Checks how a code change becomes a search of indexed source and how the rows found become
// snippets. The first tests cover the text helpers alone: identifiers, added lines and the query
// text built from them. The fixture's tests then run Retrieve() against a fake store and
// embeddings service, where each namespace is probed, queried if it can be, and reported in a
// shared evidence log. Refresh is switched off by default, and the tests at the end switch it on
// again to index a real repository before the search.
TEST(ChangedIdentifiers, WhatCountsAsAnIdentifier) {
  std::vector<DiffSnippet> diffs = {
      {"a.go",
       "--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-oldName := the\n+newName := oldName + Return\n context "
       "skipped\n"},
      {"b.go", "+" + std::string(65, 'x') + " parseHTTPRequest\n"},
  };
  // Name leads with a count of 3, twice from oldName and once from newName; oldName and old follow
  // with 2. Diff headers, context lines, common words such as "the" and "Return", and the run of
  // 65 letters give nothing. The repeated path counts once, or user_service would come before
  // newName, and of a path just the file name without its extension is used.
  EXPECT_THAT(changedIdentifiers(diffs, {" svc/user_service.py ", "svc/user_service.py", ".gitignore"}, 0),
              ElementsAre("Name", "oldName", "old", "newName", "new", "parseHTTPRequest", "parse",
                          "HTTPRequest", "user_service", "user", "service"));
  // Counts first, then first admission; the limit keeps the first ones.
  EXPECT_THAT(changedIdentifiers({{"c.go", "+alpha beta\n+beta gamma\n-gamma beta\n"}}, {}, 2),
              ElementsAre("beta", "gamma"));
}

TEST(ChangedIdentifiers, Parts) {
  // A split falls where a lower-case letter meets an upper-case one, so the run of capitals stays
  // joined to the word after it.
  EXPECT_THAT(splitIdentifier("parseHTTPRequest"), ElementsAre("parse", "HTTPRequest"));
  EXPECT_THAT(splitIdentifier("user_id"), ElementsAre("user", "id"));
  // Separators in a row leave no empty part, and a digit followed by a capital also splits.
  EXPECT_THAT(splitIdentifier("x-y..z2Z"), ElementsAre("x", "y", "z2", "Z"));
  // A name with a single part gives no parts, since the part would merely repeat the name.
  EXPECT_THAT(splitIdentifier("single"), IsEmpty());
}

TEST(AddedDiffText, StopsAtTheFirstLineThatDoesNotFit) {
  std::vector<DiffSnippet> diffs = {{"a", "+++ b/a\n+  one  \n+\n-gone\n+" + std::string(20, 'x') + "\n"},
                                    {"b", "+two\n"}};
  EXPECT_EQ(addedDiffText(diffs, 4000), "one\n" + std::string(20, 'x') + "\ntwo");
  // "one", a line feed and the 20 letters make exactly 24 bytes, and at a limit of 24 that already
  // counts as too long.
  EXPECT_EQ(addedDiffText(diffs, 24), "one");  // "two" would fit, but the walk stopped
}

TEST(CodeIndexQueryText, SymbolsAndBody) {
  RetrieveInput in;
  in.ChangedFiles = {"app/main.go", "docs/x.md"};
  in.DiffSnippets = {{"app/main.go", "+func serveHome() {}\n"}};
  in.Options.Prompt = " is it safe? ";
  in.Options.Focus = "app";
  auto q = codeIndexQueryText(in);
  // func is dropped as a keyword, and main comes from the file name app/main.go. The Markdown file
  // appears neither among the files nor among the languages of the body.
  EXPECT_EQ(q.Symbols, "serveHome serve Home main");
  EXPECT_EQ(
      q.Body,
      "Source code related to the following change.\nfiles: app/main.go\nsymbols: serveHome serve Home main\n"
      "languages: go\nquestion: is it safe?\nfocus: app\nchanged lines:\nfunc serveHome() {}");

  RetrieveInput scanOnly;
  scanOnly.Facts.Files = {"a.py"};
  // Without changed files the scanned ones are used. The symbols line stays even when empty, while
  // the question, focus and changed lines are left out when there is nothing to put in them.
  EXPECT_EQ(codeIndexQueryText(scanOnly).Body,
            "Source code related to the following change.\nfiles: a.py\nsymbols: \nlanguages: python");
}

// Builds a stored row for a ten-line chunk: start 1 gives end 10. The vector is made from the
// text, and dims has to equal the vector width in the schema of the namespace the row is put in.
Json CodeRow(const std::string& file, int start, const std::string& text, int dims = 8) {
  return Json{{"id", file + ":" + std::to_string(start)},
              {"file_path", file},
              {"start_line", start},
              {"end_line", start + 9},
              {"text", text},
              {"symbol", "serveHome"},
              {"symbol_name", "serveHome"},
              {"language", "go"},
              {"commit_id", "abc123"},
              {"chunk_hash", "h-" + file},
              {"source_kind", "code_file"},
              {"vector", test::FakeIndexServices::VectorFor(text, dims)}};
}

// Holds the fake services, the repository and the log for one test. home comes before repo among
// the members because the repository path is made from it during construction.
class CodeIndexTest : public ::testing::Test {
 protected:
  // Without this a Retrieve() with full settings could index the repository first and add its own
  // statuses and requests to those a test counts.
  void SetUp() override { home.Set("VORN_REVIEW_INDEX_REFRESH", "0"); }
  RetrieveInput Input() {
    RetrieveInput in;
    in.RepoRoot = repo.Dir();
    in.ChangedFiles = {"app/main.go"};
    in.DiffSnippets = {{"app/main.go", "+func serveHome() {}\n"}};
    // The input takes the log that is current at this moment, so a test that replaces log must do
    // so before it calls Input().
    in.Evidence = log;
    return in;
  }
  CodeIndexRetriever Retriever(Strings namespaces = {}) {
    CodeIndexRetriever r;
    // Setting the store directly means a test needs no store key or address in the environment.
    r.Store = newTurboPufferIndexStore("tpuf-key", fake.URL());
    for (auto& ns : namespaces) r.Namespaces.push_back({ns, "test"});
    return r;
  }
  std::vector<EvidenceStatus> Statuses() const { return log->Statuses(); }
  // The per-namespace statuses, without the embedding ones.
  std::vector<EvidenceStatus> NamespaceStatuses() const {
    std::vector<EvidenceStatus> out;
    for (auto& s : log->Statuses())
      if (!s.Namespace.empty()) out.push_back(s);
    return out;
  }
  static std::string DaysAgo(int days) {
    // Works in whole seconds: 20 days is 1728000 seconds back from now. Time moves on before the
    // value is read, so the age still counts as 20 full days.
    return base::timeutil::FormatRFC3339(base::timeutil::NowMillis() / 1000 - int64_t(days) * 86400);
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  test::FakeIndexServices fake;
  std::shared_ptr<EvidenceLog> log = std::make_shared<EvidenceLog>();
};

TEST_F(CodeIndexTest, WithoutTheStoreKeyNothingIsAsked) {
  // A missing key is no error: the call succeeds with an empty list, and the reason shows up as a
  // status in the log.
  auto got = CodeIndexRetriever{}.Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(Statuses()[0].State, "disabled");
  EXPECT_EQ(Statuses()[0].Detail, "TURBOPUFFER_API_KEY is not set");
  EXPECT_TRUE(fake.Server().Requests().empty());
}

TEST_F(CodeIndexTest, NeverIndexedRepositoryReportsEveryCandidateMissing) {
  repo.Git("remote", "add", "origin", "git@github.com:Owner/Repo.git");
  home.Set("TURBOPUFFER_API_KEY", "tpuf-key");
  home.Set("VORN_TPUF_BASE_URL", fake.URL());
  auto got = CodeIndexRetriever{}.Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& s : Statuses()) {
    EXPECT_EQ(s.State, "missing") << s.Namespace;
    // Ten characters are enough to tell the cloud name from the local ones. The two local names
    // look alike after the cut, so their details tell them apart.
    seen.emplace_back(s.Namespace.substr(0, 10), s.Detail);
  }
  // Sorted by namespace: the cloud console's name, then the owner/name one, then the pre-remote one.
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(seen, ElementsAre(P{"repo-Owner", "VORN Cloud has never indexed this repository"},
                                P{"vorn-local", "this repository has not been indexed; run `vorn index`"},
                                P{"vorn-local", "no index under this repository's pre-remote name"}));
}

TEST_F(CodeIndexTest, NamespacesFromTheEnvironment) {
  home.Set("VORN_REVIEW_CODE_INDEX_NAMESPACE", " team-code , ,gone ");
  // The list is split at commas, each name is trimmed and the blank one is dropped. Names given
  // here replace those worked out from the repository, which is why there are exactly two.
  auto targets = codeIndexTargets({}, repo.Dir());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Namespace, "team-code");
  EXPECT_EQ(targets[1].Namespace, "gone");
  EXPECT_EQ(targets[1].Origin, "VORN_REVIEW_CODE_INDEX_NAMESPACE");

  fake.SeedNamespace("team-code", semantic::transcriptTurboPufferSchema(8),
                     {CodeRow("app/main.go", 1, "func main serveHome")});
  home.Set("TURBOPUFFER_API_KEY", "tpuf-key");
  home.Set("VORN_TPUF_BASE_URL", fake.URL());
  auto got = CodeIndexRetriever{}.Retrieve({}, Input());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  auto st = NamespaceStatuses();
  ASSERT_EQ(st.size(), 2u);
  // Targets keep the order of the setting, but statuses come sorted by namespace, so gone is ahead
  // of team-code.
  EXPECT_EQ(st[0].Namespace, "gone");
  EXPECT_EQ(st[0].Detail, "namespace does not exist");
  EXPECT_EQ(st[1].State, "ok");
  EXPECT_EQ(st[1].Snippets, 1);
  // No embeddings key: the vector column is left out and the namespace answers lexically.
  EXPECT_EQ(st[1].Detail, "semantic (vector) leg unavailable; lexical results only");
}

TEST_F(CodeIndexTest, VectorOnlyNamespaceWithoutAnEmbedderIsNeverQueried) {
  // The schema has a vector column and no text column. Without an embedder there is no query
  // vector to compare with it, so neither kind of search is possible.
  fake.SeedNamespace("vec", Json{{"vector", {{"type", "[8]f32"}, {"ann", true}}}}, {CodeRow("a.go", 1, "x")});
  auto got = Retriever({"vec"}).Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto st = Statuses();
  ASSERT_EQ(st.size(), 2u);
  // The embedding status belongs to no namespace; its empty name puts it first.
  EXPECT_EQ(st[0].Namespace, "");
  EXPECT_EQ(st[0].State, "disabled");
  EXPECT_EQ(st[1].State, "unavailable");
  EXPECT_EQ(st[1].Detail, "namespace exposes no queryable text or vector column this reviewer can use");
  EXPECT_TRUE(fake.Queries("vec").empty());
}

TEST_F(CodeIndexTest, HybridQueryWithEmbeddingsFusesNamespacesAndCountsPerNamespace) {
  home.Set("OPENAI_API_KEY", "sk-key");
  home.Set("VORN_OPENAI_BASE_URL", fake.URL());
  home.Set("VORN_REVIEW_INDEX_EMBED_MODEL", "m");
  fake.SeedNamespace(
      "one", semantic::transcriptTurboPufferSchema(8),
      {CodeRow("app/main.go", 1, "func serveHome main"), CodeRow("app/util.go", 1, "helper main")});
  // This namespace is 16 wide and the other 8. Vectors of different widths cannot be compared, so
  // the query text has to be embedded once for each width, which makes the two embedding requests
  // counted below.
  fake.SeedNamespace("two", semantic::transcriptTurboPufferSchema(16),
                     {CodeRow("lib/other.go", 5, "main other", 16)});
  auto got = Retriever({"one", "two"}).Retrieve({}, Input());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const ContextSnippet& top = (*got)[0];
  EXPECT_EQ(top.Ref, "app/main.go:1");
  EXPECT_EQ(top.Title, "serveHome (app/main.go:1)");
  EXPECT_EQ(top.Kind, "indexed_code");
  EXPECT_EQ(top.Publisher, "indexed");
  EXPECT_EQ(top.Source, "turbopuffer:one");
  EXPECT_EQ(top.Commit, "abc123");
  EXPECT_EQ(top.ChunkHash, "h-app/main.go");
  EXPECT_EQ(top.StartLine, 1);
  EXPECT_EQ(top.EndLine, 10);
  EXPECT_EQ(top.Text,
            "Indexed repository source.\nfile: app/main.go\nlines: 1-10\nsymbol: serveHome\nlanguage: go\n"
            "commit: abc123\n\nfunc serveHome main");
  auto st = Statuses();
  // Both entries belong to namespaces; embedding worked, so it adds no status of its own.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Snippets, 2);
  EXPECT_EQ(st[1].Snippets, 1);
  EXPECT_EQ(st[0].Detail, "");  // both widths got a vector
  EXPECT_EQ(fake.EmbedRequests(), 2u);

  // One request carries three searches: words in the symbol column, words in the text column, and
  // nearest vectors.
  Json body = fake.Queries("one").at(0);
  ASSERT_EQ(body["queries"].size(), 3u);
  EXPECT_EQ(body["queries"][0]["rank_by"][0], "symbol");
  EXPECT_EQ(body["queries"][1]["rank_by"][0], "text");
  // In the vector search the column name comes first and the method second, hence index 1 here and
  // index 0 above.
  EXPECT_EQ(body["queries"][2]["rank_by"][1], "ANN");
  EXPECT_EQ(body["queries"][2]["limit"], (Json{{"total", 48}}));
  // The filter keeps rows of other kinds out of the results when a namespace holds more than code.
  EXPECT_EQ(body["queries"][0]["filters"], (Json{"source_kind", "Eq", "code_file"}));
  EXPECT_EQ(body["queries"][0]["include_attributes"],
            (Json{"text", "file_path", "file", "symbol", "symbol_name", "symbol_kind", "package_name",
                  "start_line", "end_line", "language", "doc_type", "commit_id", "head_sha", "branch_name",
                  "repo_full_name", "chunk_hash", "source_kind"}));
}

TEST_F(CodeIndexTest, OldNamespacesCarryTheFreshnessWarning) {
  // An age of 20 days brings the warning and 13 days does not, so the threshold lies between them.
  // The case without matching rows is empty rather than ok and carries no note on the missing
  // vector search.
  struct Case {
    int days;
    bool rows;
    std::string state, detail;
  } cases[] = {
      {20, true, "ok",
       "index last written 20 day(s) ago; results may describe code that no longer exists; "
       "semantic (vector) leg unavailable; lexical results only"},
      {20, false, "empty",
       "index last written 20 day(s) ago; results may describe code that no longer exists"},
      {13, true, "ok", "semantic (vector) leg unavailable; lexical results only"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the row and write time of the last case out of this one.
    test::FakeIndexServices services;
    Json row = CodeRow("app/main.go", 1, "serveHome");
    // This row shares no word with the query and has no source_kind, so the search finds nothing
    // in a namespace that does exist.
    if (!c.rows) row = Json{{"id", "1"}, {"text", "unrelated words"}, {"symbol", "unrelated"}};
    services.SeedNamespace("old", semantic::transcriptTurboPufferSchema(8), {row});
    services.SetLastWrite("old", DaysAgo(c.days));
    // Has to come before Input(), which copies the pointer; otherwise the statuses of earlier
    // cases would be counted too.
    log = std::make_shared<EvidenceLog>();
    CodeIndexRetriever r;
    r.Store = newTurboPufferIndexStore("k", services.URL());
    r.Namespaces = {{"old", "test"}};
    auto got = r.Retrieve({}, Input());
    ASSERT_TRUE(got);
    ASSERT_EQ(NamespaceStatuses().size(), 1u);
    EXPECT_EQ(NamespaceStatuses()[0].State, c.state);
    EXPECT_EQ(NamespaceStatuses()[0].Detail, c.detail);
    if (c.rows) {
      ASSERT_EQ(got->size(), 1u);
      // The warning is also put into the snippet text, so whoever reads the snippet sees it
      // without the log. Both sides are booleans: the caution must be there at 20 days and absent
      // at 13.
      EXPECT_EQ(got->at(0).Text.find("caution: index last written 20 day(s) ago") != std::string::npos,
                c.days == 20);
    }
  }
}

TEST_F(CodeIndexTest, ProbeAndQueryFailuresStayInTheirNamespace) {
  fake.SeedNamespace("good", semantic::transcriptTurboPufferSchema(8),
                     {CodeRow("app/main.go", 1, "serveHome")});
  fake.SeedNamespace("slow", semantic::transcriptTurboPufferSchema(8),
                     {CodeRow("app/main.go", 1, "serveHome")});
  // bad already fails when its metadata is read, while slow passes that step and fails at the
  // query with 202, which is reported as an index still being built. good sits between them and
  // must still deliver its row.
  fake.ScriptMetadata("bad", {test::FakeReply{.status = 503}});
  fake.ScriptQueries("slow", {test::FakeReply{.status = 202}});
  auto got = Retriever({"bad", "good", "slow"}).Retrieve({}, Input());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  auto st = NamespaceStatuses();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].State, "unavailable");
  EXPECT_EQ(st[0].Detail, "test: status 503 Service Unavailable");
  EXPECT_EQ(st[1].State, "ok");
  EXPECT_EQ(st[2].State, "unavailable");
  EXPECT_EQ(st[2].Detail, "index is still building");
}

TEST_F(CodeIndexTest, LimitsOfNormalDeepAndWholeRepositoryReviews) {
  fake.SeedNamespace("ns", semantic::transcriptTurboPufferSchema(8),
                     {CodeRow("app/main.go", 1, "serveHome")});
  home.Set("VORN_REVIEW_CODE_INDEX_TOP_K", "10");
  struct Case {
    bool deep, whole;
    // The setting of 10 holds for a normal review, but deep and whole-repository reviews ask for
    // 96 in spite of it. The value is not scaled from the setting: doubling 10 would give 20.
    int want;
  } cases[] = {{false, false, 10}, {true, false, 96}, {false, true, 96}};
  for (const auto& c : cases) {
    auto r = std::static_pointer_cast<const CodeIndexRetriever>(codeIndexRetrieverFromEnv());
    // The factory hands out a pointer to const, so a copy is made to swap in the fake store and
    // the namespace while keeping the limit read from the environment.
    CodeIndexRetriever copy = *r;
    copy.Store = newTurboPufferIndexStore("k", fake.URL());
    copy.Namespaces = {{"ns", "test"}};
    RetrieveInput in = Input();
    in.Options.Deep = c.deep;
    in.Options.WholeRepo = c.whole;
    ASSERT_TRUE(copy.Retrieve({}, in));
    // The fake keeps the queries of all the cases, so the last one belongs to the current case.
    EXPECT_EQ(fake.Queries("ns").back()["queries"][0]["limit"]["total"], c.want);
  }
  home.Unset("VORN_REVIEW_CODE_INDEX_TOP_K");
  EXPECT_EQ(std::static_pointer_cast<const CodeIndexRetriever>(codeIndexRetrieverFromEnv())->Limit, 48);
  home.Set("VORN_REVIEW_CODE_INDEX", " 0 ");
  // Switched off, the factory returns a null pointer, so a caller has to check it before use. The
  // spaces around the 0 are ignored.
  EXPECT_EQ(codeIndexRetrieverFromEnv(), nullptr);
}

TEST(CodeIndexSnippets, FileAttributeStartZeroAndSkippedRows) {
  // The first row uses file and content in place of file_path and text. The second has no body and
  // the third no file, and either gap is enough to drop a row.
  std::vector<indexRow> rows = {
      Json{{"file", "Makefile"}, {"start_line", 0}, {"content", "all: build"}},
      Json{{"file_path", "no-body.go"}},
      Json{{"text", "no file"}, {"id", "x"}},
  };
  // The map ties a row to its namespace by the key file:start-end. The missing end line counts as
  // 0, which gives Makefile:0-0; with any other key the source below would not name ns.
  auto got = codeIndexSnippets(rows, 0, {{"Makefile:0-0", "ns"}}, {});
  ASSERT_EQ(got.size(), 1u);
  // A start line of 0 means no known position, so the reference has no ":0" and the text has no
  // lines entry.
  EXPECT_EQ(got[0].Ref, "Makefile");
  EXPECT_EQ(got[0].Title, "Makefile");
  EXPECT_EQ(got[0].Source, "turbopuffer:ns");
  EXPECT_EQ(got[0].Text, "Indexed repository source.\nfile: Makefile\n\nall: build");
  // Without a file there is no position to build a key from, so the row's id serves instead.
  EXPECT_EQ(codeIndexRowKey(rows[2]), "x");
}

TEST_F(CodeIndexTest, RefreshIndexesTheRepositoryFirstAndSearchesIt) {
  // Undoes the setting made in SetUp(), so that Retrieve() brings the index up to date before it
  // searches.
  home.Unset("VORN_REVIEW_INDEX_REFRESH");
  for (auto& [k, v] : fake.Env()) home.Set(k, v);
  home.Set("VORN_EMBEDDING_DIMENSIONS", "8");
  repo.Git("remote", "add", "origin", "https://github.com/Owner/Repo.git");
  repo.Write("app/main.go", "package main\n\nfunc serveHome() {}\n");
  repo.Commit("first");

  auto first = CodeIndexRetriever{}.Retrieve({}, Input());
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, Not(IsEmpty()));
  auto st = Statuses();
  std::vector<std::string> lines;
  for (const auto& s : st) lines.push_back(s.State + " " + s.Detail);
  // The refresh status is one among others, since the namespaces probed afterwards report too, so
  // the list is searched rather than compared whole.
  EXPECT_THAT(
      lines,
      ::testing::Contains(
          "ok index refreshed before retrieval: 1 of 1 files reindexed, 1 chunks upserted, 0 deleted"));
  const std::string manifestDir = home.VornHome() + "/index";
  // A default directory_iterator is the end mark, so the distance is the number of entries: one
  // repository leaves one.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(manifestDir), std::filesystem::directory_iterator()),
      1);

  // Nothing changed: no refresh status the second time.
  log = std::make_shared<EvidenceLog>();
  ASSERT_TRUE(CodeIndexRetriever{}.Retrieve({}, Input()));
  for (const auto& s : Statuses()) EXPECT_THAT(s.Detail, Not(HasSubstr("refreshed")));
}

TEST_F(CodeIndexTest, FailedRefreshIsRecordedAndTheSearchGoesOn) {
  home.Unset("VORN_REVIEW_INDEX_REFRESH");
  for (auto& [k, v] : fake.Env()) home.Set(k, v);
  // The file committed below gives the refresh something to embed, and this reply makes that step
  // fail.
  fake.ScriptEmbeddings({test::FakeReply{.status = 400}});
  repo.Write("app/main.go", "package main\n");
  repo.Commit("first");
  ASSERT_TRUE(CodeIndexRetriever{}.Retrieve({}, Input()));
  auto st = Statuses();
  ASSERT_FALSE(st.empty());
  // The refresh belongs to no namespace, and its status is logged ahead of those of the search.
  EXPECT_EQ(st[0].Namespace, "");
  EXPECT_EQ(st[0].State, "unavailable");
  EXPECT_THAT(st[0].Detail, ::testing::StartsWith(
                                "index refresh failed, retrieval will use whatever is already indexed: "));
  EXPECT_GE(st.size(), 2u);  // the candidates were still probed
}

TEST_F(CodeIndexTest, RefreshLimitStopsTheRequestsInFlight) {
  EXPECT_EQ(CodeIndexRetriever{}.RefreshLimit, std::chrono::seconds(90));
  home.Unset("VORN_REVIEW_INDEX_REFRESH");
  for (auto& [k, v] : fake.Env()) home.Set(k, v);
  // The reply would take 30 seconds. The limit of 1.5 seconds must therefore break off a request
  // that is already waiting, not just prevent the next one.
  fake.ScriptEmbeddings({test::FakeReply{.delay_ms = 30000}});
  repo.Write("app/main.go", "package main\n");
  repo.Commit("first");
  CodeIndexRetriever r;
  // Long enough for the listing and the first request on a loaded machine, far below the reply's delay.
  r.RefreshLimit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.Retrieve({}, Input()));
  // Six seconds leave room for the search after the refresh, yet waiting for the delayed reply
  // would overshoot them by far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  auto st = Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st[0].State, "unavailable");
  // Running out of time reaches the request as a cancellation, so the detail says canceled and
  // names the step that was under way.
  EXPECT_EQ(st[0].Detail,
            "index refresh failed, retrieval will use whatever is already indexed: embed code chunks: "
            "context canceled");
  // A single request shows that the one broken off was not sent again.
  EXPECT_EQ(fake.EmbedRequests(), 1u);
}

}  // namespace
}  // namespace vorn::codereview
