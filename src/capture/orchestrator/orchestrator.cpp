#include "capture/orchestrator/orchestrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "capture/parsers/parsers.h"
#include "capture/redact/redact.h"

namespace vorn::capture::orchestrator {

using base::rawjson::Value;

SessionPayloadWriter::SessionPayloadWriter(std::string_view sessionID, std::string_view tool,
                                           size_t expectedBytes) {
  out_.reserve(expectedBytes);
  out_ = "{\"sessionID\":";
  base::rawjson::AppendQuoted(out_, sessionID);
  out_ += ",\"tool\":";
  base::rawjson::AppendQuoted(out_, tool);
  out_ += ",\"events\":[";
}

Status SessionPayloadWriter::Add(const SessionEvent& ev) {
  size_t mark = out_.size();
  if (count_ > 0) out_ += ',';
  if (auto st = AppendJSON(out_, ev); !st) {
    out_.resize(mark);
    return st;
  }
  count_++;
  return {};
}

std::string SessionPayloadWriter::Finish() && {
  out_ += "]}";
  return std::move(out_);
}

Result<std::string> EncodeStagedSession(const StagedSession& s) {
  SessionPayloadWriter w(s.SessionID, s.Tool);
  for (const auto& ev : s.Events)
    if (auto st = w.Add(ev); !st) return Fail(st.error());
  return std::move(w).Finish();
}

Result<StagedSession> DecodeStagedSession(std::string_view payload) {
  base::rawjson::Document doc;
  if (auto st = doc.Parse(payload); !st) return Fail(st.error());
  StagedSession s;
  Value root = doc.Root();
  if (root.IsNull()) return s;
  if (!root.IsObject()) return Fail("json: cannot unmarshal a non-object into a session payload");
  std::optional<Error> err;
  root.ForEachMember([&](Value k, Value v) {
    if (err) return;
    std::string key = k.String();
    auto text = [&](std::string& dst) {
      if (v.IsNull()) return;
      if (!v.IsString()) {
        err = Err("json: cannot unmarshal a non-string into the session payload's " + key);
        return;
      }
      dst = v.String();
    };
    if (key == "sessionID") {
      text(s.SessionID);
    } else if (key == "tool") {
      text(s.Tool);
    } else if (key == "events") {
      auto events = SessionEventsFromJSON(v);
      if (!events) {
        err = events.error();
        return;
      }
      s.Events = std::move(*events);
    }
  });
  if (err) return Fail(*err);
  return s;
}

int64_t FileMTimeMS(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

Fingerprint FileFingerprint(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::crypto::Sha256Stream hash;
  int64_t bytes = 0;
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    bytes += n;
  }
  ::close(fd);
  return {hash.Hex(), bytes, FileMTimeMS(path)};
}

namespace {

void redactText(std::string& s) {
  if (auto r = redact::RedactChanged(s)) s = std::move(*r);
}

// Every string value of one raw JSON value (keys stay).
Status redactRaw(std::string& raw) {
  if (!raw.empty() && raw.front() == '"' && raw.back() == '"' && raw.size() >= 2) {
    // The common case, a plain string, without a parse.
    std::string decoded;
    base::rawjson::AppendUnescaped(decoded, std::string_view(raw).substr(1, raw.size() - 2));
    if (auto r = redact::RedactChanged(decoded)) {
      raw.clear();
      base::rawjson::AppendQuoted(raw, *r);
    }
    return {};
  }
  if (raw.find('"') == std::string::npos) return {};  // numbers, literals, lists of them
  auto rewritten = base::rawjson::RewriteStrings(raw, [](const std::string& s) { return redact::RedactChanged(s); });
  if (!rewritten) return Fail(rewritten.error());
  if (*rewritten) raw = std::move(**rewritten);
  return {};
}

}  // namespace

Status RedactEvent(SessionEvent& ev) {
  redactText(ev.OldText);
  redactText(ev.NewText);
  redactText(ev.PromptContext);
  if (ev.Raw) {
    for (auto& [key, raw] : *ev.Raw)
      if (auto st = redactRaw(raw); !st) return Fail(Wrap("redact raw " + key, st.error()));
  }
  return {};
}

Result<std::string> StageSessionRow(storage::CaptureStager& stager, const std::string& sessionID,
                                    const std::string& tool, std::string payloadJSON, const std::string& sourcePath,
                                    const Fingerprint& fp, int64_t badLines,
                                    const std::vector<std::string>& revisionIDs) {
  storage::StagedSession row;
  row.SessionID = sessionID;
  row.Tool = tool;
  row.PayloadJSON = std::move(payloadJSON);
  row.SourcePath = sourcePath;
  row.SourceBytes = fp.Bytes;
  row.SourceMTime = fp.MTimeMS;
  row.BadLines = badLines;
  for (const auto& rev : revisionIDs) {
    if (!base::IsBlank(rev)) {
      row.RevisionID = rev;
      break;
    }
  }
  row.ContentHash = fp.Hash;
  row.ID = storage::SessionSourceRowID(tool, sourcePath, sessionID);
  if (row.ID.empty()) {
    auto id = base::crypto::UUIDv4();
    if (!id) return Fail(id.error());
    row.ID = *id;
  }
  if (auto st = stager.StageSession(row); !st) return Fail(st.error());
  return row.ID;
}

void EmitSchemaDrift(telemetry::Client& client, const InventoryCollector& inventory) {
  for (const auto& [tool, paths] : inventory.UnknownPaths()) {
    telemetry::SchemaDriftProps p;
    p.Tool = tool;
    p.Paths = paths;
    p.Count = static_cast<int64_t>(paths.size());
    client.EmitSchemaDrift(telemetry::Context{}, p);
  }
}

Result<std::vector<SessionEvent>> ParseRawBytes(std::string_view tool, const std::string& sourcePath,
                                                std::string_view raw, const std::string& repoRoot,
                                                InventoryCollector* inventory, int64_t& badLines) {
  return parsers::ParseBytes(tool, sourcePath, raw, repoRoot, inventory, badLines);
}

}  // namespace vorn::capture::orchestrator
