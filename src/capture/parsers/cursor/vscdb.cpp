// Cursor's state database: its conversations (composers) and their messages (bubbles), kept
// when they fall into the window and were held in this repository's workspace.
#include "ingest/cursor/vscdb.h"

#include <limits>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "capture/parsers/cursor/cursor.h"
#include "capture/repopath/repopath.h"

namespace vorn::capture::parsers::cursor {

using base::rawjson::Document;
using base::rawjson::Value;
using ingest::cursor::PrefixRangeEnd;
using ingest::cursor::StateDB;

namespace {

// Key prefixes of the rows read here; each one bounds a key range scan or completes a row name.
constexpr std::string_view kComposerPrefix = "composerData:";
constexpr std::string_view kBubblePrefix = "bubbleId:";
constexpr std::string_view kContentPrefix = "composer.content.";
// The assumed end of a conversation whose last update is not recorded.
constexpr int64_t unknownEndGrace = 7LL * 24 * 60 * 60 * 1000;

// Times in Unix ms; 0 means not recorded.
struct ComposerSpan {
  int64_t createdAt = 0;
  int64_t lastUpdatedAt = 0;
};

// The text stays unparsed so that inRepository can search it as it is; bubbleEvents parses it only
// once the conversation is accepted.
struct Bubble {
  std::string id;
  std::string raw;  // the stored JSON text
};

// "bubbleId:<composer>:<bubble>"; the bubble id may hold further colons.
bool parseBubbleKey(std::string_view key, std::string_view& composer, std::string_view& bubble) {
  if (!key.starts_with(kBubblePrefix)) return false;
  key.remove_prefix(kBubblePrefix.size());
  size_t colon = key.find(':');
  // Both ids must be non-empty: "bubbleId:c1:b1:x" gives "c1" and "b1:x", while "bubbleId::b1" and
  // "bubbleId:c1:" are refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return false;
  // The views point into the caller's key and are valid only as long as it is.
  composer = key.substr(0, colon);
  bubble = key.substr(colon + 1);
  return true;
}

// Since and Until in Unix ms; 0 is no bound.
struct Window {
  int64_t since = 0, until = 0;

  bool unbounded() const { return since == 0 && until == 0; }
  // A message without a time is always inside.
  bool contains(int64_t ts) const {
    if (ts <= 0 || unbounded()) return true;
    // Both bounds are inclusive: with since 100 and until 200, times 100 and 200 are kept and 99
    // and 201 are not.
    return !(since != 0 && ts < since) && !(until != 0 && ts > until);
  }
  // Errs towards keeping: a conversation with no recorded times passes, and its messages are then
  // tested one by one by contains.
  bool mayOverlap(const ComposerSpan& c) const {
    if (unbounded()) return true;
    if (until != 0 && c.createdAt > 0 && until < c.createdAt) return false;
    int64_t end = c.lastUpdatedAt;
    // With only a creation time the end is taken as seven days later: created on day 1, it is kept
    // for a since on day 5 and dropped for one on day 9. The comparison before the addition keeps
    // a huge createdAt from overflowing.
    if (end <= 0 && c.createdAt > 0)
      end = c.createdAt > std::numeric_limits<int64_t>::max() - unknownEndGrace
                ? std::numeric_limits<int64_t>::max()
                : c.createdAt + unknownEndGrace;
    return since == 0 || end <= 0 || end >= since;
  }
};

// The first time above 0 wins, in the order send time, end time, createdAt; 0 means unknown, which
// the window lets through.
int64_t parseBubbleTime(Value bubble) {
  std::optional<Value> timing = objectMember(bubble, "timingInfo");
  if (timing) {
    if (int64_t t = rawInt64(timing->Find("clientRpcSendTime")); t > 0) return t;
    if (int64_t t = rawInt64(timing->Find("clientEndTime")); t > 0) return t;
  }
  return RFC3339Millis(MemberText(bubble, "createdAt")).value_or(0);
}

// An object given as itself or as a JSON string whose text is one; absent otherwise.
class ObjectArg {
 public:
  explicit ObjectArg(const std::optional<Value>& v) {
    if (!v) return;
    if (v->IsObject()) {
      value_ = v;
      return;
    }
    if (!v->IsString()) return;
    // The decoded text is kept in a member beside the document parsed from it, so both last as
    // long as the value handed out by get().
    text_ = v->String();
    if (doc_.Parse(text_) && doc_.Root().IsObject()) value_ = doc_.Root();
  }
  // Not copyable, because value_ may come from this object's own doc_, which a copy would not
  // share.
  ObjectArg(const ObjectArg&) = delete;
  ObjectArg& operator=(const ObjectArg&) = delete;
  const std::optional<Value>& get() const { return value_; }

 private:
  std::string text_;
  Document doc_;
  std::optional<Value> value_;
};

// The lines the after text adds: what is left of it between the leading and trailing lines
// the two texts share.
std::string diffAddedText(std::string_view before, std::string_view after) {
  // The blank cases come first: nothing after means nothing added, and nothing before means the
  // whole text is new.
  if (base::IsBlank(after)) return {};
  if (base::IsBlank(before)) return std::string(after);
  std::vector<std::string> b = base::Split(before, "\n"), a = base::Split(after, "\n");
  // Before "a\nb\nc" and after "a\nx\nc" give lead 1 and trail 1, so "x" is returned. An unchanged
  // line between two changed ones is part of the result, since only the ends are trimmed.
  size_t lead = 0;
  while (lead < a.size() && lead < b.size() && a[lead] == b[lead]) lead++;
  // The trailing count stops where the leading one ended. From "a\na" to "a\na\na" lead is 2 and
  // trail must stay 0, giving "a"; without that limit the same lines would be counted twice and
  // the range below would end before it starts.
  size_t trail = 0;
  while (trail < a.size() - lead && trail < b.size() - lead &&
         a[a.size() - 1 - trail] == b[b.size() - 1 - trail])
    trail++;
  std::vector<std::string> added(a.begin() + static_cast<ptrdiff_t>(lead),
                                 a.end() - static_cast<ptrdiff_t>(trail));
  return base::Join(added, "\n");
}

// The nearest directory from folder upwards, "/" excluded, that holds ".git" or ".jj".
std::optional<std::string> detectRepoRoot(std::string_view folder) {
  std::string dir = base::path::Clean(folder);
  while (dir != "/" && dir != ".") {
    if (base::files::Exists(dir + "/.git") || base::files::Exists(dir + "/.jj")) return dir;
    std::string parent = base::path::Dir(dir);
    // A path that is its own parent ends the climb, so the loop cannot run forever.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

struct CodeBlock {
  std::string path;  // uri.path
  std::string content;
};

// The bubble's codeBlocks; false when there is no list of blocks.
bool readCodeBlocks(Value bubble, std::vector<CodeBlock>& out) {
  auto list = bubble.Find("codeBlocks");
  if (!list || !list->IsArray()) return false;
  bool ok = true;
  list->ForEachElement([&](Value e) {
    if (!ok) return;
    if (e.IsNull()) {
      // A null entry stays as an empty block, so it still counts when codeBlockContent asks
      // whether there is just one block.
      out.emplace_back();
    } else if (e.IsObject()) {
      out.push_back({memberText(objectMember(e, "uri"), "path"), MemberText(e, "content")});
    } else {
      // One entry of another shape rejects the list; out may be partly filled then, and the
      // callers here discard it.
      ok = false;
    }
  });
  return ok;
}

// Turns the kept bubbles of the database into events.
class BubbleReader {
 public:
  // Keeps references to the database, the cache and repoRoot, which must outlive the reader; the
  // folders are its own.
  BubbleReader(StateDB& db, std::map<std::string, std::string, std::less<>>& cache, InventoryCollector* inv,
               const std::string& repoRoot, Window window, std::map<std::string, std::string> folders)
      : db_(db),
        cache_(cache),
        inv_(inv),
        repoRoot_(repoRoot),
        window_(window),
        folders_(std::move(folders)) {}

  // Whether the conversation was held in this repository, judged by the workspace folder its
  // messages name most often.
  bool inRepository(const std::vector<Bubble>& bubbles) const {
    // Without known workspace folders there is nothing to judge by, so the conversation is
    // accepted.
    if (folders_.empty()) return true;
    // Counts messages, not mentions: a folder named five times in one message adds one. The keys
    // are views into folders_, which stays unchanged meanwhile.
    std::map<std::string_view, int> counts;
    for (const auto& b : bubbles)
      for (const auto& [name, folder] : folders_)
        if (b.raw.find(folder) != std::string::npos) counts[folder]++;
    const std::string* best = nullptr;
    int most = 0;
    for (const auto& [name, folder] : folders_) {
      // The count must be strictly greater to win, so on a tie the folder with the first workspace
      // id in map order stays.
      auto it = counts.find(folder);
      if (it != counts.end() && it->second > most) {
        best = &folder;
        most = it->second;
      }
    }
    // No message names a known folder, which is not taken as evidence against this repository.
    if (!best) return true;
    std::string repo = base::path::Abs(repoRoot_);
    // A workspace opened on a subfolder counts by its enclosing root: /w/app/sub with /w/app/.git
    // belongs to /w/app. A repository nested inside this one has its own root and is left out.
    if (auto root = detectRepoRoot(*best)) return base::path::Abs(*root) == repo;
    std::string folder = base::path::Abs(*best);
    // Reached when no root is found on disk. The added slash keeps /w/app2 from passing as a
    // folder inside /w/app.
    return folder == repo || folder.starts_with(repo + "/");
  }

  // Gives one message's events from the first source that yields one: the tool call, then the code
  // blocks, then the text. A message that cannot be parsed is skipped without failing the run.
  Status bubbleEvents(const std::string& sessionID, const Bubble& b, const EventSink& sink) {
    Document doc;
    if (!doc.Parse(b.raw) || !doc.Root().IsObject()) return {};
    Value bubble = doc.Root();
    SessionEvent proto;
    proto.SessionID = sessionID;
    proto.Tool = "cursor";
    proto.TS = parseBubbleTime(bubble);
    // Tested before the inventory is touched, so messages outside the window leave no field
    // records.
    if (!window_.contains(proto.TS)) return {};
    recordShallow(inv_, bubble, "");

    size_t n = 0;
    // Counts events on their way to the sink. A tool call can succeed without giving any, for
    // instance when it did not complete, and the count then lets the next source be tried.
    EventSink counted = [&](SessionEvent&& ev) {
      n++;
      return sink(std::move(ev));
    };
    if (auto tool = bubble.Find("toolFormerData"); tool && (tool->IsObject() || tool->IsNull())) {
      recordShallow(inv_, *tool, "toolFormerData");
      if (auto st = toolFormerEvents(*tool, bubble, proto, counted); !st) return st;
    }
    if (n == 0 && bubble.Find("codeBlocks")) {
      if (auto st = codeBlockEdits(bubble, proto, counted); !st) return st;
    }
    if (n == 0) {
      std::string text = MemberText(bubble, "text");
      if (text.empty()) return {};
      SessionEvent ev = proto;
      ev.Kind = "message";
      ev.PromptContext = CutPromptContext(text);
      return sink(std::move(ev));
    }
    return {};
  }

 private:
  // Turns one tool call into events by its normalized name. Names without a case of their own
  // become a "tool_call" with the file, if one was found.
  Status toolFormerEvents(Value tool, Value bubble, const SessionEvent& proto, const EventSink& sink) {
    std::string status = MemberText(tool, "status");
    // A call without a status passes; one with a status other than "completed" gives no events.
    if (!status.empty() && status != "completed") return {};
    // Named locals, because the values read below belong to these objects and must stay valid
    // until the function returns.
    ObjectArg params(tool.Find("params")), rawArgs(tool.Find("rawArgs")), result(tool.Find("result"));
    std::string file = repopath::Rel(memberText(params.get(), "relativeWorkspacePath"), repoRoot_);
    // The file comes from params first and from rawArgs only when that gives no path.
    if (file.empty()) file = repopath::Rel(memberText(rawArgs.get(), "file_path"), repoRoot_);
    std::string name = normalizeToolName(MemberText(tool, "name"));
    RawMembers raw = CopyMembers(tool);
    auto event = [&](std::string kind, std::string path) {
      return toolEvent(proto, std::move(kind), std::move(path), raw);
    };

    if (name == "write") {
      SessionEvent ev = event("edit", file);
      // The message's code block is preferred to the contents in the parameters.
      ev.NewText = codeBlockContent(bubble, file);
      if (ev.NewText.empty()) ev.NewText = memberText(params.get(), "contents");
      return sink(std::move(ev));
    }
    if (name == "edit_file") {
      // Either text may be empty when its id or row is missing; with no before text, diffAddedText
      // returns the whole after text.
      std::string before = loadContent(memberText(result.get(), "beforeContentId"));
      std::string after = loadContent(memberText(result.get(), "afterContentId"));
      SessionEvent ev = event("edit", file);
      // The first candidate with visible text wins, so the text sent with the call goes before the
      // lines worked out from the two versions.
      for (std::string candidate : {memberText(params.get(), "streamingContent"),
                                    memberText(params.get(), "contents"), diffAddedText(before, after)}) {
        if (!base::IsBlank(candidate)) {
          ev.NewText = std::move(candidate);
          break;
        }
      }
      // The code blocks are the last resort; if they are blank too, the edit goes out without new
      // text.
      if (ev.NewText.empty()) {
        std::string blocks = codeBlockContent(bubble, file);
        if (!base::IsBlank(blocks)) ev.NewText = std::move(blocks);
      }
      // Moved only here, because the diff above still needed it.
      ev.OldText = std::move(before);
      return sink(std::move(ev));
    }
    if (name == "multiedit") {
      size_t edits = 0;
      // Stops on a sink failure or once an entry gave an edit; otherwise the code block, and then
      // a plain tool call, stand for the whole multiedit.
      if (auto st = rawArgsEdits(rawArgs.get(), event, sink, edits); !st || edits > 0) return st;
      if (!file.empty()) {
        if (std::string content = codeBlockContent(bubble, file); !content.empty()) {
          SessionEvent ev = event("edit", file);
          ev.NewText = std::move(content);
          return sink(std::move(ev));
        }
      }
      return sink(event("tool_call", file));
    }
    if (name == "strreplace" || name == "search_replace") {
      SessionEvent ev = event("edit", file);
      ev.OldText = memberText(params.get(), "oldString");
      ev.NewText = memberText(params.get(), "newString");
      return sink(std::move(ev));
    }
    if (name == "apply_patch") {
      std::string patch = memberText(rawArgs.get(), "patch");
      // Without a patch argument, the code block's content is read as the patch text.
      if (patch.empty()) patch = codeBlockContent(bubble, file);
      return parsePatchText(patch, proto.SessionID, proto.Model, proto.TS, repoRoot_, raw, sink);
    }
    return sink(event("tool_call", file));
  }

  // One edit per entry of rawArgs.edits with a new text, for rawArgs.file_path.
  template <class MakeEvent>
  Status rawArgsEdits(const std::optional<Value>& rawArgs, const MakeEvent& event, const EventSink& sink,
                      size_t& count) {
    std::vector<Value> edits;
    // Missing or malformed edits count as success with count unchanged, which sends the caller to
    // its fallbacks.
    if (!rawArgs || !readEdits(rawArgs, edits)) return {};
    std::string file = repopath::Rel(memberText(rawArgs, "file_path"), repoRoot_);
    for (Value e : edits) {
      std::string added = MemberText(e, "new_string");
      if (base::IsBlank(added)) continue;
      SessionEvent ev = event("edit", file);
      ev.OldText = MemberText(e, "old_string");
      ev.NewText = std::move(added);
      // Raised before the sink runs, so count includes an event the sink refused.
      count++;
      if (auto st = sink(std::move(ev)); !st) return st;
    }
    return {};
  }

  // The content of the code block written to the file hint (any block when the hint is empty).
  std::string codeBlockContent(Value bubble, const std::string& hint) const {
    std::vector<CodeBlock> blocks;
    if (!readCodeBlocks(bubble, blocks)) return {};
    for (const auto& b : blocks) {
      // The hint is usually already relative to the repository, so the block's path is compared in
      // mapped form, as it stands and as an absolute path.
      bool matches = hint.empty() || repopath::Rel(b.path, repoRoot_) == hint || b.path == hint ||
                     (!b.path.empty() && base::path::Abs(b.path) == base::path::Abs(hint));
      if (matches && !base::IsBlank(b.content)) return b.content;
    }
    // A single block is taken whatever its path; with several and no match, guessing could attach
    // another file's text, so nothing is returned.
    if (blocks.size() == 1) return blocks[0].content;
    return {};
  }

  // Used when the tool call gave no events: one edit per block that has both a mapped path and
  // visible content.
  Status codeBlockEdits(Value bubble, const SessionEvent& proto, const EventSink& sink) const {
    std::vector<CodeBlock> blocks;
    if (!readCodeBlocks(bubble, blocks)) return {};
    for (auto& b : blocks) {
      std::string file = repopath::Rel(b.path, repoRoot_);
      if (file.empty() || base::IsBlank(b.content)) continue;
      SessionEvent ev = proto;
      ev.Kind = "edit";
      ev.FilePath = std::move(file);
      ev.NewText = std::move(b.content);
      if (auto st = sink(std::move(ev)); !st) return st;
    }
    return {};
  }

  // A file version's text by content id, loaded once per parse; empty when there is no row.
  std::string loadContent(std::string_view id) {
    std::string key = base::TrimSpace(id);
    if (key.empty()) return {};
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // Ids come with or without the row prefix: "abc" is looked up as "composer.content.abc", and
    // an id that already has the prefix is used unchanged.
    std::string row = key.starts_with(kContentPrefix) ? key : std::string(kContentPrefix) + key;
    auto value = db_.Get(row);
    // A failed read and a missing row both give empty text and are not cached, so a later request
    // asks the database again.
    if (!value || !*value) return {};
    return cache_.insert_or_assign(std::move(key), std::move(**value)).first->second;
  }

  StateDB& db_;
  std::map<std::string, std::string, std::less<>>& cache_;
  InventoryCollector* inv_;
  const std::string& repoRoot_;
  Window window_;
  std::map<std::string, std::string> folders_;  // workspace id → folder
};

// Returns an empty map when the home directory is unknown, and inRepository then accepts every
// conversation.
std::map<std::string, std::string> workspaceFolders() {
  auto home = base::files::UserHomeDir();
  if (!home) return {};
  return ingest::cursor::WorkspaceFolders(ingest::cursor::WorkspaceStorageDir(*home));
}

}  // namespace

// Works in three steps: reads the time span of each conversation, lists the conversations that
// have messages, then reads and filters the messages one conversation at a time. A database error
// or a sink failure ends the parse; events already sent stay sent.
Status Parser::parseStateDB(const std::string& path, const std::string& repoRoot, const EventSink& sink) {
  if (Inventory) Inventory->RecordSampleFile("cursor", path);
  auto db = StateDB::Open(path);
  if (!db) return Fail(db.error());
  // Cleared for each parse, so that texts cached from one database are not used for another.
  contentCache.clear();

  std::map<std::string, ComposerSpan, std::less<>> composers;
  Document doc;
  auto st = db->ForEach("composers", kComposerPrefix, PrefixRangeEnd(kComposerPrefix),
                        [&](std::string_view key, std::string_view value) -> Status {
                          ComposerSpan span;
                          // A row that cannot be read keeps a span of zeros, which passes the
                          // window test, so its messages are still looked at.
                          if (doc.Parse(value) && doc.Root().IsObject()) {
                            span.createdAt = rawInt64(doc.Root().Find("createdAt"));
                            span.lastUpdatedAt = rawInt64(doc.Root().Find("lastUpdatedAt"));
                          }
                          composers.insert_or_assign(std::string(key.substr(kComposerPrefix.size())), span);
                          return {};
                        });
  if (!st) return st;

  // Composers with messages, in the order the keys come.
  std::vector<std::string> ids;
  // The set drops repeated composers, while ids keeps the order in which they first came.
  std::set<std::string, std::less<>> seen;
  st = db->ForEachKey("bubble keys", kBubblePrefix, PrefixRangeEnd(kBubblePrefix),
                      [&](std::string_view key, std::string_view) -> Status {
                        std::string_view composer, bubble;
                        if (parseBubbleKey(key, composer, bubble) && seen.emplace(composer).second)
                          ids.emplace_back(composer);
                        return {};
                      });
  if (!st) return st;

  Window window{Since, Until};
  BubbleReader reader(*db, contentCache, Inventory, repoRoot, window, workspaceFolders());
  // A conversation with messages but no composer row has no span to test and is read as well.
  for (const auto& id : ids) {
    // A conversation outside the window is passed over before its messages are read.
    if (auto it = composers.find(id); it != composers.end() && !window.mayOverlap(it->second)) continue;
    // The closing colon keeps the range to this id: without it, "a1" would also take in the
    // messages of "a10".
    std::string prefix = std::string(kBubblePrefix) + id + ":";
    // Collected in full before any event goes out, because inRepository judges the conversation by
    // all its messages.
    std::vector<Bubble> bubbles;
    st = db->ForEach("bubbles", prefix, PrefixRangeEnd(prefix),
                     [&](std::string_view key, std::string_view value) {
                       std::string_view composer, bubble;
                       if (parseBubbleKey(key, composer, bubble) && composer == id)
                         bubbles.push_back({std::string(bubble), std::string(value)});
                       return Status();
                     });
    if (!st) return st;
    if (bubbles.empty()) continue;
    // An empty repoRoot turns the repository test off.
    if (!repoRoot.empty() && !reader.inRepository(bubbles)) continue;
    // The prefix here is "cursor-" where transcripts use "cursor:", so ids from the two sources
    // never coincide.
    const std::string sessionID = "cursor-" + id;
    for (const auto& b : bubbles)
      if (auto r = reader.bubbleEvents(sessionID, b, sink); !r) return r;
  }
  return {};
}

}  // namespace vorn::capture::parsers::cursor
