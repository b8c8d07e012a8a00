// The pre-push pipeline's steps: every failure kept as text while the next step still runs, the
// publication switches, and the shareable marks.
#include "hooks/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "capture/orchestrator/kept.h"
#include "hooks/adopt.h"
#include "storage/capture_stage.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/revision.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;
using capture::orchestrator::RunOptions;
using capture::orchestrator::RunResult;

// The split is at the first "..", so "a...b" leaves ".b" as the head. A lone name is a head
// without a base, and spaces around either end are trimmed. An explicit base or head replaces the
// range altogether: "a..b" with base "x" gives head "HEAD", not "b".
TEST(ParseRefRange, Table) {
  struct Case {
    const char* range;
    const char* base;
    const char* head;
    const char* wantBase;
    const char* wantHead;
  } cases[] = {
      {"abc..def", "", "", "abc", "def"}, {" abc .. def ", "", "", "abc", "def"}, {"abc", "", "", "", "abc"},
      {"", "", "", "", "HEAD"},           {"a..b", "x", "", "x", "HEAD"},         {"", "", "y", "", "y"},
      {"a...b", "", "", "a", ".b"},
  };
  for (const auto& c : cases) {
    auto [base, head] = parseRefRange(c.range, c.base, c.head);
    EXPECT_EQ(base, c.wantBase) << c.range;
    EXPECT_EQ(head, c.wantHead) << c.range;
  }
}

TEST(PushRanges, DeletionsAndTagsHaveNoneAndARangeComesOnce) {
  // An all-zero id stands for a ref that doesn't exist on that side. The 64-digit form is what a
  // SHA-256 repository sends, and it must be seen as a deletion just like the 40-digit one.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), zero(40, '0'), zero256(64, '0');
  const std::string input = "refs/heads/main " + b + " refs/heads/main " + a + "\n" +     // an update
                            "refs/heads/new " + c + " refs/heads/new " + zero + "\n" +    // a new branch
                            "refs/heads/twin " + c + " refs/heads/twin " + zero + "\n" +  // the same range
                            "(delete) " + zero + " refs/heads/gone " + a + "\n" +         // a deletion
                            "(delete) " + zero256 + " refs/heads/gone " + a + "\n" + "refs/tags/v1 " + b +
                            " refs/tags/v1 " + zero + "\n" +                // a tag
                            "HEAD " + b + " refs/tags/v2 " + zero + "\n" +  // a tag from HEAD
                            "\n  not one ref\n" + "HEAD\t" + b + "   refs/heads/other " +
                            zero;  // no final newline
  auto refs = parsePushedRefs(input);
  // Deletions and tags are still parsed; it is pushRanges that drops them. The blank line and the
  // three-word line yield no ref, while tabs, repeated spaces and a missing final newline are
  // accepted.
  ASSERT_EQ(refs.size(), 8u);
  EXPECT_EQ(refs[7].LocalRef, "HEAD");
  EXPECT_EQ(refs[7].RemoteRef, "refs/heads/other");
  auto ranges = pushRanges(refs);
  // Of eight refs, two are deletions, two go to tags, and twin repeats the range of new. That
  // leaves main, new and HEAD, in input order.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].RefRange, a + ".." + b);
  EXPECT_EQ(ranges[0].LocalRef, "refs/heads/main");
  EXPECT_EQ(ranges[0].HeadSHA, b);
  // The remote side is all zeros, so there is no base and the range is the head id alone.
  EXPECT_EQ(ranges[1].RefRange, c);
  EXPECT_EQ(ranges[1].LocalRef, "refs/heads/new");
  // This HEAD line counts because its remote ref is a branch. The other HEAD line has the same id
  // but goes to refs/tags/v2 and is dropped, so the remote ref decides, not the local name.
  EXPECT_EQ(ranges[2].RefRange, b);
  EXPECT_EQ(ranges[2].LocalRef, "HEAD");
  EXPECT_TRUE(pushRanges(parsePushedRefs("(delete) " + zero + " refs/heads/x " + a + "\n")).empty());
}

// The replaceable steps, put back after each test.
class RunPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These steps are replaceable variables outside the fixture, so they must be saved before the
    // assignments below.
    savedCapture = runCapture;
    savedRanges = runCaptureRanges;
    savedScan = revisionIDsInGitRange;
    savedMark = markCaptureShareable;
    home.Set("VORN_DISABLE_BACKGROUND_WORKERS", "1");
    repo.Write("a.txt", "one\n");
    head = repo.Commit("first");
    // The default capture fills in part of its result and then fails, which lets tests check that
    // a failed step's result is kept.
    runCapture = [this](const RunOptions& o, RunResult& r) -> Status {
      captured = o;
      r.RefRange = head;  // what the push falls back to without a range
      r.StagedExtractIDs = {"x1"};
      return Fail("boom");
    };
    // Sets a count before failing, so a test can see both the count and the error text in the
    // outcome.
    markCaptureShareable = [this](Context, const std::string& root, PushOutcome& o,
                                  const std::vector<std::string>& ids,
                                  const storage::CaptureAttestation& acceptor, storage::CaptureStage*) {
      markedRoot = root;
      markedIDs = ids;
      markedAcceptor = acceptor;
      o.ShareableExtract = 1;
      return Status(Fail("mark failed"));
    };
  }
  // The replacements capture the fixture or a test's locals by reference. Left in place, they
  // would dangle once the test is over.
  void TearDown() override {
    runCapture = savedCapture;
    runCaptureRanges = savedRanges;
    revisionIDsInGitRange = savedScan;
    markCaptureShareable = savedMark;
  }

  // Valid after SetUp has made the first commit; until then head is empty.
  PushOptions Options() const {
    PushOptions o;
    o.RepoRoot = repo.Dir();
    o.Remote = "origin";
    o.RefRange = head;
    o.LocalRef = "refs/heads/main";
    o.HeadSHA = head;
    return o;
  }

  test::TempHome home;
  // Takes its path from home, so it must be declared after it.
  test::GitRepo repo{home.Root() + "/repo"};
  std::string head;
  RunOptions captured;
  std::string markedRoot;
  std::vector<std::string> markedIDs;
  // The "unset" values show whether marking ran at all: an empty name in a later check means the
  // step was called with an empty acceptor, not that it was skipped.
  storage::CaptureAttestation markedAcceptor{"unset", "unset"};
  decltype(runCapture) savedCapture;
  decltype(runCaptureRanges) savedRanges;
  decltype(revisionIDsInGitRange) savedScan;
  decltype(markCaptureShareable) savedMark;
};

TEST_F(RunPushTest, CaptureFailureStillRunsEveryLaterStep) {
  revisionIDsInGitRange = [](Context, const std::string&,
                             const std::string& range) -> Result<std::vector<std::string>> {
    // The test clears RefRange, so a non-empty range here has to come from the result of the
    // failed capture.
    EXPECT_FALSE(range.empty());
    return std::vector<std::string>{"rev-1"};
  };
  repo.Git("config", "user.name", "Ada Dev");
  repo.Git("config", "user.email", "ada@example.com");
  PushOptions o = Options();
  // Without a range the ends come from Base and the default head. HeadSHA is still set by
  // Options(), yet the capture is expected to get "HEAD".
  o.RefRange = "";
  o.Base = "main";
  o.Tools = {};
  auto out = RunPush({}, o);
  EXPECT_EQ(captured.RepoRoot, repo.Dir());
  EXPECT_EQ(captured.Base, "main");
  EXPECT_EQ(captured.Head, "HEAD");
  // An empty tool list is filled with these three names, in this order.
  EXPECT_EQ(captured.Tools, (std::vector<std::string>{"claude", "codex", "cursor"}));
  EXPECT_TRUE(captured.HomeDir.empty());
  EXPECT_EQ(out.CaptureError, "boom");
  EXPECT_EQ(out.Capture.RefRange, head);  // kept although the capture failed
  EXPECT_EQ(out.RevisionIDs, (std::vector<std::string>{"rev-1"}));
  EXPECT_EQ(markedRoot, repo.Dir());
  // The ids found by the scan are the ones handed on to marking, even though the capture failed.
  EXPECT_EQ(markedIDs, out.RevisionIDs);
  EXPECT_EQ(markedAcceptor.Name, "Ada Dev");
  EXPECT_EQ(markedAcceptor.Email, "ada@example.com");
  EXPECT_EQ(out.ShareableError, "mark failed");
  EXPECT_EQ(out.ShareableExtract, 1);
  EXPECT_TRUE(out.SkipReason.empty());
  // The store knows no such repository yet: nothing to repair, no error.
  EXPECT_EQ(out.RecoveryError, "");
  EXPECT_EQ(out.AttachError, "");
  // Publication is queued although both capture and marking failed, so neither error may end the
  // run early.
  EXPECT_TRUE(out.Publication.Queued) << out.PublicationError;
  EXPECT_TRUE(fs::exists(out.Publication.QueuePath));
}

TEST_F(RunPushTest, ScanFailureSkipsRecoveryAndPublicationSwitch) {
  revisionIDsInGitRange = [](Context, const std::string&,
                             const std::string&) -> Result<std::vector<std::string>> {
    return Fail("no git");
  };
  // The value is "0", yet the checks below expect nothing queued, no error and no outbox
  // directory. Reading "0" as off would change that.
  home.Set("VORN_SUPPRESS_ADOPTED_PUBLICATION", "0");
  repo.Git("config", "user.name", "Ada Dev");  // no email: the acceptor stays empty
  auto out = RunPush({}, Options());
  // The step's own prefix is put in front of the scan's error, so the text says which step failed.
  EXPECT_EQ(out.RecoveryError, "scan VORN revision trailers: no git");
  // Empty rather than "unset": marking still ran after the failed scan, and a name without an
  // email gives no acceptor at all, not half of one.
  EXPECT_EQ(markedAcceptor.Name, "");
  EXPECT_EQ(markedAcceptor.Email, "");
  EXPECT_TRUE(out.RevisionIDs.empty());
  EXPECT_FALSE(out.Publication.Queued);
  EXPECT_EQ(out.PublicationError, "");
  EXPECT_FALSE(fs::exists(home.VornHome() + "/publish-outbox"));
}

TEST_F(RunPushTest, GatesStopBeforeAnyStep) {
  bool ran = false;
  // Succeeds and just records the call, so a gate that lets the push through shows up in ran.
  runCapture = [&](const RunOptions&, RunResult&) -> Status {
    ran = true;
    return {};
  };
  home.Set("VORN_CAPTURE_PAUSED", "1");
  auto paused = RunPush({}, Options());
  EXPECT_EQ(paused.SkipReason, "capture is paused (VORN_CAPTURE_PAUSED or ~/.vorn/pause-capture)");
  // The pause has to be lifted first, or it could answer in place of the opt-out being tested
  // next.
  home.Unset("VORN_CAPTURE_PAUSED");
  repo.Git("config", "vorn.enabled", "false");
  auto optedOut = RunPush({}, Options());
  EXPECT_EQ(optedOut.SkipReason, "this repository opted out (git config vorn.enabled false)");
  // The flag separates an opted-out repository from a paused capture; both set SkipReason, but the
  // pause must leave it false.
  EXPECT_TRUE(optedOut.OptedOut);
  EXPECT_FALSE(paused.OptedOut);
  // Neither call may leave a trace: no capture, no marking and no outbox directory.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(markedRoot.empty());
  EXPECT_FALSE(fs::exists(home.VornHome() + "/publish-outbox"));
}

// A push of several refs: one capture of all its ranges (after the ranges earlier pushes kept),
// then each range's own revision scan, marks and artifact; the once-per-push findings in the
// first outcome. A push of deletions and tags alone runs nothing.
TEST_F(RunPushTest, OneCaptureServesEveryRangeOfAPush) {
  repo.Write("b.txt", "two\n");
  // The trailer puts rev-2 in the commit message, which is the id expected in the first outcome
  // below.
  const std::string second = repo.Commit(vcs::StampRevisionTrailer("second", "rev-2"));
  // Stands for a range an earlier push left behind. It has the same ends as this push's update of
  // main, yet it is still captured on its own.
  ASSERT_TRUE(capture::orchestrator::KeepRange({repo.Dir(), head, second, {}, {}}));
  std::vector<std::string> single, many;
  // The kept range is expected through this single-range step and the push's own ranges through
  // runCaptureRanges. Separate lists show which step got what.
  runCapture = [&](const RunOptions& o, RunResult& r) -> Status {
    single.push_back(o.Base + ".." + o.Head);
    r.RefRange = o.Base + ".." + o.Head;
    return {};
  };
  runCaptureRanges = [&](const RunOptions& o, const std::vector<capture::orchestrator::RangeEnds>& ends,
                         std::vector<RunResult>& results) {
    // The push asks for unstaged ranges to be kept; the sync's pass over kept ranges, tested
    // further down, must pass false.
    EXPECT_TRUE(o.KeepUnstaged);
    for (const auto& e : ends) many.push_back(e.Base + ".." + e.Head);
    // One result per range, in the order of ends, and the returned statuses follow the same order.
    // Here the first range succeeds and the second fails.
    results.assign(ends.size(), RunResult{});
    results[0].RefRange = head + ".." + second;
    results[0].RevisionIDs = std::vector<std::string>{"rev-2"};
    results[1].RefRange = second;
    return std::vector<Status>{Status{}, Status(Fail("stage extract: database is locked"))};
  };
  std::vector<std::string> scanned;
  revisionIDsInGitRange = [&](Context, const std::string&,
                              const std::string& range) -> Result<std::vector<std::string>> {
    scanned.push_back(range);
    return std::vector<std::string>{};
  };
  std::vector<std::vector<std::string>> marked;
  markCaptureShareable = [&](Context, const std::string&, PushOutcome&, const std::vector<std::string>& ids,
                             const storage::CaptureAttestation&, storage::CaptureStage*) -> Status {
    marked.push_back(ids);
    return {};
  };
  const std::string zero(40, '0');
  PushOptions o;
  o.RepoRoot = repo.Dir();
  o.Remote = "origin";
  // Four refs give two ranges: main is head..second, b1 is second without a base, b2 repeats b1's
  // range and the tag has none.
  o.Refs = parsePushedRefs("refs/heads/main " + second + " refs/heads/main " + head + "\n" +
                           "refs/heads/b1 " + second + " refs/heads/b1 " + zero + "\n" + "refs/heads/b2 " +
                           second + " refs/heads/b2 " + zero + "\n" + "refs/tags/v1 " + second +
                           " refs/tags/v1 " + zero + "\n");
  auto outs = RunPushRefs({}, o);
  EXPECT_EQ(single, (std::vector<std::string>{head + ".." + second}));  // the kept range
  // Both ranges arrive in one call. The new branch has an empty base, hence the text that starts
  // with "..".
  EXPECT_EQ(many, (std::vector<std::string>{head + ".." + second, ".." + second}));
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_TRUE(outs[0].Captured);
  EXPECT_EQ(outs[0].CaptureError, "");
  // The ids are those of what the ref sends, from the push's one walk.
  EXPECT_EQ(outs[0].RevisionIDs, std::vector<std::string>{"rev-2"});
  // A range's failure stays in its own outcome: the first has no error, and the second is still
  // queued for publication below.
  EXPECT_FALSE(outs[1].Captured);
  EXPECT_EQ(outs[1].CaptureError, "stage extract: database is locked");
  EXPECT_EQ(scanned, std::vector<std::string>{});  // no range is scanned again
  EXPECT_EQ(marked.size(), 3u);                    // the kept range's, then one per range
  EXPECT_TRUE(outs[0].Publication.Queued) << outs[0].PublicationError;
  EXPECT_TRUE(outs[1].Publication.Queued) << outs[1].PublicationError;
  EXPECT_EQ(outs[0].Publication.QueueID, outs[1].Publication.QueueID);  // one head, one artifact

  // Emptied so that the last check sees calls from the next push alone.
  many.clear();
  o.Refs = parsePushedRefs("refs/tags/v2 " + second + " refs/tags/v2 " + zero + "\n(delete) " + zero +
                           " refs/heads/b1 " + second + "\n");
  EXPECT_TRUE(RunPushRefs({}, o).empty());
  EXPECT_TRUE(many.empty());
}

// The background sync's pass over the kept ranges: each repository's ranges in order, with their
// own ends and tools (one kept without a base is its head's history again, not the default
// base's range); one that stages or no longer resolves goes, one still busy stays, and nothing
// runs while capture is paused or for a repository that opted out.
TEST_F(RunPushTest, KeptRangesOfEveryRepositoryAreCapturedBySync) {
  namespace orch = capture::orchestrator;
  test::GitRepo optedOut{home.Root() + "/opted-out"};
  optedOut.Write("b.txt", "b\n");
  optedOut.Commit("b");
  optedOut.Git("config", "vorn.enabled", "false");
  // Nothing is created at this path, so its kept range belongs to a repository that isn't there.
  const std::string gone = home.Root() + "/gone";
  // Each head names the fate its range is to meet, and the stub below picks its answer by that
  // name. The ranges of repo are deliberately mixed with those of the others.
  for (const orch::KeptRange& r : std::vector<orch::KeptRange>{{repo.Dir(), "b1", "staged", {"codex"}, {}},
                                                               {gone, "b2", "unresolved", {}, {}},
                                                               {optedOut.Dir(), "b3", "skipped", {}, {}},
                                                               {repo.Dir(), "b4", "busy", {}, {}},
                                                               {repo.Dir(), "", "busy-whole", {}, {}}}) {
    ASSERT_TRUE(orch::KeepRange(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // kept files are ordered by their millisecond
  }
  std::vector<std::string> ran;
  runCapture = [&](const RunOptions& o, RunResult& r) -> Status {
    // Records whether the run asked for a head's whole history or for a base..head range, so the
    // range kept without a base can be told from one given a default base.
    ran.push_back(o.RepoRoot + " " + (o.HeadHistory ? "history of " + o.Head : o.Base + ".." + o.Head) + " " +
                  base::Join(o.Tools, ","));
    EXPECT_FALSE(o.KeepUnstaged);
    // Fails before RefRange is set, while the busy case fails after it. The two failures thus
    // differ in the result as well as in their message.
    if (o.Head == "unresolved") return Fail("commit count: bad revision");
    r.RefRange = o.Base + ".." + o.Head;
    // Matches both "busy" and "busy-whole", so a range with a base and one without meet the same
    // failure.
    if (o.Head.starts_with("busy")) return Fail("stage extract: database is locked");
    r.StagedExtractIDs = {"x-" + o.Head};
    return {};
  };
  std::vector<std::vector<std::string>> marked;
  markCaptureShareable = [&](Context, const std::string&, PushOutcome& o, const std::vector<std::string>&,
                             const storage::CaptureAttestation&, storage::CaptureStage*) -> Status {
    marked.push_back(o.Capture.StagedExtractIDs);
    return {};
  };

  home.Set("VORN_CAPTURE_PAUSED", "1");
  // A paused pass reports no problem and must also leave the kept ranges alone, since the next
  // call has to find them.
  EXPECT_TRUE(CaptureKeptRanges({}).empty());
  EXPECT_TRUE(ran.empty());
  home.Unset("VORN_CAPTURE_PAUSED");

  auto problems = CaptureKeptRanges({});
  // The three ranges of repo run together in the order they were kept, although gone's was kept
  // between them. The opted-out repository does not appear. "codex" is used as it was kept, and an
  // empty list becomes the three default tools.
  EXPECT_EQ(ran, (std::vector<std::string>{repo.Dir() + " b1..staged codex",
                                           repo.Dir() + " b4..busy claude,codex,cursor",
                                           repo.Dir() + " history of busy-whole claude,codex,cursor",
                                           gone + " b2..unresolved claude,codex,cursor"}));
  // Ranges that fail are reported whether they stay or go. One without a base is named by its head
  // alone.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          repo.Dir() + ": kept range b4..busy: stage extract: database is locked",
                          repo.Dir() + ": kept range busy-whole: stage extract: database is locked",
                          gone + ": kept range b2..unresolved: commit count: bad revision"}));
  // Marking runs once, for the range that staged something; failed captures are not marked.
  EXPECT_EQ(marked, (std::vector<std::vector<std::string>>{{"x-staged"}}));
  std::vector<std::string> left;
  for (const auto& r : orch::KeptRanges(repo.Dir())) left.push_back(r.Head);
  for (const auto& r : orch::KeptRanges(optedOut.Dir())) left.push_back(r.Head);
  for (const auto& r : orch::KeptRanges(gone)) left.push_back(r.Head);
  // The busy ranges and the opted-out one remain. The unresolved range was reported above but is
  // gone from the store, as is the staged one.
  EXPECT_EQ(left, (std::vector<std::string>{"busy", "busy-whole", "skipped"}));
}

TEST(MarkShareable, WithoutGitIdentityRowsAreStillMarked) {
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  {
    // This stager lives in an inner scope, so it is destroyed before markShareable runs.
    auto stage = storage::OpenCaptureStager();
    ASSERT_TRUE(stage);
    storage::StagedExtract e;
    e.ID = "x1";
    e.RepoRoot = repo.Dir();
    e.RefRange = "a..b";
    e.PayloadJSON = "{}";
    e.RevisionID = "rev-1";
    ASSERT_TRUE(stage->StageExtract(e));
    // The same struct is staged again with a new id and revision; the other fields carry over from
    // x1.
    e.ID = "x2";
    e.RevisionID = "rev-2";
    ASSERT_TRUE(stage->StageExtract(e));
    storage::StagedSession s;
    s.ID = "s1";
    s.SessionID = "sess";
    s.Tool = "claude";
    s.PayloadJSON = "{}";
    s.RevisionID = "rev-2";
    ASSERT_TRUE(stage->StageSession(s));
  }
  PushOutcome out;
  // x1 is reached by its staged id, as its rev-1 is not in the list passed below. x2 and s1 are
  // reached by rev-2. That makes two extracts and one session.
  out.Capture.StagedExtractIDs = {"x1"};
  ASSERT_TRUE(markShareable({}, repo.Dir(), out, {"rev-2"}));
  EXPECT_EQ(out.ShareableExtract, 2);
  EXPECT_EQ(out.ShareableSession, 1);
  auto stage = storage::OpenCaptureStager();
  ASSERT_TRUE(stage);
  auto rows = stage->ShareableExtracts();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    // No identity was configured or passed, so the rows are marked with an empty acceptor instead
    // of being refused.
    EXPECT_EQ(r.AcceptorName, "");
    EXPECT_EQ(r.AcceptorEmail, "");
  }

  // With an identity, it is the acceptor.
  repo.Git("config", "user.name", "Ada Dev");
  repo.Git("config", "user.email", "ada@example.com");
  auto who = gitCaptureAttestation({}, repo.Dir());
  ASSERT_TRUE(who);
  EXPECT_EQ(who->Name, "Ada Dev");
  EXPECT_EQ(who->Email, "ada@example.com");
  repo.Git("config", "--unset", "user.email");
  // A name without an email is an error, not a partial identity. git config exits with 1 for a key
  // that isn't set, and the message names that key.
  auto half = gitCaptureAttestation({}, repo.Dir());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message, "git config user.email: exit status 1");
}

}  // namespace
}  // namespace vorn::hooks
