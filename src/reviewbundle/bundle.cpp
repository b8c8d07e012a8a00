/*
 * Builds the review bundle of a push from the push itself and from what the store has recorded
 * about its commits. BuildPush finds the repository's row, fetches the newest recorded revision of
 * each pushed change in one query, and asks once per link table which changes have rows there. It
 * then fills each revision's review context and gathers the linked sessions with their requests
 * and responses. Bodies and headers go through redaction as their rows are read, and body sizes
 * are capped once all sessions are collected. The list readers share forEachRow and listRows, so
 * they report errors alike, and the first failing lookup ends the build.
 */
#include "reviewbundle/bundle.h"

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agentprovenance/agentprovenance.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "capture/redact/redact.h"
#include "capture/redact/secret_forms.h"
#include "reviewbundle/review_context.h"
#include "reviewsource/reviewsource.h"
#include "storage/columns.h"
#include "storage/db.h"
#include "vcs/new_ref_base.h"
#include "version/version.h"

namespace vorn::reviewbundle {
namespace {

using base::TrimSpace;
using base::json::Json;
using storage::DB;
using storage::Stmt;

// The wrapping texts of one reader: its query failing, and a row failing to come.
struct Messages {
  const char* list;
  const char* iterate;
};

// Runs the query and calls onRow for every row; onRow's own error is returned unchanged.
template <class OnRow, class... A>
Status forEachRow(DB& db, std::string_view sql, const Messages& m, OnRow&& onRow, const A&... args) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(Wrap(m.list, st.error()));
  if (auto b = st->BindAll(args...); !b) return Fail(Wrap(m.list, b.error()));
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(m.iterate, row.error()));
    // A false step means the rows are used up; this is the one exit that reports success.
    if (!*row) return {};
    if (auto r = onRow(*st); !r) return r;
  }
}

// One record per row, from onRow: Result<T>(Stmt&).
template <class T, class OnRow, class... A>
Result<std::vector<T>> listRows(DB& db, std::string_view sql, const Messages& m, OnRow&& onRow,
                                const A&... args) {
  std::vector<T> out;
  auto st = forEachRow(
      db, sql, m,
      [&](Stmt& r) -> Status {
        auto item = onRow(r);
        // One failing row fails the whole list: the records gathered so far are dropped, so
        // callers never get a partial list.
        if (!item) return Fail(item.error());
        out.push_back(std::move(*item));
        return {};
      },
      args...);
  if (!st) return Fail(st.error());
  return out;
}

// A JSON list of text; anything else is the empty list.
std::vector<std::string> decodeTextList(const std::string& text) {
  std::vector<std::string> out;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return out;
  // A null element becomes an empty string and keeps its place, while any other non-text element
  // voids the list: ["a",null] gives "a" and "", but ["a",1] gives nothing.
  for (const auto& e : *v) {
    if (e.is_string())
      out.push_back(e.get<std::string>());
    else if (e.is_null())
      out.emplace_back();
    else
      return {};
  }
  return out;
}

// A stack ref that is not blank wins, trimmed. Otherwise the repository's branch is passed on as
// it is, and may be unset.
std::optional<std::string> publishBranchName(const vcs::PushResult& push) {
  std::string stack = TrimSpace(push.VORNStackRef);
  if (!stack.empty()) return stack;
  return push.Repo.BranchName;
}

// An unknown repository is an empty optional, not an error; the error is kept for a failing query.
// With both paths blank nothing is asked.
Result<std::optional<int64_t>> findRepoID(DB& db, std::string_view gitCommonDir, std::string_view rootPath) {
  std::string common = TrimSpace(gitCommonDir);
  std::string root = TrimSpace(rootPath);
  if (common.empty() && root.empty()) return std::optional<int64_t>();
  // A blank path is replaced by the other one, so no empty string is ever matched against the
  // table. When different rows match, the one matching by git_common_dir comes first, even if the
  // other was updated later.
  std::string first = common.empty() ? root : common;
  std::string second = root.empty() ? first : root;
  auto id = db.QueryInt(
      "SELECT id FROM repos WHERE git_common_dir = ?1 OR root_path = ?2 "
      "ORDER BY CASE WHEN git_common_dir = ?1 THEN 0 ELSE 1 END, updated_at DESC LIMIT 1",
      first, second);
  if (!id) return Fail(Wrap("resolve pushed repo", id.error()));
  return *id;
}

Result<std::vector<DemuxEvidencePayload>> listChangeDemuxEvidence(DB& db, int64_t changeID) {
  return listRows<DemuxEvidencePayload>(
      db,
      "SELECT id, demux_proposal_id, revision_proposal_id, intent, use_hunks, confidence, provenance_status, "
      "created_at, files_json, hunk_ids_json, evidence_json FROM change_demux_evidence "
      "WHERE change_id = ?1 ORDER BY id ASC",
      {"list change demux evidence", "iterate change demux evidence"},
      [&](Stmt& r) -> Result<DemuxEvidencePayload> {
        using E = DemuxEvidencePayload;
        E e;
        // Fills the members from columns 0 to 7 in select order; the three JSON columns after them
        // are read by index below. A change to the select list must keep both in step.
        storage::ReadColumns(r, e, &E::ID, &E::DemuxProposalID, &E::RevisionProposalID, &E::Intent,
                             &E::UseHunks, &E::Confidence, &E::ProvenanceStatus, &E::CreatedAt);
        e.Files = decodeTextList(r.Text(8));
        e.HunkIDs = decodeTextList(r.Text(9));
        std::string evidence = r.Text(10);
        // Evidence text that does not parse as JSON is left out, and the rest of the row is still
        // kept.
        if (base::json::Parse(evidence)) e.Evidence = std::move(evidence);
        return e;
      },
      changeID);
}

// Ordered by when the session was linked, with the id breaking ties, so the same rows give the
// same list each time.
Result<std::vector<std::string>> listChangeSessionIDs(DB& db, int64_t changeID) {
  return listRows<std::string>(
      db,
      "SELECT session_id FROM change_sessions WHERE change_id = ?1 ORDER BY created_at ASC, session_id ASC",
      {"list change session ids", "iterate change session ids"},
      [&](Stmt& r) -> Result<std::string> { return r.Text(0); }, changeID);
}

cloud::ReviewAgentProvenance fromRecord(agentprovenance::Record r) {
  // Filled by position, so the order here must match the member order of ReviewAgentProvenance;
  // two swapped text members would still compile.
  return {std::move(r.SessionID),
          std::move(r.AgentTool),
          std::move(r.Provider),
          std::move(r.ModelID),
          std::move(r.Source),
          std::move(r.ProcessName),
          r.CreatedAt};
}

// One entry per distinct provider and model of each linked session's requests.
Result<std::vector<cloud::ReviewAgentProvenance>> deriveChangeAgentProvenance(DB& db, int64_t changeID) {
  // The left join keeps a session without requests, as one row with empty provider and model.
  // DISTINCT folds repeats: three requests of one session to the same provider and model give one
  // row.
  return listRows<cloud::ReviewAgentProvenance>(
      db,
      "SELECT DISTINCT cs.session_id, s.command, s.source, s.process_name, COALESCE(r.provider, '') AS "
      "provider, "
      "COALESCE(r.model, '') AS model_id, cs.created_at FROM change_sessions cs "
      "JOIN sessions s ON s.id = cs.session_id LEFT JOIN requests r ON r.session_id = s.id "
      "WHERE cs.change_id = ?1 ORDER BY cs.created_at ASC, cs.session_id ASC, provider ASC, model_id ASC",
      {"derive change agent provenance", "iterate derived agent provenance"},
      [&](Stmt& r) -> Result<cloud::ReviewAgentProvenance> {
        using S = agentprovenance::Source;
        S src;
        storage::ReadColumns(r, src, &S::SessionID, &S::Command, &S::Source, &S::ProcessName, &S::Provider,
                             &S::ModelID, &S::CreatedAt);
        return fromRecord(agentprovenance::Resolve(src));
      },
      changeID);
}

Result<std::vector<cloud::ReviewAgentProvenance>> listChangeAgentProvenance(DB& db, int64_t changeID) {
  auto out = listRows<cloud::ReviewAgentProvenance>(
      db,
      "SELECT session_id, agent_tool, provider, model_id, source, process_name, created_at "
      "FROM change_session_provenance WHERE change_id = ?1 "
      "ORDER BY created_at ASC, session_id ASC, agent_tool ASC, provider ASC, model_id ASC",
      {"list change agent provenance", "iterate change agent provenance"},
      [&](Stmt& r) -> Result<cloud::ReviewAgentProvenance> {
        return cloud::ReviewAgentProvenance{r.Text(0),    r.Text(1),    r.Text(2), r.Text(3),
                                            r.OptText(4), r.OptText(5), r.Int(6)};
      },
      changeID);
  // Recorded rows win over derived ones. The fallback runs when the query worked and found
  // nothing; a failed query is returned as the error it is.
  if (out && out->empty()) return deriveChangeAgentProvenance(db, changeID);
  return out;
}

Status listSessionTranscriptSources(DB& db, const std::string& sessionID,
                                    std::vector<reviewsource::TranscriptSource>& out) {
  // Appends one source per request and response pair: a request with two responses gives two
  // entries, and one with none still gives a single entry through the left join.
  return forEachRow(
      db,
      "SELECT req.id, req.provider, req.model, req.created_at, resp.id FROM requests req "
      "LEFT JOIN responses resp ON resp.request_id = req.id WHERE req.session_id = ?1 "
      "ORDER BY req.created_at ASC, req.id ASC, resp.created_at ASC, resp.id ASC",
      {"list transcript sources", "iterate transcript sources"},
      [&](Stmt& r) -> Status {
        using T = reviewsource::TranscriptSource;
        T t;
        t.SessionID = sessionID;
        storage::ReadColumns(r, t, &T::RequestID, &T::Provider, &T::Model, &T::CreatedAt, &T::ResponseID);
        t.Source = "change_sessions";
        out.push_back(std::move(t));
        return {};
      },
      sessionID);
}

// Sources follow the order of ids and, within a session, the time of the request. An empty id is
// skipped, and an empty list runs no query.
Result<std::vector<reviewsource::TranscriptSource>> listTranscriptSources(
    DB& db, const std::vector<std::string>& ids) {
  std::vector<reviewsource::TranscriptSource> out;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    if (auto st = listSessionTranscriptSources(db, id, out); !st) return Fail(st.error());
  }
  return out;
}

// findRevisionRows sets changeID and files; context stays empty until fillReviewContext has run on
// the row.
struct revisionRow {
  int64_t changeID = 0;
  std::vector<std::string> files;
  cloud::ReviewContextPayload context;
};

// The newest recorded revision of each change carrying one of the revision ids, by id: one
// query for the whole push, where one per commit was most of a long first push's bundle.
Result<std::unordered_map<std::string, revisionRow>> findRevisionRows(
    DB& db, int64_t repoID, const std::vector<std::string>& revisionIDs) {
  std::unordered_map<std::string, revisionRow> found;
  if (revisionIDs.empty()) return found;
  // The ids travel as one JSON array in a single parameter, which json_each unpacks. The SQL text
  // thus stays the same for any number of commits, with no limit on bound parameters to mind.
  auto ids = base::json::Encode(base::json::Json(revisionIDs));
  if (!ids) return Fail(Wrap("find pushed revision", ids.error()));
  // The left join also finds a change that has no recorded revision, with an empty file list. Ids
  // unknown to this repository are simply absent from the map.
  auto st = forEachRow(
      db,
      "SELECT c.jj_change_id, c.id, COALESCE(cr.changed_files_json, '[]') FROM changes c "
      "LEFT JOIN change_revisions cr ON cr.change_id = c.id "
      "WHERE c.repo_id = ?1 AND c.jj_change_id IN (SELECT value FROM json_each(?2)) "
      "ORDER BY c.jj_change_id, cr.created_at DESC, cr.id DESC",
      {"find pushed revision", "find pushed revision"},
      [&](Stmt& r) -> Status {
        // A change's rows come newest first: the first is its revision.
        if (auto [at, fresh] = found.try_emplace(r.Text(0)); fresh) {
          at->second.changeID = r.Int(1);
          at->second.files = decodeTextList(r.Text(2));
        }
        return {};
      },
      repoID, *ids);
  if (!st) return Fail(st.error());
  return found;
}

// Which of a push's changes have rows of their own in the tables a review context reads: one
// query per table for all of them, so a change with none (most) asks nothing more.
struct Linked {
  std::unordered_set<int64_t> evidence, sessions, provenance;
};

Result<Linked> linkedChanges(DB& db, const std::vector<int64_t>& changeIDs) {
  Linked linked;
  if (changeIDs.empty()) return linked;
  std::string ids = "[";
  // Ids 4 and 9 become [4,9]. They are integers, so no escaping is needed, and a repeated id does
  // no harm inside IN.
  for (size_t i = 0; i < changeIDs.size(); ++i) ids += (i ? "," : "") + std::to_string(changeIDs[i]);
  ids += "]";
  // A table name cannot be a bound parameter, so it is joined into the SQL; it comes from this
  // fixed list and not from data.
  for (auto [table, into] :
       {std::pair{"change_demux_evidence", &linked.evidence}, std::pair{"change_sessions", &linked.sessions},
        std::pair{"change_session_provenance", &linked.provenance}}) {
    auto st = forEachRow(
        db,
        std::string("SELECT DISTINCT change_id FROM ") + table +
            " WHERE change_id IN (SELECT value FROM json_each(?1))",
        {"list linked changes", "iterate linked changes"},
        [&](Stmt& r) -> Status {
          into->insert(r.Int(0));
          return {};
        },
        ids);
    if (!st) return Fail(st.error());
  }
  return linked;
}

// The change's review context; what linked says it has no rows for is not asked.
Status fillReviewContext(DB& db, const Linked& linked, revisionRow& row) {
  // linked must have been built from a list that includes this change, or its rows would be taken
  // as absent and silently left out.
  const bool sessions = linked.sessions.contains(row.changeID);
  std::vector<DemuxEvidencePayload> evidence;
  if (linked.evidence.contains(row.changeID)) {
    auto e = listChangeDemuxEvidence(db, row.changeID);
    if (!e) return Fail(e.error());
    evidence = std::move(*e);
  }
  std::vector<std::string> sessionIDs;
  if (sessions) {
    auto ids = listChangeSessionIDs(db, row.changeID);
    if (!ids) return Fail(ids.error());
    sessionIDs = std::move(*ids);
  }
  // Derived from the change's sessions where it has no provenance rows of its own.
  std::vector<cloud::ReviewAgentProvenance> provenance;
  if (sessions || linked.provenance.contains(row.changeID)) {
    auto p = listChangeAgentProvenance(db, row.changeID);
    if (!p) return Fail(p.error());
    provenance = std::move(*p);
  }
  // Without linked sessions sessionIDs is empty, and this returns an empty list without a query.
  auto transcripts = listTranscriptSources(db, sessionIDs);
  if (!transcripts) return Fail(transcripts.error());

  std::vector<std::string> statuses;
  // One status per evidence row, repeats included. BuildGraph takes them together with the session
  // ids and transcript sources to give the overall status and source lists used below.
  for (const auto& e : evidence) statuses.push_back(e.ProvenanceStatus);
  auto graph = reviewsource::BuildGraph(statuses, sessionIDs, *transcripts);
  // The files given here are those recorded with the revision, not the commit's own list from the
  // push.
  row.context = buildReviewContext(row.files, evidence, graph.ProvenanceStatus, graph.LinkedSessionCount,
                                   graph.ProvenanceSources, graph.TranscriptSources, provenance);
  return {};
}

Result<std::vector<cloud::ResponsePayload>> listRequestResponses(DB& db, const std::string& requestID) {
  return listRows<cloud::ResponsePayload>(
      db,
      "SELECT id, request_id, created_at, completed_at, status_code, is_streaming, duration_ms, "
      "provider_request_id, finish_reason, input_tokens, output_tokens, cache_read_tokens, "
      "cache_write_tokens, "
      "error, response_body, response_headers FROM responses WHERE request_id = ?1 "
      "ORDER BY created_at ASC, id ASC",
      {"list request responses", "iterate responses"},
      [&](Stmt& r) -> Result<cloud::ResponsePayload> {
        using P = cloud::ResponsePayload;
        P p;
        storage::ReadColumns(r, p, &P::ID, &P::RequestID, &P::CreatedAt, &P::CompletedAt, &P::StatusCode,
                             &P::IsStreaming, &P::DurationMS, &P::ProviderRequestID, &P::FinishReason,
                             &P::InputTokens, &P::OutputTokens, &P::CacheReadTokens, &P::CacheWriteTokens,
                             &P::Error);
        // Body and headers are redacted before they enter the payload. They are columns 14 and 15,
        // right after the fourteen members read above.
        p.ResponseBody = capture::redact::Redact(r.Bytes(14));
        p.ResponseHeaders = redactHeaders(r.Text(15));
        return p;
      },
      requestID);
}

Result<std::vector<cloud::RequestPayload>> listSessionRequests(DB& db, const std::string& sessionID) {
  return listRows<cloud::RequestPayload>(
      db,
      "SELECT id, session_id, created_at, provider, endpoint, method, model, request_body, request_headers "
      "FROM requests WHERE session_id = ?1 ORDER BY created_at ASC, id ASC",
      {"list session requests", "iterate requests"},
      [&](Stmt& r) -> Result<cloud::RequestPayload> {
        using P = cloud::RequestPayload;
        P p;
        storage::ReadColumns(r, p, &P::ID, &P::SessionID, &P::CreatedAt, &P::Provider, &P::Endpoint,
                             &P::Method, &P::Model);
        p.RequestBody = capture::redact::Redact(r.Bytes(7));
        p.RequestHeaders = redactHeaders(r.Text(8));
        // Runs a second query per request while the outer statement is still being stepped on the
        // same connection. A failure here ends the whole request list.
        auto responses = listRequestResponses(db, p.ID);
        if (!responses) return Fail(responses.error());
        p.Responses = std::move(*responses);
        return p;
      },
      sessionID);
}

// Loads each linked session in full, with all its requests and their responses, before any size
// cap applies. BuildPush therefore calls it only for changes known to have session links.
Result<std::vector<cloud::SessionPayload>> listChangeSessions(DB& db, int64_t changeID) {
  return listRows<cloud::SessionPayload>(
      db,
      "SELECT s.id, s.created_at, s.ended_at, s.command, s.cwd, s.vorn_version, s.source, s.last_seen_at, "
      "s.end_reason, s.repo_root, s.input_tokens, s.output_tokens, s.cache_read_tokens, "
      "s.cache_write_tokens, "
      "s.models_json FROM change_sessions cs JOIN sessions s ON s.id = cs.session_id "
      "WHERE cs.change_id = ?1 ORDER BY cs.created_at ASC, s.created_at ASC",
      {"list change sessions", "iterate sessions"},
      [&](Stmt& r) -> Result<cloud::SessionPayload> {
        using S = cloud::SessionPayload;
        S s;
        storage::ReadColumns(r, s, &S::ID, &S::CreatedAt, &S::EndedAt, &S::Command, &S::Cwd, &S::VornVersion,
                             &S::Source, &S::LastSeenAt, &S::EndReason, &S::RepoRoot, &S::InputTokens,
                             &S::OutputTokens, &S::CacheReadTokens, &S::CacheWriteTokens);
        // Column 14, after the fourteen members read above; text that is not a JSON list leaves
        // Models empty.
        s.Models = decodeTextList(r.Text(14));
        auto requests = listSessionRequests(db, s.ID);
        if (!requests) return Fail(requests.error());
        s.Requests = std::move(*requests);
        return s;
      },
      changeID);
}

bool isCredentialHeader(std::string_view name) {
  // The name is trimmed and lower-cased first, so spacing around it and its case do not affect the
  // match.
  return capture::redact::IsCredentialHeaderName(base::ToLower(TrimSpace(name)));
}

constexpr std::string_view kMasked = "[REDACTED]";

}  // namespace

// Handles headers stored as a JSON object or as "Name: value" lines, and replaces values by header
// name. Other JSON, such as an array, goes down the line path. An object with no matching name
// comes back exactly as it was, without being encoded again.
std::string maskCredentialHeaders(std::string_view headers) {
  if (auto parsed = base::json::ParseOrdered(headers); parsed && parsed->is_object()) {
    bool masked = false;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!isCredentialHeader(it.key())) continue;
      if (it->is_array()) {
        // Each element is masked in place, so a header with two values still shows two entries.
        for (auto& v : *it) v = kMasked;
      } else {
        *it = kMasked;
      }
      masked = true;
    }
    if (!masked) return std::string(headers);
    if (auto text = base::json::Encode(*parsed, {.html_safe = false})) return *text;
    // If the masked object cannot be encoded, all of the header text is replaced, since returning
    // the input would bring back the values just masked.
    return std::string(kMasked);
  }
  std::vector<std::string> lines = base::Split(headers, "\n");
  for (auto& line : lines) {
    auto colon = line.find(':');
    // A line without a colon, or starting with one, has no name before it to test and is kept as
    // it is.
    if (colon == std::string::npos || colon == 0 ||
        !isCredentialHeader(std::string_view(line).substr(0, colon)))
      continue;
    // Splitting on "\n" leaves the "\r" of a CRLF ending on the line. It is put back after the
    // mask, so the line endings come out as they went in.
    const bool cr = line.ends_with('\r');
    line = line.substr(0, colon + 1) + " " + std::string(kMasked) + (cr ? "\r" : "");
  }
  return base::Join(lines, "\n");
}

// Masks by header name first, while names and values can still be told apart, then runs the
// general redaction over the resulting text, which covers headers not matched by name too.
std::string redactHeaders(std::string_view headers) {
  return capture::redact::Redact(maskCredentialHeaders(headers));
}

// One budget is shared by all sessions, spent in list order. A body that is too large is dropped
// whole, not cut, and costs nothing. With 10 bytes left and bodies of 6, 5 and 4, each within the
// single-body limit, the 6 is kept, the 5 dropped and the 4 kept, leaving 0.
void capSessionPayloads(std::vector<cloud::SessionPayload>& sessions) {
  size_t budget = maxSessionsPayloadBytes;
  auto cap = [&](std::optional<std::string>& body) {
    // An unset body stays unset. An empty one has size 0, so it is kept even when the budget is
    // used up.
    if (!body) return;
    size_t n = body->size();
    if (n > maxCapturedBodyBytes || n > budget) {
      body.reset();
      return;
    }
    // The check above ensures n is at most budget, so this unsigned subtraction cannot wrap.
    budget -= n;
  };
  for (auto& s : sessions) {
    for (auto& req : s.Requests) {
      // A request's body draws on the budget before its responses do, and earlier requests before
      // later ones.
      cap(req.RequestBody);
      for (auto& resp : req.Responses) cap(resp.ResponseBody);
    }
  }
}

namespace {

// The branch the push's revisions are based on: the default branch the push's remote names,
// else the base a new ref takes, as the ref files tell it; empty when nothing names one.
std::string baseBranchOf(const vcs::RepoInfo& repo) {
  if (repo.DefaultBranch && !base::IsBlank(*repo.DefaultBranch)) return TrimSpace(*repo.DefaultBranch);
  // Without a common git directory there are no ref files to look in, so the base stays empty.
  if (repo.GitCommonDir.empty()) return {};
  const vcs::GitPaths paths{repo.RootPath, repo.GitCommonDir,
                            repo.GitDir.empty() ? repo.GitCommonDir : repo.GitDir, ""};
  auto chosen = vcs::NewRefBaseFromFiles(paths, std::nullopt);
  return chosen ? chosen->Branch() : std::string();
}

}  // namespace

// A repository missing from the store is no failure: the revisions are then built from the push
// alone, without review context or sessions.
Result<Bundle> BuildPush(Context ctx, const vcs::PushResult& push, storage::DB* shared) {
  // Stays empty when the caller passes a database, and the guard below then closes nothing: a
  // shared connection remains open for its owner.
  std::optional<DB> own;
  if (!shared) {
    auto opened = storage::Open();
    if (!opened) return Fail(opened.error());
    own.emplace(std::move(*opened));
  }
  DB* db = shared ? shared : &*own;
  // Declared after own and before the read transaction. Locals are destroyed in reverse order, so
  // the transaction goes first, then this closes the connection, and own itself goes last.
  struct Closer {
    std::optional<DB>& own;
    ~Closer() {
      if (own) (void)own->Close();  // nothing written: a failed close loses nothing
    }
  } closer{own};

  Bundle b;
  b.Event = "vorn.pr";
  b.SchemaVersion = SchemaVersion;
  b.CreatedAt = base::timeutil::NowMillis();
  b.VornVersion = version::Current();
  b.Repo.RootPath = push.Repo.RootPath;
  b.Repo.Backend = "git";
  b.Repo.DefaultRemote = push.Repo.DefaultRemote;
  b.Repo.DefaultBranch = push.Repo.DefaultBranch;
  b.Repo.RemoteURL = push.Repo.RemoteURL;
  b.Repo.BranchName = push.Repo.BranchName;
  b.Push.RemoteName = push.RemoteName;
  b.Push.BranchName = publishBranchName(push);
  b.Push.HeadCommitID = push.HeadCommitID;
  b.Push.GitHubPullRequestURL = push.GitHubPullRequestURL;

  // One read transaction for all the lookups: each statement would take and drop the store's
  // read lock of its own, and a push asks a few per commit.
  std::optional<storage::Tx> reading;
  // A caller's open transaction is used as it is. If a new one cannot be started, the lookups go
  // on without it, each statement on its own.
  if (!db->InTransaction())
    if (auto tx = storage::Tx::Begin(*db, false)) reading.emplace(std::move(*tx));
  auto repoID = findRepoID(*db, push.Repo.GitCommonDir, push.Repo.RootPath);
  if (!repoID) return Fail(repoID.error());

  // The revisions get the trimmed name, or an empty one when unset; b.Push keeps the value as
  // publishBranchName gave it.
  const std::string branch = b.Push.BranchName ? TrimSpace(*b.Push.BranchName) : std::string();
  const std::string baseBranch = baseBranchOf(push.Repo);
  // The pushed revisions' changes first, then what they link, for all of them at once.
  std::vector<std::optional<revisionRow>> rows(push.Commits.size());
  std::vector<int64_t> changeIDs;
  // With no repository row changeIDs stays empty, and linkedChanges below returns at once without
  // a query.
  if (*repoID) {
    std::vector<std::string> revisionIDs;
    for (const auto& commit : push.Commits)
      if (!commit.RevisionID.empty()) revisionIDs.push_back(commit.RevisionID);
    auto found = findRevisionRows(*db, **repoID, revisionIDs);
    if (!found) return Fail(found.error());
    for (size_t i = 0; i < push.Commits.size(); ++i) {
      const auto& id = push.Commits[i].RevisionID;
      // rows runs parallel to push.Commits: a commit without a revision id, or with one not found,
      // leaves its slot unset and is still published.
      if (id.empty()) continue;
      if (auto at = found->find(id); at != found->end()) {
        changeIDs.push_back(at->second.changeID);
        // Copied, not moved, because two commits may carry the same revision id and both need the
        // row. Its change id is then listed twice, which the IN lookup tolerates.
        rows[i] = at->second;
      }
    }
  }
  auto linked = linkedChanges(*db, changeIDs);
  if (!linked) return Fail(linked.error());
  std::set<std::string> seenSessions;
  for (size_t i = 0; i < push.Commits.size(); ++i) {
    const auto& commit = push.Commits[i];
    cloud::RevisionPayload rev;
    rev.RevisionID = commit.RevisionID;
    rev.CommitID = commit.CommitID;
    rev.Description = commit.Message;
    rev.Files = commit.Files;
    rev.BranchName = branch;
    rev.BaseBranchName = baseBranch;
    rev.Patch = commit.Patch;
    rev.GitHubPullRequestURL = push.GitHubPullRequestURL;
    if (auto& row = rows[i]) {
      if (auto st = fillReviewContext(*db, *linked, *row); !st) return Fail(st.error());
      // The file list from the push wins; the recorded one fills in only when the push gave none.
      if (rev.Files.empty()) rev.Files = row->files;
      rev.ReviewContext = std::move(row->context);
      if (linked->sessions.contains(row->changeID)) {
        auto sessions = listChangeSessions(*db, row->changeID);
        if (!sessions) return Fail(sessions.error());
        for (auto& s : *sessions) {
          // A session linked to several changes is added once, where it first appears: sessions A
          // and B for one change, then B and C for the next, give A, B, C.
          if (seenSessions.insert(s.ID).second) b.Sessions.push_back(std::move(s));
        }
      }
    }
    b.Revisions.push_back(std::move(rev));
  }
  // Capping waits until repeated sessions are gone, so no session's bodies are charged twice.
  // Sessions of earlier commits get the budget first.
  capSessionPayloads(b.Sessions);
  return b;
}

}  // namespace vorn::reviewbundle
