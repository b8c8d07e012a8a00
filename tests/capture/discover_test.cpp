/*
 * Runs session discovery and per-source parsing against throwaway data. The discovery tests write
 * transcripts with chosen modification times under a temporary home, call Discover with a
 * repository root and a time window, and compare the sessions that come back with literal
 * expectations. Path, modification time and content together decide whether a transcript counts,
 * so the file names often say which rule a file exercises. The ParseAllPerSource tests skip
 * discovery: they hand a built list of sessions to parsers and check the events, ids, warnings and
 * digests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "capture/parsers/claude/claude.h"
#include "capture/parsers/parsers.h"
#include "ingest/cursor/cursor.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/times.h"

namespace vorn::capture::parsers {
namespace {

using test::ms;
constexpr int64_t kSecond = 1000, kHour = 3600 * kSecond, kDay = 24 * kHour;

// The pushed commits' window.
const int64_t kSince = ms("2025-03-10T10:00:00Z");
const int64_t kUntil = kSince + kHour;

// Writes the file with its modification time at mtimeMS.
void place(const std::string& path, const std::string& content, int64_t mtimeMS) {
  // The write comes first because writing sets the modification time to now; stamping before it
  // would be undone.
  test::WriteFile(path, content);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mtimeMS / 1000;
  // The remainder below a second becomes nanoseconds: 1500 ms gives 1 s and 500000000 ns. Both
  // parts are right only for times that are not negative.
  ts[0].tv_nsec = ts[1].tv_nsec = (mtimeMS % 1000) * 1000000;
  // A failed ASSERT returns from this helper only, so the calling test records the failure and
  // still runs on. ASSERT also requires the function to return void.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The agents' folder names for a root: "/" as "-" (Claude Code with a leading "-", Cursor
// without the outer slashes), and the same with every other non-alphanumeric character too.
std::string dashed(std::string s, bool allPunctuation) {
  // With false, "work/my_app.v2" becomes "work-my_app.v2"; with true it becomes "work-my-app-v2".
  // The cast matters because isalnum is undefined for negative char values, which non-ASCII bytes
  // can have.
  for (char& c : s)
    if (c == '/' || (allPunctuation && !isalnum(static_cast<unsigned char>(c)))) c = '-';
  return s;
}

// Flattens each session to one string, so a single vector comparison checks tool, kind, id, path
// and order together. The prefix is cut off because the temporary directory's name is not known to
// the expectations.
std::vector<std::string> summary(const std::vector<DiscoveredSession>& sessions, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& s : sessions)
    out.push_back(s.Tool + " " + s.Kind + " " + s.SessionID + " " + base::TrimPrefix(s.Path, prefix));
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own TempHome and no
// transcripts carry over from another test.
class DiscoverTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below call it, and members are initialized in
  // order of declaration.
  test::TempHome home;
  // Underscore and dot: the agents' folder names differ from a plain slash replacement.
  std::string root = home.Root() + "/work/my_app.v2";
  std::string claude = home.Home() + "/.claude/projects/";
  std::string cursor = home.Home() + "/.cursor/projects/";

  // Writing a file brings the repository directory itself into being, which the linked-root test
  // needs for its link to resolve.
  void SetUp() override { test::WriteFile(root + "/.keep", ""); }

  // Leaving the tools empty selects all of them, as the tool list test shows. The location
  // overrides are left unset, so discovery looks under the temporary home until a test sets them.
  DiscoverOptions Options(std::vector<std::string> tools = {}) {
    DiscoverOptions o;
    o.RepoRoot = root;
    o.Since = kSince;
    o.Until = kUntil;
    o.Tools = std::move(tools);
    return o;
  }
};

TEST_F(DiscoverTest, FindsExactlyTheRepositorysTranscriptsInsideTheWindows) {
  const std::string mention = "{\"cwd\":\"" + root + "/src\"}\n";
  const std::string in = "{}\n";
  // Paths below the home directory.
  auto place = [&](const std::string& rel, const std::string& content, int64_t mtimeMS) {
    // The lambda hides the namespace-level function of the same name, so the call has to be
    // qualified to reach it.
    capture::parsers::place(home.Home() + "/" + rel, content, mtimeMS);
  };
  // Claude Code: the repository's own folders need no mention; the window is the commits'.
  const std::string own = ".claude/projects/-" + dashed(root.substr(1), false);
  const std::string own2 = ".claude/projects/-" + dashed(root.substr(1), true);
  // The start of the window is inclusive: a file stamped exactly kSince is expected, and the one a
  // second earlier is not.
  place(own + "/edge.jsonl", in, kSince);
  place(own + "/early.jsonl", in, kSince - kSecond);
  place(own + "/in.jsonl", in, kSince + 10 * 60 * kSecond);
  place(own + "/late.jsonl", in, kUntil + kSecond);
  place(own + "/notes.txt", in, kSince);
  place(own + "/sess1/subagents/child.jsonl", in, kSince);
  place(own + "/sess1/other.jsonl", in, kSince);  // only subagents/ counts below a session
  place(own2 + "/alt.jsonl", in, kSince);
  // Other projects' sessions count when they mention the repository: newest first, never twice.
  const std::string other = ".claude/projects/-elsewhere";
  // Mentions the repository and lies in the window, yet is absent from the expected list: the
  // session id "in" was already supplied by the repository's own folder.
  place(other + "/in.jsonl", mention, kSince);
  place(other + "/mention.jsonl", mention, kSince + kSecond);
  place(other + "/newer.jsonl", mention, kSince + 2 * kSecond);
  // The root is followed by "-old" here, not by a slash, so for Claude Code this names another
  // directory and does not count.
  place(other + "/sibling.jsonl", "{\"cwd\":\"" + root + "-old/src\"}\n", kSince);
  place(other + "/silent.jsonl", in, kSince);
  place(other + "/outside.jsonl", mention, kUntil + kSecond);
  // The latest of the mentioning files, so it leads them in the expected order: three seconds
  // after kSince, then two (newer), then one (mention).
  place(other + "/p2/subagents/kid.jsonl", mention, kSince + 3 * kSecond);

  // Codex: seven days either side, the repository named in the first 16 KiB.
  const std::string codex = ".codex/sessions/2025/03/";
  place(codex + "01/rollout-old.jsonl", mention, kSince - 8 * kDay);
  place(codex + "03/rollout-six.jsonl", mention, kSince - 6 * kDay);
  // The 16384 spaces fill the searched 16 KiB exactly, so the mention starts on the first byte
  // past it and the file is left out.
  place(codex + "03/rollout-far.jsonl", std::string(16384, ' ') + mention, kSince);
  // Has the right time and content, but lacks the "rollout-" start of the name and is therefore
  // not expected.
  place(codex + "03/other-name.jsonl", mention, kSince);
  place(codex + "10/rollout-sibling.jsonl", "{\"cwd\":\"" + root + "-old\"}\n", kSince);  // a prefix counts
  // The margin is measured from each end of the window: six days past kUntil is still inside,
  // eight days past it is not.
  place(codex + "16/rollout-after.jsonl", mention, kUntil + 6 * kDay);
  place(codex + "18/rollout-later.jsonl", mention, kUntil + 8 * kDay);

  // Cursor: its project folder is the repository's; seven days either side, newest first.
  const std::string agent = ".cursor/projects/" + dashed(root.substr(1), false) + "/agent-transcripts/";
  const std::string agent2 = ".cursor/projects/" + dashed(root.substr(1), true) + "/agent-transcripts/";
  place(agent + "t1.jsonl", in, kSince);
  // A day past the commits' window would rule out a Claude Code session, but the wider margin
  // keeps this one.
  place(agent + "t2.jsonl", in, kUntil + kDay);
  place(agent + "abc/subagents/def.jsonl", in, kSince - 6 * kDay);
  place(agent + "stale.jsonl", in, kSince - 8 * kDay);
  place(agent + "t3.txt", in, kSince);
  // Lies in the other spelling of the project folder. Its time falls between t2 and t1, and so
  // does its place in the expected list, which shows that both folders are merged before sorting.
  place(agent2 + "x.jsonl", in, kUntil);
  // The state database counts whatever its age; its reader filters it.
  const std::string db = ".config/Cursor/User/globalStorage/state.vscdb";
  place(db, "", kSince - 100 * kDay);

  auto d = Discover(Options());
  ASSERT_TRUE(d) << d.error().message;
  // Tools come in the order claude, codex, cursor, each with its own sorting. Claude's own folders
  // are not newest first: edge precedes in, although in is ten minutes later. A subagent's id
  // joins the parent session's folder name and the file's stem, as in sess1:subagent:child.
  const std::vector<std::string> want = {
      "claude jsonl edge " + own + "/edge.jsonl",
      "claude jsonl in " + own + "/in.jsonl",
      "claude jsonl sess1:subagent:child " + own + "/sess1/subagents/child.jsonl",
      "claude jsonl alt " + own2 + "/alt.jsonl",
      "claude jsonl p2:subagent:kid " + other + "/p2/subagents/kid.jsonl",
      "claude jsonl newer " + other + "/newer.jsonl",
      "claude jsonl mention " + other + "/mention.jsonl",
      "codex jsonl rollout-six " + codex + "03/rollout-six.jsonl",
      "codex jsonl rollout-sibling " + codex + "10/rollout-sibling.jsonl",
      "codex jsonl rollout-after " + codex + "16/rollout-after.jsonl",
      "cursor jsonl cursor:t2 " + agent + "t2.jsonl",
      "cursor jsonl cursor:x " + agent2 + "x.jsonl",
      "cursor jsonl cursor:t1 " + agent + "t1.jsonl",
      "cursor jsonl cursor:abc:subagent:def " + agent + "abc/subagents/def.jsonl",
      "cursor cursor_vscdb state.vscdb " + db,
  };
  EXPECT_EQ(summary(d->Sessions, home.Home() + "/"), want);
  EXPECT_TRUE(d->Problems.empty());
  EXPECT_TRUE(d->ProblemStrings().empty());
  EXPECT_EQ(ingest::cursor::DefaultVSCDBPath().value_or(""), home.Home() + "/" + db);

  // Overridden locations are read instead.
  std::string elsewhere = home.Root() + "/other-home";
  // The text after the last slash is the whole folder name, because dashed has already turned the
  // root's own slashes into "-".
  const std::string ownName = own.substr(own.rfind('/') + 1);
  capture::parsers::place(elsewhere + "/claude/" + ownName + "/o.jsonl", in, kSince);
  capture::parsers::place(elsewhere + "/codex/rollout-o.jsonl", mention, kSince);
  auto o = Options({"claude", "codex", "cursor"});
  o.ClaudeDir = elsewhere + "/claude";
  o.CodexDir = elsewhere + "/codex";
  // No file is written at this path, and the expected result is simply no database session, not an
  // error.
  o.CursorVSCDB = elsewhere + "/none.vscdb";
  // Moves the Cursor project lookup as well. With the home directory left unset, the Cursor
  // transcripts written above would be found again and break the comparison.
  o.HomeDir = elsewhere;
  auto moved = Discover(o);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(summary(moved->Sessions, elsewhere + "/"),
            (std::vector<std::string>{"claude jsonl o claude/" + ownName + "/o.jsonl",
                                      "codex jsonl rollout-o codex/rollout-o.jsonl"}));
}

// Names are trimmed and compared without regard to case, and a repeated name runs its leg once.
// Asking for cursor before CLAUDE still returns c before cursor:k. An unknown name selects nothing
// and raises no problem, whereas an empty list selects every tool.
TEST_F(DiscoverTest, ToolListChoosesTheLegsInTheirFixedOrder) {
  std::string own = claude + "-" + dashed(root.substr(1), false);
  place(own + "/c.jsonl", "{}\n", kSince);
  place(cursor + dashed(root.substr(1), false) + "/agent-transcripts/k.jsonl", "{}\n", kSince);
  struct Case {
    std::vector<std::string> tools;
    std::vector<std::string> want;  // session ids
  } cases[] = {
      {{"Cursor ", "cursor", ""}, {"cursor:k"}},
      {{"cursor", "CLAUDE"}, {"c", "cursor:k"}},
      {{"bogus"}, {}},
      {{}, {"c", "cursor:k"}},
  };
  for (const auto& c : cases) {
    auto d = Discover(Options(c.tools));
    ASSERT_TRUE(d) << d.error().message;
    std::vector<std::string> ids;
    for (const auto& s : d->Sessions) ids.push_back(s.SessionID);
    EXPECT_EQ(ids, c.want) << base::Join(c.tools, ",");
    EXPECT_TRUE(d->Problems.empty());
  }
}

TEST_F(DiscoverTest, ProblemsOfEveryToolAndOfSome) {
  // A file where each tool's folder should be: unreadable, not missing.
  std::string file = home.Root() + "/plain-file";
  test::WriteFile(file, "");
  auto o = Options();
  // Opening a path below a plain file fails with "not a directory" rather than "no such file", so
  // discovery has to report it instead of treating the folder as absent.
  o.ClaudeDir = file;
  o.CodexDir = file;
  o.CursorVSCDB = file + "/state.vscdb";
  // Both spellings of the repository's folder are tried, so each one adds its own line to the
  // Claude Code part of the message.
  std::string own = file + "/-" + dashed(root.substr(1), false),
              own2 = file + "/-" + dashed(root.substr(1), true);
  auto all = Discover(o);
  ASSERT_FALSE(all);
  // Fixes the nesting of the message: the failures within one tool are separated by newlines, the
  // tools by "; ". Claude Code has three lines, two for the repository's own folders and one for
  // listing their parent.
  EXPECT_EQ(all.error().message,
            "session discovery failed for every tool: "
            "claude: read " +
                own + ": open " + own +
                ": not a directory\n"
                "read " +
                own2 + ": open " + own2 +
                ": not a directory\n"
                "read " +
                file + ": open " + file +
                ": not a directory; "
                "codex: walk " +
                file + ": read " + file + ": open " + file +
                ": not a directory; "
                "cursor: state.vscdb: stat " +
                file + "/state.vscdb: not a directory");

  // A leg that finds something keeps the discovery going, problems and all.
  place(home.Root() + "/state.vscdb", "", kSince);
  // Only the Cursor leg is repaired. Claude Code and Codex still fail, which leaves two problems
  // in leg order, so index 1 is codex.
  o.CursorVSCDB = home.Root() + "/state.vscdb";
  auto some = Discover(o);
  ASSERT_TRUE(some) << some.error().message;
  ASSERT_EQ(some->Sessions.size(), 1u);
  EXPECT_EQ(some->Sessions[0].Kind, "cursor_vscdb");
  ASSERT_EQ(some->Problems.size(), 2u);
  EXPECT_EQ(some->ProblemStrings()[1],
            "codex: walk " + file + ": read " + file + ": open " + file + ": not a directory");
  // Without an error attached, the text is the bare tool name, with no colon after it.
  EXPECT_EQ((ToolProblem{"codex", std::nullopt}.String()), "codex");

  // Missing folders are no problem at all, and nothing found is no failure.
  auto empty = Discover(Options());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->Sessions.empty());
  EXPECT_TRUE(empty->Problems.empty());
}

TEST_F(DiscoverTest, StateDatabaseUnderTheConfigurationFolder) {
  const std::string rest = "/Cursor/User/globalStorage/state.vscdb";
  home.Set("XDG_CONFIG_HOME", home.Root() + "/xdg");
  place(home.Root() + "/xdg" + rest, "", kSince);
  EXPECT_EQ(ingest::cursor::DefaultVSCDBPath().value_or(""), home.Root() + "/xdg" + rest);
  auto d = Discover(Options({"cursor"}));
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->Sessions.size(), 1u);
  EXPECT_EQ(d->Sessions[0].Path, home.Root() + "/xdg" + rest);

  // The lookup falls back to .config under the home directory. Nothing was written there, so the
  // same request now succeeds with no sessions.
  home.Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(ingest::cursor::DefaultVSCDBPath().value_or(""), home.Home() + "/.config" + rest);
  auto none = Discover(Options({"cursor"}));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Sessions.empty());
}

TEST_F(DiscoverTest, MentionSearchReadsAcrossChunkBoundaries) {
  const size_t chunk = 262144;
  // The trailing slash is part of what is searched for, which is what keeps a sibling such as
  // "my_app.v2-old" from matching.
  const std::string needle = root + "/";
  struct Case {
    std::string name;
    size_t offset;  // where the needle starts in a file of filler
    bool found;
  } cases[] = {
      {"start", 0, true},
      {"straddles-first", chunk - needle.size() / 2, true},
      {"ends-at-first", chunk - needle.size(), true},
      {"starts-at-second", chunk, true},
      {"straddles-second", 2 * chunk - 1, true},
  };
  for (const auto& c : cases) {
    std::string body(c.offset, 'x');
    // The filler after the needle keeps the match away from the end of the file, so more data
    // follows it in each case.
    body += needle + std::string(chunk / 2, 'y');
    place(claude + "-p-" + c.name + "/" + c.name + ".jsonl", body, kSince);
  }
  // The needle cut by one byte at the boundary is no mention.
  std::string cut(chunk - 4, 'x');
  // Four bytes of the needle lie before the boundary and the rest after it, with "Z" where the
  // final slash belongs. Joining the two halves must not turn a near match into a hit.
  cut += needle.substr(0, needle.size() - 1) + "Z" + std::string(100, 'y');
  place(claude + "-p-cut/cut.jsonl", cut, kSince);

  auto d = Discover(Options({"claude"}));
  ASSERT_TRUE(d) << d.error().message;
  std::vector<std::string> ids;
  for (const auto& s : d->Sessions) ids.push_back(s.SessionID);
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.found) want.push_back(c.name);
  // The files share one modification time and their order is not under test, so both lists are
  // sorted before comparing.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(DiscoverTest, ALinkedRootIsFoundByItsResolvedPathToo) {
  std::string link = home.Root() + "/link";
  ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
  place(claude + "-elsewhere/real.jsonl", "{\"cwd\":\"" + root + "/src\"}\n", kSince);
  place(claude + "-elsewhere/linked.jsonl", "{\"cwd\":\"" + link + "/x\"}\n", kSince + kSecond);
  // The repository's own folder is named after the path as given.
  place(claude + "-" + dashed(link.substr(1), false) + "/own.jsonl", "{}\n", kSince);
  auto o = Options({"claude"});
  // The trailing slash must not reach the folder name: own.jsonl lies in a folder named without a
  // closing "-" and is still expected. It also comes first although linked is a second newer,
  // since the repository's own folders precede the mentions.
  o.RepoRoot = link + "/";
  auto d = Discover(o);
  ASSERT_TRUE(d) << d.error().message;
  std::vector<std::string> ids;
  for (const auto& s : d->Sessions) ids.push_back(s.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"own", "linked", "real"}));
}

// Returns its events for each path, or fails for "bad".
class FakeParser : public Parser {
 public:
  FakeParser(std::string tool, std::string tag) : tool_(std::move(tool)), tag_(std::move(tag)) {}
  // Every event id starts with the tag, which reveals which parser ran. The path "empty" succeeds
  // with no events, a different outcome from the failure for "bad".
  Result<std::vector<SessionEvent>> ParseFile(const std::string& path, const std::string& repoRoot) override {
    if (path == "bad") return Fail("boom");
    if (path == "empty") return std::vector<SessionEvent>{};
    SessionEvent a, b;
    a.SessionID = tag_ + "-a";
    b.SessionID = tag_ + "-b";
    // Carries both arguments back to the test, which can then check that the repository root was
    // passed through.
    a.FilePath = path + "@" + repoRoot;
    return std::vector<SessionEvent>{a, b};
  }
  std::string Tool() const override { return tool_; }

 private:
  std::string tool_, tag_;
};

TEST(ParseAllPerSource, IndexesSourcesThatParsedAndWarnsOfTheOthers) {
  FakeParser first("x", "first"), second("x", "second");
  std::vector<DiscoveredSession> sessions = {
      {"x", "one.jsonl", "jsonl", "file-id"},
      {"y", "nobody.jsonl", "jsonl", "y-id"},               // no parser: skipped without a word
      {"x", "bad", "jsonl", "bad-id"},                      // fails: a warning, no entry
      {"x", "state.vscdb", "cursor_vscdb", "state.vscdb"},  // keeps the parser's ids
      {"x", "noid.jsonl", "jsonl", ""},
      {"x", "empty", "jsonl", "e"},  // an entry even without events
  };
  std::ostringstream warnings;
  // Both parsers answer to the tool "x". The expected ids start with "second", so the later one in
  // the list replaces the earlier.
  auto out = ParseAllPerSource(sessions, "/repo", {&first, &second}, warnings);
  EXPECT_EQ(warnings.str(), "warning: skip parse bad (x): boom\n");
  ASSERT_EQ(out.size(), 4u);
  struct Want {
    std::string path;
    std::vector<std::string> ids;
  } want[] = {
      {"one.jsonl", {"file-id", "file-id"}},
      {"state.vscdb", {"second-a", "second-b"}},
      {"noid.jsonl", {"second-a", "second-b"}},
      {"empty", {}},
  };
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].Source.Path, want[i].path);
    std::vector<std::string> ids;
    for (const auto& ev : out[i].Events) {
      ids.push_back(ev.SessionID);
      // The index counts results, not input sessions: state.vscdb is at position 3 in the input
      // but 1 here, because the skipped and failed sources leave no gap.
      EXPECT_EQ(ev.SourceIndex, static_cast<int>(i));
    }
    EXPECT_EQ(ids, want[i].ids) << i;
  }
  EXPECT_EQ(out[0].Events[0].FilePath, "one.jsonl@/repo");
}

TEST(ParseAllPerSource, HoldsOnlyTheKeptEventsAndDigestsTheBytesItRead) {
  test::TempHome home;
  const std::string path = home.Root() + "/s.jsonl";
  const std::string line =
      R"({"type":"assistant","sessionId":"s","message":{"content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_use","name":"Write","input":{"file_path":"a.go","content":"x"}}]}})";
  // Two identical lines give two edits, and the line that is not JSON is passed over without a
  // warning.
  const std::string text = line + "\n" + line + "\nnot json\n";
  test::WriteFile(path, text);
  claude::Parser claudeParser;
  FakeParser fake("x", "fake");
  std::vector<DiscoveredSession> sessions = {{"claude", path, "jsonl", "s"}, {"x", "one.jsonl", "jsonl", ""}};
  std::ostringstream warnings;
  // The last argument decides which events are kept. It drops the text messages of the transcript
  // and the fake parser's second event; the fake events have an empty Kind, so only the id test
  // can reject them.
  auto out = ParseAllPerSource(
      sessions, "/repo", {&claudeParser, &fake}, warnings,
      [](const SessionEvent& ev) { return ev.Kind != "message" && ev.SessionID != "fake-b"; });
  EXPECT_EQ(warnings.str(), "");
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].Events.size(), 2u);
  for (const auto& ev : out[0].Events) EXPECT_EQ(ev.Kind, "edit");
  ASSERT_TRUE(out[0].Read);
  // The digest covers the whole file, including the line that did not parse and the events that
  // were filtered out.
  EXPECT_EQ(out[0].Read->Hash, base::crypto::Sha256Hex(text));
  EXPECT_EQ(out[0].Read->Bytes, static_cast<int64_t>(text.size()));
  // A parser that reads no transcript file leaves no digest.
  ASSERT_EQ(out[1].Events.size(), 1u);
  EXPECT_EQ(out[1].Events[0].SessionID, "fake-a");
  EXPECT_FALSE(out[1].Read);
}

}  // namespace
}  // namespace vorn::capture::parsers
