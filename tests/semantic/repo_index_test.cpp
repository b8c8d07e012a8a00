/*
 * Checks the repository indexer end to end and then piece by piece. The fixture gives a run a
 * temporary home, a git repository and a fake server for embeddings and rows, so a test can
 * compare the run's counters, the requests sent and the manifest left on disk. Most fixture tests
 * run the indexer, change files or script a failure, and run it again, since the manifest saved by
 * one run decides what the next one sends. Tests that need control over timing pass their own
 * embedder and store. The later tests call row building, batching, the worker pool, text output
 * and manifest storage directly.
 */
#include "semantic/repo_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "semantic/chunker.h"
#include "semantic/repo_files.h"
#include "semantic/repo_index_state.h"
#include "support/fake_index_services.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::semantic {
namespace {

using base::json::Json;
using test::FakeReply;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Matches the origin remote that SetUp adds. Expected row IDs and the default namespace are built
// from it, so the two must change together.
constexpr const char* kFullName = "Owner/Repo";

// Numbers the lines from 0 so that no two are alike, which gives chunks cut from different ranges
// different content.
std::string Lines(int n, const std::string& prefix = "line ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// Five 40-line functions: five chunks and a file card.
std::string FivePythonFunctions(const std::string& body3 = "    x = 5\n") {
  std::string s;
  for (int f = 0; f < 5; ++f) {
    s += "def f" + std::to_string(f) + "():\n";
    for (int i = 0; i < 39; ++i) s += (f == 2 && i == 5) ? body3 : "    x = " + std::to_string(i) + "\n";
  }
  return s;
}

// Builds the expected IDs in the order the indexes are given, which matters because callers
// compare the result with ordered lists of upserted or deleted IDs.
std::vector<std::string> Ids(const std::string& path, std::initializer_list<int> indexes,
                             const std::string& fullName = kFullName) {
  std::vector<std::string> out;
  for (int i : indexes) out.push_back(CodeRowID(fullName, path, i));
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  // The fake's variables must be in the environment before a run, as the runs without injected
  // clients reach the fake server through them. The remote is what lets a run work out the
  // repository name.
  void SetUp() override {
    for (const auto& [k, v] : fake_.Env()) home_.Set(k, v);
    repo_.Git("remote", "add", "origin", "git@github.com:Owner/Repo.git");
  }

  // Fills in the repository root only when the caller left it empty, and replaces any Logf the
  // caller set. The log is cleared first, so logs_ holds the lines of the latest run only.
  Status Run(RepoIndexOptions opts = {}) {
    if (opts.RepoRoot.empty()) opts.RepoRoot = repo_.Dir();
    logs_.clear();
    opts.Logf = [this](const std::string& line) { logs_.push_back(line); };
    return IndexRepository({}, opts, result_);
  }
  // A failed ASSERT leaves only this helper, not the calling test. The test is marked failed, but
  // its later lines still run.
  void RunOK(RepoIndexOptions opts = {}) {
    auto st = Run(std::move(opts));
    ASSERT_TRUE(st) << st.error().message;
  }
  // Mirrors the namespace a run picks when no organisation or namespace is given. Tests that pass
  // their own Namespace or StatePath cannot use this or StatePath().
  std::string Namespace() const { return NamespaceForRepo("", kFullName, repo_.Dir()); }
  std::string StatePath() const { return home_.VornHome() + "/index/" + Namespace() + ".json"; }
  // When the manifest cannot be loaded, this records a failure and returns an empty state, so the
  // caller's later checks fail too instead of reading a missing value.
  RepoIndexState Manifest() const {
    auto m = LoadRepoIndexState(StatePath());
    EXPECT_TRUE(m.has_value());
    return m.value_or(RepoIndexState{});
  }
  // Requests since the mark.
  size_t Mark() { return mark_ = fake_.Server().Requests().size(); }
  // Counts requests of all kinds, embeddings, upserts and deletes together, so 0 means the run did
  // not contact either service.
  size_t Since() const { return fake_.Server().Requests().size() - mark_; }

  // Members are built in declaration order, and repo_ takes its directory from home_.Root(), so
  // home_ has to stay above it.
  test::TempHome home_;
  test::FakeIndexServices fake_;
  test::GitRepo repo_{home_.Root() + "/app"};
  RepoIndexResult result_;
  std::vector<std::string> logs_;
  size_t mark_ = 0;
};

TEST_F(IndexTest, FirstRunWritesRowsAndTheManifestSecondRunSendsNothing) {
  repo_.Write("main.go", "package main\n\n// Run starts the app.\nfunc Run() {}\n");
  repo_.Write("docs/guide.md", "# Guide\n\nHow to use it.\n");
  repo_.Write("blank.txt", "  \n");
  // The explicit length 5 keeps the zero byte and what follows it; built from the literal alone,
  // the string would end after "ab". The zero byte is what makes the file binary.
  repo_.Write("bin.dat.txt", std::string("ab\0cd", 5));
  repo_.Commit("first");
  RunOK();
  EXPECT_EQ(result_.Namespace, Namespace());
  EXPECT_EQ(result_.RepoFullName, kFullName);
  EXPECT_EQ(result_.RepoRoot, repo_.Dir());
  EXPECT_EQ(result_.CommitID, repo_.Head());
  EXPECT_EQ(result_.BranchName, "main");
  // Four files are listed but only main.go and guide.md give chunks. The blank and binary files
  // count as neither indexed nor skipped, so the counters need not add up to the files scanned.
  EXPECT_EQ(result_.FilesScanned, 4);
  EXPECT_EQ(result_.FilesIndexed, 2);
  EXPECT_EQ(result_.FilesSkipped, 0);
  EXPECT_TRUE(result_.FullRebuild);
  EXPECT_EQ(result_.ChunksTotal, 2);
  EXPECT_EQ(result_.ChunksUpserted, 2);
  EXPECT_EQ(result_.EmbedBatches, 1);
  EXPECT_EQ(result_.BytesScanned, 51 + 24 + 3);  // the binary file is not counted
  // Both chunks travel in one request, since a batch spans files.
  EXPECT_EQ(fake_.EmbedRequests(), 1u);

  auto rows = fake_.Rows(Namespace());
  ASSERT_EQ(rows.size(), 2u);
  const Json& row = rows.at(CodeRowID(kFullName, "main.go", 0));
  EXPECT_EQ(row["source_id"], "code:Owner/Repo:main.go:0");
  EXPECT_EQ(row["repo_root"], repo_.Dir());
  EXPECT_EQ(row["commit_id"], repo_.Head());
  EXPECT_EQ(row["head_sha"], repo_.Head());
  EXPECT_EQ(row["branch_name"], "main");
  EXPECT_EQ(row["indexed_reason"], "manual");
  EXPECT_EQ(row["symbol_name"], "Run");
  // The vector length has to agree with the Dimensions value the manifest records below.
  EXPECT_EQ(row["vector"].size(), 1536u);
  EXPECT_THAT(row["text"].get<std::string>(), ::testing::StartsWith("repo: Owner/Repo\nfile: main.go\n"));
  // The text sent for embedding is the same text stored in the row, repo and file header included.
  EXPECT_THAT(fake_.EmbeddedInputs()[0], ::testing::Contains(row["text"].get<std::string>()));

  RepoIndexState m = Manifest();
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.Namespace, Namespace());
  EXPECT_EQ(m.RepoFullName, kFullName);
  EXPECT_EQ(m.EmbeddingModel, "text-embedding-3-small");
  EXPECT_EQ(m.Dimensions, 1536);
  EXPECT_EQ(m.ChunkerVersion, 5);
  EXPECT_EQ(m.SchemaVersion, 2);
  EXPECT_EQ(m.CommitID, repo_.Head());
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files["main.go"].Hash, base::crypto::Sha256Hex(test::ReadAll(repo_.Path("main.go"))));
  EXPECT_EQ(m.Files["main.go"].Size, 51);
  EXPECT_EQ(m.Files["main.go"].ChunkHashes.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(StatePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The manifest is readable by its
  // owner only, while its directory is open to others for listing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.VornHome() + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = test::ReadAll(StatePath());
  // The first newline found is also the last character, which rules out both indented JSON and a
  // missing final newline.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "compact JSON and one newline";
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"namespace\":")) << text;

  // Nothing changed but the commit: nothing is sent, the manifest names the new commit.
  repo_.Git("commit", "-q", "--allow-empty", "-m", "second");
  // The mark is set after the first run, so Since() below counts only what the second run sends.
  Mark();
  RunOK();
  EXPECT_EQ(Since(), 0u);
  EXPECT_TRUE(result_.UpToDate());
  EXPECT_FALSE(result_.FullRebuild);
  EXPECT_EQ(result_.FilesSkipped, 2);
  EXPECT_EQ(result_.FilesIndexed, 0);
  EXPECT_EQ(result_.ChunksTotal, 2);
  EXPECT_EQ(result_.EmbedBatches, 0);
  EXPECT_EQ(Manifest().CommitID, repo_.Head());
  EXPECT_THAT(logs_,
              ElementsAre("scanned 4 files under " + repo_.Dir(), "index up to date (4 files, 2 chunks)"));
}

TEST_F(IndexTest, AnEditInsideOneChunkSendsOnlyThatChunk) {
  repo_.Write("m.py", FivePythonFunctions());
  repo_.Write("other.go", "package other\n");
  // Guards the test's own premise: the counts and the index 2 used below hold only while the
  // chunker cuts this source into six chunks.
  ASSERT_EQ(ChunkSourceFile("m.py", FivePythonFunctions()).size(), 6u);  // five functions and the card
  RunOK();
  EXPECT_EQ(result_.ChunksUpserted, 7);

  // The new line takes the place of the old one, so the other functions keep their text and line
  // ranges. Only the chunk of f2, at index 2, gets a different hash.
  repo_.Write("m.py", FivePythonFunctions("    y = 5\n"));
  Mark();
  RunOK();
  EXPECT_EQ(result_.FilesIndexed, 1);
  EXPECT_EQ(result_.FilesSkipped, 1);
  // The total counts the chunks the index now holds, sent or not: six for m.py and one for
  // other.go.
  EXPECT_EQ(result_.ChunksTotal, 7);
  EXPECT_EQ(result_.ChunksUpserted, 1);
  EXPECT_EQ(result_.ChunksDeleted, 0);
  EXPECT_EQ(Since(), 2u);  // one embeddings request, one upsert
  EXPECT_EQ(fake_.UpsertedIDs().back(), Ids("m.py", {2}));
  EXPECT_THAT(fake_.Rows(Namespace()).at(CodeRowID(kFullName, "m.py", 2))["text"].get<std::string>(),
              HasSubstr("y = 5"));
  // The duration differs from run to run, so the summary is cut before that field and the rest is
  // compared exactly.
  EXPECT_EQ(logs_.back().substr(0, logs_.back().find(" duration=")),
            "namespace=" + Namespace() +
                " files=2 indexed=1 skipped=1 removed=0 chunks=7 upserted=1 deleted=0 bytes=" +
                std::to_string(result_.BytesEmbedded) + " batches=1");

  // A line added at the top moves every later range, so every chunk is sent again.
  repo_.Write("m.py", "import os\n" + FivePythonFunctions("    y = 5\n"));
  RunOK();
  // Seven chunks for m.py (import, five functions, card) and one for other.go. The seven of m.py
  // are all sent, while other.go is untouched.
  EXPECT_EQ(result_.ChunksTotal, 8);  // an import unit first, the card now at index 6
  EXPECT_EQ(result_.ChunksUpserted, 7);
}

TEST_F(IndexTest, ChunkCountsShrinkAndGrow) {
  repo_.Write("notes.txt", Lines(520));
  RunOK();
  EXPECT_EQ(result_.ChunksTotal, 5);
  // The shorter file gives three chunks that equal the first three of the longer one, so nothing
  // is sent. Rows 3 and 4 have no chunk any more and must be deleted, or searches would still find
  // text that is gone.
  repo_.Write("notes.txt", Lines(320));
  RunOK();
  EXPECT_EQ(result_.ChunksUpserted, 0);
  EXPECT_EQ(result_.ChunksDeleted, 2);
  EXPECT_EQ(fake_.DeletedIDs().back(), Ids("notes.txt", {3, 4}));
  EXPECT_EQ(Manifest().Files["notes.txt"].ChunkHashes.size(), 3u);
  // Growing back sends only the two chunks the manifest no longer lists; indexes 0 to 2 still
  // match their saved hashes.
  repo_.Write("notes.txt", Lines(520));
  RunOK();
  EXPECT_EQ(fake_.UpsertedIDs().back(), Ids("notes.txt", {3, 4}));
  EXPECT_EQ(fake_.Rows(Namespace()).size(), 5u);
}

TEST_F(IndexTest, DeletedBinaryEmptiedAndBlankFiles) {
  for (const char* name : {"gone.go", "bin.go", "empty.go", "blank.go", "stays.go"})
    repo_.Write(name, std::string("package ") + name[0] + "\n");
  repo_.Commit("files");
  RunOK();
  ASSERT_EQ(fake_.Rows(Namespace()).size(), 5u);

  // Removing the file from disk and from git's index takes it out of the listing, which is why
  // only four files are scanned below. The other edits are not committed, as the run reads the
  // working tree.
  std::filesystem::remove(repo_.Path("gone.go"));
  repo_.Git("rm", "-q", "--cached", "gone.go");
  // Length 11 covers "package b", the zero byte and the newline, so the file turns binary while
  // keeping its name.
  repo_.Write("bin.go", std::string("package b\0\n", 11));
  repo_.Write("empty.go", "");
  repo_.Write("blank.go", " \n\t\n");
  RunOK();
  EXPECT_EQ(result_.FilesScanned, 4);
  EXPECT_EQ(result_.FilesRemoved, 3);  // gone, binary, empty
  EXPECT_EQ(result_.FilesIndexed, 0);  // blank counts neither way
  EXPECT_EQ(result_.FilesSkipped, 1);
  // One row each for the three removed files and one for blank.go. The blank file is not counted
  // as removed, but its old row has to go all the same.
  EXPECT_EQ(result_.ChunksDeleted, 4);
  // The order is part of the check: first the row of the file that was read and lost its chunk,
  // then those of the removed files sorted by path.
  EXPECT_THAT(fake_.DeletedIDs().back(),
              ElementsAre(CodeRowID(kFullName, "blank.go", 0), CodeRowID(kFullName, "bin.go", 0),
                          CodeRowID(kFullName, "empty.go", 0), CodeRowID(kFullName, "gone.go", 0)));
  EXPECT_EQ(fake_.Rows(Namespace()).size(), 1u);
  // The blank file loses its manifest entry along with its row, so later runs have nothing left to
  // compare or delete for it.
  EXPECT_THAT(Manifest().SortedFiles(), ElementsAre("stays.go"));
}

TEST_F(IndexTest, SizeLimitAndFullRebuilds) {
  // With the newline the file is exactly codeMaxFileBytes long, which is still accepted. The later
  // write is one byte longer and crosses the limit.
  repo_.Write("exact.txt", std::string(codeMaxFileBytes - 1, 'a') + "\n");
  repo_.Write("small.txt", "hello\n");
  RunOK();
  EXPECT_EQ(result_.FilesIndexed, 2);
  repo_.Write("exact.txt", std::string(codeMaxFileBytes, 'a') + "\n");
  RunOK();
  // The oversized file is not counted as scanned at all. Its manifest entry then has no listed
  // file behind it, so it is handled like a deleted one and its rows go.
  EXPECT_EQ(result_.FilesScanned, 1);
  EXPECT_EQ(result_.FilesRemoved, 1);
  EXPECT_GT(result_.ChunksDeleted, 0);

  // A full run ignores matching hashes, so the unchanged small.txt is sent again and counts as
  // indexed rather than skipped.
  RunOK({.Full = true});
  EXPECT_TRUE(result_.FullRebuild);
  EXPECT_EQ(result_.FilesSkipped, 0);
  EXPECT_EQ(result_.ChunksUpserted, 1);

  // A manifest of an older chunker is rebuilt without being asked.
  RepoIndexState m = Manifest();
  // Any version other than the current one would do; the files themselves stay the same, so a
  // rebuild can only come from this field.
  m.ChunkerVersion = 4;
  ASSERT_TRUE(SaveRepoIndexState(StatePath(), &m));
  RunOK();
  EXPECT_TRUE(result_.FullRebuild);
  EXPECT_EQ(result_.ChunksUpserted, 1);
  EXPECT_EQ(Manifest().ChunkerVersion, 5);
}

TEST_F(IndexTest, ARenamedRepositoryDeletesTheOldNamesRows) {
  repo_.Write("a.go", "package a\n");
  // The namespace is fixed by hand because the default one is derived from the repository name.
  // With the default, the renamed repository would look for a different manifest and would not
  // meet the old rows.
  RunOK({.Namespace = "shared-ns"});
  auto oldIds = Ids("a.go", {0});
  EXPECT_THAT(fake_.Rows("shared-ns"), ::testing::Contains(::testing::Key(oldIds[0])));
  repo_.Git("remote", "set-url", "origin", "https://github.com/New/Name.git");
  RunOK({.Namespace = "shared-ns"});
  EXPECT_TRUE(result_.FullRebuild);
  // Row IDs contain the repository name, so the new row does not overwrite the old one. The old ID
  // must be rebuilt from the name saved in the manifest and deleted explicitly.
  EXPECT_EQ(result_.ChunksDeleted, 1);
  EXPECT_EQ(fake_.DeletedIDs().back(), oldIds);
  auto rows = fake_.Rows("shared-ns");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, CodeRowID("New/Name", "a.go", 0));
}

TEST_F(IndexTest, DirectoryOutsideGit) {
  // The directory lies beside the repository, not inside it, so git has no commit, branch or
  // remote to offer. The run still works and leaves those values empty.
  std::string dir = home_.Root() + "/plain";
  test::WriteFile(dir + "/tool.sh", "echo hi\n");
  RunOK({.RepoRoot = dir, .Namespace = "plain-ns"});
  EXPECT_EQ(result_.CommitID, "");
  EXPECT_EQ(result_.BranchName, "");
  EXPECT_EQ(result_.RepoFullName, "");
  EXPECT_EQ(result_.FilesIndexed, 1);
  std::string text = test::ReadAll(home_.VornHome() + "/index/plain-ns.json");
  // An empty commit is left out of the JSON, whereas an empty repository name is written as an
  // empty string. Code that reads the manifest must accept both forms.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("commit_id")));
  EXPECT_THAT(text, HasSubstr("\"repo_full_name\":\"\""));
}

TEST_F(IndexTest, StopsBeforeTheStoreOnBadInput) {
  // An empty root stands for the test repository, so that the last two cases get past the
  // directory checks and fail on the missing key alone.
  struct Case {
    std::string root;
    std::vector<std::string> unset;
    std::string want;
  } cases[] = {
      {"  ", {}, "repo root is required"},
      {home_.Root() + "/missing", {}, "repo root " + home_.Root() + "/missing is not a directory"},
      {"", {"OPENAI_API_KEY"}, "OPENAI_API_KEY is required to index a repository"},
      {"", {"TURBOPUFFER_API_KEY"}, "TURBOPUFFER_API_KEY is required to index a repository"},
  };
  repo_.Write("a.go", "package a\n");
  for (const auto& c : cases) {
    // Each case gets its own home and environment, so a key unset for one case is present again
    // for the next.
    test::TempHome inner;
    for (const auto& [k, v] : fake_.Env()) inner.Set(k, v);
    for (const auto& u : c.unset) inner.Unset(u);
    RepoIndexOptions opts;
    opts.RepoRoot = c.root.empty() ? repo_.Dir() : c.root;
    auto st = IndexRepository({}, opts, result_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    // Input errors return before the result is filled, so neither the namespace nor any counter is
    // set.
    EXPECT_EQ(result_.Namespace, "");
    EXPECT_EQ(result_.FilesScanned, 0);
  }
  // Checked once after the loop, so it covers all four cases: none may reach the services.
  EXPECT_EQ(fake_.Server().Requests().size(), 0u);

  // A relative root is taken from the working directory.
  std::filesystem::current_path(home_.Root());
  RunOK({.RepoRoot = "app"});
  EXPECT_EQ(result_.RepoRoot, repo_.Dir());
}

TEST_F(IndexTest, StoreFailureKeepsTheOldManifest) {
  repo_.Write("a.go", "package a\n");
  RunOK();
  std::string before = test::ReadAll(StatePath());
  repo_.Write("a.go", "package a\n\nfunc A() {}\n");
  repo_.Write("b.go", "package b\n");

  // One upsert is refused with status 400. The error names the step and the status but not the
  // reply body.
  fake_.ScriptUpserts({Reply(400, "bad")});
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "upsert turbopuffer rows: status 400 Bad Request");
  EXPECT_EQ(result_.ChunksUpserted, 0);
  // The duration is filled in on failure too, so a failed run can still report how long it took.
  EXPECT_GT(result_.Duration.count(), 0);
  // The manifest is compared byte for byte. If it listed the new hashes, the next run would take
  // the files for unchanged and their rows would stay missing from the store.
  EXPECT_EQ(test::ReadAll(StatePath()), before);

  // Since the old manifest survived, a.go and b.go still count as changed and the next run asks
  // for embeddings again, which is where this failure is met.
  fake_.ScriptEmbeddings({Reply(401)});
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "embed code chunks: request OpenAI embeddings: status 401 Unauthorized");
  EXPECT_EQ(test::ReadAll(StatePath()), before);

  // b.go never reached the manifest, because both runs that saw it failed. Only a.go therefore
  // counts as removed.
  std::filesystem::remove(repo_.Path("a.go"));
  std::filesystem::remove(repo_.Path("b.go"));
  fake_.ScriptDeletes({Reply(500, "nope")});
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "delete stale code rows: delete turbopuffer rows: status 500 Internal Server Error: nope");
  EXPECT_EQ(result_.FilesRemoved, 1);
  EXPECT_EQ(result_.ChunksDeleted, 0);
  EXPECT_EQ(test::ReadAll(StatePath()), before);
  // The failed delete left a.go in the manifest, so this run finds the stale row again and deletes
  // it. Dropping the entry early would have orphaned the row.
  RunOK();
  EXPECT_EQ(result_.ChunksDeleted, 1);
}

// A store that fails the batch holding one row and counts what it was given.
struct FailingStore : CodeVectorStore {
  std::string failOn;
  // Atomic because several workers call the store at once. The count goes up before the row check,
  // so a refused batch is counted as well.
  std::atomic<int> upserts{0};
  // Other batches stay in flight until the pool cancels them, so the count does not depend
  // on how fast the machine runs.
  bool holdOthersUntilCancelled = false;
  Status DeleteRows(Context, const std::vector<std::string>&) override { return {}; }
  Status Upsert(Context ctx, const std::vector<VectorRow>& rows) override {
    upserts++;
    for (const auto& r : rows)
      if (r.ID == failOn) return Fail("store refused " + r.ID);
    // Returns an error as soon as the context is cancelled, so a held batch does not end as a
    // success while the pool is stopping. The ten seconds only bound a run that is not cancelled.
    if (holdOthersUntilCancelled) return sleepContext(ctx, std::chrono::seconds(10));
    return {};
  }
};

// Returns one fixed four-number vector per text, so the counts match and no server is needed. The
// hook runs before the vectors are returned, which lets a test act while a batch is still being
// embedded.
struct CountingEmbedder : Embedder {
  std::function<void()> onCall;
  std::atomic<int> calls{0};
  Result<std::vector<Vector>> Embed(Context, const std::vector<std::string>& texts) override {
    calls++;
    if (onCall) onCall();
    return std::vector<Vector>(texts.size(), Vector(4, 0.5f));
  }
};

TEST_F(IndexTest, FirstErrorOfThePoolIsReturnedAndNothingIsSaved) {
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Zero-padded numbers make name order equal numeric order, so f040.txt is the 41st file and
    // lands in the batch holding files 32 to 63.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    repo_.Write(name, std::string("file ") + name + "\n");
  }
  auto store = std::make_shared<FailingStore>();
  store->failOn = CodeRowID(kFullName, "f040.txt", 0);  // in the second batch of 32
  store->holdOthersUntilCancelled = true;
  auto embedder = std::make_shared<CountingEmbedder>();
  RepoIndexOptions opts{.Concurrency = 3, .Embedder = embedder, .Store = store};
  auto st = Run(opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "store refused " + store->failOn);
  // 300 files of one chunk each make ten batches of at most 32 (nine full and one of 12). The
  // count covers batches that were cut, including those the pool dropped.
  EXPECT_EQ(result_.EmbedBatches, 10);
  EXPECT_EQ(result_.ChunksUpserted, 0);
  // The batches sharing the pool are held until cancellation and those still waiting are dropped,
  // so the store must see fewer than all ten.
  EXPECT_LT(store->upserts.load(), 10);
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(IndexTest, FirstErrorOfThePoolStopsTheRequestsStillInFlight) {
  for (int i = 0; i < 64; ++i)
    repo_.Write("f" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n");
  // Far longer than the two seconds allowed below, so the test passes only if the held request is
  // abandoned rather than waited for.
  const FakeReply held{.delay_ms = 30000};
  struct Case {
    std::string name;
    std::vector<FakeReply> embeddings, upserts;  // scripted in arrival order
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"embeddings",
            {held, Reply(400)},
            {},
            "embed code chunks: request OpenAI embeddings: status 400 Bad Request"},
           {"upserts", {}, {held, Reply(400)}, "upsert turbopuffer rows: status 400 Bad Request"},
       }) {
    SCOPED_TRACE(c.name);
    fake_.ScriptEmbeddings(c.embeddings);
    fake_.ScriptUpserts(c.upserts);
    const auto start = std::chrono::steady_clock::now();
    // Whichever request arrives first is held and the other gets status 400. The run must return
    // that error, not the cancellation it causes in the held request. A failed case saves no
    // manifest, so the next one starts with all 64 files to send again.
    auto st = Run({.Concurrency = 2});  // two batches of 32, both in flight at once
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(StatePath()));
  }
}

TEST_F(IndexTest, CancelledRunSavesNothing) {
  for (int i = 0; i < 100; ++i)
    repo_.Write("f" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n");
  std::stop_source stop;
  auto embedder = std::make_shared<CountingEmbedder>();
  // The stop comes from inside the first embedding call, which itself still succeeds. The run must
  // notice the cancellation afterwards and not go on to the next batch.
  embedder->onCall = [&] { stop.request_stop(); };
  auto store = std::make_shared<FailingStore>();
  // Calls the indexer directly because Run passes an empty context. The root must therefore be set
  // here as well.
  RepoIndexOptions opts{.RepoRoot = repo_.Dir(), .Concurrency = 1, .Embedder = embedder, .Store = store};
  auto st = IndexRepository(stop.get_token(), opts, result_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_EQ(embedder->calls.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

// What a store was given, for runs that must not delete.
struct RecordingStore : CodeVectorStore {
  // The pool may call the store from several threads, so both lists are changed under one lock.
  // They grow across runs, and a test that wants one run's IDs clears them in between.
  std::mutex mu;
  std::vector<std::string> upserted, deleted;
  Status DeleteRows(Context, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    deleted.insert(deleted.end(), ids.begin(), ids.end());
    return {};
  }
  Status Upsert(Context, const std::vector<VectorRow>& rows) override {
    std::lock_guard lock(mu);
    for (const auto& r : rows) upserted.push_back(r.ID);
    return {};
  }
};

// Sixty-five files before y.txt and z.txt: three batches, the first of them sent before the walk
// reads those two.
void WriteBatchFiles(const test::GitRepo& repo, const std::string& text) {
  // The names a000.txt to a064.txt sort before y.txt and z.txt, which puts those two last in the
  // walk. Passing another text changes all 65 files, giving the next run enough batches to be
  // under way when the last two are reached.
  for (int i = 0; i < 65; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%03d.txt", i);
    repo.Write(name, text + " " + name + "\n");
  }
}

void WriteBatchFilesThenYAndZ(const test::GitRepo& repo) {
  WriteBatchFiles(repo, "one");
  repo.Write("y.txt", Lines(5, "why "));
  repo.Write("z.txt", Lines(5, "zed "));
}

// While the run's first batch is embedded, z.txt grows and y.txt goes.
void ChangeWhileTheFirstBatchIsEmbedded(const test::GitRepo& repo, CountingEmbedder& embedder,
                                        std::atomic<bool>& changed) {
  // The hook keeps references to the repository and the flag, so both must outlive the embedder's
  // calls.
  embedder.onCall = [&repo, &changed] {
    // The exchange lets only the first call through. Later batches find the flag already set and
    // leave the files alone.
    if (changed.exchange(true)) return;
    test::WriteFile(repo.Path("z.txt"), Lines(5, "zed ") + "appended while indexed\n");
    std::filesystem::remove(repo.Path("y.txt"));
  };
}

// A file that changed since the listing, or is gone by the time it is read, is busy, not removed:
// its rows and manifest entry stay and it counts as skipped, until a run reads it whole. The
// files change while the first batch is embedded; with one worker the walk waits for the second
// batch to be taken, so it reads y.txt and z.txt only afterwards.
TEST_F(IndexTest, AFileChangingDuringTheRunKeepsItsRows) {
  auto write = [&](const std::string& text) { WriteBatchFiles(repo_, text); };
  write("one");
  repo_.Write("y.txt", Lines(5, "why "));
  repo_.Write("z.txt", Lines(5, "zed "));
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<CountingEmbedder>();
  // A single worker is essential here: with more, the walk could read y.txt and z.txt before the
  // hook has changed them.
  const RepoIndexOptions opts{.Concurrency = 1, .Embedder = embedder, .Store = store};
  RunOK(opts);
  const RepoIndexState first = Manifest();
  ASSERT_TRUE(first.Files.contains("y.txt") && first.Files.contains("z.txt"));

  write("two");
  std::atomic<bool> changed{false};
  ChangeWhileTheFirstBatchIsEmbedded(repo_, *embedder, changed);
  // Only the IDs of the second run matter for the check below. The deleted list is not cleared, as
  // no run so far may have deleted anything.
  store->upserted.clear();
  RunOK(opts);
  EXPECT_TRUE(changed);
  EXPECT_EQ(result_.FilesIndexed, 65);
  EXPECT_EQ(result_.FilesSkipped, 2);
  EXPECT_EQ(result_.FilesRemoved, 0);
  EXPECT_EQ(result_.ChunksDeleted, 0);
  EXPECT_THAT(store->deleted, IsEmpty());
  for (const auto& id : store->upserted)
    EXPECT_TRUE(id != Ids("y.txt", {0})[0] && id != Ids("z.txt", {0})[0]) << id;
  const RepoIndexState second = Manifest();
  for (const char* path : {"y.txt", "z.txt"}) {
    ASSERT_TRUE(second.Files.contains(path)) << path;
    // The old hash has to stay. Saving a hash of the grown z.txt without sending its rows would
    // make the next run skip it.
    EXPECT_EQ(second.Files.at(path).Hash, first.Files.at(path).Hash) << path;
    EXPECT_EQ(second.Files.at(path).ChunkHashes, first.Files.at(path).ChunkHashes) << path;
  }

  // Read whole at last: the grown file is indexed, the vanished one removed.
  embedder->onCall = nullptr;
  RunOK(opts);
  EXPECT_EQ(result_.FilesIndexed, 1);
  EXPECT_EQ(result_.FilesRemoved, 1);
  // The list covers all three runs, so equality also shows that y.txt's row was deleted once and
  // nothing else was.
  EXPECT_EQ(store->deleted, Ids("y.txt", {0}));
}

// A full rebuild keeps the entry of a file it cannot read too, without counting it unchanged:
// the entry still names the file's rows, so they are deleted once the file is gone, and it
// matches no content, so the file is sent anew once it can be read.
TEST_F(IndexTest, AFullRebuildKeepsTheEntryOfAFileItCannotRead) {
  WriteBatchFilesThenYAndZ(repo_);
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<CountingEmbedder>();
  RepoIndexOptions opts{.Concurrency = 1, .Embedder = embedder, .Store = store};
  RunOK(opts);
  ASSERT_EQ(Manifest().Files.at("y.txt").ChunkHashes.size(), 1u);

  std::atomic<bool> changed{false};
  ChangeWhileTheFirstBatchIsEmbedded(repo_, *embedder, changed);
  store->upserted.clear();
  opts.Full = true;
  RunOK(opts);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(result_.FullRebuild);
  EXPECT_EQ(result_.FilesIndexed, 65);
  EXPECT_EQ(result_.FilesSkipped, 0);
  EXPECT_EQ(result_.FilesRemoved, 0);
  // 65 chunks were read and sent, and the kept entries of y.txt and z.txt add one each, since
  // their rows are still in the store.
  EXPECT_EQ(result_.ChunksTotal, 67);
  EXPECT_THAT(store->deleted, IsEmpty());
  const RepoIndexState rebuilt = Manifest();
  for (const char* path : {"y.txt", "z.txt"}) {
    ASSERT_TRUE(rebuilt.Files.contains(path)) << path;
    EXPECT_EQ(rebuilt.Files.at(path).Hash, "") << path;
    // The list keeps one slot for each row the file had. Its length is what tells a later run
    // which indexes to delete, here only index 0.
    EXPECT_EQ(rebuilt.Files.at(path).ChunkHashes, std::vector<std::string>{""}) << path;
  }

  embedder->onCall = nullptr;
  store->upserted.clear();
  // Back to a normal run, so the 65 files match the hashes saved by the rebuild and only z.txt is
  // sent.
  opts.Full = false;
  RunOK(opts);
  EXPECT_EQ(result_.FilesIndexed, 1);
  EXPECT_EQ(result_.FilesRemoved, 1);
  EXPECT_EQ(store->deleted, Ids("y.txt", {0}));
  EXPECT_THAT(store->upserted, ElementsAre(Ids("z.txt", {0})[0]));
}

// A pipe put in a listed file's place while the run goes on is busy, never waited on.
TEST_F(IndexTest, APipeInAListedFilesPlaceIsPassedOver) {
  WriteBatchFilesThenYAndZ(repo_);
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<CountingEmbedder>();
  const RepoIndexOptions opts{.Concurrency = 1, .Embedder = embedder, .Store = store};
  RunOK(opts);
  const std::string zHash = Manifest().Files.at("z.txt").Hash;

  WriteBatchFiles(repo_, "two");
  embedder->onCall = [this] {
    // The hook runs once per batch. After the first call the pipe is already in place, and
    // creating it again would fail.
    if (std::filesystem::is_fifo(repo_.Path("z.txt"))) return;
    std::filesystem::remove(repo_.Path("z.txt"));
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // run that opened it plainly would hang.
    ASSERT_EQ(::mkfifo(repo_.Path("z.txt").c_str(), 0600), 0);
  };
  RunOK(opts);
  EXPECT_EQ(result_.FilesIndexed, 65);
  EXPECT_EQ(result_.FilesSkipped, 2);  // y.txt unchanged, z.txt busy
  EXPECT_EQ(Manifest().Files.at("z.txt").Hash, zHash);
}

TEST_F(IndexTest, GivenClientsNeedNoKeysAndGivenValuesWin) {
  home_.Unset("OPENAI_API_KEY");
  home_.Unset("TURBOPUFFER_API_KEY");
  repo_.Write("a.go", "package a\n");
  auto store = std::make_shared<FailingStore>();
  auto embedder = std::make_shared<CountingEmbedder>();
  std::string state = home_.Root() + "/state/m.json";
  // The spaces around the organisation and the commit are trimmed, as the checks below show. The
  // given name, commit and branch take precedence over what git reports for the repository.
  RunOK({.RepoFullName = "Given/Name",
         .OrgID = " org ",
         .CommitID = " c0ffee ",
         .BranchName = "topic",
         .Reason = "review",
         .Embedder = embedder,
         .Store = store,
         .StatePath = state,
         .Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); }});
  // Built from the trimmed organisation and the given name in lower case, with the slash turned
  // into a hyphen.
  EXPECT_EQ(result_.Namespace, "vorn-org-given-name-v2");
  EXPECT_EQ(result_.CommitID, "c0ffee");
  EXPECT_EQ(result_.BranchName, "topic");
  EXPECT_EQ(embedder->calls.load(), 1);
  auto m = LoadRepoIndexState(state);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CommitID, "c0ffee");
  EXPECT_EQ(m->RepoFullName, "Given/Name");
}

TEST(CodeRowsOfAChunk, AttributesFromTheRunAndTheChunk) {
  auto chunks = ChunkSourceFile("pkg/run.go", "package pkg\n\n// Start runs.\nfunc Start() {}\n");
  ASSERT_EQ(chunks.size(), 1u);
  // Filled by position: root, repository name, organisation, commit, branch, reason, time.
  // Swapping two of the strings would still compile.
  codeRowContext ctx{"/work/app", "Owner/Repo", "org", "abc", "main", "review", 1700000000};
  // The index 3 comes from the caller, though this file has only one chunk. It appears in both the
  // row ID and the source_id.
  Chunk row = codeChunkRow(ctx, 3, chunks[0]);
  EXPECT_EQ(row.ID, CodeRowID("Owner/Repo", "pkg/run.go", 3));
  EXPECT_EQ(row.Text, chunks[0].Text("Owner/Repo"));
  EXPECT_EQ(row.Attributes["text"], row.Text);
  EXPECT_EQ(row.Attributes["source_id"], "code:Owner/Repo:pkg/run.go:3");
  EXPECT_EQ(row.Attributes["symbol"], chunks[0].SymbolText());
  EXPECT_EQ(row.Attributes["package_name"], "pkg");
  EXPECT_EQ(row.Attributes["chunk_hash"], chunks[0].ContentHash);
  EXPECT_EQ(row.Attributes["indexed_reason"], "review");
  EXPECT_EQ(row.Attributes["indexed_at"], 1700000000);
  EXPECT_EQ(row.Attributes["org_id"], "org");
  EXPECT_EQ(row.Attributes["language"], "go");
}

TEST(BatchChunks, CountAndByteLimits) {
  auto rows = [](std::initializer_list<size_t> sizes) {
    std::vector<Chunk> out;
    // Each size is the length of a row's text. The IDs do not count towards the byte limit: 60 and
    // 40 fill a batch of 100 exactly.
    for (size_t s : sizes) out.push_back({"id" + std::to_string(out.size()), std::string(s, 'x')});
    return out;
  };
  auto shape = [](const std::vector<std::vector<Chunk>>& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  };
  EXPECT_THAT(batchChunks({}, 32, 180000), IsEmpty());
  EXPECT_THAT(shape(batchChunks(rows({1, 1, 1, 1, 1}), 2, 100)), ElementsAre(2, 2, 1));
  // The limit is inclusive, so 60 + 40 stay together. Adding 1 would make 101, so a new batch
  // starts and takes 1 + 50.
  EXPECT_THAT(shape(batchChunks(rows({60, 40, 1, 50}), 10, 100)), ElementsAre(2, 2));
  EXPECT_THAT(shape(batchChunks(rows({10, 500, 10}), 10, 100)), ElementsAre(1, 1, 1));  // oversized row alone
  EXPECT_THAT(shape(batchChunks(rows({500}), 10, 100)), ElementsAre(1));
  std::vector<Chunk> many(70, Chunk{"id", "t"});
  // Limits of zero fall back to defaults instead of allowing nothing; 70 rows split into 32, 32
  // and 6.
  EXPECT_THAT(shape(batchChunks(many, 0, 0)), ElementsAre(32, 32, 6));
}

TEST(RunBatches, WorkersAndTheFirstError) {
  std::vector<std::vector<Chunk>> batches(10, std::vector<Chunk>{Chunk{"id", "t"}});
  // With no batches the callback is not called, so its failure cannot surface and the result is
  // success.
  EXPECT_TRUE(
      runBatches({}, {}, 3, [](Context, const std::vector<Chunk>&) -> Status { return Fail("never"); }));

  std::atomic<int> running{0}, peak{0}, calls{0};
  auto st = runBatches({}, batches, 3, [&](Context, const std::vector<Chunk>&) -> Status {
    int now = ++running;
    int p = peak.load();
    // Raises the peak only when this count is higher. A failed exchange reloads p with the current
    // peak, so the loop ends once another worker has recorded an equal or higher value.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++calls;
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls.load(), 10);
  // An upper bound only, since a slow machine may run fewer than three at once.
  EXPECT_LE(peak.load(), 3);

  calls = 0;
  // One worker takes the batches in turn, so exactly the second call fails and the other eight
  // batches are dropped.
  st = runBatches({}, batches, 1, [&](Context ctx, const std::vector<Chunk>&) -> Status {
    if (++calls == 2) return Fail("second batch failed");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "second batch failed");
  EXPECT_EQ(calls.load(), 2);  // the rest were dropped

  // Others see the cancellation through their context.
  std::atomic<int> cancelledSeen{0}, n{0};
  std::atomic<bool> secondStarted{false};
  st = runBatches({}, batches, 2, [&](Context ctx, const std::vector<Chunk>& b) -> Status {
    if (n++ == 0) {
      // Fail only once the other worker is inside a batch, however slow the machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The deadline keeps the test from hanging if the second worker does not start; the final
      // check on cancelledSeen would then fail instead.
      while (!secondStarted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Fail("first");
    }
    secondStarted = true;
    // The sleep ends early with an error when the context is cancelled. That error is returned as
    // well, yet the pool must report "first", the one that caused it.
    if (auto s = sleepContext(ctx, std::chrono::seconds(10)); !s) {
      cancelledSeen++;
      return s;
    }
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "first");
  EXPECT_GE(cancelledSeen.load(), 1);
}

TEST(EmbedAndUpsert, WrapsAndChecksCounts) {
  // Fails for a single text and otherwise returns one vector too few, so one type covers both
  // error paths: three texts give two vectors.
  struct ShortEmbedder : Embedder {
    Result<std::vector<Vector>> Embed(Context, const std::vector<std::string>& texts) override {
      if (texts.size() == 1) return Fail("boom");
      return std::vector<Vector>(texts.size() - 1, Vector(4));
    }
  } embedder;
  FailingStore store;
  auto st = embedAndUpsert({}, embedder, store, {Chunk{"a", "x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "embed code chunks: boom");
  st = embedAndUpsert({}, embedder, store, {Chunk{"a", "x"}, Chunk{"b", "y"}, Chunk{"c", "z"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "embedder returned 2 embeddings for 3 chunks");
  // Both errors are found before the store is called. Upserting a short list would pair rows with
  // missing vectors.
  EXPECT_EQ(store.upserts.load(), 0);
}

TEST(ResultText, DurationsAndSummary) {
  using namespace std::chrono;
  // Rounded to whole milliseconds, so 1.234567890 s becomes 1.235s and 400 microseconds become 0s.
  // From a minute on, minutes are split off: 123.5 s is 2m3.5s.
  EXPECT_EQ(compactDuration(nanoseconds(1234567890)), "1.235s");
  EXPECT_EQ(compactDuration(milliseconds(350)), "350ms");
  EXPECT_EQ(compactDuration(milliseconds(123500)), "2m3.5s");
  EXPECT_EQ(compactDuration(microseconds(400)), "0s");
  RepoIndexResult r;
  r.Namespace = "ns";
  r.FilesScanned = 3;
  r.ChunksTotal = 7;
  r.BytesEmbedded = 99;
  r.EmbedBatches = 1;
  r.Duration = milliseconds(1500);
  EXPECT_EQ(
      r.String(),
      "namespace=ns files=3 indexed=0 skipped=0 removed=0 chunks=7 upserted=0 deleted=0 bytes=99 batches=1 "
      "duration=1.5s");
}

TEST(Manifest, PathNamesAndRoundTrip) {
  test::TempHome home;
  // The spaces around the value are trimmed before the path is built.
  home.Set("VORN_HOME", " " + home.Root() + "/vh ");
  EXPECT_EQ(RepoIndexStatePath("vorn-local-app-v2").value(),
            home.Root() + "/vh/index/vorn-local-app-v2.json");
  // The outer spaces are trimmed, and a run of unsuitable characters becomes one hyphen, so "::"
  // gives a single one. Hyphens already in the name are kept as they are, which is why "a--b"
  // stays unchanged.
  EXPECT_EQ(RepoIndexStatePath(" team/a b::c ").value(), home.Root() + "/vh/index/team-a-b-c.json");
  EXPECT_EQ(RepoIndexStatePath("a--b").value(), home.Root() + "/vh/index/a--b.json");
  std::string longName(130, 'n');
  std::string path = RepoIndexStatePath(longName).value();
  // A long name is cut to 80 characters and followed by 16 hex digits of the hash of the whole
  // name, so two long names with the same beginning still get different files.
  EXPECT_EQ(path, home.Root() + "/vh/index/" + std::string(80, 'n') + "-" +
                      base::crypto::Sha256Hex(longName).substr(0, 16) + ".json");
  EXPECT_EQ(RepoIndexStatePath("  ").error().message, "namespace is required for the index manifest path");
  home.Unset("VORN_HOME");
  EXPECT_EQ(RepoIndexStatePath("ns").value(), home.Home() + "/.vorn/index/ns.json");

  EXPECT_EQ(SaveRepoIndexState(home.Root() + "/x.json", nullptr).error().message, "index state is nil");
  RepoIndexState s;
  s.Namespace = "ns";
  // Inserted out of order on purpose: the saved JSON must list a.go first.
  s.Files["b<c>.go"] = {"h2", 2, {"c1", "c2"}};
  s.Files["a.go"] = {"h1", 1, {}};
  std::string file = home.Root() + "/m/ns.json";
  ASSERT_TRUE(SaveRepoIndexState(file, &s));
  // Saving fills in the version and the time on the caller's own object, which is why it takes a
  // pointer.
  EXPECT_EQ(s.Version, 1);
  EXPECT_GT(s.UpdatedAt, 1700000000);
  std::string text = test::ReadAll(file);
  EXPECT_THAT(text,
              HasSubstr(R"("files":{"a.go":{"hash":"h1","size":1,"chunk_hashes":[]},"b\u003cc\u003e.go")"));
  auto back = LoadRepoIndexState(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files["b<c>.go"].ChunkHashes, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(back->Compatible("ns", "", "", 0, 0, 0));
  // A different repository name is enough to make the manifest incompatible, which is what forces
  // the rebuild after a rename.
  EXPECT_FALSE(back->Compatible("ns", "o/r", "", 0, 0, 0));

  test::WriteFile(file, R"({"version":1,"namespace":"ns"})");
  // A missing files key is accepted and read as no files, unlike the malformed inputs below.
  ASSERT_TRUE(LoadRepoIndexState(file));
  EXPECT_TRUE(LoadRepoIndexState(file)->Files.empty());
  // Cut-off JSON, a version given as text, a size given as text and a list at the top level. A
  // wrong type anywhere in these rejects the whole manifest rather than loading part of it.
  for (const char* junk : {"{", R"({"version":"1"})", R"({"files":{"a":{"size":"x"}}})", "[]"}) {
    test::WriteFile(file, junk);
    EXPECT_FALSE(LoadRepoIndexState(file)) << junk;
  }
  EXPECT_FALSE(LoadRepoIndexState(home.Root() + "/missing.json"));
}

}  // namespace
}  // namespace vorn::semantic
