#pragma once
// Which pushed hunks an agent wrote: agent edit events linked to the hunks of the pushed
// commits in three tiers of decreasing certainty, and one hunk link per hunk from the outcome.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/event.h"
#include "capture/matcher/hunk_link.h"

namespace vorn::capture::matcher {

inline constexpr int TierExact = 1;     // every n-gram of the edit is in the hunk
inline constexpr int TierFuzzy = 2;     // word-token Jaccard similarity above the threshold
inline constexpr int TierTemporal = 3;  // same file, edited near the commit's time

struct Config {
  double FuzzyThreshold = 0;
  std::chrono::milliseconds TemporalWindow{0};
  int NgramSize = 0;
};
// {0.7, 30 minutes, 5}: what the capture run passes.
Config DefaultConfig();

struct HunkRef {
  int Index = 0;  // position in the eligible hunk list
  std::string CommitSHA;
  std::string FilePath;
  std::vector<std::string> AddedLines;
  int64_t CommitTime = 0;  // Unix ms
};

struct MatchOutcome {
  int EventIndex = 0;
  int HunkIndex = 0;
  int Tier = 0;
  double Score = 0;  // 1 for tier 1, the similarity for tier 2, 0 for tier 3
};

struct MatchResult {
  std::set<int> Tier1HunkIndexes;
  std::set<int> Tier2HunkIndexes;  // without the hunks of Tier1HunkIndexes
  int Tier3Pairs = 0;
  std::map<int, int> MatchedEvents;    // event position -> tier, events that produced an outcome
  std::map<int, int> RelevantEvents;   // event position -> tier, every event whose best was 1 or 2
  std::vector<MatchOutcome> Outcomes;  // in the order produced
};

// Hunks are identified by their position in hunks; events that are not eligible edits keep
// their positions and are skipped.
MatchResult Match(const std::vector<SessionEvent>& events, const std::vector<HunkRef>& hunks, Config cfg);

// One link per element of eligible (parallel to the hunks given to Match), in order.
std::vector<HunkLink> BuildHunkLinks(const std::vector<CommitHunk>& eligible,
                                     const std::vector<SessionEvent>& events, const MatchResult& result);

// "<commit>:<path>:1-<added lines, at least 1>".
std::string HunkID(const CommitHunk& hunk);

// The event's own id from Raw ("uuid", "id", "event_id", "eventId", "message_id",
// "messageId"), else a SHA-256 over its tool, session, time, path and texts.
std::string EventFingerprint(const SessionEvent& ev);

// ---- the tiers' pieces ----

// Lower-case; keep a-z and 0-9, tab, line feed and blank as a blank, drop the rest; words
// joined by single blanks.
std::string NormalizeExact(std::string_view text);
// FNV-1a hashes of the word n-grams (at least n words), else of the byte n-grams (at least n
// bytes), else empty.
std::unordered_set<uint64_t> NgramSet(std::string_view normalized, int n);
// Every hash of want is in have (and want is not empty).
bool ContainsAll(const std::unordered_set<uint64_t>& want, const std::unordered_set<uint64_t>& have);
// Every n-gram of the edit's new text occurs in the hunk's added text.
bool ExactMatch(std::string_view newText, std::string_view addedText, int n);

// Lower-cased maximal runs of Unicode letters and digits, at least 4 bytes, no stop tokens.
std::set<std::string> TokenSet(std::string_view text);
// Tokens in both over tokens in either; 0 when either set is empty.
double Jaccard(const std::set<std::string>& a, const std::set<std::string>& b);
// Jaccard of the two texts' token sets.
double FuzzyScore(std::string_view newText, std::string_view addedText);

// Both times known and at most window apart.
bool TemporalMatch(int64_t eventTS, int64_t commitTime, std::chrono::milliseconds window);

// Each added line trimmed of tab, line feed, carriage return and blank, joined by line feeds.
std::string AddedText(const std::vector<std::string>& lines);

}  // namespace vorn::capture::matcher
