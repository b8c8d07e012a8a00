// The publication outbox in a temp home: queuing, the upload lock, draining through a scripted
// uploader, the status summary and local artifacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "publication/publication.h"
#include "publication/upload_lock.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::publication {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteFile;

class ScriptedUploader : public cloud::Uploader {
 public:
  std::function<vorn::Result<Artifact>(const Artifact&)> reply =
      [](const Artifact& a) -> vorn::Result<Artifact> {
    Artifact out = a;
    out.ReviewID = "rev-" + a.Bundle.Push.HeadCommitID;
    return out;
  };
  mutable std::vector<Artifact> sent;
  vorn::Result<Artifact> UploadReviewArtifact(std::stop_token, const Artifact& a) const override {
    sent.push_back(a);
    return reply(a);
  }
};

Artifact MakeArtifact(const std::string& head, int64_t createdAt = 1000) {
  Artifact a;
  a.IndexStatus = "pending";
  a.Bundle.Event = "vorn.pr";
  a.Bundle.SchemaVersion = 2;
  a.Bundle.CreatedAt = createdAt;
  a.Bundle.Push.HeadCommitID = head;
  return a;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// A process id that no longer runs.
pid_t DeadPID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class OutboxTest : public ::testing::Test {
 protected:
  std::string Outbox() const { return home.VornHome() + "/publish-outbox"; }
  std::string ItemPath(const std::string& id) const { return Outbox() + "/" + id + ".json"; }
  std::string LockPath() const { return Outbox() + "/.upload.lock"; }

  QueuedArtifact Queue(const std::string& head, int64_t createdAt) {
    QueueAttestation att;
    att.CreatedAt = createdAt;
    auto r = EnqueueArtifact({}, att, MakeArtifact(head));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : QueuedArtifact{};
  }

  QueueItem Load(const std::string& id) {
    auto v = base::json::Parse(ReadAll(ItemPath(id)));
    EXPECT_TRUE(v) << id;
    auto item = v ? QueueItemFromJSON(*v) : vorn::Result<QueueItem>(Fail("no item"));
    EXPECT_TRUE(item) << id;
    return item ? *item : QueueItem{};
  }

  void Store(const QueueItem& item) {
    auto text = base::json::EncodeFile(ToJSON(item));
    ASSERT_TRUE(text);
    WriteFile(ItemPath(item.ID), *text, 0600);
  }

  void WriteLock(int64_t startedAt, int64_t pid) {
    WriteFile(LockPath(),
              R"({"started_at":)" + std::to_string(startedAt) + R"(,"pid":)" + std::to_string(pid) + "}\n",
              0600);
  }

  test::TempHome home;
};

TEST(QueueItemID, Table) {
  QueueAttestation att;
  att.ContentHash = "  0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef ";
  struct Case {
    const char* head;
    const char* want;
  } cases[] = {
      {"abc123def4567890", "vorn-context-abc123def456"},
      {"  abc123def4567890  ", "vorn-context-abc123def456"},
      {"ab/c d..e", "vorn-context-ab-c-d--e"},
      {"", "vorn-context-0123456789abcdef01234567"},
      {"   ", "vorn-context-0123456789abcdef01234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(queueItemID(att, MakeArtifact(c.head)), c.want) << c.head;
}

TEST(LocalArtifactName, Table) {
  struct Case {
    const char* reviewID;
    const char* head;
    int64_t createdAt;
    const char* want;
  } cases[] = {
      {"rev 42/a", "abc", 1, "rev-42-a.json"},
      {"  ", "abc123", 1, "abc123.json"},
      {"", "", 1700000000123, "1700000000123.json"},
      {"../../etc/passwd", "", 1, "etc-passwd.json"},
      {"..", "", 1, "review.json"},
      {"-._a  b\t\nc!!_", "", 1, "_a-b-c-_.json"},
      {"é-ok", "", 1, "ok.json"},
  };
  for (const auto& c : cases) {
    Artifact a = MakeArtifact(c.head, c.createdAt);
    a.ReviewID = c.reviewID;
    EXPECT_EQ(localArtifactFilename(a), c.want) << c.reviewID;
  }
  EXPECT_EQ(sanitizeArtifactName(std::string(200, 'x')), std::string(120, 'x'));
}

TEST_F(OutboxTest, QueueWritesItemAndLocalArtifact) {
  QueuedArtifact r = Queue("abc123def4567890", 5000);
  EXPECT_TRUE(r.Queued);
  EXPECT_EQ(r.QueueID, "vorn-context-abc123def456");
  EXPECT_EQ(r.QueuePath, ItemPath(r.QueueID));
  EXPECT_EQ(r.IndexStatus, "queued");
  EXPECT_EQ(r.ArtifactPath, home.VornHome() + "/reviews/abc123def4567890.json");
  EXPECT_EQ(FileMode(Outbox()), 0700);
  EXPECT_EQ(FileMode(r.QueuePath), 0600);
  EXPECT_EQ(FileMode(r.ArtifactPath), 0600);
  EXPECT_EQ(FileMode(home.VornHome() + "/reviews"), 0755);

  const std::string text = ReadAll(r.QueuePath);
  EXPECT_TRUE(text.starts_with(
      "{\n  \"id\": \"vorn-context-abc123def456\",\n  \"status\": \"pending\",\n  \"artifact\": {"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  \"created_at\": 5000,\n  \"attempts\": 0\n}\n")) << text;
  QueueItem item = Load(r.QueueID);
  EXPECT_EQ(item.Artifact.IndexStatus, "pending");
  EXPECT_EQ(item.Attestation.ContentHash.size(), 64u);
  // The content hash is the compact text's.
  auto compactHash = [](const Artifact& a) {
    return base::crypto::Sha256Hex(base::json::Encode(cloud::ToJSON(a)).value_or(""));
  };
  EXPECT_EQ(item.Attestation.ContentHash, compactHash(MakeArtifact("abc123def4567890")));
  EXPECT_EQ(artifactContentHash(MakeArtifact("abc123def4567890")).value_or(""), item.Attestation.ContentHash);

  // The file is what encoding the whole item writes, for an artifact with nested records and
  // texts that hold line ends, quotes and wide characters.
  Artifact full = MakeArtifact("feedface");
  full.Bundle.Revisions.resize(2);
  full.Bundle.Revisions[0].Patch = "@@ -1 +1 @@\n-old \"a\"\n+new \u2028 <b>\n";
  full.Bundle.Revisions[0].Files = {"a.txt", "dir/b c.txt"};
  full.Bundle.Revisions[1].Description = "subject\n\nbody \xC3\xA9";
  // Blanks, colons, commas and quotes inside strings, and backslashes before a quote.
  full.Bundle.Revisions[1].Patch = "+a: b, c\n+  {\"k\": [1, 2]}\n+path\\\\\" \\\" end\\\\";
  cloud::ReviewContextPayload context;
  context.ProvenanceStatus = "linked :  ,";
  context.Evidence.push_back(
      {.Kind = "k",
       .Source = "s",
       .Status = "ok",
       .Data = {
           {"n", 1.5}, {"l", {1, "x : y", base::json::Json::object()}}, {"e", base::json::Json::array()}}});
  full.Bundle.Revisions[1].ReviewContext = context;
  QueueAttestation when;
  when.CreatedAt = 6000;
  auto queued = EnqueueArtifact({}, when, full);
  ASSERT_TRUE(queued);
  QueueItem expect = Load(queued->QueueID);
  expect.Artifact = full;
  EXPECT_EQ(ReadAll(queued->QueuePath), base::json::EncodeFile(ToJSON(expect)).value_or(""));
  EXPECT_EQ(ReadAll(queued->ArtifactPath), base::json::EncodeFile(cloud::ToJSON(full)).value_or(""));
  EXPECT_EQ(expect.Attestation.ContentHash, compactHash(full));

  // A blank index status becomes "queued".
  Artifact blank = MakeArtifact("beef");
  blank.IndexStatus = "  ";
  auto q = EnqueueArtifact({}, {}, blank);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Artifact.IndexStatus, "queued");
  EXPECT_GT(Load(q->QueueID).CreatedAt, 0);
}

TEST_F(OutboxTest, RequeueKeepsFirstTimeAndAttempts) {
  QueuedArtifact first = Queue("abc123def4567890", 5000);
  QueueItem item = Load(first.QueueID);
  item.Status = "failed";
  item.Attempts = 3;
  item.LastAttemptAt = 6000;
  item.LastError = "boom";
  Store(item);
  ::chmod(first.QueuePath.c_str(), 0644);

  QueueAttestation att;
  att.CreatedAt = 9000;
  Artifact second = MakeArtifact("abc123def4567890");
  second.Bundle.VornVersion = "second";
  ASSERT_TRUE(EnqueueArtifact({}, att, second));
  QueueItem again = Load(first.QueueID);
  EXPECT_EQ(again.Status, "pending");
  EXPECT_EQ(again.CreatedAt, 5000);
  EXPECT_EQ(again.Attempts, 3);
  EXPECT_EQ(again.LastAttemptAt, 0);
  EXPECT_EQ(again.LastError, "");
  EXPECT_EQ(again.Attestation.CreatedAt, 9000);
  EXPECT_EQ(again.Artifact.Bundle.VornVersion, "second");
  EXPECT_EQ(FileMode(first.QueuePath), 0600);  // the mode is applied on every write
  EXPECT_EQ(fs::directory_iterator(Outbox()) == fs::directory_iterator(), false);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Outbox())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(OutboxTest, RequeueLeavesAnItemBeingUploaded) {
  QueuedArtifact first = Queue("abc123def4567890", 5000);
  QueueItem item = Load(first.QueueID);
  item.Status = "uploading";
  item.Attempts = 1;
  item.LastAttemptAt = base::timeutil::NowMillis();
  Store(item);
  const std::string before = ReadAll(first.QueuePath);

  WriteLock(base::timeutil::NowMillis(), ::getpid());
  Artifact second = MakeArtifact("abc123def4567890");
  second.Bundle.VornVersion = "second";
  auto r = EnqueueArtifact({}, {}, second);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Queued);
  EXPECT_EQ(ReadAll(first.QueuePath), before);
  EXPECT_NE(ReadAll(r->ArtifactPath).find("\"second\""), std::string::npos);

  // Once the lock is gone the item is replaced.
  fs::remove(LockPath());
  ASSERT_TRUE(EnqueueArtifact({}, {}, second));
  EXPECT_EQ(Load(first.QueueID).Status, "pending");
  EXPECT_EQ(Load(first.QueueID).Attempts, 1);
}

TEST(UploadLock, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t started, pid;
  } cases[] = {
      {R"({"started_at":1700000000000,"pid":42})", true, 1700000000000, 42},
      {R"({"started_at":1700000000000})", true, 1700000000000, 0},
      {"1700000000000 42", true, 1700000000000, 42},
      {"  1700000000000\t42\n", true, 1700000000000, 42},
      {"1700000000000", true, 1700000000000, 0},
      {"1700000000000 x", true, 1700000000000, 0},
      {R"({"started_at":0,"pid":42})", false, 0, 0},
      {"not a lock", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto lock = parseUploadLock(c.text);
    ASSERT_EQ(lock.has_value(), c.ok) << c.text;
    if (!lock) continue;
    EXPECT_EQ(lock->StartedAt, c.started) << c.text;
    EXPECT_EQ(lock->PID, c.pid) << c.text;
  }
}

TEST_F(OutboxTest, LockActivity) {
  const int64_t now = base::timeutil::NowMillis();
  const int64_t minute = 60 * 1000;
  struct Case {
    const char* name;
    std::string content;
    bool active;
  } cases[] = {
      {"fresh and alive",
       R"({"started_at":)" + std::to_string(now) + R"(,"pid":)" + std::to_string(::getpid()) + "}", true},
      {"11 minutes old",
       R"({"started_at":)" + std::to_string(now - 11 * minute) + R"(,"pid":)" + std::to_string(::getpid()) +
           "}",
       false},
      {"9 minutes old", std::to_string(now - 9 * minute) + " " + std::to_string(::getpid()), true},
      {"holder gone",
       R"({"started_at":)" + std::to_string(now - 2 * minute) + R"(,"pid":)" + std::to_string(DeadPID()) +
           "}",
       false},
      {"another user's live process", std::to_string(now) + " 1", true},
      {"legacy without a process id", std::to_string(now), false},
      {"unreadable", "garbage", false},
  };
  for (const auto& c : cases) {
    WriteFile(LockPath(), c.content, 0600);
    EXPECT_EQ(uploadLockActive(), c.active) << c.name;
  }
  fs::remove(LockPath());
  EXPECT_FALSE(uploadLockActive());
  EXPECT_TRUE(staleUpload(0));
}

TEST_F(OutboxTest, DrainUploadsOldestFirstWithinTheLimit) {
  Queue("cccc", 3000);
  Queue("aaaa", 1000);
  Queue("bbbb", 2000);
  QueueItem spent = Load(Queue("dddd", 500).QueueID);
  spent.Attempts = 5;
  Store(spent);

  ScriptedUploader uploader;
  auto r = DrainQueuedUploads({}, &uploader, 1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Uploaded, 1);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(r->Pending, 2);  // the spent item is not counted
  ASSERT_EQ(uploader.sent.size(), 1u);
  EXPECT_EQ(uploader.sent[0].Bundle.Push.HeadCommitID, "aaaa");
  EXPECT_FALSE(fs::exists(ItemPath("vorn-context-aaaa")));
  EXPECT_TRUE(fs::exists(home.VornHome() + "/reviews/rev-aaaa.json"));
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_EQ(Load("vorn-context-dddd").Attempts, 5);

  ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 100));
  for (int64_t limit : {0, -3}) {
    for (int i = 0; i < 22; ++i) Queue("h" + std::to_string(i), 10000 + i);
    auto all = DrainQueuedUploads({}, &uploader, limit);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Uploaded, 20) << limit;
    EXPECT_EQ(all->Pending, 2) << limit;
    ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 100));
  }
}

TEST_F(OutboxTest, DrainRecordsFailures) {
  Queue("aaaa", 1000);
  Queue("bbbb", 2000);
  ScriptedUploader uploader;
  uploader.reply = [](const Artifact& a) -> vorn::Result<Artifact> {
    if (a.Bundle.Push.HeadCommitID == "aaaa")
      return Fail("upload vorn cloud payload: status 500 Internal Server Error");
    Artifact out = a;
    out.ReviewID = "   ";  // named after its head commit
    return out;
  };
  auto r = DrainQueuedUploads({}, &uploader, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Uploaded, 1);
  EXPECT_EQ(r->Failed, 1);
  QueueItem failed = Load("vorn-context-aaaa");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Attempts, 1);
  EXPECT_EQ(failed.LastError, "upload vorn cloud payload: status 500 Internal Server Error");
  EXPECT_GT(failed.LastAttemptAt, 0);

  auto status = QueuedUploadStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Failed, 1);
  EXPECT_EQ(status->Pending, 0);
  EXPECT_EQ(status->LastError, failed.LastError);
  EXPECT_EQ(status->LastErrorAt, failed.LastAttemptAt);
  EXPECT_EQ(status->OldestAt, 1000);

  // Five failed attempts retire the item.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 0));
  EXPECT_EQ(Load("vorn-context-aaaa").Attempts, 5);
}

TEST_F(OutboxTest, DrainUploadsWhatIsQueuedWhenItsTurnComes) {
  Queue("aaaa", 1000);
  Queue("bbbb", 2000);
  ScriptedUploader uploader;
  uploader.reply = [&](const Artifact& a) -> vorn::Result<Artifact> {
    if (a.Bundle.Push.HeadCommitID == "aaaa") {
      // While the first uploads, a push queues the second again with a newer bundle.
      Artifact newer = MakeArtifact("bbbb");
      newer.Bundle.VornVersion = "newer";
      EXPECT_TRUE(EnqueueArtifact({}, {}, newer));
      // The lock names this drain for status readers.
      auto lock = parseUploadLock(ReadAll(LockPath()));
      EXPECT_TRUE(lock && lock->PID == ::getpid());
    }
    return a;
  };
  ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 0));
  ASSERT_EQ(uploader.sent.size(), 2u);
  EXPECT_EQ(uploader.sent[1].Bundle.VornVersion, "newer");
}

TEST_F(OutboxTest, RequeueDuringAFailedUploadIsKept) {
  Queue("aaaa", 1000);
  ScriptedUploader uploader;
  uploader.reply = [&](const Artifact&) -> vorn::Result<Artifact> {
    // A queuing that does not see the lock as active (another host's view, a stale record).
    QueueItem replaced = Load("vorn-context-aaaa");
    replaced.Status = "pending";
    replaced.LastAttemptAt = 0;
    replaced.Artifact.Bundle.VornVersion = "newer";
    Store(replaced);
    return Fail("offline");
  };
  auto r = DrainQueuedUploads({}, &uploader, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Failed, 1);
  QueueItem kept = Load("vorn-context-aaaa");
  EXPECT_EQ(kept.Status, "pending");
  EXPECT_EQ(kept.Artifact.Bundle.VornVersion, "newer");

  uploader.reply = [&](const Artifact& a) -> vorn::Result<Artifact> {
    QueueItem replaced = Load("vorn-context-aaaa");
    replaced.Status = "pending";
    replaced.Artifact.Bundle.VornVersion = "newest";
    Store(replaced);
    return a;
  };
  ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 0));
  EXPECT_EQ(Load("vorn-context-aaaa").Artifact.Bundle.VornVersion, "newest");  // not deleted
}

TEST_F(OutboxTest, OneDrainAtATime) {
  Queue("aaaa", 1000);
  ScriptedUploader uploader;
  {
    auto held = writeUploadLock();
    ASSERT_TRUE(held) << held.error().message;
    auto second = DrainQueuedUploads({}, &uploader, 0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "publish context upload already running");
    EXPECT_TRUE(uploader.sent.empty());
    EXPECT_TRUE(uploadLockActive());
  }
  EXPECT_FALSE(fs::exists(LockPath()));

  // A live holder's record counts even without its flock; a stale one is taken over.
  WriteLock(base::timeutil::NowMillis(), ::getppid());
  EXPECT_FALSE(DrainQueuedUploads({}, &uploader, 0));
  WriteLock(base::timeutil::NowMillis() - 11 * 60 * 1000, ::getppid());
  auto r = DrainQueuedUploads({}, &uploader, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Uploaded, 1);
  EXPECT_FALSE(fs::exists(LockPath()));

  EXPECT_EQ(DrainQueuedUploads({}, nullptr, 0).error().message, "publish upload client is not configured");
}

TEST_F(OutboxTest, StatusSummary) {
  auto empty = QueuedUploadStatus();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Pending + empty->Failed + empty->Uploading + empty->OldestAt, 0);
  EXPECT_EQ(empty->OutboxPath, Outbox());
  EXPECT_EQ(
      base::json::Encode(ToJSON(*empty)).value_or(""),
      R"({"pending":0,"failed":0,"uploading":0,"outbox_path":")" + Outbox() + R"(","upload_running":false})");

  const int64_t now = base::timeutil::NowMillis();
  for (auto [head, status, attempt, error] :
       std::vector<std::tuple<std::string, std::string, int64_t, std::string>>{{"a1", "failed", 100, "early"},
                                                                               {"a2", "failed", 300, "late"},
                                                                               {"a3", "failed", 300, ""},
                                                                               {"a4", "uploading", now, ""},
                                                                               {"a5", "", 0, ""},
                                                                               {"a6", "pending", 0, ""}}) {
    QueueItem item = Load(Queue(head, 2000).QueueID);
    item.Status = status;
    item.LastAttemptAt = attempt;
    item.LastError = error;
    Store(item);
  }
  QueueItem oldest = Load("vorn-context-a6");
  oldest.CreatedAt = 1500;
  Store(oldest);

  auto idle = QueuedUploadStatus();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Failed, 3);
  EXPECT_EQ(idle->Pending, 3);  // "uploading" without a live lock counts as pending
  EXPECT_EQ(idle->Uploading, 0);
  EXPECT_EQ(idle->LastError, "late");
  EXPECT_EQ(idle->LastErrorAt, 300);
  EXPECT_EQ(idle->OldestAt, 1500);
  EXPECT_FALSE(idle->UploadRunning);

  WriteLock(now, ::getpid());
  auto busy = QueuedUploadStatus();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->UploadRunning);
  EXPECT_EQ(busy->Uploading, 1);
  EXPECT_EQ(busy->Pending, 2);
}

// Files in the outbox that are no item: each is set aside (kept, named, never uploaded) and
// the items around them drain. A named pipe is never waited on, a socket (which no open can
// reach) stops nothing, and a link is never followed, not even to an item outside the outbox.
TEST_F(OutboxTest, UndecodableItemsAreSetAsideAndTheRestDrains) {
  Queue("aaaa", 1000);
  Queue("bbbb", 3000);
  // A whole item of its own, moved out of the outbox for the link to lead to.
  const std::string outside = home.Root() + "/outside.json";
  fs::rename(Queue("cccc", 2000).QueuePath, outside);
  const std::string outsideText = ReadAll(outside);
  enum Kind { kFile, kPipe, kSocket, kLink };
  struct Poison {
    std::string stem;
    Kind kind;
    std::string text;  // a file's bytes, a link's target
  };
  const std::vector<Poison> poison = {
      {"broken", kFile, "{not json"},
      {"vorn-context-wrongtype", kFile,
       R"({"id":"vorn-context-wrongtype","status":"pending","attempts":"two"})"},
      {"vorn-context-array", kFile, "[1,2]"},
      {"vorn-context-empty", kFile, ""},
      {"vorn-context-pipe", kPipe, ""},
      {"vorn-context-socket", kSocket, ""},
      {"vorn-context-link", kLink, outside},
      {"vorn-context-gone", kLink, home.Root() + "/gone.json"},
  };
  for (const auto& p : poison) {
    if (p.kind == kFile) WriteFile(ItemPath(p.stem), p.text, 0600);
    if (p.kind == kPipe) {
      ASSERT_EQ(::mkfifo(ItemPath(p.stem).c_str(), 0600), 0);
    }
    if (p.kind == kSocket) {
      ASSERT_TRUE(test::BindSocketAt(ItemPath(p.stem)));
    }
    if (p.kind == kLink) fs::create_symlink(p.text, ItemPath(p.stem));
  }
  WriteFile(Outbox() + "/notes.txt", "ignored", 0600);

  auto status = QueuedUploadStatus();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->Pending, 2);
  EXPECT_EQ(status->Failed, 8);
  EXPECT_EQ(
      status->SetAside,
      (std::vector<std::string>{"broken.json", "vorn-context-array.json", "vorn-context-empty.json",
                                "vorn-context-gone.json", "vorn-context-link.json", "vorn-context-pipe.json",
                                "vorn-context-socket.json", "vorn-context-wrongtype.json"}));
  EXPECT_THAT(status->LastError, ::testing::AnyOf(::testing::StartsWith("decode "),
                                                  ::testing::EndsWith(".json: not a regular file")));
  auto json = base::json::Encode(ToJSON(*status));
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("set_aside":["broken.json","vorn-context-array.json",)"));

  // More unusable files than the limit allows uploads: none of them takes an upload's place.
  ScriptedUploader uploader;
  auto drain = DrainQueuedUploads({}, &uploader, 2);
  ASSERT_TRUE(drain) << drain.error().message;
  EXPECT_EQ(drain->Uploaded, 2);
  EXPECT_EQ(drain->Failed, 8);
  EXPECT_EQ(drain->Pending, 0);
  ASSERT_EQ(uploader.sent.size(), 2u);
  EXPECT_EQ(uploader.sent[0].Bundle.Push.HeadCommitID, "aaaa");
  EXPECT_EQ(uploader.sent[1].Bundle.Push.HeadCommitID, "bbbb");
  EXPECT_FALSE(fs::exists(LockPath()));
  // Kept as they were, for the user to look at; nothing was written where a link leads.
  for (const auto& p : poison) {
    if (p.kind == kFile) {
      EXPECT_EQ(ReadAll(ItemPath(p.stem)), p.text) << p.stem;
    }
    if (p.kind == kPipe) {
      EXPECT_TRUE(fs::is_fifo(ItemPath(p.stem))) << p.stem;
    }
    if (p.kind == kSocket) {
      EXPECT_TRUE(fs::is_socket(ItemPath(p.stem))) << p.stem;
    }
    if (p.kind == kLink) {
      EXPECT_EQ(fs::read_symlink(ItemPath(p.stem)), p.text) << p.stem;
    }
  }
  EXPECT_EQ(ReadAll(outside), outsideText);
  EXPECT_FALSE(fs::exists(home.Root() + "/gone.json"));

  status = QueuedUploadStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Pending, 0);
  EXPECT_EQ(status->Failed, 8);
  EXPECT_EQ(status->SetAside.size(), 8u);
}

TEST_F(OutboxTest, ItemsOverTheSizeLimitAreFailuresNeverRead) {
  Queue("aaaa", 1000);
  // An item padded to exactly the limit is still read and uploaded.
  const std::string edge = Queue("bbbb", 2000).QueuePath;
  {
    std::string text = ReadAll(edge);
    text.resize(maxQueueItemBytes, ' ');
    WriteFile(edge, text, 0600);
  }
  // A forged one of 150 MB (sparse: reading it would take seconds and its decoding gigabytes),
  // and one a byte over the limit.
  const std::string huge = ItemPath("vorn-context-huge");
  WriteFile(huge, R"({"id":"vorn-context-huge","status":"pending","artifact":{"x":")", 0600);
  fs::resize_file(huge, 150u << 20);
  const std::string over = ItemPath("vorn-context-over");
  WriteFile(over, std::string(maxQueueItemBytes + 1, ' '), 0600);

  auto status = QueuedUploadStatus();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->Pending, 2);
  EXPECT_EQ(status->Failed, 2);
  EXPECT_THAT(status->LastError,
              ::testing::AnyOf(::testing::HasSubstr("vorn-context-huge.json is 157286400 bytes"),
                               ::testing::HasSubstr("vorn-context-over.json is 33554433 bytes")));
  EXPECT_THAT(status->LastError, ::testing::HasSubstr("over the 33554432-byte limit"));
  EXPECT_EQ(status->SetAside, (std::vector<std::string>{"vorn-context-huge.json", "vorn-context-over.json"}));

  ScriptedUploader uploader;
  auto r = DrainQueuedUploads({}, &uploader, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Uploaded, 2);
  EXPECT_EQ(r->Failed, 2);
  ASSERT_EQ(uploader.sent.size(), 2u);
  EXPECT_EQ(uploader.sent[1].Bundle.Push.HeadCommitID, "bbbb");
  // Left for the user to look at; nothing was written into them.
  EXPECT_EQ(fs::file_size(huge), 150u << 20);
  EXPECT_EQ(fs::file_size(over), maxQueueItemBytes + 1);
  // Set aside, counted as failed on every drain, and a new item of the same id replaces one.
  fs::remove(over);
  r = DrainQueuedUploads({}, &uploader, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Failed, 1);
  Queue("huge", 3000);
  EXPECT_EQ(Load("vorn-context-huge").Status, "pending");
  r = DrainQueuedUploads({}, &uploader, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Uploaded, 1);
  EXPECT_EQ(r->Failed, 0);
}

TEST_F(OutboxTest, AStoppedDrainLeavesItemsAsItFoundThem) {
  QueueItem first = Load(Queue("aaaa", 1000).QueueID);
  first.Status = "failed";
  first.Attempts = 2;
  first.LastAttemptAt = 777;
  first.LastError = "offline";
  Store(first);
  Queue("bbbb", 2000);
  Queue("cccc", 3000);

  // The caller gives up while the first upload is under way.
  std::stop_source stop;
  ScriptedUploader uploader;
  uploader.reply = [&](const Artifact&) -> vorn::Result<Artifact> {
    stop.request_stop();
    return Fail(Cancelled());
  };
  auto r = DrainQueuedUploads(stop.get_token(), &uploader, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Uploaded, 0);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(r->Pending, 3);
  EXPECT_EQ(uploader.sent.size(), 1u);
  QueueItem kept = Load("vorn-context-aaaa");
  EXPECT_EQ(kept.Status, "failed");
  EXPECT_EQ(kept.Attempts, 2);
  EXPECT_EQ(kept.LastAttemptAt, 777);
  EXPECT_EQ(kept.LastError, "offline");
  EXPECT_EQ(Load("vorn-context-bbbb").Attempts, 0);
  EXPECT_FALSE(fs::exists(LockPath()));
}

TEST_F(OutboxTest, ItemsAreAddressedByTheirFileName) {
  Queue("aaaa", 1000);
  QueueItem item = Load("vorn-context-aaaa");
  item.ID = "../../escaped";
  Store(item);  // written under the bad id's own name ...
  fs::rename(ItemPath("../../escaped"), ItemPath("vorn-context-aaaa"));  // ... and put back
  ScriptedUploader uploader;
  uploader.reply = [](const Artifact&) -> vorn::Result<Artifact> { return Fail("offline"); };
  ASSERT_TRUE(DrainQueuedUploads({}, &uploader, 0));
  EXPECT_EQ(Load("vorn-context-aaaa").Status, "failed");
  EXPECT_FALSE(fs::exists(home.VornHome() + "/../escaped.json"));
}

}  // namespace
}  // namespace vorn::publication
