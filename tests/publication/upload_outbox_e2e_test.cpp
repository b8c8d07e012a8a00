// `vorn __vorn-upload-outbox` end to end: items queued in a temp home, drained by the built
// executable against a fake cloud on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "base/json.h"
#include "publication/publication.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"
#include "termstyle/termstyle.h"

namespace vorn::publication {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;

class UploadOutboxE2E : public ::testing::Test {
 protected:
  // Both variables go through the temp home so that the executable started by RunVorn sees them:
  // uploads land on the fake server, and the token comes back in the Authorization header checked
  // below.
  void SetUp() override {
    home.Set("VORN_CLOUD_URL", server.URL());
    home.Set("GH_TOKEN", "gho_outbox_test");
  }

  // Goes through EnqueueArtifact in the test process instead of writing a file by hand, so the
  // executable reads an item in the real queue format. A failure is recorded with EXPECT and
  // yields an empty path, so the calling test runs on and may fail again further down.
  std::string Queue(const std::string& head, int64_t createdAt = 1000) {
    Artifact a;
    a.IndexStatus = "pending";
    a.Bundle.Event = "vorn.pr";
    a.Bundle.SchemaVersion = 2;
    a.Bundle.CreatedAt = createdAt;
    a.Bundle.Push.HeadCommitID = head;
    QueueAttestation att;
    att.CreatedAt = createdAt;
    auto r = EnqueueArtifact({}, att, a);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->QueuePath : std::string();
  }

  // Builds the line with the same LabelValue helper, so the expectation carries whatever styling
  // that helper applies. Summary(2, 1, 0) ends in "2 uploaded, 1 failed, 0 pending" and a newline.
  static std::string Summary(int uploaded, int failed, int pending) {
    return termstyle::LabelValue("VORN Cloud uploads", std::to_string(uploaded) + " uploaded, " +
                                                           std::to_string(failed) + " failed, " +
                                                           std::to_string(pending) + " pending") +
           "\n";
  }

  std::string Outbox() const { return home.VornHome() + "/publish-outbox"; }

  test::TempHome home;
  test::FakeServer server;
};

TEST_F(UploadOutboxE2E, UploadsRemovesTheItemAndWritesTheReview) {
  // The id holds a space and a slash on purpose. Neither may reach the file name, where the slash
  // would name a subdirectory.
  server.Reply("POST", "/v1/publish", 200, R"({"review_id":"rev 42/a","url":"u"})");
  const std::string item = Queue("abc123def4567890");
  auto r = test::RunVorn({"__vorn-upload-outbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(1, 0, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(item));
  EXPECT_FALSE(fs::exists(Outbox() + "/.upload.lock"));

  // "rev 42/a" becomes rev-42-a in the file name, while the review_id stored inside keeps its
  // original characters.
  auto review = base::json::Parse(ReadAll(home.VornHome() + "/reviews/rev-42-a.json"));
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["review_id"], "rev 42/a");
  EXPECT_EQ((*review)["review_url"], "u");
  // The reply carries no index status, so this is the value that Queue put into the artifact.
  EXPECT_EQ((*review)["index_status"], "pending");
  EXPECT_EQ((*review)["push"]["head_commit_id"], "abc123def4567890");
  // The copy written at queuing time stays.
  EXPECT_TRUE(fs::exists(home.VornHome() + "/reviews/abc123def4567890.json"));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer gho_outbox_test");
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["event"], "vorn.pr");
  EXPECT_FALSE(body->contains("attestation"));  // the attestation stays local
}

TEST_F(UploadOutboxE2E, FailedUploadStaysQueued) {
  server.Reply("POST", "/v1/publish", 500, "boom");
  const std::string item = Queue("abc123def4567890");
  auto r = test::RunVorn({"__vorn-upload-outbox"});
  // A failed upload does not fail the command: the exit status stays 0 and the failure shows in
  // the counts and in the stored item.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(0, 1, 0));
  auto stored = base::json::Parse(ReadAll(item));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "failed");
  EXPECT_EQ((*stored)["attempts"], 1);
  // The stored error joins the step, the HTTP status and the reply body, so the cause can be read
  // from the item file later.
  EXPECT_EQ((*stored)["last_error"], "upload vorn cloud payload: status 500 Internal Server Error: boom");
}

TEST_F(UploadOutboxE2E, TwoDrainsUploadEachItemOnce) {
  // The review id is derived from the uploaded head, "r-head0" for head0, so the four items get
  // four different reviews.
  server.Route("POST", "/v1/publish", [](const test::RecordedRequest& req) {
    auto body = base::json::Parse(req.body);
    std::string head = body ? (*body)["push"]["head_commit_id"].get<std::string>() : "";
    return test::FakeReply{200, R"({"review_id":"r-)" + head + R"("})", {}, 150};
  });
  for (int i = 0; i < 4; ++i) Queue("head" + std::to_string(i), 1000 + i);

  auto drain = [] { return test::RunVorn({"__vorn-upload-outbox"}); };
  // The async policy starts each drain on its own thread. With the default policy a drain could be
  // deferred until get(), and the two would then run one after the other.
  auto a = std::async(std::launch::async, drain);
  auto b = std::async(std::launch::async, drain);
  auto ra = a.get(), rb = b.get();

  // Counts uploads by head commit. Four keys with a count of 1 each mean that no item was lost and
  // none was sent twice.
  std::map<std::string, int> uploads;
  for (const auto& req : server.Requests()) {
    auto body = base::json::Parse(req.body);
    ASSERT_TRUE(body);
    ++uploads[(*body)["push"]["head_commit_id"].get<std::string>()];
  }
  EXPECT_EQ(uploads.size(), 4u);
  for (const auto& [head, n] : uploads) EXPECT_EQ(n, 1) << head;
  // Either drain may lose the race. One that finds the lock held must exit 1 with exactly this
  // message, and one that gets its turn exits 0, so both outcomes are accepted.
  for (const auto* r : {&ra, &rb}) {
    if (r->status == 0) continue;
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "publish context upload already running\n");
  }
  // An empty directory proves that the lock file went away along with the items.
  EXPECT_TRUE(fs::is_empty(Outbox()));
}

// One item file that is no item: the worker sets it aside and uploads the others, and the doctor
// names it.
TEST_F(UploadOutboxE2E, APoisonItemIsSetAsideAndTheRestDrain) {
  server.Reply("POST", "/v1/publish", 200, R"({"review_id":"ok"})");
  const std::string first = Queue("aaaa", 1);
  const std::string poison = Outbox() + "/vorn-context-poison.json";
  // The JSON breaks off inside the "push" array, so decoding fails although the file name looks
  // like that of a real item.
  test::WriteFile(poison, R"({"id":"vorn-context-poison","artifact":{"push":[)", 0600);
  const std::string last = Queue("cccc", 3);

  auto r = test::RunVorn({"__vorn-upload-outbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The undecodable file counts as failed, not pending, and the exit status is still 0.
  EXPECT_EQ(r.out, Summary(2, 1, 0));
  EXPECT_EQ(server.Count("POST", "/v1/publish"), 2u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(last));
  // Setting aside leaves the bytes as they were; no status or error is written into the file.
  EXPECT_EQ(ReadAll(poison), R"({"id":"vorn-context-poison","artifact":{"push":[)");

  home.Set("NO_COLOR", "1");
  home.Set("VORN_GITHUB_USER_URL", server.URL() + "/user");  // the doctor checks the token here
  server.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
  auto doctor = test::RunVorn({"doctor"});
  // The expected text stops after "decode vorn-context-poison.json: ", which keeps the decoder's
  // own wording out of the test.
  EXPECT_NE(doctor.out.find(
                "Publish outbox 0 pending, 1 failed; set aside, never uploaded: vorn-context-poison.json "
                "(kept in " +
                Outbox() + "); last error: decode vorn-context-poison.json: "),
            std::string::npos)
      << doctor.out;
  EXPECT_TRUE(fs::exists(poison));
}

// A named pipe, a socket and a link put among the items, and a named pipe in place of the
// upload lock: the worker and the doctor end at once, the pipe, the socket and the link are set
// aside and named, and nothing is read or written where the link leads.
TEST_F(UploadOutboxE2E, PlantedPipesAndLinksHoldNothingUp) {
  server.Reply("POST", "/v1/publish", 200, R"({"review_id":"ok"})");
  const std::string first = Queue("aaaa", 1);
  const std::string outside = home.Root() + "/outside.json";
  // Moves a valid item out of the outbox. If the worker followed the link to it, the upload would
  // succeed and the count of two below would become three.
  fs::rename(Queue("bbbb", 2), outside);
  const std::string outsideText = ReadAll(outside);
  ASSERT_EQ(::mkfifo((Outbox() + "/vorn-context-pipe.json").c_str(), 0600), 0);
  ASSERT_TRUE(test::BindSocketAt(Outbox() + "/vorn-context-socket.json"));
  fs::create_symlink(outside, Outbox() + "/vorn-context-link.json");
  const std::string last = Queue("cccc", 3);

  // Opening a named pipe that has no writer can block forever. The timeout turns such a hang into
  // a failed assertion.
  test::RunVornOptions opts;
  opts.timeout = std::chrono::seconds(20);
  auto r = test::RunVorn({"__vorn-upload-outbox"}, opts);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.err;
  // The two real items are uploaded; the pipe, the socket and the link make the three failures.
  EXPECT_EQ(r.out, Summary(2, 3, 0));
  EXPECT_EQ(server.Count("POST", "/v1/publish"), 2u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(last));
  EXPECT_EQ(ReadAll(outside), outsideText);

  // mkfifo fails if the path exists, so this also shows that the drain above removed its lock.
  ASSERT_EQ(::mkfifo((Outbox() + "/.upload.lock").c_str(), 0600), 0);
  home.Set("NO_COLOR", "1");
  home.Set("VORN_GITHUB_USER_URL", server.URL() + "/user");  // the doctor checks the token here
  server.Reply("GET", "/user", 200, R"({"login":"octo","id":9})");
  // The plain and the JSON report must both name all three entries and finish within the timeout.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"}, {"doctor", "--json"}}) {
    auto doctor = test::RunVorn(args, opts);
    ASSERT_FALSE(doctor.timed_out) << args.back();
    EXPECT_NE(doctor.out.find("vorn-context-link.json"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("vorn-context-pipe.json"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("vorn-context-socket.json"), std::string::npos) << doctor.out;
  }
  EXPECT_TRUE(fs::is_fifo(Outbox() + "/vorn-context-pipe.json"));
  EXPECT_TRUE(fs::is_socket(Outbox() + "/vorn-context-socket.json"));
  EXPECT_TRUE(fs::is_symlink(Outbox() + "/vorn-context-link.json"));
  EXPECT_EQ(ReadAll(outside), outsideText);
}

TEST_F(UploadOutboxE2E, FlagsAndRefusals) {
  server.Reply("POST", "/v1/publish", 200, R"({"review_id":"q"})");
  Queue("aaaa", 1);
  Queue("bbbb", 2);
  // Two items are queued, so the limit leaves one behind. The leftover matters for the next step.
  auto quiet = test::RunVorn({"__vorn-upload-outbox", "--quiet", "--limit", "1"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(server.Count("POST", "/v1/publish"), 1u);

  // The stray argument must be refused before any work: an item is still queued, so a drain would
  // raise the request count to 2.
  auto extra = test::RunVorn({"__vorn-upload-outbox", "now"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(server.Count("POST", "/v1/publish"), 1u);

  // Without a cloud nothing is touched, not even the lock.
  fs::remove_all(Outbox());
  // Queued while the cloud is still configured, so the refusal below happens with work waiting in
  // the outbox.
  Queue("cccc", 3);
  home.Set("VORN_CLOUD_URL", "off");
  auto off = test::RunVorn({"__vorn-upload-outbox"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "vorn cloud is not configured; set VORN_CLOUD_URL or rebuild with cloud endpoints\n");
  EXPECT_FALSE(fs::exists(Outbox() + "/.upload.lock"));
  EXPECT_EQ(server.Count("POST", "/v1/publish"), 1u);
}

}  // namespace
}  // namespace vorn::publication
