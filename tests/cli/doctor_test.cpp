#include "cli/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cli/capture_doctor.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinute = 60 * 1000, kHour = 60 * kMinute, kDay = 24 * kHour;

TEST(DoctorLedger, TextForms) {
  EXPECT_EQ(truncateLedgerPath("  "), "");
  EXPECT_EQ(truncateLedgerPath(" /short/path "), "/short/path");
  const std::string forty = "/Users/someone/src/github.com/org/repo40";  // 40 bytes
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(truncateLedgerPath(forty), forty.substr(0, 15) + "…" + forty.substr(24));
  EXPECT_EQ(truncateLedgerPath(std::string(34, 'a')), std::string(34, 'a'));

  struct {
    int64_t tokens;
    std::string text;
  } tokens[] = {{0, "—"}, {-3, "—"}, {999, "999"}, {1000, "1k"}, {1999, "1k"}, {2500, "2k"}};
  for (const auto& c : tokens) EXPECT_EQ(formatLedgerTokens(c.tokens), c.text) << c.tokens;

  const int64_t now = 1'700'000'000'000;
  struct {
    std::optional<int64_t> last;
    std::string text;
  } lasts[] = {{std::nullopt, "—"},    {0, "—"},
               {now + kHour, "now"},   {now - 59'000, "now"},
               {now - 90'000, "1m"},   {now - 5 * kHour, "5h"},
               {now - 3 * kDay, "3d"}, {now - kDay + 1, "23h"}};
  for (const auto& c : lasts) EXPECT_EQ(formatLedgerLast(c.last, now), c.text) << c.last.value_or(-1);

  struct {
    std::string text;
    int64_t n;
  } sessions[] = {{"", 0},           {"—", 0},  {" 12 ", 12},
                  {"7 sessions", 7}, {"x7", 0}, {"99999999999999999999", INT64_MAX}};
  for (const auto& c : sessions) EXPECT_EQ(parseLedgerSessions(c.text), c.n) << c.text;
}

TEST(DoctorLedger, SyncRowFollowsTheCaptureBacklog) {
  doctorJSON doc;
  EXPECT_EQ(syncLedgerRow(doc).status, "waiting");
  EXPECT_EQ(syncLedgerRow(doc).calls, "0");
  doc.capture.pendingSessions = 2;
  ledgerRowJSON queued = syncLedgerRow(doc);
  EXPECT_EQ(queued.status, "queued");
  EXPECT_EQ(queued.calls, "2");
  EXPECT_EQ(queued.files, "—");
  doc.capture.failedUploads = 1;
  ledgerRowJSON failing = syncLedgerRow(doc);
  EXPECT_EQ(failing.status, "failing");
  EXPECT_EQ(failing.files, "1");
  EXPECT_EQ(failing.agent, "sync");
  EXPECT_EQ(failing.filepath, "review upload queue");
  EXPECT_EQ(failing.last, "push");
}

TEST(DoctorLedger, CursorRowAndHealth) {
  doctorJSON doc;
  doc.cursor.vscdbPath = "/home/u/.config/Cursor/User/globalStorage/state.vscdb";
  doc.cursor.found = true;
  EXPECT_EQ(defaultLedgerPath("cursor", doc), "/home/u/.config/Cursor/User");
  EXPECT_EQ(defaultLedgerPath("codex", doc), "—");
  // Present database, nothing recorded from it yet: attached, green.
  EXPECT_EQ(agentLedgerStatus("cursor", 0, doc), "attached");
  EXPECT_EQ(agentLedgerStatus("claude", 0, doc), "waiting");
  EXPECT_EQ(agentLedgerStatus("claude", 3, doc), "indexed");
  doc.cursor.sessions = 4;
  EXPECT_EQ(agentLedgerStatus("cursor", 0, doc), "indexed");

  doc.ledger = {{"cursor", "", "attached", "0", "—", "0", "—"},
                {"codex", "", "waiting", "0", "—", "0", "—"},
                {"claude", "", "Indexed ", "3", "1k", "1", "5h"}};
  auto rows = agentStatsRows(doc);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].agent, "cursor");
  EXPECT_EQ(rows[0].label, "Cursor");
  EXPECT_EQ(rows[0].health, "green");
  EXPECT_EQ(rows[0].sessions, 4);  // from the Cursor status when its row counts none
  EXPECT_EQ(rows[1].health, "yellow");
  EXPECT_EQ(rows[2].health, "green");
  EXPECT_EQ(rows[2].sessions, 3);
  doc.cursor.found = false;
  EXPECT_EQ(agentStatsRows(doc)[0].health, "red");
}

TEST(DoctorLedger, AgentRowFromTheSummary) {
  doctorJSON doc;
  const int64_t now = 1'700'000'000'000;
  storage::AgentLedgerSummary s{"claude", "/work/a", 2, 2500, 1, now - 90'000};
  ledgerRowJSON r = agentLedgerRow(s, doc, now);
  EXPECT_EQ(r.agent, "claude");
  EXPECT_EQ(r.filepath, "/work/a");
  EXPECT_EQ(r.status, "indexed");
  EXPECT_EQ(r.calls, "2");
  EXPECT_EQ(r.tokens, "2k");
  EXPECT_EQ(r.files, "1");
  EXPECT_EQ(r.last, "1m");
  storage::AgentLedgerSummary none{"codex"};
  ledgerRowJSON z = agentLedgerRow(none, doc, now);
  EXPECT_EQ(z.filepath, "—");
  EXPECT_EQ(z.calls, "0");
  EXPECT_EQ(z.status, "waiting");
}

TEST(DoctorDiagnosis, Summary) {
  captureDoctorJSON c;
  c.ok = true;
  EXPECT_EQ(captureDiagnoseSummary(c), "capture ok");
  c.ok = false;
  EXPECT_EQ(captureDiagnoseSummary(c), "capture warn");
  c.hookApplicable = true;
  c.diskWarn = true;
  c.diskFreeGB = 9;
  c.uploadAuthed = true;
  c.cursorReachable = true;
  c.cursorInstalled = true;
  c.issues = captureDoctorIssues(c);
  EXPECT_EQ(captureDiagnoseSummary(c), "capture fail: VORN lifecycle hooks missing, disk free low: 9 GB");
  c.issues = {{"x", "warn", " ", ""}};
  EXPECT_EQ(captureDiagnoseSummary(c), "capture warn");

  doctorJSON doc;
  doc.capture = c;
  doc.cursor.found = true;
  EXPECT_EQ(diagnoseSummary(doc).summary, "capture warn · cursor ok");
}

TEST(DoctorDiagnosis, LastCheckIsATwelveHourClock) {
  test::TempHome home;
  home.Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(formatLastCheck(0), "12:00 AM");
  EXPECT_EQ(formatLastCheck(13 * 3600 + 4 * 60), "1:04 PM");
  EXPECT_EQ(formatLastCheck(12 * 3600 + 59 * 60), "12:59 PM");
  EXPECT_EQ(formatLastCheck(9 * 3600 + 5 * 60), "9:05 AM");
  home.Unset("TZ");
  tzset();
}

TEST(DoctorCodeIndex, Age) {
  const int64_t now = 1'700'000'000;
  EXPECT_EQ(codeIndexAge(0, now), "");
  EXPECT_EQ(codeIndexAge(now - 3600, now), "");
  EXPECT_EQ(codeIndexAge(now - 30 * 3600, now), " (1 day old)");
  EXPECT_EQ(codeIndexAge(now - 3 * 86400, now), " (3 days old)");
  EXPECT_EQ(codeIndexAge(now + 86400, now), "");
}

TEST(CaptureDoctor, DiskFree) {
  // 9.5 GiB in 4 KiB blocks.
  diskFree low = diskFreeFromBlocks((19ULL << 29) / 4096, 4096);
  EXPECT_EQ(low.gb, 9);
  EXPECT_TRUE(low.warn);
  diskFree ten = diskFreeFromBlocks((10ULL << 30) / 512, 512);
  EXPECT_EQ(ten.gb, 10);
  EXPECT_FALSE(ten.warn);
  diskFree huge = diskFreeFromBlocks(UINT64_MAX / 2, 4);
  EXPECT_GT(huge.gb, 0);
}

captureDoctorJSON healthy() {
  captureDoctorJSON c;
  c.uploadAuthed = true;
  c.cloudConfigured = true;
  c.cursorReachable = true;
  c.cursorInstalled = true;
  c.repoHooksOK = true;
  return c;
}

TEST(CaptureDoctor, OkAndIssues) {
  struct Case {
    std::string name;
    std::function<void(captureDoctorJSON&)> change;
    bool ok;
    std::vector<std::string> codes;
  } cases[] = {
      {"healthy", [](captureDoctorJSON&) {}, true, {}},
      {"stranded and exhausted rows alone",
       [](captureDoctorJSON& c) {
         c.staleStagedRows = 3;
         c.exhaustedUploads = 2;
       },
       true,
       {}},
      {"foreign global path without repair need",
       [](captureDoctorJSON& c) { c.globalHooks.conflict = "/x/hooks"; },
       true,
       {"global_hooks_overridden"}},
      {"conflict wins over incomplete",
       [](captureDoctorJSON& c) {
         c.globalHooks.conflict = "/x/hooks";
         c.globalHooks.needsRepair = true;
       },
       false,
       {"global_hooks_overridden"}},
      {"incomplete machine-wide hooks",
       [](captureDoctorJSON& c) { c.globalHooks.needsRepair = true; },
       false,
       {"global_hooks_incomplete"}},
      {"not applicable needs no hooks", [](captureDoctorJSON& c) { c.hookApplicable = false; }, true, {}},
      {"hooks that find no executable",
       [](captureDoctorJSON& c) {
         c.hookApplicable = true;
         c.hookInstalled = true;
         c.hookVORNMissing = true;
       },
       false,
       {"hook_vorn_missing"}},
      {"missing hooks are said first",
       [](captureDoctorJSON& c) {
         c.hookApplicable = true;
         c.hookVORNMissing = true;
       },
       false,
       {"hook_missing"}},
      {"no cloud endpoints: nothing to sign in to",
       [](captureDoctorJSON& c) {
         c.cloudConfigured = false;
         c.uploadAuthed = false;
       },
       true,
       {}},
      {"no Cursor on this machine",
       [](captureDoctorJSON& c) {
         c.cursorInstalled = false;
         c.cursorReachable = false;
       },
       true,
       {}},
      {"every failure in order",
       [](captureDoctorJSON& c) {
         c.hookApplicable = true;
         c.repoHooksUnreachable = 1;
         c.repoHooksMissing = 2;
         c.repoHooksOK = false;
         c.uploadAuthed = false;
         c.uploadAuthError = "bad";
         c.cursorReachable = false;  // Cursor's folder is there, its database not
         c.failedUploads = 4;
         c.diskWarn = true;
       },
       false,
       {"hook_missing", "repo_hooks_unreachable", "repo_hooks_missing", "upload_auth_invalid",
        "cursor_vscdb_missing", "capture_upload_failing", "disk_low"}},
      {"auth missing", [](captureDoctorJSON& c) { c.uploadAuthed = false; }, false, {"upload_auth_missing"}},
  };
  for (const auto& c : cases) {
    captureDoctorJSON r = healthy();
    c.change(r);
    EXPECT_EQ(captureDoctorOK(r), c.ok) << c.name;
    std::vector<std::string> codes;
    for (const auto& i : captureDoctorIssues(r)) {
      codes.push_back(i.code);
      EXPECT_EQ(i.severity, "fail");
    }
    EXPECT_EQ(codes, c.codes) << c.name;
  }
}

TEST(CaptureDoctor, IssueTexts) {
  captureDoctorJSON c = healthy();
  c.repoHooksUnreachable = 2;
  c.uploadAuthed = false;
  c.uploadAuthError = "GitHub rejected stored token; run `vorn auth logout` then `vorn auth login`";
  c.cursorReachable = false;
  c.failedUploads = 3;
  c.diskWarn = true;
  c.diskFreeGB = 9;
  auto issues = captureDoctorIssues(c);
  ASSERT_EQ(issues.size(), 5u);
  EXPECT_EQ(issues[0].message, "2 registered repo hooks unreachable");
  EXPECT_EQ(issues[1].action, c.uploadAuthError);
  EXPECT_EQ(issues[2].action, "open Cursor once so VORN can read state.vscdb");
  EXPECT_EQ(issues[3].message, "3 staged capture row(s) failed to upload");
  EXPECT_EQ(issues[3].action, "run `vorn capture sync` to see the failure");
  EXPECT_EQ(issues[4].message, "disk free low: 9 GB");
  c.cursorPath = "/p/state.vscdb";
  c.uploadError = "upload: status 500";
  issues = captureDoctorIssues(c);
  EXPECT_EQ(issues[2].action, "check Cursor state.vscdb at /p/state.vscdb");
  EXPECT_EQ(issues[3].action, "upload: status 500");
}

class CaptureDoctorHome : public ::testing::Test {
 protected:
  void SetUp() override { home.Set("NO_COLOR", "1"); }
  std::string Print(const captureDoctorJSON& c) {
    std::ostringstream out;
    printCaptureDoctor(out, c);
    return out.str();
  }
  test::TempHome home;
};

TEST_F(CaptureDoctorHome, Lines) {
  captureDoctorJSON c;
  std::string out = Print(c);
  EXPECT_EQ(out,
            "Hooks installed not checked: run `vorn doctor` inside a git repo\n"
            "Upload " +
                std::string(kNoCloudUploadText) +
                "\n"
                "Staging backlog ok: 0 pending\n"
                "Cursor not installed: no Cursor sessions to capture\n"
                "Disk used 0GB\n");
  c.cloudConfigured = true;
  c.cursorInstalled = true;
  c.cursorPath = "/c/state.vscdb";
  out = Print(c);
  EXPECT_NE(out.find("Upload warn: run `vorn auth login`\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("Cursor warn: state.vscdb missing at /c/state.vscdb; open Cursor once so VORN can read its "
               "sessions\n"),
      std::string::npos)
      << out;
  c.cursorReachable = true;
  EXPECT_NE(Print(c).find("Cursor ok: /c/state.vscdb\n"), std::string::npos);
  c = captureDoctorJSON{};

  c.hookApplicable = true;
  c.globalHooks.conflict = "/x/hooks";
  c.uploadAuthed = true;
  c.uploadAPI = "https://cloud.example";
  c.pendingExtracts = 1;
  c.pendingSessions = 2;
  c.staleStagedRows = 3;
  c.failedUploads = 2;
  c.exhaustedUploads = 1;
  c.uploadError = "status 500";
  out = Print(c);
  EXPECT_EQ(
      out,
      "Hooks installed warn: run `vorn init` in this repo\n"
      "Global hooks warn: core.hooksPath points at /x/hooks; run `vorn init --global` to restore\n"
      "Upload ok: https://cloud.example\n"
      "Staging backlog 3 pending\n"
      "Stranded staging rows 3 row(s) staged over 48h0m0s ago and never attested; they will not upload\n"
      "Upload errors warn: 2 row(s) failing, 1 gave up after 5 attempts: status 500\n"
      "Cursor not installed: no Cursor sessions to capture\n"
      "Disk used 0GB\n");

  captureDoctorJSON r;
  r.hookApplicable = true;
  r.hookInstalled = true;
  r.repoHooksOK = false;
  r.repoHooksMissing = 1;
  r.repoHooksUnreachable = 2;
  r.repoHooksTotal = 4;
  r.globalHooks.enabled = true;
  r.globalHooks.dir = "/h/hooks";
  r.uploadAuthError = "expired";
  r.cloudConfigured = true;
  out = Print(r);
  EXPECT_NE(out.find("Hooks installed warn: 1 missing, 2 unreachable of 4 repos\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Global hooks ok: /h/hooks\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Upload warn: expired\n"), std::string::npos) << out;
  r.globalHooks.needsRepair = true;
  EXPECT_NE(Print(r).find("Global hooks warn: incomplete; run `vorn init --global`\n"), std::string::npos);
  r.repoHooksOK = true;
  r.hookVORNMissing = true;
  EXPECT_NE(
      Print(r).find("Hooks installed warn: they find no vorn executable to call, so commits get no revision "
                    "id; put vorn on the search path (PATH)"),
      std::string::npos)
      << Print(r);
}

TEST_F(CaptureDoctorHome, DiskUsedLeavesOutBackupsAndLinks) {
  const std::string v = home.VornHome();
  ASSERT_TRUE(base::files::MkdirAll(v + "/logs"));
  ASSERT_TRUE(base::files::WriteAtomic(v + "/vorn.db", std::string(700, 'x'), 0600));
  ASSERT_TRUE(base::files::WriteAtomic(v + "/logs/a.log", std::string(300, 'x'), 0600));
  ASSERT_TRUE(base::files::WriteAtomic(v + "/vorn.db.backup-1", std::string(5000, 'x'), 0600));
  ASSERT_TRUE(base::files::WriteAtomic(home.Root() + "/outside", std::string(9000, 'x'), 0600));
  fs::create_symlink(home.Root() + "/outside", v + "/link");
  EXPECT_EQ(vornStorageDiskUsedBytes(), 1000);
  home.Set("VORN_HOME", home.Root() + "/nothing-here");
  EXPECT_EQ(vornStorageDiskUsedBytes(), 0);
}

// Stacks of one stored repository, written through the store.
class DoctorStoreTest : public ::testing::Test {
 protected:
  storage::Store Store() {
    auto db = storage::Open();
    EXPECT_TRUE(db) << db.error().text();
    auto s = storage::NewStore(std::move(*db));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  int64_t Repo(const std::string& root) {
    auto s = Store();
    storage::Repo r;
    r.RootPath = root;
    r.GitCommonDir = root + "/.git";
    r.Backend = "git";
    auto id = s.UpsertRepo(r);
    EXPECT_TRUE(id);
    (void)s.Close();
    return *id;
  }
  int64_t Stack(int64_t repo, const std::string& bookmark, const std::string& status, bool withChange) {
    auto s = Store();
    storage::Stack st;
    st.RepoID = repo;
    st.Name = bookmark;
    st.BookmarkName = bookmark;
    st.BaseRef = "main";
    st.BaseCommitID = "0";
    st.Status = status;
    auto id = s.UpsertStack(st);
    EXPECT_TRUE(id) << id.error().text();
    if (withChange) {
      storage::Change c;
      c.RepoID = repo;
      c.JJChangeID = "id-" + bookmark;
      c.CurrentCommitID = "c-" + bookmark;
      c.Status = "draft";
      auto cid = s.UpsertChange(c);
      EXPECT_TRUE(cid) << cid.error().text();
      EXPECT_TRUE(s.AddChangeToStack(*id, *cid, 1));
    }
    (void)s.Close();
    return *id;
  }
  test::TempHome home;
};

TEST_F(DoctorStoreTest, StacksWaitingForPublication) {
  int64_t a = Repo(home.Root() + "/a");
  int64_t b = Repo(home.Root() + "/b");
  int64_t merged = Stack(a, "vorn/feat-1", "draft", true);
  Stack(a, "vorn/empty", "draft", false);
  Stack(a, "feature/x", "draft", true);
  Stack(a, "vorn/open", "open", true);
  Stack(b, " vorn/other ", " Draft ", true);
  EXPECT_EQ(approvedStacksWaitingForPublish({}, ""), 2);
  // A root that is no repository is looked up by its root path.
  EXPECT_EQ(approvedStacksWaitingForPublish({}, home.Root() + "/a"), 1);
  EXPECT_EQ(approvedStacksWaitingForPublish({}, home.Root() + "/b"), 1);
  {
    auto s = Store();
    ASSERT_TRUE(s.MarkStackStatus(merged, "merged", 2));
    (void)s.Close();
  }
  EXPECT_EQ(approvedStacksWaitingForPublish({}, home.Root() + "/a"), 0);
  EXPECT_FALSE(isVORNOwnedStack(storage::Stack{.BookmarkName = "feature/vorn/x"}));
}

TEST_F(DoctorStoreTest, UnreadableDatabase) {
  // A folder where the database file should be: every open fails.
  ASSERT_TRUE(base::files::MkdirAll(home.VornHome() + "/vorn.db"));
  doctorJSON doc;
  doc.cursor = cursorStatus();
  EXPECT_FALSE(doc.cursor.error.empty());
  EXPECT_EQ(doc.cursor.sessions, 0);
  auto rows = captureLedgerRows(doc);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].agent, "codex");
  EXPECT_EQ(rows[1].agent, "cursor");
  EXPECT_EQ(rows[1].filepath, truncateLedgerPath(home.Home() + "/.config/Cursor/User"));
  EXPECT_EQ(rows[2].agent, "claude");
  EXPECT_EQ(rows[3].agent, "sync");
  EXPECT_EQ(approvedStacksWaitingForPublish({}, ""), 0);
}

}  // namespace
}  // namespace vorn::cli
