#pragma once
// What the JSON-lines transcript parsers share: the bounded line source, the text of a raw
// value, times, and the added lines of a patch.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "base/rawjson.h"
#include "capture/event.h"

namespace vorn::capture {

// Transcript lines may be up to 4 MiB; a longer one is a bad line (a pasted screenshot, say),
// read past without being held.
inline constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

// A parser hands each event here as soon as it is made; an error stops the parse.
using EventSink = std::function<Status(SessionEvent&&)>;

// One line of a transcript, or the mark of one over kMaxLineBytes (its text left out).
struct TranscriptLine {
  std::string_view text;
  bool oversized = false;
};

// The lines of a transcript in memory or in a file read through a bounded buffer.
class TranscriptLines {
 public:
  static TranscriptLines FromBytes(std::string_view data);
  // on_read sees every byte read from the file, those of oversized lines included.
  static Result<TranscriptLines> FromFile(const std::string& path,
                                          std::function<void(std::string_view)> on_read = {});
  // The next line, nullopt at the end; fails only on a read error.
  Result<std::optional<TranscriptLine>> Next();

 private:
  explicit TranscriptLines(std::string_view data) : src_(data) {}
  explicit TranscriptLines(base::lines::FileReader reader) : src_(std::move(reader)) {}
  std::variant<std::string_view, base::lines::FileReader> src_;
  size_t pos_ = 0;
};

// fn(root) for each line that holds a JSON object, in order; blank lines and a bare null are
// skipped, other lines that are no object (an oversized one too) add one to badLines. A read
// failure or an error of fn ends the reading and is returned.
Status ForEachObjectLine(TranscriptLines& lines, int64_t& badLines,
                         const std::function<Status(base::rawjson::Value)>& fn);

// The events of a streaming parse, kept in a list.
Result<std::vector<SessionEvent>> CollectEvents(const std::function<Status(const EventSink&)>& parse);

// The session id a transcript's file name gives: its base name without ".jsonl".
std::string FallbackSessionID(std::string_view sourcePath);

// Trims a transcript line; empty when blank.
std::string_view TrimLine(std::string_view line);

// The text of a raw value: a string decoded; any other value its JSON text with double quotes
// trimmed from both ends; empty when absent.
std::string RawText(const std::optional<base::rawjson::Value>& v);
std::string MemberText(base::rawjson::Value obj, std::string_view key);
// A copy of an object's members (the last of a repeated key wins).
RawMembers CopyMembers(base::rawjson::Value obj);

// Unix ms of an RFC 3339 time (fraction optional); nullopt when it does not parse.
std::optional<int64_t> RFC3339Millis(std::string_view s);

// Patch text as agents write it: for each "*** Add File: p" / "*** Update File: p" section that
// adds lines, fn(path, added lines joined by "\n"). Added lines before the first header count
// toward the first file.
void ForEachPatchFile(std::string_view patch, const std::function<void(const std::string&, std::string)>& fn);

}  // namespace vorn::capture
