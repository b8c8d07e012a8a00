// What a push's capture leaves in vorn.db and sends to the upload API, counted: the rows of a
// long branch's first push share one stored payload, so the store grows with the range; the
// sync sends each distinct body once; and a store whose rows each hold their own copy (as older
// builds staged them) still reads and uploads every row.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

class CaptureStoreE2E : public ::testing::Test {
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
    repo.Write("README.md", "# app\n");
    repo.Commit("readme");
    // The trailer the hooks wrote, less its id: the commits below carry ones like it.
    const std::string message = repo.Git("log", "-1", "--format=%B");
    const size_t at = message.find("VORN: ");
    ASSERT_NE(at, std::string::npos) << message;
    trailer = message.substr(at, message.find("/r/", at) + 3 - at);
    ASSERT_TRUE(Push("main").ok());
  }

  // A branch of n commits on main, made without the hooks (one fast-import), each with a trailer
  // of its own and one changed file.
  void Branch(const std::string& name, int n) {
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      std::string id = name + "-" + std::to_string(i);
      id.resize(22, 'x');
      const std::string msg = "commit " + std::to_string(i) + "\n\n" + trailer + id + "\n";
      const std::string body = name + " line " + std::to_string(i) + "\n";
      stream += "commit refs/heads/" + name + "\ncommitter Ada Dev <ada@example.com> " +
                std::to_string(1'700'000'000 + i * 60) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
                msg + "\n" + (i == 1 ? "from refs/heads/main^0\n" : "") + "M 100644 inline " + name + "/f" +
                std::to_string(i) + ".txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    }
    platform::RunOptions in;
    in.stdin_data = stream;
    auto r = repo.TryGit({"fast-import", "--quiet"}, in);
    ASSERT_TRUE(r.ok()) << r.err;
  }

  platform::RunResult Push(const std::string& branch) {
    platform::RunOptions opts;
    opts.merge_stderr = true;
    return repo.TryGit({"push", "-q", "origin", branch}, opts);
  }

  std::string Sql(const std::string& query) const {
    auto r = platform::Run({"sqlite3", "-batch", "-noheader", home.VornHome() + "/vorn.db", query});
    EXPECT_TRUE(r && r->ok()) << query << "\n" << (r ? r->err : r.error().message);
    return r ? base::TrimSpace(r->out) : std::string();
  }
  int64_t Count(const std::string& query) const { return std::stoll(Sql(query)); }

  // The bytes the store's pages hold, its write-ahead log read in.
  int64_t StoreBytes() const {
    return Count(
               "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM "
               "pragma_freelist_count)") *
           Count("PRAGMA page_size");
  }

  test::VornResult Sync(const test::FakeServer& server) const {
    test::RunVornOptions opts;
    opts.cwd = home.Root();
    opts.env = {{"VORN_API_URL", server.URL()}, {"VORN_UPLOAD_TOKEN", "up-token-42"}};
    return test::RunVorn({"capture", "sync"}, opts);
  }

  test::TempHome home;
  test::GitRepo repo{home.Root() + "/app"};
  std::string remote;
  std::string trailer;
};

// A first push of a long branch: one row per revision, one payload with a link per commit. The
// store grows with the branch: three times the commits, about three times the bytes (the square
// would be nine).
TEST_F(CaptureStoreE2E, AFirstPushStoresItsRangesPayloadOnce) {
  std::vector<int64_t> grew;
  for (int n : {100, 300}) {
    SCOPED_TRACE(n);
    const std::string name = "topic" + std::to_string(n);
    Branch(name, n);
    const int64_t before = StoreBytes();
    auto push = Push(name);
    ASSERT_TRUE(push.ok()) << push.out;
    grew.push_back(StoreBytes() - before);

    const std::string range = "ref_range = 'main.." + repo.Git("rev-parse", name) + "'";
    EXPECT_EQ(
        Sql("SELECT count(*) || ' ' || count(DISTINCT revision_id) || ' ' || count(DISTINCT content_hash) "
            "|| ' ' || sum(length(payload_json)) || ' ' || sum(shareable_at IS NOT NULL) "
            "FROM capture_extracts WHERE " +
            range),
        std::to_string(n) + " " + std::to_string(n) + " 1 0 " + std::to_string(n));
    EXPECT_EQ(Sql("SELECT count(*) FROM capture_extract_payloads p WHERE p.content_hash IN "
                  "(SELECT content_hash FROM capture_extracts WHERE " +
                  range + ")"),
              "1");
    const int64_t payload =
        Count("SELECT length(payload_json) FROM capture_extracts_full WHERE " + range + " LIMIT 1");
    EXPECT_EQ(Count("SELECT count(*) FROM capture_extracts_full WHERE " + range +
                    " AND json_array_length(payload_json, '$.hunkLinks') = " + std::to_string(n)),
              n);
    // The payload once, and a small row per revision with what the push records of it.
    EXPECT_LT(grew.back(), payload + n * 4096) << "payload " << payload;
  }
  EXPECT_LT(grew[1], 4 * grew[0]) << grew[0] << " then " << grew[1];
}

// The sync after one push sends the push's body once and marks each of its rows uploaded.
TEST_F(CaptureStoreE2E, TheSyncSendsAPushsBodyOnce) {
  Branch("topic", 200);
  auto push = Push("topic");
  ASSERT_TRUE(push.ok()) << push.out;
  const int64_t rows = Count("SELECT count(*) FROM capture_extracts WHERE shareable_at IS NOT NULL");
  ASSERT_EQ(rows, 201);  // the branch's, and main's first push
  const int64_t payloads = Count("SELECT count(DISTINCT content_hash) FROM capture_extracts");
  ASSERT_EQ(payloads, 2);

  test::FakeServer server;
  server.Reply("POST", "/v1/extracts", 200, "");
  server.Reply("POST", "/v1/sessions", 200, "");
  auto sync = Sync(server);
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(sync.out, "capture sync: extracts=201 sessions=0 errors=0/201\n");
  std::set<std::string> bodies;
  for (const auto& q : server.Requests()) {
    EXPECT_EQ(q.raw_path, "/v1/extracts");
    bodies.insert(q.body);
  }
  EXPECT_LE(server.Requests().size(), 2 * static_cast<size_t>(payloads));
  EXPECT_EQ(bodies.size(), static_cast<size_t>(payloads));
  EXPECT_EQ(Count("SELECT count(*) FROM capture_extracts WHERE uploaded_at > 0 AND upload_error IS NULL"),
            rows);

  // Nothing is left to send.
  auto again = Sync(server);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "capture sync: extracts=0 sessions=0 errors=0/0\n");
  EXPECT_EQ(bodies.size(), server.Requests().size());
}

// An older build reads a shared row's empty payload_json, fails to decode it and counts an
// attempt; five such syncs leave every row given up. None of those attempts reached the cloud, so
// the sync uploads every row whose payload it finds. A row that failed with a payload of its own
// stays given up, and rows this build fails give up after five attempts of its own.
TEST_F(CaptureStoreE2E, RowsAnOlderBuildGaveUpOnAreUploaded) {
  Branch("topic", 3);
  ASSERT_TRUE(Push("topic").ok());
  ASSERT_EQ(Sql("SELECT count(*) || ' ' || sum(length(payload_json) = 0) || ' ' || sum(shareable_at > 0) "
                "FROM capture_extracts"),
            "4 4 4");  // the branch's three rows and main's first push
  // As an older build's five syncs leave them, beside a row of its own payload that failed five
  // times at the cloud.
  Sql("UPDATE capture_extracts SET upload_attempts = 5, "
      "upload_error = 'decode extract payload: unexpected end of JSON input'; "
      "INSERT INTO capture_extracts (id, repo_root, ref_range, payload_json, created_at, shareable_at, "
      "upload_attempts, upload_error) VALUES ('own', '/r', 'a..b', '{\"head\":\"b\",\"hunkLinks\":[]}', 5, "
      "1, "
      "5, 'status 500: boom')");

  test::FakeServer server;
  server.Reply("POST", "/v1/extracts", 200, "");
  auto sync = Sync(server);
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "capture sync: extracts=4 sessions=0 errors=0/4\n");
  EXPECT_EQ(server.Count("POST", "/v1/extracts"), 2u);  // the branch's body, and main's
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM capture_extracts WHERE uploaded_at IS NULL"), "own");
  EXPECT_EQ(
      Count("SELECT count(*) FROM capture_extracts WHERE upload_attempts > 0 OR upload_error IS NOT NULL"),
      1);

  // This build's own failures still retire a shared row after five, whatever an older build adds.
  Branch("next", 2);
  ASSERT_TRUE(Push("next").ok());
  const std::string next = "ref_range = 'main.." + repo.Git("rev-parse", "next") + "'";
  test::FakeServer down;
  down.Reply("POST", "/v1/extracts", 500, "boom");
  for (int i = 0; i < 6; ++i) {
    if (i == 2) Sql("UPDATE capture_extracts SET upload_attempts = upload_attempts + 1 WHERE " + next);
    ASSERT_EQ(Sync(down).status, 0);
  }
  EXPECT_EQ(down.Count("POST", "/v1/extracts"), 5u);
  EXPECT_EQ(
      Sql("SELECT group_concat(upload_attempts || ' ' || upload_error, ',') FROM capture_extracts WHERE " +
          next),
      "6 status 500: boom,6 status 500: boom");
}

// A store of the previous shape, whose rows each hold a copy of their push's payload: after the
// migration every row reads its payload as before, nothing is moved, the sync sends each
// distinct body once, and the next push keeps its payload once.
TEST_F(CaptureStoreE2E, AStoreOfOwnCopiesReadsAndUploadsEveryRow) {
  Branch("topic", 40);
  const std::string head = repo.Git("rev-parse", "topic");
  ASSERT_TRUE(Push("topic").ok());
  // Back to the previous shape: each row with the payload of its push in place.
  Sql("UPDATE capture_extracts SET payload_json = (SELECT p.payload_json FROM capture_extract_payloads p "
      "WHERE p.content_hash = capture_extracts.content_hash), shareable_at = NULL; "
      "DROP VIEW capture_extracts_full; DROP TABLE capture_extract_payloads; PRAGMA user_version = 4;");
  const std::string copies =
      "SELECT count(*) || ' ' || count(DISTINCT payload_json) || ' ' || min(length(payload_json)) FROM "
      "capture_extracts WHERE ref_range = 'main.." +
      head + "'";
  const std::string before = Sql(copies);
  ASSERT_TRUE(before.starts_with("40 1 ")) << before;
  auto payloads = [&](const std::string& from) {
    return Sql(
        "SELECT group_concat(id || ':' || length(payload_json) || ':' || hex(sha3(payload_json)), ' ') "
        "FROM (SELECT id, payload_json FROM " +
        from + " ORDER BY id)");
  };
  const std::string each = payloads("capture_extracts");

  // The sync's open migrates: nothing is moved, every row reads as it did.
  test::FakeServer server;
  server.Reply("POST", "/v1/extracts", 200, "");
  auto first = Sync(server);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "6");
  EXPECT_EQ(Sql(copies), before);
  EXPECT_EQ(payloads("capture_extracts_full"), each);
  EXPECT_TRUE(server.Requests().empty());

  ASSERT_EQ(Sql("UPDATE capture_extracts SET shareable_at = 1; SELECT changes()"), "41");
  auto sync = Sync(server);
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "capture sync: extracts=41 sessions=0 errors=0/41\n");
  EXPECT_EQ(server.Requests().size(), 2u);  // the branch's body, and main's

  // The next push's rows share their payload beside the copies.
  repo.Checkout("topic");
  for (int i = 1; i <= 3; ++i) {
    repo.Write("more" + std::to_string(i) + ".txt", "more\n");
    repo.Commit("more " + std::to_string(i));
  }
  ASSERT_TRUE(Push("topic").ok());
  EXPECT_EQ(Sql("SELECT count(*) || ' ' || sum(length(payload_json) > 0) FROM capture_extracts"), "44 41");
  EXPECT_EQ(Sql("SELECT count(*) FROM capture_extract_payloads"), "1");
  EXPECT_EQ(Sql("SELECT count(DISTINCT payload_json) FROM capture_extracts_full WHERE ref_range = '" + head +
                ".." + repo.Head() + "'"),
            "1");
}

}  // namespace
