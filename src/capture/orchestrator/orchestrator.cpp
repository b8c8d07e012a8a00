#include "capture/orchestrator/orchestrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "capture/parsers/parsers.h"
#include "capture/redact/redact.h"
#include "storage/home.h"

namespace vorn::capture::orchestrator {

using base::rawjson::Value;

namespace {

// Spooled payloads go out in pieces of about this size.
constexpr size_t kSpoolChunk = 1 << 20;
// A payload up to this size stays in memory and goes into its row as it is, so the store writes
// it once. A longer one waits in the spool and streams in over zeros of its length: SQLite
// writes those too, but memory stays bounded.
constexpr size_t kHeldPayloadBytes = 8 << 20;

}  // namespace

Result<std::shared_ptr<Spool>> Spool::Create(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = base::path::Join({dir, ".payload-XXXXXX"});
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail(base::files::PathError("create", dir, errno));
    ::unlink(name.c_str());
  }
  return std::shared_ptr<Spool>(new Spool(fd));
}

std::shared_ptr<Spool> Spool::BesideDatabase() {
  auto dir = storage::DefaultDir();
  if (!dir) return nullptr;
  auto made = Create(*dir);
  return made ? std::move(*made) : nullptr;
}

Spool::~Spool() { ::close(fd_); }

Status Spool::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::files::PathError("write", "payload spool", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return {};
}

Status Spool::Read(const std::function<Status(std::string_view)>& fn) const {
  std::string buf(static_cast<size_t>(std::min<int64_t>(size_, kSpoolChunk)), '\0');
  for (int64_t at = 0; at < size_;) {
    ssize_t n = ::pread(fd_, buf.data(), static_cast<size_t>(std::min<int64_t>(size_ - at, buf.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::files::PathError("read", "payload spool", errno));
    if (n == 0) return Fail("payload spool: short read");
    if (auto st = fn(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    at += n;
  }
  return {};
}

SessionPayloadWriter::SessionPayloadWriter(std::string_view sessionID, std::string_view tool)
    : SessionPayloadWriter(sessionID, tool, nullptr) {}

SessionPayloadWriter::SessionPayloadWriter(std::string_view sessionID, std::string_view tool,
                                           std::shared_ptr<Spool> spool)
    : spool_(std::move(spool)) {
  // The room for the payload held in memory is taken at once: growing into it by doubling would
  // copy it and, past the hold, double it, for a while three times what is held. Pages not
  // written to are not taken from the system.
  if (spool_) out_.reserve(kHeldPayloadBytes + kSpoolChunk);
  out_ += "{\"sessionID\":";
  base::rawjson::AppendQuoted(out_, sessionID);
  out_ += ",\"tool\":";
  base::rawjson::AppendQuoted(out_, tool);
  out_ += ",\"events\":[";
}

Status SessionPayloadWriter::flush(bool always) {
  if (!spool_) return {};
  if (!always && out_.size() < (Spilled() ? kSpoolChunk : kHeldPayloadBytes)) return {};
  auto st = spool_->Write(out_);
  out_.clear();
  // The room the held payload took is not kept for the chunks that follow it.
  if (out_.capacity() > 2 * kSpoolChunk) {
    std::string room;
    room.reserve(2 * kSpoolChunk);
    out_.swap(room);
  }
  return st;
}

Status SessionPayloadWriter::Add(const SessionEvent& ev) {
  size_t mark = out_.size();
  if (count_ > 0) out_ += ',';
  if (auto st = AppendJSON(out_, ev); !st) {
    out_.resize(mark);
    return st;
  }
  count_++;
  return flush(false);
}

Status SessionPayloadWriter::AddEncoded(std::string_view events, size_t count) {
  if (count == 0) return {};
  if (count_ > 0) out_ += ',';
  out_.append(events);
  count_ += count;
  return flush(false);
}

void SessionPayloadWriter::Reserve(size_t textBytes) {
  // Escapes make a text longer, keys and quotes add a little per event.
  if (!spool_) out_.reserve(out_.size() + textBytes + textBytes / 2 + 4096);
}

size_t TextBytes(const SessionEvent& ev) {
  size_t n = 256 + ev.SessionID.size() + ev.Tool.size() + ev.Model.size() + ev.Kind.size() +
             ev.FilePath.size() + ev.OldText.size() + ev.NewText.size() + ev.PromptContext.size();
  if (ev.Raw)
    for (const auto& [key, raw] : *ev.Raw) n += key.size() + raw.size() + 4;
  return n;
}

std::string SessionPayloadWriter::Finish() && {
  out_ += "]}";
  return std::move(out_);
}

Result<storage::PayloadStream> SessionPayloadWriter::FinishStream() && {
  out_ += "]}";
  if (auto st = flush(true); !st) return Fail(st.error());
  std::shared_ptr<Spool> spool = std::move(spool_);
  storage::PayloadStream stream;
  stream.Bytes = spool->Size();
  stream.Read = [spool](const std::function<Status(std::string_view)>& fn) { return spool->Read(fn); };
  return stream;
}

Result<std::string> EncodeStagedSession(const StagedSession& s) {
  SessionPayloadWriter w(s.SessionID, s.Tool);
  size_t text = 0;
  for (const auto& ev : s.Events) text += TextBytes(ev);
  w.Reserve(text);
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
  auto file = base::files::RegularFile::Open(path);
  if (!file) return {};
  base::crypto::Sha256Stream hash;
  int64_t left = file->Size();
  std::string buf(static_cast<size_t>(std::min<int64_t>(left, 1 << 20)), '\0');
  while (left > 0) {
    ssize_t n = ::read(file->Fd(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  return {hash.Hex(), file->Size() - left, FileMTimeMS(path)};
}

namespace {

// Whether a JSON string's inner text holds an escape that decodes to a character a keyword or
// an entropy candidate of redaction is made of ("\/", or "\u" of a printable or non-ASCII
// character). Others ("\n", "\"", "\\", control characters) decode to characters neither is
// made of, so they only part pieces of text that are there as written.
bool escapesMayHideSecrets(std::string_view inner) {
  for (size_t i = inner.find('\\'); i != std::string_view::npos && i + 1 < inner.size();
       i = inner.find('\\', i)) {
    const char e = inner[i + 1];
    if (e == '\\') {
      // A run of them is that many escaped backslashes, and an odd one's last escapes what follows.
      i += base::rawjson::BackslashRun(inner, i) & ~size_t{1};
      continue;
    }
    if (e == '/') return true;
    if (e != 'u') {
      i += 2;
      continue;
    }
    if (i + 6 > inner.size()) return true;  // not from a valid token; decode it
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
      const char c = inner[k];
      v = v << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (v >= 0x20 && v != 0x7F) return true;
    i += 6;
  }
  return false;
}

// Whether redacting the decoded text of written JSON (a string's inner text, or any value with
// its strings) surely changes nothing, judged without decoding it.
bool surelyClean(std::string_view written) {
  return !redact::MayChange(written) && !escapesMayHideSecrets(written);
}

// Every string value of one raw JSON value (keys stay), each through redacted.
template <class F>
Status redactRaw(std::string& raw, F&& redacted) {
  // Most values hold nothing secret-shaped: they are left without being decoded.
  if (surelyClean(raw)) return {};
  if (!raw.empty() && raw.front() == '"' && raw.back() == '"' && raw.size() >= 2) {
    // The common case, a plain string, without a parse.
    std::string decoded;
    base::rawjson::AppendUnescaped(decoded, std::string_view(raw).substr(1, raw.size() - 2));
    if (auto r = redacted(decoded)) {
      raw.clear();
      base::rawjson::AppendQuoted(raw, *r);
    }
    return {};
  }
  if (raw.find('"') == std::string::npos) return {};  // numbers, literals, lists of them
  auto rewritten = base::rawjson::RewriteStrings(raw, redacted, surelyClean);
  if (!rewritten) return Fail(rewritten.error());
  if (*rewritten) raw = std::move(**rewritten);
  return {};
}

}  // namespace

Status RedactEvent(SessionEvent& ev) {
  // Raw repeats the texts of the fields (an edit's input holds its old and new text), so each
  // of those is redacted once, where it is met first.
  std::string* fields[] = {&ev.OldText, &ev.NewText, &ev.PromptContext};
  std::optional<std::string> done[3];
  bool have[3] = {false, false, false};
  auto once = [&](int k) -> const std::optional<std::string>& {
    if (!have[k]) {
      done[k] = redact::RedactChanged(*fields[k]);
      have[k] = true;
    }
    return done[k];
  };
  auto redacted = [&](const std::string& text) -> std::optional<std::string> {
    for (int k = 0; k < 3; k++)
      if (!fields[k]->empty() && text == *fields[k]) return once(k);
    return redact::RedactChanged(text);
  };
  if (ev.Raw) {
    for (auto& [key, raw] : *ev.Raw)
      if (auto st = redactRaw(raw, redacted); !st) return Fail(Wrap("redact raw " + key, st.error()));
  }
  for (int k = 0; k < 3; k++) {
    once(k);
    if (done[k]) *fields[k] = std::move(*done[k]);
  }
  return {};
}

namespace {

Result<std::string> stageRow(storage::CaptureStager& stager, storage::StagedSession row) {
  if (row.ID.empty()) {
    auto id = base::crypto::UUIDv4();
    if (!id) return Fail(id.error());
    row.ID = *id;
  }
  if (auto st = stager.StageSession(row); !st) return Fail(st.error());
  return row.ID;
}

}  // namespace

storage::StagedSession SessionRow(const std::string& sessionID, const std::string& tool,
                                  const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                  const std::vector<std::string>& revisionIDs) {
  storage::StagedSession row;
  row.SessionID = sessionID;
  row.Tool = tool;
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
  return row;
}

Result<std::string> StageSessionRow(storage::CaptureStager& stager, const std::string& sessionID,
                                    const std::string& tool, std::string payloadJSON,
                                    const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                    const std::vector<std::string>& revisionIDs) {
  storage::StagedSession row = SessionRow(sessionID, tool, sourcePath, fp, badLines, revisionIDs);
  row.PayloadJSON = std::move(payloadJSON);
  return stageRow(stager, std::move(row));
}

Result<std::string> StageSessionRow(storage::CaptureStager& stager, const std::string& sessionID,
                                    const std::string& tool, storage::PayloadStream payload,
                                    const std::string& sourcePath, const Fingerprint& fp, int64_t badLines,
                                    const std::vector<std::string>& revisionIDs) {
  storage::StagedSession row = SessionRow(sessionID, tool, sourcePath, fp, badLines, revisionIDs);
  row.Stream = std::move(payload);
  return stageRow(stager, std::move(row));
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
