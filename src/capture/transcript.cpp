#include "capture/transcript.h"

#include "base/strings.h"
#include "base/timeutil.h"

namespace vorn::capture {

TranscriptLines TranscriptLines::FromBytes(std::string_view data) { return TranscriptLines(data); }

Result<TranscriptLines> TranscriptLines::FromFile(const std::string& path,
                                                  std::function<void(std::string_view)> on_read) {
  auto r = base::lines::FileReader::Open(path, kMaxLineBytes, std::move(on_read));
  if (!r) return Fail(r.error());
  return TranscriptLines(std::move(*r));
}

Result<std::optional<TranscriptLine>> TranscriptLines::Next() {
  using Line = std::optional<TranscriptLine>;
  if (auto* reader = std::get_if<base::lines::FileReader>(&src_)) {
    auto next = reader->Next();
    if (next) return *next ? Line(TranscriptLine{**next}) : Line();
    if (!next.error().Is(ErrorKind::kTooLarge)) return Fail(next.error());
    if (auto st = reader->SkipLine(); !st) return Fail(st.error());
    return Line(TranscriptLine{{}, true});
  }
  std::string_view data = std::get<std::string_view>(src_);
  if (pos_ >= data.size()) return Line();
  size_t nl = data.find('\n', pos_);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  std::string_view line = data.substr(pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = end + 1;
  // Bytes in memory read alike: a transcript counts the same from its file and from its blob.
  if (line.size() > kMaxLineBytes) return Line(TranscriptLine{{}, true});
  return Line(TranscriptLine{line});
}

Status ForEachObjectLine(TranscriptLines& lines, int64_t& badLines,
                         const std::function<Status(base::rawjson::Value)>& fn) {
  base::rawjson::Document doc;
  while (true) {
    auto next = lines.Next();
    if (!next) return Fail(next.error());
    if (!*next) return {};
    if ((*next)->oversized) {
      badLines++;
      continue;
    }
    std::string_view line = TrimLine((*next)->text);
    if (line.empty()) continue;
    if (!doc.Parse(line)) {
      badLines++;
      continue;
    }
    base::rawjson::Value root = doc.Root();
    if (root.IsNull()) continue;  // decodes as an empty object
    if (!root.IsObject()) {
      badLines++;
      continue;
    }
    if (auto st = fn(root); !st) return st;
  }
}

Result<std::vector<SessionEvent>> CollectEvents(const std::function<Status(const EventSink&)>& parse) {
  std::vector<SessionEvent> events;
  auto st = parse([&](SessionEvent&& ev) -> Status {
    events.push_back(std::move(ev));
    return {};
  });
  if (!st) return Fail(st.error());
  return events;
}

std::string FallbackSessionID(std::string_view sourcePath) {
  return base::TrimSuffix(base::path::Base(sourcePath), ".jsonl");
}

std::string_view TrimLine(std::string_view line) {
  auto ascii = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!line.empty() && ascii(line.front())) line.remove_prefix(1);
  while (!line.empty() && ascii(line.back())) line.remove_suffix(1);
  if (line.empty()) return line;
  // Unicode spaces at either end are rare; trim them the slow way.
  if (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80) {
    std::string t = base::TrimSpace(line);
    size_t lead = line.find(t);
    return line.substr(lead, t.size());
  }
  return line;
}

std::string RawText(const std::optional<base::rawjson::Value>& v) {
  if (!v) return {};
  if (v->IsString()) return v->String();
  std::string_view raw = v->raw();
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

std::string MemberText(base::rawjson::Value obj, std::string_view key) {
  if (!obj.IsObject()) return {};
  return RawText(obj.Find(key));
}

RawMembers CopyMembers(base::rawjson::Value obj) {
  RawMembers out;
  obj.ForEachMember([&](base::rawjson::Value k, base::rawjson::Value v) {
    out.insert_or_assign(k.String(), std::string(v.raw()));
  });
  return out;
}

std::optional<int64_t> RFC3339Millis(std::string_view s) {
  auto ns = base::timeutil::ParseRFC3339(s);
  if (!ns) return std::nullopt;
  int64_t ms = *ns / 1000000;
  if (*ns % 1000000 < 0) ms--;  // floor, as for times before 1970
  return ms;
}

void ForEachPatchFile(std::string_view patch,
                      const std::function<void(const std::string&, std::string)>& fn) {
  std::string current;
  std::string added;
  size_t count = 0;
  // Lines added while no file is current wait for the next one.
  auto flush = [&] {
    if (current.empty() || count == 0) return;
    fn(current, std::move(added));
    added.clear();
    count = 0;
  };
  size_t pos = 0;
  while (pos <= patch.size()) {
    size_t nl = patch.find('\n', pos);
    size_t end = nl == std::string_view::npos ? patch.size() : nl;
    std::string_view line = patch.substr(pos, end - pos);
    pos = end + 1;
    std::string_view rest;
    bool header = false;
    for (std::string_view prefix :
         {std::string_view("*** Add File: "), std::string_view("*** Update File: ")}) {
      if (line.size() > prefix.size() && line.substr(0, prefix.size()) == prefix) {
        rest = line.substr(prefix.size());
        header = true;
        break;
      }
    }
    if (header) {
      flush();
      current = base::TrimSpace(rest);
    } else if (!line.empty() && line[0] == '+' && line.substr(0, 3) != "+++") {
      if (count > 0) added += '\n';
      added.append(line.substr(1));
      count++;
    }
    if (nl == std::string_view::npos) break;
  }
  flush();
}

}  // namespace vorn::capture
