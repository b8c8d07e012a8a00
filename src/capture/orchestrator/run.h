#pragma once
// The capture of one pushed commit range: the pushed commits' added lines from git, the agent
// transcripts written around them, agent edits linked to the hunks, the text redacted, capture
// quality sent to analytics, and the extract and session rows staged for upload.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/git/hunks.h"
#include "capture/matcher/hunk_link.h"
#include "storage/capture_stage.h"
#include "telemetry/telemetry.h"

namespace vorn::capture::orchestrator {

// How far around the commits' time span transcripts are looked for.
inline constexpr std::chrono::milliseconds defaultTimeSlack = std::chrono::hours(24);

// The most commits a result keeps: as many as a push's review artifact describes.
inline constexpr size_t kKeptCommits = 200;

struct RunOptions {
  std::string RepoRoot;  // required
  // Empty: the first of the default branch, main, master, origin/main and origin/master there
  // is; none: the head's last commits.
  std::string Base;
  std::string Head;  // empty: HEAD
  // Base unused: the head's last commits, the range a capture falls back to when base..head
  // holds none (everything up to the head for a short history).
  bool HeadHistory = false;
  std::string HomeDir;                           // empty: the user's home directory
  std::vector<std::string> Tools;                // empty: claude, codex, cursor
  std::chrono::milliseconds TimeSlack{0};        // 0 or less: defaultTimeSlack
  std::string ClaudeDir, CodexDir, CursorVSCDB;  // overrides of the transcript locations
  storage::CaptureStager* DB = nullptr;          // absent: the run opens the database
  telemetry::Client* Telemetry = nullptr;        // absent: the client the environment configures
  // Staging retries a busy database until then (absent: the retry's own count).
  std::optional<std::chrono::steady_clock::time_point> BusyDeadline;
  // A range whose rows could not be staged is kept for a later push.
  bool KeepUnstaged = false;
  // The revision ids the range's rows are for, when not every commit of the range is the
  // push's own: what the push sends (a teammate's commits the remote holds get no row).
  std::optional<std::vector<std::string>> Sent;
  // The commits the push sends, when known: the payload (links, counts, coverage) is of those
  // of the range alone.
  std::optional<std::vector<std::string>> SentCommits;
  // The default branch an empty base stands for first, and whether a new ref's range is read
  // only as far as what the push sends.
  git::CaptureScope Scope;
};

struct RunResult {
  std::string RefRange;
  int64_t EligibleHunks = 0;
  int64_t EligibleEvents = 0;
  double HunkCoverage = 0;
  int64_t Tier1Hunks = 0;
  int64_t Tier2Hunks = 0;
  std::vector<matcher::HunkLink> HunkLinks;
  std::string StagedExtractID;  // the first of StagedExtractIDs
  std::vector<std::string> StagedExtractIDs;
  std::vector<std::string> StagedSessionIDs;
  int64_t StagedSessions = 0;
  std::vector<std::string> Tools;
  // "<tool>: <error>"; a run of several ranges discovers once and gives them to the first range
  // that got as far.
  std::vector<std::string> DiscoveryProblems;
  // The revision ids of RefRange, newest commit first; absent when the run did not get there.
  std::optional<std::vector<std::string>> RevisionIDs;
  // RefRange's newest commits as the capture read them, oldest first, at most kKeptCommits: the
  // later steps of a push take them from here instead of asking git again.
  std::vector<git::RangeCommit> Commits;
  bool Kept = false;  // the staging failed and the range was kept
};

// On a failure before staging the result stays empty; a staging failure leaves everything
// computed and the ids staged before it in result.
Status Run(const RunOptions& opts, RunResult& result);

// The two ends of one range of a run (RunOptions' Base, Head and HeadHistory).
struct RangeEnds {
  std::string Base, Head;
  bool HeadHistory = false;
  std::optional<std::vector<std::string>> Sent;         // as RunOptions' Sent
  std::optional<std::vector<std::string>> SentCommits;  // as RunOptions' SentCommits
};
// The captures of several ranges of one repository (a push of several refs) in one run, each
// as Run would capture it (opts' ends unused): the names of all of them looked up at once, the
// ranges on one base (new refs) read by one log of all their heads and split in git's order, the
// others each by its own log, the transcripts found and parsed once for all of them. One status
// and one result per range, in order.
std::vector<Status> RunRanges(const RunOptions& opts, const std::vector<RangeEnds>& ranges,
                              std::vector<RunResult>& results);

}  // namespace vorn::capture::orchestrator
