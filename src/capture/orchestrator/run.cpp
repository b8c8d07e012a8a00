#include "capture/orchestrator/run.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "capture/exclude/exclude.h"
#include "capture/git/hunks.h"
#include "capture/matcher/matcher.h"
#include "capture/orchestrator/kept.h"
#include "capture/orchestrator/orchestrator.h"
#include "capture/parsers/claude/claude.h"
#include "capture/parsers/codex/codex.h"
#include "capture/parsers/cursor/cursor.h"
#include "capture/parsers/parsers.h"
#include "storage/db.h"
#include "vcs/lock.h"

namespace vorn::capture::orchestrator {
namespace {

using base::json::OJson;
constexpr int64_t kHourMS = 60 * 60 * 1000;

Result<std::string> extractPayload(const RunResult& r, const std::string& root, const std::string& head,
                                   size_t excluded) {
  OJson j = OJson::object();
  j["refRange"] = r.RefRange;
  j["repoRoot"] = root;
  j["head"] = head;
  j["hunkLinks"] = base::json::RecordList(r.HunkLinks, [](const matcher::HunkLink& l) { return matcher::ToJSON(l); });
  j["fileStats"] = OJson{{"excludedFiles", excluded}};
  j["hunkCoverage"] = base::json::Float(r.HunkCoverage);
  j["eligibleHunks"] = r.EligibleHunks;
  j["eligibleEvents"] = r.EligibleEvents;
  j["tools"] = r.Tools;
  return base::json::Encode(j);
}

// One row per revision id of the range (one without an id when there is none), all with the
// payload of the whole range.
Status stageExtracts(storage::CaptureStager& stager, const RunResult& r, const std::string& root,
                     const std::string& payload, const std::vector<std::string>& revisionIDs,
                     std::vector<std::string>& staged) {
  const std::string hash = storage::PayloadContentHash(payload);
  std::vector<std::string> revisions = revisionIDs;
  if (revisions.empty()) revisions.emplace_back();
  for (const auto& rev : revisions) {
    storage::StagedExtract row;
    row.RepoRoot = root;
    row.RefRange = r.RefRange;
    row.PayloadJSON = payload;
    row.RevisionID = rev;
    row.ContentHash = hash;
    row.ID = storage::CaptureRowID(rev, hash);
    if (row.ID.empty()) {
      auto id = base::crypto::UUIDv4();
      if (!id) return Fail(id.error());
      row.ID = *id;
    }
    if (auto st = stager.StageExtract(row); !st) return st;
    staged.push_back(row.ID);
  }
  return {};
}

// The (redacted) events written as one session payload.
Result<std::string> sessionPayload(const std::string& sessionID, const std::string& tool,
                                   std::vector<SessionEvent*>& events) {
  SessionPayloadWriter w(sessionID, tool);
  size_t text = 0;
  for (const SessionEvent* ev : events) text += TextBytes(*ev);
  w.Reserve(text);
  for (SessionEvent* ev : events)
    if (auto st = w.Add(*ev); !st) return Fail(st.error());
  return std::move(w).Finish();
}

// The session rows of one relevant source; the ids staged go to staged also on a failure.
Status stageSource(storage::CaptureStager& stager, const parsers::SourceEvents& parsed,
                   std::vector<SessionEvent*>& events, const std::vector<std::string>& revisionIDs,
                   std::vector<std::string>& staged) {
  const parsers::DiscoveredSession& source = parsed.Source;
  if (source.Kind == "cursor_vscdb") {
    std::vector<std::string> order;
    std::map<std::string, std::vector<SessionEvent*>> groups;
    for (SessionEvent* ev : events) {
      if (ev->SessionID.empty()) continue;
      std::string key = ev->Tool + ":" + ev->SessionID;
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(ev);
    }
    for (const auto& key : order) {
      auto& group = groups[key];
      const SessionEvent& first = *group.front();
      auto payload = sessionPayload(first.SessionID, first.Tool, group);
      if (!payload) return Fail(payload.error());
      auto id = StageSessionRow(stager, first.SessionID, first.Tool, std::move(*payload), "", {}, 0, revisionIDs);
      if (!id) return Fail(id.error());
      staged.push_back(*id);
    }
    return {};
  }
  // The file's fingerprint is of the bytes the parse read, so the file is not read twice.
  Fingerprint fp = parsed.Read ? Fingerprint{parsed.Read->Hash, parsed.Read->Bytes, FileMTimeMS(source.Path)}
                               : FileFingerprint(source.Path);
  Result<std::string> id;
  // The payload waits in a file beside the database, as ingest's does, not in memory.
  if (auto spool = Spool::BesideDatabase()) {
    SessionPayloadWriter w(source.SessionID, source.Tool, std::move(spool));
    for (SessionEvent* ev : events)
      if (auto st = w.Add(*ev); !st) return Fail(st.error());
    auto stream = std::move(w).FinishStream();
    if (!stream) return Fail(stream.error());
    id = StageSessionRow(stager, source.SessionID, source.Tool, std::move(*stream), source.Path, fp, 0, revisionIDs);
  } else {
    auto payload = sessionPayload(source.SessionID, source.Tool, events);
    if (!payload) return Fail(payload.error());
    id = StageSessionRow(stager, source.SessionID, source.Tool, std::move(*payload), source.Path, fp, 0, revisionIDs);
  }
  if (!id) return Fail(id.error());
  staged.push_back(*id);
  return {};
}

}  // namespace

Status Run(const RunOptions& opts, RunResult& result) {
  result = RunResult{};
  if (opts.RepoRoot.empty()) return Fail("repo root required");
  const std::string root = base::path::Abs(opts.RepoRoot);
  const int64_t slack = (opts.TimeSlack.count() > 0 ? opts.TimeSlack : defaultTimeSlack).count();
  std::string home = opts.HomeDir;
  if (home.empty()) {
    auto h = base::files::UserHomeDir();
    if (!h) return Fail(Wrap("home dir", h.error()));
    home = *h;
  }
  const std::string head = opts.Head.empty() ? "HEAD" : opts.Head;
  const std::vector<std::string> tools = parsers::NormalizeTools(opts.Tools);

  auto range = git::Range::ForCapture(root, opts.Base, head);
  if (!range) return Fail(range.error());
  auto hunks = range->Hunks();
  if (!hunks) return Fail(Wrap("collect hunks", hunks.error()));
  auto times = range->Times();
  if (!times) return Fail(Wrap("commit range", times.error()));
  const auto [first, last] = *times;

  const auto exclusions = exclude::NewMatcher(exclude::DefaultPatterns());
  std::set<std::string> excludedPaths;
  std::vector<CommitHunk> eligibleHunks;
  std::vector<matcher::HunkRef> refs;
  for (auto& h : *hunks) {
    if (exclusions.IsExcluded(h.FilePath)) {
      excludedPaths.insert(h.FilePath);
      continue;
    }
    if (h.AddedLines.empty() || h.FilePath.find("..") != std::string::npos) continue;
    refs.push_back({static_cast<int>(refs.size()), h.CommitSHA, h.FilePath, h.AddedLines, h.CommitTime});
    eligibleHunks.push_back(std::move(h));
  }

  parsers::DiscoverOptions discover;
  discover.HomeDir = home;
  discover.RepoRoot = root;
  discover.Since = first - slack;
  discover.Until = last + slack;
  discover.ClaudeDir = opts.ClaudeDir;
  discover.CodexDir = opts.CodexDir;
  discover.CursorVSCDB = opts.CursorVSCDB;
  discover.Tools = tools;
  auto discovery = parsers::Discover(discover);
  if (!discovery) return Fail(Wrap("discover sessions", discovery.error()));

  auto revisionIDs = range->RevisionIDs();
  if (!revisionIDs) return Fail(Wrap("resolve VORN revision IDs", revisionIDs.error()));

  std::optional<storage::CaptureStage> opened;
  storage::CaptureStager* stager = opts.DB;
  if (!stager) {
    auto s = storage::OpenCaptureStager();
    if (!s) return Fail(Wrap("open capture stager", s.error()));
    storage::TuneForHook(s->db());  // a push stages its rows again
    opened.emplace(std::move(*s));
    stager = &*opened;
  }

  InventoryCollector inventory;
  parsers::claude::Parser claudeParser;
  claudeParser.Inventory = &inventory;
  parsers::codex::Parser codexParser;
  codexParser.Inventory = &inventory;
  parsers::cursor::Parser cursorParser;
  cursorParser.Inventory = &inventory;
  cursorParser.Since = discover.Since;
  cursorParser.Until = discover.Until;
  std::vector<Parser*> selected;
  for (const auto& t : tools) {
    if (t == "claude") selected.push_back(&claudeParser);
    else if (t == "codex") selected.push_back(&codexParser);
    else if (t == "cursor") selected.push_back(&cursorParser);
  }
  // Only the eligible edits are kept, as they are parsed: a long transcript is never held whole.
  auto eligible = [&](const SessionEvent& ev) {
    if (ev.Kind != "edit" || base::IsBlank(ev.NewText) || ev.FilePath.empty() || exclusions.IsExcluded(ev.FilePath))
      return false;
    return ev.TS <= 0 || (ev.TS >= first - slack && ev.TS <= last + kHourMS);
  };
  auto sources = parsers::ParseAllPerSource(discovery->Sessions, root, selected, std::cerr, eligible);

  // The eligible edits of every source in source order.
  std::vector<SessionEvent> events;
  for (auto& source : sources) {
    std::move(source.Events.begin(), source.Events.end(), std::back_inserter(events));
    source.Events.clear();
    source.Events.shrink_to_fit();
  }

  auto matched = matcher::Match(events, refs, matcher::DefaultConfig());
  result.RefRange = range->Text();
  result.RevisionIDs = *revisionIDs;
  result.EligibleHunks = static_cast<int64_t>(eligibleHunks.size());
  result.EligibleEvents = static_cast<int64_t>(events.size());
  result.Tier1Hunks = static_cast<int64_t>(matched.Tier1HunkIndexes.size());
  result.Tier2Hunks = static_cast<int64_t>(matched.Tier2HunkIndexes.size());
  result.HunkCoverage = eligibleHunks.empty() ? 0
                                              : static_cast<double>(result.Tier1Hunks + result.Tier2Hunks) /
                                                    static_cast<double>(eligibleHunks.size());
  result.HunkLinks = matcher::BuildHunkLinks(eligibleHunks, events, matched);
  result.Tools = tools;
  result.DiscoveryProblems = discovery->ProblemStrings();
  const double precision =
      events.empty() ? 0 : static_cast<double>(matched.MatchedEvents.size()) / static_cast<double>(events.size());

  // A source takes part when one of its events was a best tier-1 or tier-2 match; it stages
  // all its eligible edits then.
  std::set<int> relevant;
  for (const auto& [ai, tier] : matched.RelevantEvents) relevant.insert(events[ai].SourceIndex);

  std::unique_ptr<telemetry::Client> envClient;
  telemetry::Client* client = opts.Telemetry;
  if (!client) {
    envClient = telemetry::NewFromEnv();
    client = envClient.get();
  }
  client->EmitCaptureCoverage({}, {root, result.RefRange, result.HunkCoverage, result.Tier1Hunks, result.Tier2Hunks, tools});
  client->EmitMatchRate({}, {root, result.RefRange, precision, result.EligibleHunks, result.EligibleEvents, tools});
  EmitSchemaDrift(*client, inventory);

  // Each row is an upsert by id, so an attempt that met a busy database may run again whole.
  auto retried = [&](const char* label, const std::function<Status()>& fn) {
    return vcs::withBusyRetry({}, label, fn, opts.BusyDeadline);
  };
  auto keep = [&](Error err) -> Status {
    if (opts.KeepUnstaged) {
      if (auto ends = range->Ends()) {
        if (KeepRange({root, ends->first, ends->second, tools, {}})) result.Kept = true;
      }
    }
    return Fail(std::move(err));
  };

  auto payload = extractPayload(result, root, head, excludedPaths.size());
  if (!payload) return Fail(Wrap("stage extract", payload.error()));
  auto st = retried("stage extract", [&]() -> Status {
    result.StagedExtractIDs.clear();
    return stageExtracts(*stager, result, root, *payload, *revisionIDs, result.StagedExtractIDs);
  });
  if (!result.StagedExtractIDs.empty()) result.StagedExtractID = result.StagedExtractIDs.front();
  if (!st) return keep(Wrap("stage extract", st.error()));

  for (size_t i = 0; i < sources.size(); ++i) {
    if (!relevant.contains(static_cast<int>(i))) continue;
    std::vector<SessionEvent*> own;
    for (auto& ev : events)
      if (ev.SourceIndex == static_cast<int>(i)) own.push_back(&ev);
    // Redaction rewrites the events in place, once.
    for (SessionEvent* ev : own)
      if (auto red = RedactEvent(*ev); !red) return Fail(Wrap("stage session " + sources[i].Source.SessionID, red.error()));
    std::vector<std::string> ids;
    auto staged = retried("stage session", [&]() -> Status {
      ids.clear();
      return stageSource(*stager, sources[i], own, *revisionIDs, ids);
    });
    result.StagedSessionIDs.insert(result.StagedSessionIDs.end(), ids.begin(), ids.end());
    result.StagedSessions += static_cast<int64_t>(ids.size());
    if (!staged) return keep(Wrap("stage session " + sources[i].Source.SessionID, staged.error()));
  }
  return {};
}

}  // namespace vorn::capture::orchestrator
