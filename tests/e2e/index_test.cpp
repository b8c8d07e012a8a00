// `vorn index` against loopback fakes of the embeddings API and the vector store, in a real git
// repository: the JSON result, row ids and manifest hashes as sha256sum gives them, the
// incremental second run, a store failure and a missing key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process.h"
#include "support/fake_index_services.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/names.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using base::json::Json;
using test::RunVorn;
using ::testing::HasSubstr;
using ::testing::Not;

// sha256sum of the bytes, as a user would check it.
std::string Sha256sum(const std::string& bytes) {
  platform::RunOptions o;
  o.stdin_data = bytes;
  // A separate program does the hashing, so the expected values do not depend on the code under
  // test.
  auto r = platform::Run({"sha256sum"}, o);
  EXPECT_TRUE(r && r->ok());
  // The output is 64 hex digits followed by a file name column, which is cut off. A failed run
  // yields an empty string after the recorded failure.
  return r ? r->out.substr(0, 64) : "";
}

// An id is "vornc-" plus the first 40 hex digits of the hash of repository, path and chunk index,
// joined by NUL bytes. The separators are built with std::string(1, '\0') because a "\0" literal
// would append as an empty C string.
std::string RowID(const std::string& path, int index) {
  return "vornc-" +
         Sha256sum("Owner/Repo" + std::string(1, '\0') + path + std::string(1, '\0') + std::to_string(index))
             .substr(0, 40);
}

// Five 40-line functions: five chunks and a file card.
std::string Functions(const std::string& changed = "    x = 0\n") {
  std::string s;
  for (int f = 0; f < 5; ++f) {
    s += "def f" + std::to_string(f) + "():\n";
    for (int i = 0; i < 39; ++i) s += (f == 2 && i == 7) ? changed : "    x = " + std::to_string(i) + "\n";
  }
  return s;
}

// Fixture with a committed three-file repository and fake services. Index() runs the command
// against them, and tests then compare its output, the rows the fake stored and the manifest on
// disk.
class IndexE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected repository name, Owner/Repo, comes from this URL; it also feeds the row ids and
    // the default namespace.
    repo_.Git("remote", "add", "origin", "https://github.com/Owner/Repo.git");
    repo_.Write("app/main.go", "package main\n\nfunc main() {}\n");
    repo_.Write("app/m.py", Functions());
    repo_.Write("README.md", "# App\n\nThe app.\n");
    repo_.Commit("first");
  }
  test::VornResult Index(std::vector<std::string> args, std::vector<std::string> unset = {}) {
    test::RunVornOptions o;
    o.cwd = repo_.Dir() + "/app";  // the work tree is found from a folder inside it
    // Variables listed in unset are left out here and also named in env_unset below, so neither
    // the fake's settings nor the inherited environment should supply them.
    for (auto& kv : fake_.Env())
      if (std::find(unset.begin(), unset.end(), kv.first) == unset.end()) o.env.push_back(kv);
    o.env.emplace_back("NO_COLOR", "1");
    // Moved after the loop above, which still reads the list.
    o.env_unset = std::move(unset);
    args.insert(args.begin(), "index");
    return RunVorn(args, o);
  }
  // Returns the first directory entry, in unspecified order, so it is meaningful while one
  // namespace has been indexed. The iterator throws if the folder does not exist; an empty folder
  // gives "".
  std::string Manifest() const {
    auto dir = home_.VornHome() + "/index/";
    for (const auto& e : std::filesystem::directory_iterator(dir)) return test::ReadAll(e.path());
    return "";
  }

  // Must precede repo_, which is built from its root. GoogleTest creates a new fixture for each
  // test, so rows and request counts start from zero.
  test::TempHome home_;
  test::FakeIndexServices fake_;
  test::GitRepo repo_{home_.Root() + "/repo"};
};

TEST_F(IndexE2E, JSONResultRowIdsAndManifestThenNothingToDo) {
  auto r = Index({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("scanned")));  // no progress lines with --json
  // Key order is compared below, so the parse has to preserve it.
  auto j = base::json::ParseOrdered(r.out);
  ASSERT_TRUE(j) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_TRUE(test::SameList(
      keys, (std::vector<std::string>{"Namespace", "RepoFullName", "RepoRoot", "CommitID", "BranchName",
                                      "FilesScanned", "FilesIndexed", "FilesSkipped", "FilesRemoved",
                                      "ChunksTotal", "ChunksUpserted", "ChunksDeleted", "BytesScanned",
                                      "BytesEmbedded", "EmbedBatches", "Duration", "FullRebuild"})));
  EXPECT_TRUE(r.out.starts_with("{\n  \"Namespace\": \"vorn-local-owner-repo-v2\",\n")) << r.out;
  EXPECT_EQ((*j)["RepoFullName"], "Owner/Repo");
  // The command ran in app/, yet the root of the work tree is reported.
  EXPECT_EQ((*j)["RepoRoot"], repo_.Dir());
  EXPECT_EQ((*j)["CommitID"], repo_.Head());
  EXPECT_EQ((*j)["BranchName"], "main");
  EXPECT_EQ((*j)["FilesScanned"], 3);
  EXPECT_EQ((*j)["FilesIndexed"], 3);
  // Six chunks for app/m.py (five functions and the card) plus one each for main.go and README.md.
  EXPECT_EQ((*j)["ChunksTotal"], 8);
  EXPECT_EQ((*j)["ChunksUpserted"], 8);
  EXPECT_EQ((*j)["FullRebuild"], true);
  EXPECT_TRUE((*j)["Duration"].is_number_integer());

  auto rows = fake_.Rows("vorn-local-owner-repo-v2");
  // With exactly eight rows, finding the eight distinct ids below also proves that no other row
  // was stored.
  ASSERT_EQ(rows.size(), 8u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(rows.contains(RowID("app/m.py", i))) << i;
  EXPECT_TRUE(rows.contains(RowID("app/main.go", 0)));
  EXPECT_TRUE(rows.contains(RowID("README.md", 0)));

  Json m = Json::parse(Manifest());
  EXPECT_EQ(m["commit_id"], repo_.Head());
  for (const char* path : {"app/main.go", "app/m.py", "README.md"})
    EXPECT_EQ(m["files"][path]["hash"], Sha256sum(test::ReadAll(repo_.Path(path)))) << path;

  // An equal count after the second run means that neither the embeddings API nor the store was
  // contacted.
  size_t before = fake_.Server().Requests().size();
  r = Index({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake_.Server().Requests().size(), before);
  // Without --json the summary goes to stdout and the progress lines to stderr.
  EXPECT_THAT(r.out, HasSubstr("Namespace vorn-local-owner-repo-v2\n"));
  EXPECT_THAT(r.out, HasSubstr("Repository Owner/Repo\n"));
  EXPECT_THAT(r.out, HasSubstr("Files 3 scanned, 0 indexed, 3 unchanged, 0 removed\n"));
  EXPECT_THAT(r.out, HasSubstr("Chunks 8 total, 0 uploaded, 0 deleted\n"));
  EXPECT_THAT(r.out, HasSubstr("Embedded 0 bytes in 0 batches\n"));
  EXPECT_TRUE(r.out.ends_with("Index already up to date.\n")) << r.out;
  EXPECT_THAT(r.err, HasSubstr("scanned 3 files under " + repo_.Dir() + "\n"));
  EXPECT_THAT(r.err, HasSubstr("index up to date (3 files, 8 chunks)\n"));
}

TEST_F(IndexE2E, AnEditResendsOnlyItsChunkAndQuietPrintsNothing) {
  ASSERT_EQ(Index({"--quiet"}).status, 0);
  repo_.Write("app/m.py", Functions("    x = 'changed'\n"));
  auto r = Index({"--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, Not(HasSubstr("scanned")));
  // One upsert request per run. Asserted, because the back() calls below need entries to exist.
  ASSERT_EQ(fake_.UpsertRequests(), 2u);
  // Index 2 is f2, counting from 0. The file's other five rows, the card among them, are not sent
  // again.
  EXPECT_EQ(fake_.UpsertedIDs().back(), std::vector<std::string>{RowID("app/m.py", 2)});
  EXPECT_EQ(fake_.EmbeddedInputs().back().size(), 1u);
  EXPECT_THAT(fake_.EmbeddedInputs().back()[0], HasSubstr("x = 'changed'"));
}

TEST_F(IndexE2E, StoreRejectionExitsOneAndKeepsTheManifest) {
  ASSERT_EQ(Index({"--quiet"}).status, 0);
  std::string manifest = Manifest();
  // Written but never committed: the index follows the work tree, not HEAD.
  repo_.Write("app/new.go", "package main\n\nfunc added() {}\n");
  test::FakeReply bad;
  bad.status = 400;
  bad.body = "invalid row";
  fake_.ScriptUpserts({bad});
  auto r = Index({"--json", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("upsert turbopuffer rows: status 400 Bad Request\n"));
  // Had the manifest recorded new.go despite the rejection, the next run would take it for
  // unchanged and its row would stay missing.
  EXPECT_EQ(Manifest(), manifest);
  // One request from the first run and the rejected one.
  EXPECT_EQ(fake_.UpsertRequests(), 2u);  // not retried

  // The next run sends the file again.
  r = Index({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["ChunksUpserted"], 1);
}

TEST_F(IndexE2E, MissingStoreKeySendsNothing) {
  auto r = Index({}, {"TURBOPUFFER_API_KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("TURBOPUFFER_API_KEY is required to index a repository\n"));
  // The key is checked before any request goes out and before the index folder is created.
  EXPECT_EQ(fake_.Server().Requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.VornHome() + "/index"));
}

TEST_F(IndexE2E, FullNamespaceAndConcurrencyFlags) {
  ASSERT_EQ(Index({"--quiet"}).status, 0);
  auto r = Index({"--full", "--json", "--namespace", " team/index ", "--concurrency", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  // Surrounding spaces are trimmed. The slash then takes three forms: kept in the reported name,
  // %2F in the request URL, and a dash in the manifest's file name.
  EXPECT_EQ(j["Namespace"], "team/index");
  EXPECT_EQ(j["FullRebuild"], true);
  EXPECT_EQ(j["FilesSkipped"], 0);
  EXPECT_EQ(fake_.Rows("team/index").size(), 8u);
  EXPECT_EQ(fake_.RawNamespaces().back(), "team%2Findex");
  EXPECT_TRUE(std::filesystem::exists(home_.VornHome() + "/index/team-index.json"));
}

// "." and ".." would be resolved away in the store's URL and reach another endpoint.
TEST_F(IndexE2E, DotNamespacesAreRefusedBeforeAnyRequest) {
  // The names come bare, wrapped in spaces and wrapped in slashes, so comparing the raw argument
  // with "." and ".." would not catch them all.
  for (std::string ns : {"..", " . ", "/../"}) {
    auto r = Index({"--namespace", ns});
    EXPECT_EQ(r.status, 1) << ns;
    EXPECT_THAT(r.err, HasSubstr("invalid namespace")) << ns;
  }
  EXPECT_EQ(fake_.Server().Requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.VornHome() + "/index"));
}

}  // namespace
}  // namespace vorn
