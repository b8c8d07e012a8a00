#include "capture/orchestrator/run.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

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
  j["hunkLinks"] =
      base::json::RecordList(r.HunkLinks, [](const matcher::HunkLink& l) { return matcher::ToJSON(l); });
  j["fileStats"] = OJson{{"excludedFiles", excluded}};
  j["hunkCoverage"] = base::json::Float(r.HunkCoverage);
  j["eligibleHunks"] = r.EligibleHunks;
  j["eligibleEvents"] = r.EligibleEvents;
  j["tools"] = r.Tools;
  return base::json::Encode(j);
}

// One row per revision id of the range (one without an id when there is none), all with the
// payload of the whole range, which the store keeps once.
Status stageExtracts(storage::CaptureStager& stager, const RunResult& r, const std::string& root,
                     const std::string& payload, const std::vector<std::string>& revisionIDs,
                     std::vector<std::string>& staged) {
  const std::string hash = storage::PayloadContentHash(payload);
  std::vector<std::string> revisions = revisionIDs;
  if (revisions.empty()) revisions.emplace_back();
  std::vector<storage::StagedExtract> rows;
  rows.reserve(revisions.size());
  for (const auto& rev : revisions) {
    storage::StagedExtract& row = rows.emplace_back();
    row.RepoRoot = root;
    row.RefRange = r.RefRange;
    row.RevisionID = rev;
    row.ContentHash = hash;
    row.ID = storage::CaptureRowID(rev, hash);
    if (row.ID.empty()) {
      auto id = base::crypto::UUIDv4();
      if (!id) return Fail(id.error());
      row.ID = *id;
    }
  }
  if (auto st = stager.StageExtracts(payload, rows); !st) return st;
  for (const auto& row : rows) staged.push_back(row.ID);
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
      auto id =
          StageSessionRow(stager, first.SessionID, first.Tool, std::move(*payload), "", {}, 0, revisionIDs);
      if (!id) return Fail(id.error());
      staged.push_back(*id);
    }
    return {};
  }
  // The file's fingerprint is of the bytes the parse read, so the file is not read twice.
  Fingerprint fp = parsed.Read ? Fingerprint{parsed.Read->Hash, parsed.Read->Bytes, FileMTimeMS(source.Path)}
                               : FileFingerprint(source.Path);
  Result<std::string> id;
  // A long payload waits in a file beside the database, as ingest's does, not in memory; one
  // that stayed in memory is bound whole, so the store receives it once.
  if (auto spool = Spool::BesideDatabase()) {
    SessionPayloadWriter w(source.SessionID, source.Tool, std::move(spool));
    for (SessionEvent* ev : events)
      if (auto st = w.Add(*ev); !st) return Fail(st.error());
    if (!w.Spilled()) {
      id = StageSessionRow(stager, source.SessionID, source.Tool, std::move(w).Finish(), source.Path, fp, 0,
                           revisionIDs);
    } else {
      auto stream = std::move(w).FinishStream();
      if (!stream) return Fail(stream.error());
      id = StageSessionRow(stager, source.SessionID, source.Tool, std::move(*stream), source.Path, fp, 0,
                           revisionIDs);
    }
  } else {
    auto payload = sessionPayload(source.SessionID, source.Tool, events);
    if (!payload) return Fail(payload.error());
    id = StageSessionRow(stager, source.SessionID, source.Tool, std::move(*payload), source.Path, fp, 0,
                         revisionIDs);
  }
  if (!id) return Fail(id.error());
  staged.push_back(*id);
  return {};
}

// One range's matching: its commits' hunks matched to the edits in its window and the result
// filled; the sources that take part come back.
std::set<int> matchRange(telemetry::Client& client, const std::string& root,
                         const std::vector<std::string>& tools, const git::Range& range,
                         const std::vector<CommitHunk>& eligibleHunks,
                         const std::vector<matcher::HunkRef>& refs,
                         const std::vector<std::string>& revisionIDs, const std::vector<SessionEvent>& events,
                         const std::vector<std::string>& problems, RunResult& result) {
  auto matched = matcher::Match(events, refs, matcher::DefaultConfig());
  result.RefRange = range.Text();
  result.RevisionIDs = revisionIDs;
  result.EligibleHunks = static_cast<int64_t>(eligibleHunks.size());
  result.EligibleEvents = static_cast<int64_t>(events.size());
  result.Tier1Hunks = static_cast<int64_t>(matched.Tier1HunkIndexes.size());
  result.Tier2Hunks = static_cast<int64_t>(matched.Tier2HunkIndexes.size());
  result.HunkCoverage = eligibleHunks.empty() ? 0
                                              : static_cast<double>(result.Tier1Hunks + result.Tier2Hunks) /
                                                    static_cast<double>(eligibleHunks.size());
  result.HunkLinks = matcher::BuildHunkLinks(eligibleHunks, events, matched);
  result.Tools = tools;
  result.DiscoveryProblems = problems;
  const double precision =
      events.empty() ? 0
                     : static_cast<double>(matched.MatchedEvents.size()) / static_cast<double>(events.size());

  // A source takes part when one of its events was a best tier-1 or tier-2 match; it stages
  // all its eligible edits then.
  std::set<int> relevant;
  for (const auto& [ai, tier] : matched.RelevantEvents) relevant.insert(events[ai].SourceIndex);

  client.EmitCaptureCoverage(
      {}, {root, result.RefRange, result.HunkCoverage, result.Tier1Hunks, result.Tier2Hunks, tools});
  client.EmitMatchRate(
      {}, {root, result.RefRange, precision, result.EligibleHunks, result.EligibleEvents, tools});
  return relevant;
}

// The eligible edits of a push, shared by its ranges, each redacted once: when a range first
// stages it. Redacting a redacted text again would be wasted work.
class Edits {
 public:
  explicit Edits(std::vector<SessionEvent>& all) : all_(all), redacted_(all.size(), false) {}

  // The edits of one source among those at picks (every edit when picks is absent), redacted.
  Result<std::vector<SessionEvent*>> Of(int source, const std::vector<size_t>* picks) {
    std::vector<SessionEvent*> own;
    auto take = [&](size_t k) -> Status {
      SessionEvent& ev = all_[k];
      if (ev.SourceIndex != source) return {};
      if (!redacted_[k]) {
        if (auto st = RedactEvent(ev); !st) return st;
        redacted_[k] = true;
      }
      own.push_back(&ev);
      return {};
    };
    if (picks) {
      for (size_t k : *picks)
        if (auto st = take(k); !st) return Fail(st.error());
    } else {
      for (size_t k = 0; k < all_.size(); ++k)
        if (auto st = take(k); !st) return Fail(st.error());
    }
    return own;
  }

 private:
  std::vector<SessionEvent>& all_;
  std::vector<bool> redacted_;
};

// One range's staging: the extract and the relevant sessions; a staging failure keeps the range
// when asked to.
Status stageRange(storage::CaptureStager& stager, const std::string& root,
                  const std::vector<std::string>& tools, const std::string& head, const git::Range& range,
                  size_t excluded, const std::vector<std::string>& revisionIDs,
                  const std::vector<parsers::SourceEvents>& sources, Edits& edits,
                  const std::vector<size_t>* picks, const std::set<int>& relevant,
                  const std::function<Status(const char*, const std::function<Status()>&)>& retried,
                  bool keepUnstaged, RunResult& result) {
  auto keep = [&](Error err) -> Status {
    if (keepUnstaged) {
      if (auto ends = range.Ends()) {
        if (KeepRange({root, ends->first, ends->second, tools, {}})) result.Kept = true;
      }
    }
    return Fail(std::move(err));
  };

  auto payload = extractPayload(result, root, head, excluded);
  if (!payload) return Fail(Wrap("stage extract", payload.error()));
  auto st = retried("stage extract", [&]() -> Status {
    result.StagedExtractIDs.clear();
    return stageExtracts(stager, result, root, *payload, revisionIDs, result.StagedExtractIDs);
  });
  if (!result.StagedExtractIDs.empty()) result.StagedExtractID = result.StagedExtractIDs.front();
  if (!st) return keep(Wrap("stage extract", st.error()));

  for (size_t i = 0; i < sources.size(); ++i) {
    if (!relevant.contains(static_cast<int>(i))) continue;
    auto own = edits.Of(static_cast<int>(i), picks);
    if (!own) return Fail(Wrap("stage session " + sources[i].Source.SessionID, own.error()));
    std::vector<std::string> ids;
    auto staged = retried("stage session", [&]() -> Status {
      ids.clear();
      return stageSource(stager, sources[i], *own, revisionIDs, ids);
    });
    result.StagedSessionIDs.insert(result.StagedSessionIDs.end(), ids.begin(), ids.end());
    result.StagedSessions += static_cast<int64_t>(ids.size());
    if (!staged) return keep(Wrap("stage session " + sources[i].Source.SessionID, staged.error()));
  }
  return {};
}

// One range of a run, from its read to its staging.
struct RangeCapture {
  RangeEnds ends;
  std::string head;  // as asked, "HEAD" when empty
  Status status;
  RunResult result;
  std::optional<git::Range> range;  // absent: the read failed, or the range sends nothing
  int64_t first = 0, last = 0;      // its commits' times
  size_t excluded = 0;              // distinct paths the exclusions took
  std::vector<CommitHunk> eligibleHunks;
  std::vector<matcher::HunkRef> refs;
  std::vector<std::string> revisionIDs;
  std::vector<std::string> rowIDs;           // the revision ids its rows are for
  std::optional<std::vector<size_t>> picks;  // the parsed edits it matched, by place; absent: all
  std::set<int> relevant;                    // the sources its matching took part of
};

// What every range of a run shares.
struct RunSetting {
  std::string root, home;
  int64_t slack = 0;
  std::vector<std::string> tools;
  bool unpublished = false;  // new refs read only as far as what the push sends
  exclude::Matcher exclusions = exclude::NewMatcher(exclude::DefaultPatterns());
};

// Each range's read: the names of all of them looked up at once, those on one base (new refs)
// read by one log, each other by its own.
std::vector<Result<git::Range>> readRanges(const RunSetting& run, const git::CaptureScope& scope,
                                           const std::vector<RangeCapture>& captures) {
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& c : captures)
    if (!c.ends.HeadHistory) asked.emplace_back(c.ends.Base, c.head);
  std::vector<Result<git::Range>> read;
  if (asked.size() == 1)
    read.push_back(git::Range::ForCapture(run.root, asked[0].first, asked[0].second, scope));
  else if (!asked.empty())
    read = git::Range::ForCaptures(run.root, asked, scope);
  std::vector<Result<git::Range>> out;
  size_t next = 0;
  for (const auto& c : captures)
    out.push_back(c.ends.HeadHistory ? git::Range::LastCommits(run.root, c.head) : std::move(read[next++]));
  return out;
}

// A range read into its capture: its hunks, times and revision ids, of the commits it sends
// when those are known. A range that sends none is captured as empty, and stages nothing.
void takeRange(const RunSetting& run, Result<git::Range> read, RangeCapture& c) {
  if (!read) {
    c.status = Fail(read.error());
    return;
  }
  git::Range& range = *read;
  // A new ref that sends more commits than lie past its base: its base's own too, not pushed
  // yet, which the head's last commits hold.
  if (run.unpublished && c.ends.Base.empty() && !c.ends.HeadHistory && c.ends.SentCommits &&
      !c.ends.SentCommits->empty())
    if (auto n = range.Count(); n && static_cast<size_t>(*n) < c.ends.SentCommits->size()) {
      auto last = git::Range::LastCommits(run.root, c.head, true);
      if (!last) {
        c.status = Fail(last.error());
        return;
      }
      range = std::move(*last);
    }
  // The artifact describes the range as git gave it, its teammates' commits too.
  if (auto commits = range.Commits(kKeptCommits)) c.result.Commits = std::move(*commits);
  if (c.ends.SentCommits) {
    std::unordered_set<std::string> sent(c.ends.SentCommits->begin(), c.ends.SentCommits->end());
    if (auto st = range.Keep(sent); !st) {
      c.status = Fail(Wrap("collect hunks", st.error()));
      return;
    }
  }
  auto hunks = range.Hunks();
  if (!hunks) {
    c.status = Fail(Wrap("collect hunks", hunks.error()));
    return;
  }
  auto ids = range.RevisionIDs();
  if (!ids) {
    c.status = Fail(Wrap("resolve VORN revision IDs", ids.error()));
    return;
  }
  c.revisionIDs = std::move(*ids);
  c.rowIDs = c.ends.Sent ? *c.ends.Sent : c.revisionIDs;
  if (auto n = range.Count(); n && *n == 0) {
    c.result.RefRange = range.Text();
    c.result.RevisionIDs = c.revisionIDs;
    c.result.Tools = run.tools;
    return;  // nothing sent: nothing to match or stage
  }
  auto times = range.Times();
  if (!times) {
    c.status = Fail(Wrap("commit range", times.error()));
    return;
  }
  std::tie(c.first, c.last) = *times;
  std::set<std::string> excludedPaths;
  for (auto& h : *hunks) {
    if (run.exclusions.IsExcluded(h.FilePath)) {
      excludedPaths.insert(h.FilePath);
      continue;
    }
    if (h.AddedLines.empty() || h.FilePath.find("..") != std::string::npos) continue;
    c.refs.push_back({static_cast<int>(c.refs.size()), h.CommitSHA, h.FilePath, h.AddedLines, h.CommitTime});
    c.eligibleHunks.push_back(std::move(h));
  }
  c.excluded = excludedPaths.size();
  c.range = std::move(range);
}

// The parsers of the run's tools, sharing one field inventory; the Cursor database's read
// bounded by the discovery window.
struct Parsers {
  InventoryCollector inventory;
  parsers::claude::Parser claude;
  parsers::codex::Parser codex;
  parsers::cursor::Parser cursor;
  std::vector<Parser*> selected;

  Parsers(const std::vector<std::string>& tools, int64_t since, int64_t until) {
    claude.Inventory = &inventory;
    codex.Inventory = &inventory;
    cursor.Inventory = &inventory;
    cursor.Since = since;
    cursor.Until = until;
    for (const auto& t : tools) {
      if (t == "claude")
        selected.push_back(&claude);
      else if (t == "codex")
        selected.push_back(&codex);
      else if (t == "cursor")
        selected.push_back(&cursor);
    }
  }
};

// An edit in a range's window: up to the slack before its first commit, an hour after its last.
bool inWindow(const SessionEvent& ev, int64_t first, int64_t last, int64_t slack) {
  return ev.TS <= 0 || (ev.TS >= first - slack && ev.TS <= last + kHourMS);
}

// Every range is matched before any is staged (staging redacts the edits in place). A range
// whose window holds every parsed edit matches them as parsed; another matches a copy of those
// in its window, and stages them from the parsed ones by their places.
void matchRanges(telemetry::Client& client, const RunSetting& run, const std::vector<SessionEvent>& parsed,
                 const std::vector<std::string>& problems, const InventoryCollector& inventory,
                 std::vector<RangeCapture>& captures) {
  bool first = true;  // of the ranges that got this far
  for (auto& c : captures) {
    if (!c.range) continue;
    const bool all = std::all_of(parsed.begin(), parsed.end(), [&](const SessionEvent& ev) {
      return inWindow(ev, c.first, c.last, run.slack);
    });
    // The one discovery's problems go with the first range, so a push tells them once.
    const std::vector<std::string> told = first ? problems : std::vector<std::string>{};
    if (all) {
      c.relevant = matchRange(client, run.root, run.tools, *c.range, c.eligibleHunks, c.refs, c.revisionIDs,
                              parsed, told, c.result);
    } else {
      std::vector<SessionEvent> copy;
      auto& at = c.picks.emplace();
      for (size_t k = 0; k < parsed.size(); ++k)
        if (inWindow(parsed[k], c.first, c.last, run.slack)) {
          copy.push_back(parsed[k]);
          at.push_back(k);
        }
      c.relevant = matchRange(client, run.root, run.tools, *c.range, c.eligibleHunks, c.refs, c.revisionIDs,
                              copy, told, c.result);
    }
    // The parse's schema drift once, after the first range's quality.
    if (first) EmitSchemaDrift(client, inventory);
    first = false;
  }
}

// The transcripts of the window of every read range together, found once.
Result<parsers::Discovery> discoverFor(const RunOptions& opts, const RunSetting& run, int64_t since,
                                       int64_t until) {
  parsers::DiscoverOptions discover;
  discover.HomeDir = run.home;
  discover.RepoRoot = run.root;
  discover.Since = since;
  discover.Until = until;
  discover.ClaudeDir = opts.ClaudeDir;
  discover.CodexDir = opts.CodexDir;
  discover.CursorVSCDB = opts.CursorVSCDB;
  discover.Tools = run.tools;
  return parsers::Discover(discover);
}

}  // namespace

Status Run(const RunOptions& opts, RunResult& result) {
  std::vector<RunResult> results;
  auto statuses =
      RunRanges(opts, {{opts.Base, opts.Head, opts.HeadHistory, opts.Sent, opts.SentCommits}}, results);
  result = std::move(results.front());
  return std::move(statuses.front());
}

std::vector<Status> RunRanges(const RunOptions& opts, const std::vector<RangeEnds>& ends,
                              std::vector<RunResult>& results) {
  std::vector<RangeCapture> captures(ends.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    captures[i].ends = ends[i];
    captures[i].head = ends[i].Head.empty() ? "HEAD" : ends[i].Head;
  }
  // Each range's status and result, as far as it got.
  auto done = [&]() {
    std::vector<Status> statuses;
    results.clear();
    for (auto& c : captures) {
      statuses.push_back(std::move(c.status));
      results.push_back(std::move(c.result));
    }
    return statuses;
  };
  auto failAll = [&](const Error& err) {
    for (auto& c : captures)
      if (c.status) c.status = Fail(err);
    return done();
  };
  if (opts.RepoRoot.empty()) return failAll(Err("repo root required"));
  RunSetting run;
  run.root = base::path::Abs(opts.RepoRoot);
  run.slack = (opts.TimeSlack.count() > 0 ? opts.TimeSlack : defaultTimeSlack).count();
  run.home = opts.HomeDir;
  if (run.home.empty()) {
    auto h = base::files::UserHomeDir();
    if (!h) return failAll(Wrap("home dir", h.error()));
    run.home = *h;
  }
  run.tools = parsers::NormalizeTools(opts.Tools);
  run.unpublished = opts.Scope.Unpublished;

  auto read = readRanges(run, opts.Scope, captures);
  std::optional<int64_t> since, until;  // the window of every range together
  for (size_t i = 0; i < captures.size(); ++i) {
    RangeCapture& c = captures[i];
    takeRange(run, std::move(read[i]), c);
    if (!c.range) continue;
    since = std::min(since.value_or(c.first), c.first);
    until = std::max(until.value_or(c.last), c.last);
  }
  if (!since) return done();

  auto discovery = discoverFor(opts, run, *since - run.slack, *until + run.slack);
  if (!discovery) return failAll(Wrap("discover sessions", discovery.error()));

  std::optional<storage::CaptureStage> opened;
  storage::CaptureStager* stager = opts.DB;
  if (!stager) {
    auto s = storage::OpenCaptureStager();
    if (!s) return failAll(Wrap("open capture stager", s.error()));
    storage::TuneForHook(s->db());  // a push stages its rows again
    opened.emplace(std::move(*s));
    stager = &*opened;
  }

  Parsers parsing(run.tools, *since - run.slack, *until + run.slack);
  // Only the eligible edits are kept, as they are parsed: a long transcript is never held whole.
  auto eligible = [&](const SessionEvent& ev) {
    if (ev.Kind != "edit" || base::IsBlank(ev.NewText) || ev.FilePath.empty() ||
        run.exclusions.IsExcluded(ev.FilePath))
      return false;
    return inWindow(ev, *since, *until, run.slack);
  };
  auto sources =
      parsers::ParseAllPerSource(discovery->Sessions, run.root, parsing.selected, std::cerr, eligible);
  // The eligible edits of every source in source order.
  std::vector<SessionEvent> parsed;
  for (auto& source : sources) {
    std::move(source.Events.begin(), source.Events.end(), std::back_inserter(parsed));
    source.Events.clear();
    source.Events.shrink_to_fit();
  }

  std::unique_ptr<telemetry::Client> envClient;
  telemetry::Client* client = opts.Telemetry;
  if (!client) {
    envClient = telemetry::NewFromEnv();
    client = envClient.get();
  }
  matchRanges(*client, run, parsed, discovery->ProblemStrings(), parsing.inventory, captures);

  // Each row is an upsert by id, so an attempt that met a busy database may run again whole.
  auto retried = [&](const char* label, const std::function<Status()>& fn) {
    return vcs::withBusyRetry({}, label, fn, opts.BusyDeadline);
  };
  Edits edits(parsed);
  for (auto& c : captures) {
    if (!c.range) continue;
    c.status =
        stageRange(*stager, run.root, run.tools, c.head, *c.range, c.excluded, c.rowIDs, sources, edits,
                   c.picks ? &*c.picks : nullptr, c.relevant, retried, opts.KeepUnstaged, c.result);
  }
  return done();
}

}  // namespace vorn::capture::orchestrator
