// Cursor's state database read as a running Cursor leaves it: the fixture built by sqlite3
// (WAL, a writer holding frames, a writer holding the lock), and tables of conversations built
// here for the window, the tool calls and the workspace test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "capture/parsers/cursor/cursor.h"
#include "capture/parsers/parsers.h"
#include "ingest/cursor/vscdb.h"
#include "platform/process.h"
#include "storage/sqlite.h"
#include "support/cursor_state.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::capture::parsers::cursor {
namespace {

namespace fs = std::filesystem;

// In milliseconds, like the event times and window bounds they are added to.
constexpr int64_t kHour = 3600000, kDay = 24 * kHour;

// The old and new text expected of the fixture's edit. They are compared exactly, so they must
// stay in step with the contents BuildCursorState stores.
const std::string kBefore = "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
const std::string kAdded = "export function mul(a: number, b: number): number {\n  return a * b;\n}\n";

// What a test compares of an event; Raw as its keys ("-" when absent).
std::string Describe(const SessionEvent& e) {
  // An event whose Raw is present but has no keys gives "{}", so the two states stay apart in a
  // comparison.
  std::string raw = "-";
  if (e.Raw) {
    std::vector<std::string> keys;
    // The keys come in the map's own order, and the expected strings count on that being sorted: a
    // tool call written as name, status, params, result reads {name,params,result,status}.
    for (const auto& [k, v] : *e.Raw) keys.push_back(k);
    raw = "{" + base::Join(keys, ",") + "}";
  }
  // An empty path still leaves its separator, which is why a message is expected as "message
  // prompt=" with two spaces.
  std::string out = e.SessionID + " " + e.Kind + " " + e.FilePath;
  // Empty texts are left out, so an expected string without old= or new= also asserts that the
  // field is empty. Quote escapes line breaks, which keeps an event on one line.
  if (!e.OldText.empty()) out += " old=" + base::Quote(e.OldText);
  if (!e.NewText.empty()) out += " new=" + base::Quote(e.NewText);
  if (!e.PromptContext.empty()) out += " prompt=" + base::Quote(e.PromptContext);
  return out + " raw=" + raw;
}

// Keeps the order of the events, so comparing two lists checks their order as well.
std::vector<std::string> Describe(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Describe(e));
  return out;
}

std::string FileHash(const std::string& path) { return base::crypto::Sha256Hex(test::ReadAll(path)); }

// A home whose path holds "?" and "#": a URI built from the database's path would name another
// file. The repository and another checkout, each with its workspace descriptor.
class CursorStateFixture : public ::testing::Test {
 protected:
  // Runs after the members below are built, so both checkouts exist by the time their descriptors
  // and the database are written.
  void SetUp() override {
    fs::create_directories(homeDir);
    // Both variables point under the same home, so a lookup that starts from either one ends in
    // the config directory below.
    home.Set("HOME", homeDir);
    home.Set("XDG_CONFIG_HOME", homeDir + "/.config");
    test::WriteCursorWorkspace(storage, "ws-repo", repo.Dir());
    test::WriteCursorWorkspace(storage, "ws-other", other.Dir());
    test::BuildCursorState(db, repo.Dir(), other.Dir(), now);
  }

  // Takes a new parser per call, so no window carries over from an earlier one. A bound of 0
  // leaves that side of the window open.
  Result<std::vector<SessionEvent>> Parse(int64_t since, int64_t until, const std::string& root) {
    Parser p;
    p.Since = since;
    p.Until = until;
    return p.ParseFile(db, root);
  }

  // The order of these members matters: they are initialised as declared, and the paths and
  // repositories are built from the ones above them.
  test::TempHome home;
  const std::string homeDir = home.Root() + "/h?o#me";
  const std::string config = homeDir + "/.config/Cursor/User";
  const std::string storage = config + "/workspaceStorage";
  const std::string db = config + "/globalStorage/state.vscdb";
  test::GitRepo repo{homeDir + "/work/app"};
  test::GitRepo other{homeDir + "/work/other checkout#2"};
  // Read once, so the fixture's rows, the windows and the expected times share one instant and can
  // be compared to the millisecond.
  const int64_t now = base::timeutil::NowMillis();
};

TEST_F(CursorStateFixture, KeepsTheRepositorysConversationsInTheWindow) {
  Parser p;
  InventoryCollector inv;
  // ParseFile fills the collector as a side effect of reading, so Build has to come after it.
  p.Inventory = &inv;
  p.Since = now - 2 * kHour;
  p.Until = now + kHour;
  auto events = p.ParseFile(db, repo.Dir());
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(Describe(*events),
            (std::vector<std::string>{
                "cursor-c-in message  prompt=\"Add a mul function next to add\" raw=-",
                // No new text in the params: the lines the after content adds to the before content.
                "cursor-c-in edit src/app.ts old=" + base::Quote(kBefore) + " new=" + base::Quote(kAdded) +
                    " raw={name,params,result,status,toolCallId}",
            }));
  // The comparison above lets the test go on after a mismatch; this one stops it before the
  // indexing below can run past the end.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].TS, now - 120000);  // from createdAt
  EXPECT_EQ((*events)[1].TS, now - 60000);   // clientRpcSendTime before clientEndTime
  for (const auto& e : *events) {
    EXPECT_EQ(e.Tool, "cursor");
    EXPECT_EQ(e.Model, "");
  }

  auto built = inv.Build();
  // A missing name would give an empty entry here, so a lost inventory shows up as failed
  // expectations below.
  const auto& tool = built.Tools["cursor"];
  EXPECT_EQ(tool.SampleFiles, std::vector<std::string>{db});
  std::map<std::string, std::string> fields;
  // A field that maps to nothing leaves a trailing space, as in "object ". Here the keys inside
  // toolFormerData are listed too, by dotted path, and params counts as a string because the
  // fixture stores it as JSON text.
  for (const auto& f : tool.Fields) fields[f.JSONPath] = f.InferredType + " " + f.MapsToSessionEvents;
  EXPECT_EQ(fields["toolFormerData"], "object ");
  EXPECT_EQ(fields["toolFormerData.name"], "string kind");
  EXPECT_EQ(fields["toolFormerData.params"], "string ");
  EXPECT_EQ(fields["createdAt"], "string ts");
  EXPECT_EQ(fields["type"], "number ");

  // Without a repository every folder passes; without a window the old conversation counts too.
  struct Case {
    // The last case has a lower bound later than the fixture's conversations and no upper one, so
    // an empty result must come back as success and not as an error.
    int64_t since, until;
    std::string root;
    std::vector<std::string> sessions;
  } cases[] = {
      {now - 2 * kHour, now + kHour, "", {"cursor-c-in", "cursor-c-other"}},
      {0, 0, repo.Dir(), {"cursor-c-in", "cursor-c-old"}},  // c-old names no folder: it passes
      {0, 0, "", {"cursor-c-in", "cursor-c-old", "cursor-c-other"}},
      {now + kHour, 0, "", {}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.since, c.until, c.root);
    ASSERT_TRUE(got) << got.error().message;
    // Only neighbouring events are folded together: a conversation whose events were split by
    // those of another would be listed twice and fail the comparison.
    std::vector<std::string> sessions;
    for (const auto& e : *got)
      if (sessions.empty() || sessions.back() != e.SessionID) sessions.push_back(e.SessionID);
    // The order of the conversations among themselves is not part of this test.
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, c.sessions) << c.since << " " << c.root;
  }
}

// What the capture run of a push does with it: discovery names the database, the Cursor parser
// reads it with the run's window, and each conversation keeps its own session id.
TEST_F(CursorStateFixture, DiscoveryHandsTheDatabaseToTheParser) {
  parsers::DiscoverOptions o;
  o.HomeDir = homeDir;
  o.RepoRoot = repo.Dir();
  // A window that ends at now still takes in the conversation, whose two events lie two minutes
  // and one minute before it.
  o.Since = now - kHour;
  o.Until = now;
  o.Tools = {"cursor"};
  auto found = parsers::Discover(o);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->Sessions.size(), 1u);
  EXPECT_EQ(found->Sessions[0].Kind, "cursor_vscdb");
  EXPECT_EQ(found->Sessions[0].Path, db);

  Parser p;
  // ParseAllPerSource takes no window, so the parser has to be given the same bounds that
  // discovery used.
  p.Since = o.Since;
  p.Until = o.Until;
  std::ostringstream warnings;
  auto sources = parsers::ParseAllPerSource(found->Sessions, repo.Dir(), {&p}, warnings);
  // A source that fails to parse could otherwise pass for one without events; an empty warning
  // stream rules that out.
  EXPECT_EQ(warnings.str(), "");
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_EQ(sources[0].Events.size(), 2u);
  for (const auto& e : sources[0].Events) EXPECT_EQ(e.SessionID, "cursor-c-in");
}

// A running Cursor keeps frames in the WAL: they are read, and neither the database, the WAL
// nor a journal changes; with no other connection the database's bytes stay the same too.
TEST_F(CursorStateFixture, NothingIsWrittenBesideTheDatabase) {
  // This connection stays open across the first read. Closing it earlier would move the frames
  // into the database and leave no WAL to read from.
  auto writer = storage::DB::OpenFile(db, false);
  ASSERT_TRUE(writer);
  // Turns off automatic checkpoints, so the row inserted next stays in the WAL.
  ASSERT_TRUE(writer->Exec("PRAGMA wal_autocheckpoint=0"));
  ASSERT_TRUE(writer->Run(
      "INSERT INTO cursorDiskKV VALUES ('bubbleId:c-in:b3', ?1)",
      R"({"text":"only in the WAL","timingInfo":{"clientRpcSendTime":)" + std::to_string(now) + "}}"));
  // Taken after the insert and before the read, so a difference later on can only come from the
  // read. The -shm file is not compared, since readers of a WAL database use it for their own
  // locks.
  const std::string dbHash = FileHash(db), walHash = FileHash(db + "-wal");
  // With an empty WAL the checks below would prove nothing.
  ASSERT_GT(fs::file_size(db + "-wal"), 0u);

  auto events = Parse(now - kHour, now + kHour, repo.Dir());
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_FALSE(events->empty());
  // The row exists only as WAL frames, so finding its text shows that they were read. Its send
  // time is now, which puts it after the fixture's two events.
  EXPECT_EQ(events->back().PromptContext, "only in the WAL");
  EXPECT_EQ(FileHash(db), dbHash);
  EXPECT_EQ(FileHash(db + "-wal"), walHash);
  EXPECT_FALSE(fs::exists(db + "-journal"));

  ASSERT_TRUE(writer->Close());  // checkpoints and removes the WAL
  // The checkpoint has just rewritten the database, so the earlier hash no longer holds and a new
  // one is needed.
  const std::string closedHash = FileHash(db);
  ASSERT_TRUE(Parse(now - kHour, now + kHour, repo.Dir()));
  EXPECT_EQ(FileHash(db), closedHash);
  EXPECT_FALSE(fs::exists(db + "-journal"));
  // Opening a database in WAL mode can leave an empty WAL behind, so both no file and an empty one
  // are accepted.
  EXPECT_TRUE(!fs::exists(db + "-wal") || fs::file_size(db + "-wal") == 0);
}

// In rollback mode an exclusive lock keeps readers out (in WAL mode it would not): the read
// waits for it within the busy timeout.
TEST_F(CursorStateFixture, WaitsOutAWriterHoldingTheLock) {
  auto mode = platform::Run({"sqlite3", db, "PRAGMA journal_mode=DELETE"});
  ASSERT_TRUE(mode && mode->ok() && base::TrimSpace(mode->out) == "delete");
  // Held for less than the busy timeout: long enough that the read must wait, short enough
  // that it waits it out.
  const auto held =
      std::chrono::duration<double>(vorn::ingest::cursor::kCursorBusyTimeout - std::chrono::seconds(2));
  // Written by the thread and read only after the join, so it needs no lock of its own. It is
  // empty until the command has ended.
  std::optional<Result<platform::RunResult>> holder;
  std::thread hold([&] {
    // The shell runs its arguments in order, so the sleep falls inside the open transaction and
    // the lock is held until COMMIT.
    holder = platform::Run(
        {"sqlite3", db, "BEGIN EXCLUSIVE;", ".shell sleep " + std::to_string(held.count()), "COMMIT;"});
  });
  // Opening does not touch the lock, but the first query does. A failed query therefore means that
  // the lock is held, while a failed open does not count.
  auto locked = [&] {
    auto probe = storage::DB::OpenReadOnly(db);
    return probe && !probe->QueryInt("SELECT count(*) FROM cursorDiskKV");
  };
  // If the lock is never seen, the loop ends after ten seconds and the test fails on its later
  // checks instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!locked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The clock starts once the lock has been seen; a read begun earlier could finish before the
  // writer took it.
  const auto start = std::chrono::steady_clock::now();
  auto events = Parse(now - kHour, now + kHour, repo.Dir());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The join must come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  hold.join();
  // Checks in turn that the thread stored a result, that the command could be started and that it
  // succeeded.
  ASSERT_TRUE(holder && *holder && (*holder)->ok());
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(events->size(), 2u);
  // Part of the hold has passed before the clock starts, so the bound is set well below the full
  // hold.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
}

TEST(CursorStateDB, OpenAndQueryErrors) {
  test::TempHome home;
  const std::string dir = home.Root();
  // SQLite takes an empty file for a valid empty database, so the open succeeds and the missing
  // table is what gets reported.
  test::WriteFile(dir + "/empty.vscdb", "");
  // SQLite reads the header at the first query and not when opening, so this file fails under
  // "query composers" and not under "open cursor vscdb".
  test::WriteFile(dir + "/text.vscdb", std::string(4096, 'x'));
  {
    // A sound database with a table of another name gives the same error as the empty file.
    auto other = storage::DB::OpenFile(dir + "/other.vscdb");
    ASSERT_TRUE(other && other->Exec("CREATE TABLE ItemTable (key TEXT, value BLOB)"));
  }
  // A pipe where SQLite opens the database or a file beside it would block the open for ever.
  test::WriteFile(dir + "/journal.vscdb", "");
  test::WriteFile(dir + "/wal.vscdb", "");
  ASSERT_EQ(::mkfifo((dir + "/pipe.vscdb").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/journal.vscdb-journal").c_str(), 0600), 0);
  // A device behind a link is refused like a pipe. For files beside the database, the error names
  // that file and not the database.
  fs::create_symlink("/dev/null", dir + "/wal.vscdb-wal");
  struct Case {
    std::string file, error;
  } cases[] = {
      {"missing.vscdb", "open cursor vscdb: unable to open database file"},
      {"empty.vscdb", "query composers: no such table: cursorDiskKV"},
      {"other.vscdb", "query composers: no such table: cursorDiskKV"},
      {"text.vscdb", "query composers: file is not a database"},
      {"pipe.vscdb", "open cursor vscdb: open " + dir + "/pipe.vscdb: not a regular file"},
      {"journal.vscdb", "open cursor vscdb: open " + dir + "/journal.vscdb-journal: not a regular file"},
      {"wal.vscdb", "open cursor vscdb: open " + dir + "/wal.vscdb-wal: not a regular file"},
  };
  for (const auto& c : cases) {
    Parser p;
    auto r = p.ParseFile(dir + "/" + c.file, "");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Opening a missing database for reading must not create it.
  EXPECT_FALSE(fs::exists(dir + "/missing.vscdb"));
}

// A state database of rows written here.
class KV {
 public:
  explicit KV(std::string path) : path_(std::move(path)) {
    auto db = storage::DB::OpenFile(path_);
    // A constructor cannot use ASSERT, which returns from the function. The key's conflict rule
    // makes a second Put of the same key replace the first row.
    EXPECT_TRUE(db &&
                db->Exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)"));
    db_ = std::move(*db);
  }
  void Put(const std::string& key, const std::string& value) {
    // The values are bound and not pasted into the SQL, so JSON with quotes in it needs no
    // escaping.
    EXPECT_TRUE(db_.Run("INSERT INTO cursorDiskKV VALUES (?1, ?2)", key, value)) << key;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  // Stays open as long as the object lives, so the parser reads the database beside another
  // connection.
  storage::DB db_;
};

TEST(CursorStateDB, ToolCallsCodeBlocksAndText) {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/repo");
  const std::string root = repo.Dir();
  auto at = [&](std::string s) { return base::ReplaceAll(s, "ROOT", root); };
  KV kv(home.Root() + "/state.vscdb");
  // The ids in a tool result are the ends of these keys: beforeContentId "v1" reads
  // composer.content.v1. Going from v1 to v2 adds the one line NEW; going from v1 to v3 only loses
  // y, which leaves no added text.
  kv.Put("composer.content.v1", "x\ny\nz");
  kv.Put("composer.content.v2", "x\nNEW\ny\nz");
  kv.Put("composer.content.v3", "x\nz");
  // Longer than the prompt limit: the first 512 characters are kept and "..." follows.
  const std::string longText(600, 'a');

  // The cases fix where new text comes from. For edit_file, streamingContent goes before contents,
  // then come the lines added between the two stored contents, then the code block for the same
  // path; with none of them the edit remains without text. For write, a block for the same path
  // beats the params, and two blocks for other paths do not. For multiedit, a lone block counts
  // even under another path, but without a path of its own the call falls back to a tool_call.
  struct Case {
    // The name is also the conversation's id, so it appears in the row's key and in the session
    // id.
    std::string name, bubble;
    std::vector<std::string> want;  // events as Describe gives them, without the session id
  } cases[] = {
      {"streaming",
       R"({"toolFormerData":{"name":"edit_file","params":{"relativeWorkspacePath":"ROOT/a.ts","streamingContent":"s","contents":"c"}}})",
       {"edit a.ts new=\"s\" raw={name,params}"}},
      {"diff",
       R"({"toolFormerData":{"name":"Edit_File_v2","status":"completed","params":{"relativeWorkspacePath":"ROOT/a.ts"},"result":{"beforeContentId":"v1","afterContentId":"v2"}}})",
       {"edit a.ts old=\"x\\ny\\nz\" new=\"NEW\" raw={name,params,result,status}"}},
      // The after content only drops lines: the code block for the file.
      {"dropped",
       R"({"toolFormerData":{"name":"edit_file","params":{"relativeWorkspacePath":"ROOT/a.ts"},"result":"{\"beforeContentId\":\"v1\",\"afterContentId\":\"v3\"}"},"codeBlocks":[{"uri":{"path":"ROOT/b.ts"},"content":"other"},{"uri":{"path":"ROOT/a.ts"},"content":"from block"}]})",
       {"edit a.ts old=\"x\\ny\\nz\" new=\"from block\" raw={name,params,result}"}},
      {"missing contents",
       R"({"toolFormerData":{"name":"edit_file","params":{"relativeWorkspacePath":"ROOT/a.ts"},"result":{"beforeContentId":"gone","afterContentId":" "}}})",
       {"edit a.ts raw={name,params,result}"}},
      {"params as text",
       R"({"toolFormerData":{"name":"strreplace","params":"{\"relativeWorkspacePath\":\"ROOT/a.ts\",\"oldString\":\"o\",\"newString\":\"n\"}"}})",
       {"edit a.ts old=\"o\" new=\"n\" raw={name,params}"}},
      {"search replace",
       R"({"toolFormerData":{"name":"search_replace","params":{"relativeWorkspacePath":"src/rel.ts","oldString":"o","newString":"n"}}})",
       {"edit src/rel.ts old=\"o\" new=\"n\" raw={name,params}"}},
      {"write block",
       R"({"toolFormerData":{"name":"write","params":{"relativeWorkspacePath":"ROOT/w.ts","contents":"params"}},"codeBlocks":[{"uri":{"path":"ROOT/x.ts"},"content":"x"},{"uri":{"path":"ROOT/w.ts"},"content":"block"}]})",
       {"edit w.ts new=\"block\" raw={name,params}"}},
      {"write contents",
       R"({"toolFormerData":{"name":"write","params":{"relativeWorkspacePath":"ROOT/w.ts","contents":"params"}},"codeBlocks":[{"uri":{"path":"ROOT/x.ts"},"content":"x"},{"uri":{"path":"ROOT/y.ts"},"content":"y"}]})",
       {"edit w.ts new=\"params\" raw={name,params}"}},
      {"multiedit",
       R"({"toolFormerData":{"name":"MultiEdit","rawArgs":"{\"file_path\":\"ROOT/m.ts\",\"edits\":[{\"old_string\":\"a\",\"new_string\":\"b\"},{\"old_string\":\"c\",\"new_string\":\" \"},{\"new_string\":\"e\"}]}"}})",
       {"edit m.ts old=\"a\" new=\"b\" raw={name,rawArgs}", "edit m.ts new=\"e\" raw={name,rawArgs}"}},
      {"multiedit block",
       R"({"toolFormerData":{"name":"multiedit","rawArgs":"  ","params":{"relativeWorkspacePath":"ROOT/a.ts"}},"codeBlocks":[{"uri":{"path":"elsewhere.ts"},"content":"blk"}]})",
       {"edit a.ts new=\"blk\" raw={name,params,rawArgs}"}},
      {"multiedit bare",
       R"({"toolFormerData":{"name":"multiedit","rawArgs":"  "},"codeBlocks":[{"uri":{"path":"elsewhere.ts"},"content":"blk"}]})",
       {"tool_call  raw={name,rawArgs}"}},
      {"patch",
       R"({"toolFormerData":{"name":"apply_patch","rawArgs":{"patch":"*** Begin Patch\n*** Add File: ROOT/p1.ts\n+one\n*** Update File: ROOT/p2.ts\n@@\n-old\n+two\n*** End Patch"}}})",
       {"edit p1.ts new=\"one\" raw={name,rawArgs}", "edit p2.ts new=\"two\" raw={name,rawArgs}"}},
      {"patch block",
       R"({"toolFormerData":{"name":"apply_patch","rawArgs":{"patch":""}},"codeBlocks":[{"uri":{"path":"x"},"content":"*** Add File: ROOT/p3.ts\n+three"}]})",
       {"edit p3.ts new=\"three\" raw={name,rawArgs}"}},
      // A call still running gives no event of its own; its code blocks do (blank ones not).
      {"running",
       R"({"text":"working","toolFormerData":{"name":"edit_file","status":"running","params":{"relativeWorkspacePath":"ROOT/a.ts","contents":"c"}},"codeBlocks":[{"uri":{"path":"ROOT/c.ts"},"content":"code"},{"uri":{"path":"ROOT/d.ts"},"content":"  "},null]})",
       {"edit c.ts new=\"code\" raw=-"}},
      {"other tool",
       R"({"text":"reading","toolFormerData":{"name":"read_file","params":{"relativeWorkspacePath":"ROOT/r.ts"}}})",
       {"tool_call r.ts raw={name,params}"}},
      {"long text",
       R"({"text":")" + longText + R"("})",
       {"message  prompt=\"" + std::string(512, 'a') + "...\" raw=-"}},
      {"blank", R"({"text":"","codeBlocks":"none"})", {}},
      {"not an object", R"(["text"])", {}},
      {"not json", "text", {}},
  };
  // No composerData rows are written, so a conversation must be found by its bubble keys alone.
  for (const auto& c : cases) kv.Put("bubbleId:" + c.name + ":b", at(c.bubble));

  Parser p;
  // All cases are read in one go, so the malformed bubbles must be skipped without failing the
  // parse or losing the others.
  auto events = p.ParseFile(kv.Path(), root);
  ASSERT_TRUE(events) << events.error().message;
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& e : *events) {
    // Cuts the session id and the space after it: "cursor-diff edit a.ts" becomes "edit a.ts".
    got[e.SessionID].push_back(Describe(e).substr(e.SessionID.size() + 1));
  }
  // A conversation without events gets an empty list from the lookup, which is what the blank and
  // malformed cases expect.
  for (const auto& c : cases) EXPECT_EQ(got["cursor-" + c.name], c.want) << c.name;
}

TEST(CursorStateDB, Window) {
  test::TempHome home;
  KV kv(home.Root() + "/state.vscdb");
  const int64_t since = 1700000000000, until = since + kHour;
  // An updated time of 0 stands for a conversation with no recorded update.
  auto span = [](int64_t created, int64_t updated) {
    return R"({"createdAt":)" + std::to_string(created) + R"(,"lastUpdatedAt":)" + std::to_string(updated) +
           "}";
  };
  auto timed = [](const std::string& text, const std::string& timing) {
    return R"({"text":")" + text + R"(","timingInfo":)" + timing + "}";
  };
  // Created one millisecond after the window closes, so the conversation is dropped although its
  // message has no time.
  kv.Put("composerData:late", span(until + 1, 0));
  kv.Put("bubbleId:late:b", R"({"text":"late"})");
  // Without an update time, the creation time decides, with some days of grace: eight days before
  // the window is too old, six is not. The kept message still has time 0, as it does not inherit
  // the conversation's.
  kv.Put("composerData:old8", span(since - 8 * kDay, 0));
  kv.Put("bubbleId:old8:b", R"({"text":"old8"})");
  kv.Put("composerData:old6", span(since - 6 * kDay, 0));
  kv.Put("bubbleId:old6:b", R"({"text":"old6"})");
  // Its creation lies within that grace, but the update time shows that it ended one millisecond
  // before the window, and that takes precedence.
  kv.Put("composerData:ended", span(since - 2 * kDay, since - 1));
  kv.Put("bubbleId:ended:b", R"({"text":"ended"})");
  // An unreadable record counts as one without times, so it does not exclude the conversation.
  kv.Put("composerData:undated", "not json");
  kv.Put("bubbleId:undated:b", R"({"text":"undated"})");
  // No composer record: its messages by their own times.
  kv.Put("bubbleId:bare:1", R"({"text":"no time"})");
  kv.Put("bubbleId:bare:2", timed("before", R"({"clientRpcSendTime":)" + std::to_string(since - 1) + "}"));
  // A send time of 0 must not pass for a message without a time, which would be kept like the
  // first one. The end time, one millisecond past the window, drops it.
  kv.Put("bubbleId:bare:3",
         timed("after", R"({"clientRpcSendTime":0,"clientEndTime":)" + std::to_string(until + 1) + "}"));
  // The upper bound is inclusive and the fraction is cut off: until.9 becomes until and stays.
  // Rounding up would push it out.
  kv.Put("bubbleId:bare:4", timed("end time", R"({"clientEndTime":)" + std::to_string(until) + ".9}"));
  // Falls half a second after the start of the window, hence the expected since + 500.
  kv.Put("bubbleId:bare:5", R"({"text":"created","createdAt":"2023-11-14T22:13:20.5Z"})");
  // Everything after the second colon belongs to the bubble id, so the conversation is still
  // "bare". In the next two keys one of the ids is empty, and those rows are ignored.
  kv.Put("bubbleId:bare:6:with:colons", R"({"text":"colons"})");
  kv.Put("bubbleId:bare:", R"({"text":"no bubble id"})");
  kv.Put("bubbleId::x", R"({"text":"no composer id"})");

  Parser p;
  p.Since = since;
  p.Until = until;
  auto events = p.ParseFile(kv.Path(), "");
  ASSERT_TRUE(events) << events.error().message;
  std::vector<std::string> got;
  for (const auto& e : *events)
    got.push_back(e.SessionID + " " + e.PromptContext + " " + std::to_string(e.TS));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "cursor-bare colons 0",
                     "cursor-bare created " + std::to_string(since + 500),
                     "cursor-bare end time " + std::to_string(until),
                     "cursor-bare no time 0",
                     "cursor-old6 old6 0",
                     "cursor-undated undated 0",
                 }));
}

TEST(CursorStateDB, WorkspaceFolders) {
  test::TempHome home;
  const std::string dir = home.Root() + "/ws";
  test::WriteCursorWorkspace(dir, "a", "/home/dev/my app");
  test::WriteCursorWorkspace(dir, "b", "/home/dev/h?o#me/");
  // This folder and "/" are missing from the expected map. As a prefix of every absolute path, "/"
  // would match whatever path a message names.
  test::WriteCursorWorkspace(dir, "top", "/home");
  test::WriteCursorWorkspace(dir, "root", "/");
  test::WriteFile(dir + "/broken/workspace.json", "{");
  // "%/x" is no valid escape, so the percent sign is kept as it stands and the folder still
  // counts. The broken JSON and the numeric folder are skipped without affecting the rest.
  test::WriteFile(dir + "/bad-escape/workspace.json", R"({"folder":"file:///srv/100%/x"})");
  test::WriteFile(dir + "/number/workspace.json", R"({"folder":7})");
  // A plain file among the workspace directories is passed over.
  test::WriteFile(dir + "/file.json", "{}");
  EXPECT_EQ(ingest::cursor::WorkspaceFolders(dir),
            (std::map<std::string, std::string>{
                {"a", "/home/dev/my app"}, {"b", "/home/dev/h?o#me/"}, {"bad-escape", "/srv/100%/x"}}));
  // A directory that does not exist gives an empty map and no error.
  EXPECT_TRUE(ingest::cursor::WorkspaceFolders(home.Root() + "/none").empty());
  EXPECT_EQ(ingest::cursor::WorkspaceStorageDir(home.Home()),
            home.Home() + "/.config/Cursor/User/workspaceStorage");
}

// Whether a conversation belongs to the repository, by the folder its messages name most.
TEST(CursorStateDB, WorkspaceTest) {
  test::TempHome home;
  const std::string base = home.Root();
  test::GitRepo repo(base + "/repo");
  test::GitRepo other(base + "/other checkout#2");
  // The .jj directory marks a checkout without git; the plain folder below has no marker at all.
  fs::create_directories(base + "/jj/.jj");
  fs::create_directories(base + "/plain/sub");
  fs::create_directories(repo.Path("sub/deeper"));
  // The databases of this test lie elsewhere, so the parser must find the descriptors through the
  // home directory and not from the database's path.
  const std::string storage = home.Home() + "/.config/Cursor/User/workspaceStorage";

  // A conversation is kept when nothing speaks against it: no descriptors, or none whose folder is
  // named. Otherwise the folder named most decides. In "most named" the other checkout counts two
  // against one, so the conversation goes although the repository is named too. In "plain inside"
  // the root is no checkout, and lying below it is enough.
  struct Case {
    std::string name;
    std::map<std::string, std::string> folders;  // id → folder
    std::vector<std::string> mentions;           // one message per entry, naming a path
    std::string root;
    bool kept;
  } cases[] = {
      {"no descriptors", {}, {base + "/other checkout#2/x"}, repo.Dir(), true},
      {"not named", {{"o", other.Dir()}}, {repo.Path("x")}, repo.Dir(), true},
      {"repository", {{"r", repo.Dir()}, {"o", other.Dir()}}, {repo.Path("x")}, repo.Dir(), true},
      {"subfolder", {{"s", repo.Path("sub/deeper")}}, {repo.Path("sub/deeper/x")}, repo.Dir(), true},
      {"other checkout", {{"r", repo.Dir()}, {"o", other.Dir()}}, {other.Path("x")}, repo.Dir(), false},
      {"jj checkout", {{"j", base + "/jj"}}, {base + "/jj/x"}, repo.Dir(), false},
      {"most named",
       {{"r", repo.Dir()}, {"o", other.Dir()}},
       {other.Path("x"), other.Path("y"), repo.Path("z")},
       repo.Dir(),
       false},
      {"plain outside", {{"p", base + "/plain"}}, {base + "/plain/x"}, repo.Dir(), false},
      {"plain inside", {{"p", base + "/plain/sub"}}, {base + "/plain/sub/x"}, base + "/plain", true},
  };
  for (const auto& c : cases) {
    // Descriptors of the previous case would otherwise still count in this one.
    fs::remove_all(storage);
    for (const auto& [id, folder] : c.folders) test::WriteCursorWorkspace(storage, id, folder);
    // A database per case, because KV creates its table and would fail on a file that already has
    // it.
    KV kv(base + "/" + c.name + ".vscdb");
    // All messages go into the one conversation "c", so their number is what weighs one folder
    // against another.
    for (size_t i = 0; i < c.mentions.size(); i++)
      kv.Put("bubbleId:c:" + std::to_string(i), R"({"text":"look at )" + c.mentions[i] + R"("})");
    Parser p;
    auto events = p.ParseFile(kv.Path(), c.root);
    // A conversation left out for its folder is an empty success, not an error.
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ(!events->empty(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace vorn::capture::parsers::cursor
