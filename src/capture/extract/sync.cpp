/*
 * Posts what the stager offers as shareable, first extracts, then sessions, through one client.
 * Extract rows are grouped by repository, range and payload key, and a group's body is built from
 * its first row and stored payload. A session's text comes from its staged events, or from its
 * transcript or inline blob when there are none. A failed upload is noted on its rows and counted,
 * and the loop goes on; failing to list rows or mark them uploaded ends the run.
 */
#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/json_put.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "capture/extract/extract.h"
#include "capture/matcher/hunk_link.h"
#include "capture/orchestrator/orchestrator.h"
#include "capture/parsers/parsers.h"
#include "capture/redact/redact.h"
#include "version/version.h"

namespace vorn::capture::extract {

namespace {

using base::json::OJson;
using base::rawjson::Value;

// What the upload reads of a staged extract's payload; other keys are ignored.
struct ExtractPayload {
  std::string RefRange;
  std::string RepoRoot;
  std::string Head;
  std::optional<std::vector<matcher::HunkLink>> HunkLinks;  // nullopt: absent or null
  std::string FileStats;  // the value's compact text; empty when absent or null
};

// A payload of null decodes to an empty struct, and a null or absent key leaves its field empty. A
// value of the wrong type fails the whole decode, and with it the group's upload.
Result<ExtractPayload> decodeExtractPayload(std::string_view payload) {
  base::rawjson::Document doc;
  if (auto st = doc.Parse(payload); !st) return Fail(st.error());
  ExtractPayload p;
  Value root = doc.Root();
  if (root.IsNull()) return p;
  if (!root.IsObject()) return Fail("json: cannot unmarshal a non-object into an extract payload");
  auto text = [&](const char* key, std::string& dst) -> Status {
    auto v = root.Find(key);
    if (!v || v->IsNull()) return {};
    if (!v->IsString())
      return Fail(std::string("json: cannot unmarshal a non-string into the extract payload's ") + key);
    dst = v->String();
    return {};
  };
  if (auto st = text("refRange", p.RefRange); !st) return Fail(st.error());
  if (auto st = text("repoRoot", p.RepoRoot); !st) return Fail(st.error());
  if (auto st = text("head", p.Head); !st) return Fail(st.error());
  if (auto v = root.Find("hunkLinks"); v && !v->IsNull()) {
    if (!v->IsArray()) return Fail("json: cannot unmarshal a non-list into the extract payload's hunkLinks");
    auto list = base::json::Parse(v->raw());
    if (!list) return Fail(list.error());
    // Set before the loop so that an empty list still counts as present: extractRequestBody sends
    // null only when the key was absent or null.
    p.HunkLinks.emplace();
    for (const auto& item : *list) {
      auto link = matcher::HunkLinkFromJSON(item);
      if (!link) return Fail(link.error());
      p.HunkLinks->push_back(std::move(*link));
    }
  }
  if (auto v = root.Find("fileStats"); v && !v->IsNull()) {
    if (auto st = base::rawjson::AppendCompact(p.FileStats, v->raw()); !st) return Fail(st.error());
  }
  return p;
}

Result<std::string> extractRequestBody(const storage::StagedExtract& row, std::string_view payload) {
  auto p = decodeExtractPayload(payload);
  if (!p) return Fail(Wrap("decode extract payload", p.error()));
  OJson body = OJson::object();
  body["repoRoot"] = row.RepoRoot;
  body["refRange"] = row.RefRange;
  body["headCommit"] = p->Head.empty() ? std::string("HEAD") : p->Head;
  base::json::PutText(body, "vornVersion", version::Current());
  body["hunkLinks"] = p->HunkLinks ? base::json::RecordList(*p->HunkLinks, matcher::ToJSON) : OJson(nullptr);
  auto text = base::json::Encode(body);
  if (!text) return Fail(text.error());
  // The object already has members, so dropping its closing brace and adding a comma keeps the
  // JSON valid: {"a":1} with stats [2] becomes {"a":1,"fileStats":[2]}.
  if (!p->FileStats.empty()) {
    // The payload's own value, as it was written: spliced in as the last member.
    text->pop_back();
    *text += ",\"fileStats\":";
    *text += p->FileStats;
    *text += '}';
  }
  return text;
}

void redactInPlace(std::string& s) {
  if (auto r = redact::RedactChanged(s)) s = std::move(*r);
}

// The session's events read again from its transcript (or the raw blob kept with the row).
Result<std::vector<SessionEvent>> eventsFromSource(storage::CaptureStager& stager,
                                                   const storage::StagedSession& row,
                                                   const std::string& sessionID) {
  auto parse = [&](const std::string& path, std::string_view bytes) -> Result<std::vector<SessionEvent>> {
    int64_t bad = 0;
    auto events = parsers::ParseBytes(row.Tool, path, bytes, "", nullptr, bad);
    if (!events) return Fail(Wrap("parse session source " + path, events.error()));
    return events;
  };
  if (row.SourcePath.empty()) {
    if (!row.RawBlob.empty()) return parse(row.SessionID, row.RawBlob);
    return Fail(fmt::format("session {} has neither events, a source path, nor an inline blob", sessionID));
  }
  auto bytes = base::files::ReadRegularLimit(row.SourcePath, SIZE_MAX);
  // An unreadable file is no failure while the row holds a blob. The stored fingerprint is left
  // alone then, since it describes the file and not the blob.
  if (!bytes) {
    if (!row.RawBlob.empty()) return parse(row.SourcePath, row.RawBlob);
    return Fail(Wrap("session source missing: " + row.SourcePath, bytes.error()));
  }
  std::string hash = storage::PayloadContentHash(*bytes);
  auto size = static_cast<int64_t>(bytes->size());
  // The transcript may have changed since it was staged, so the row's fingerprint is brought in
  // line with the bytes parsed here. A time of 0 counts as no answer, and the row's own is kept.
  if (hash != row.ContentHash || size != row.SourceBytes) {
    int64_t mtime = orchestrator::FileMTimeMS(row.SourcePath);
    if (mtime == 0) mtime = row.SourceMTime;
    (void)stager.SetSessionSourceFingerprint(row.ID, hash, size, mtime);  // best effort
  }
  return parse(row.SourcePath, *bytes);
}

// The payload's events formatted; without events, the source's, redacted as staging would.
// The payload's events were redacted when they were staged and are not redacted again.
Result<std::string> sessionContent(storage::CaptureStager& stager, const storage::StagedSession& row,
                                   const std::string& sessionID, const std::string& tool,
                                   const std::vector<SessionEvent>& events) {
  // Empty text means no events, since each event writes at least its bracketed tool; only then is
  // the source read.
  std::string text = FormatSessionContent(sessionID, tool, events);
  if (!text.empty()) return CapSessionContent(std::move(text));
  auto reread = eventsFromSource(stager, row, sessionID);
  if (!reread) return Fail(reread.error());
  // Redaction sees whole fields, before formatting and capping: a secret cut in two at the limit
  // might no longer be recognised.
  for (auto& ev : *reread) {
    redactInPlace(ev.OldText);
    redactInPlace(ev.NewText);
    redactInPlace(ev.PromptContext);
  }
  text = FormatSessionContent(sessionID, tool, *reread);
  if (!text.empty()) return CapSessionContent(std::move(text));
  std::string from = row.SourcePath.empty() ? "session " + row.SessionID : row.SourcePath;
  return Fail(fmt::format("session {} has no uploadable content: no events parsed from {}", sessionID, from));
}

// The extract rows that send one body: the same repository, range and stored payload.
struct ExtractGroup {
  // Points into the rows given to groupExtracts, so those must outlive the group.
  const storage::StagedExtract* first = nullptr;
  std::string payloadKey;
  std::vector<std::string> ids;
};

std::vector<ExtractGroup> groupExtracts(const std::vector<storage::ListedExtract>& rows) {
  std::vector<ExtractGroup> groups;
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& l : rows) {
    // The NUL keeps the parts apart: without it, "a" with "bc" and "ab" with "c" would share a
    // key.
    std::string key = l.Row.RepoRoot;
    key.push_back('\0');
    key += l.Row.RefRange;
    key.push_back('\0');
    key += l.PayloadKey;
    // The map holds indices, which stay valid as the vector grows. A new key gets the slot the
    // push then fills: keys A, B, A give group 0 two ids and group 1 one.
    auto [it, fresh] = at.try_emplace(std::move(key), groups.size());
    if (fresh) groups.push_back({&l.Row, l.PayloadKey, {}});
    groups[it->second].ids.push_back(l.Row.ID);
  }
  return groups;
}

// Each distinct body is sent once, and its outcome is that of every row that carries it: rows
// whose payloads were stored apart (staged before payloads were shared) are told alike by the
// body's hash. The outcome is empty for a sent body, else the error's text.
Status uploadExtracts(std::stop_token stop, const Client& client, storage::CaptureStager& stager,
                      SyncResult& out) {
  auto rows = stager.ShareableExtractRows();
  if (!rows) return Fail(Wrap("list pending extracts", rows.error()));
  std::map<std::string, std::optional<std::string>> sent;  // body hash -> error text
  for (const auto& g : groupExtracts(*rows)) {
    std::optional<std::string> failed;
    auto body = [&]() -> Result<std::string> {
      auto payload = stager.ExtractPayload(g.payloadKey);
      if (!payload) return Fail(Wrap("read extract payload", payload.error()));
      return extractRequestBody(*g.first, *payload);
    }();
    if (!body) {
      failed = body.error().text();
    } else {
      // The hash is taken before the body is moved into the post. A fresh entry starts as nullopt,
      // meaning sent, and gets the error text if the post fails; a later equal body takes over
      // either outcome without posting.
      auto [it, fresh] = sent.try_emplace(storage::PayloadContentHash(*body));
      if (fresh) {
        if (auto st = client.postJSON(stop, "/v1/extracts", std::move(*body)); !st)
          it->second = st.error().text();
      }
      failed = it->second;
    }
    const auto n = static_cast<int64_t>(g.ids.size());
    if (failed) {
      (void)stager.SetExtractsUploadError(g.ids, *failed);  // the rows are offered again
      out.ExtractErrors += n;
      continue;
    }
    // The server has accepted the body by now, so a mark that fails is not recorded as an upload
    // error: it ends the run, and these rows are not counted.
    if (auto st = stager.MarkExtractsUploaded(g.ids); !st)
      return Fail(Wrap("mark extract uploaded", st.error()));
    out.ExtractsUploaded += n;
  }
  return {};
}

Status uploadSession(std::stop_token stop, const Client& client, storage::CaptureStager& stager,
                     const storage::StagedSession& row, telemetry::Client* telemetry) {
  auto payload = orchestrator::DecodeStagedSession(row.PayloadJSON);
  if (!payload) return Fail(Wrap("decode session payload", payload.error()));
  // The payload's id and tool win, and the row's fill in where they are empty. A transcript read
  // again is still parsed by the row's tool.
  std::string sessionID = payload->SessionID.empty() ? row.SessionID : payload->SessionID;
  std::string tool = payload->Tool.empty() ? row.Tool : payload->Tool;
  std::string model;
  // The first event with a non-blank model decides for the session: "", "a", "b" give "a". With
  // none, model stays empty.
  for (const auto& ev : payload->Events) {
    if (!base::IsBlank(ev.Model)) {
      model = ev.Model;
      break;
    }
  }
  auto content = sessionContent(stager, row, sessionID, tool, payload->Events);
  if (!content) return Fail(content.error());
  // Measured before the content is moved into the body, because telemetry reports it after the
  // post.
  auto contentBytes = static_cast<int64_t>(content->size());
  OJson body = OJson::object();
  body["sessionId"] = sessionID;
  body["tool"] = tool;
  base::json::PutText(body, "model", model);
  body["content"] = std::move(*content);
  base::json::PutInt(body, "capturedAtMs", row.CreatedAt);
  auto text = base::json::Encode(body);
  if (!text) return Fail(text.error());
  if (auto st = client.postJSON(std::move(stop), "/v1/sessions", std::move(*text)); !st) return st;
  // The client may be null. The event goes out only after a successful post, and before
  // SyncPending marks the row.
  if (telemetry) {
    telemetry::SessionUploadedProps props;
    props.SessionID = sessionID;
    props.Tool = tool;
    props.Bytes = contentBytes;
    telemetry->EmitSessionUploaded({}, props);
  }
  return {};
}

}  // namespace

Status SyncPending(std::stop_token stop, storage::CaptureStager& stager, const auth::Credentials& creds,
                   telemetry::Client* telemetry, SyncResult& out) {
  // Counts from an earlier run are cleared; on an early return they hold what was done so far.
  out = {};
  Client client = NewClient(creds);
  // Only a listing or marking failure comes back here; extracts that failed to upload are in the
  // counts and do not hold up the sessions.
  if (auto st = uploadExtracts(stop, client, stager, out); !st) return st;
  auto sessions = stager.ShareableSessions();
  if (!sessions) return Fail(Wrap("list pending sessions", sessions.error()));
  for (const auto& row : *sessions) {
    if (auto st = uploadSession(stop, client, stager, row, telemetry); !st) {
      (void)stager.SetSessionUploadError(row.ID, st.error().text());  // the row is offered again
      out.SessionErrors++;
      continue;
    }
    if (auto st = stager.MarkSessionUploaded(row.ID); !st)
      return Fail(Wrap("mark session uploaded", st.error()));
    out.SessionsUploaded++;
  }
  return {};
}

}  // namespace vorn::capture::extract
