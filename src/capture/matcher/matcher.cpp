/*
 * Links edit events to hunks of the same file and turns the outcome into one link per hunk. Match
 * tries each eligible edit against its file's hunks by n-grams, then by token similarity, and
 * falls back to time only when neither text comparison succeeds. BuildHunkLinks then picks the
 * best outcome for each hunk. Events and hunks are referred to by position throughout, so both
 * calls need the same event list and hunk lists in the same order.
 */
#include "capture/matcher/matcher.h"

#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/crypto.h"

namespace vorn::capture::matcher {
namespace {

constexpr std::string_view kEdgeSpace = " \t\n\r";

std::string_view trimEdges(std::string_view s) {
  size_t b = s.find_first_not_of(kEdgeSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kEdgeSpace);
  return s.substr(b, e - b + 1);
}

// Edits whose new text is empty or only whitespace, such as pure deletions, have nothing to
// compare with added lines.
bool eligibleEdit(const SessionEvent& ev) {
  return ev.Kind == "edit" && !ev.FilePath.empty() && !trimEdges(ev.NewText).empty();
}

// What a hunk is compared by, computed once however many events look at it.
struct HunkText {
  std::string added;
  // Also serves as the flag that added has been built; tokens are filled separately, only when a
  // fuzzy comparison needs them.
  std::optional<std::unordered_set<uint64_t>> ngrams;
  std::optional<std::set<std::string>> tokens;
};

}  // namespace

Config DefaultConfig() { return {0.7, std::chrono::minutes(30), 5}; }

bool TemporalMatch(int64_t eventTS, int64_t commitTime, std::chrono::milliseconds window) {
  // Zero or negative means the time is unknown. Without this check two unknown times would count
  // as simultaneous.
  if (eventTS <= 0 || commitTime <= 0) return false;
  return std::llabs(eventTS - commitTime) <= window.count();
}

std::string AddedText(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The line feed keeps words of neighbouring lines apart, since NormalizeExact and TokenSet
    // both treat it as a separator.
    if (i > 0) out += '\n';
    out += trimEdges(lines[i]);
  }
  return out;
}

MatchResult Match(const std::vector<SessionEvent>& events, const std::vector<HunkRef>& hunks, Config cfg) {
  // A threshold of zero or less brings in the whole default, replacing the caller's window and
  // n-gram size too. The two lines after it fill in single fields only.
  if (cfg.FuzzyThreshold <= 0) cfg = DefaultConfig();
  if (cfg.NgramSize <= 0) cfg.NgramSize = DefaultConfig().NgramSize;
  if (cfg.TemporalWindow.count() <= 0) cfg.TemporalWindow = DefaultConfig().TemporalWindow;

  // The keys are views into the hunks' own FilePath strings, so hunks must stay unchanged while
  // this map is in use.
  std::unordered_map<std::string_view, std::vector<int>> byFile;
  for (size_t i = 0; i < hunks.size(); ++i) byFile[hunks[i].FilePath].push_back(static_cast<int>(i));
  std::vector<HunkText> texts(hunks.size());
  // Builds a hunk's text and n-grams on first use. texts is never resized, so the returned
  // reference stays valid, and t.added is ready before the token set is made from it.
  auto text = [&](int hi) -> HunkText& {
    HunkText& t = texts[hi];
    if (!t.ngrams) {
      t.added = AddedText(hunks[hi].AddedLines);
      t.ngrams = NgramSet(NormalizeExact(t.added), cfg.NgramSize);
    }
    return t;
  };

  MatchResult result;
  std::unordered_map<int, int> hunkBest;  // hunk -> best tier recorded so far
  for (size_t e = 0; e < events.size(); ++e) {
    const SessionEvent& ev = events[e];
    if (!eligibleEdit(ev)) continue;
    auto same = byFile.find(ev.FilePath);
    if (same == byFile.end()) continue;
    const int ai = static_cast<int>(e);

    const std::string normalized = NormalizeExact(ev.NewText);
    const auto editGrams = NgramSet(normalized, cfg.NgramSize);
    std::optional<std::set<std::string>> editTokens;
    int bestTier = 0, bestHunk = -1;
    double bestScore = 0;
    for (int hi : same->second) {
      HunkText& t = text(hi);
      if (!normalized.empty() && ContainsAll(editGrams, *t.ngrams)) {
        bestTier = TierExact, bestHunk = hi, bestScore = 1;
        break;  // the first tier-1 hunk wins
      }
      // The first hunk above the threshold is kept even if a later one would score higher; the
      // loop goes on only to look for an exact match.
      if (bestTier == TierFuzzy) continue;  // only a tier-1 hunk can replace it
      if (!editTokens) editTokens = TokenSet(ev.NewText);
      if (!t.tokens) t.tokens = TokenSet(t.added);
      double score = Jaccard(*editTokens, *t.tokens);
      // The comparison is strict, so with the default threshold a score of exactly 0.7 is no
      // match.
      if (score > cfg.FuzzyThreshold) bestTier = TierFuzzy, bestHunk = hi, bestScore = score;
    }

    if (bestTier == TierExact || bestTier == TierFuzzy) {
      result.RelevantEvents[ai] = bestTier;
      auto it = hunkBest.find(bestHunk);
      // An event adds an outcome only if it is the hunk's first text match or improves its tier.
      // If events A, B and C match one hunk at tiers 2, 1 and 1, A and B add outcomes while C
      // appears only in RelevantEvents.
      if (it == hunkBest.end() || bestTier < it->second) {
        hunkBest[bestHunk] = bestTier;
        result.MatchedEvents[ai] = bestTier;
        result.Outcomes.push_back({ai, bestHunk, bestTier, bestScore});
      }
      continue;
    }
    // One event may pair with several hunks here. These pairs go only to Outcomes and Tier3Pairs,
    // and leave hunkBest untouched so that they never block a later text match.
    for (int hi : same->second) {
      if (!TemporalMatch(ev.TS, hunks[hi].CommitTime, cfg.TemporalWindow)) continue;
      result.Outcomes.push_back({ai, hi, TierTemporal, 0});
      result.Tier3Pairs++;
    }
  }

  for (const auto& o : result.Outcomes) {
    if (o.Tier == TierExact) {
      result.Tier1HunkIndexes.insert(o.HunkIndex);
      // A hunk matched fuzzily first and exactly later was already put in the tier-2 set, so it
      // has to be taken out.
      result.Tier2HunkIndexes.erase(o.HunkIndex);
    } else if (o.Tier == TierFuzzy && !result.Tier1HunkIndexes.contains(o.HunkIndex)) {
      result.Tier2HunkIndexes.insert(o.HunkIndex);
    }
  }
  return result;
}

std::string HunkID(const CommitHunk& hunk) {
  size_t lines = hunk.AddedLines.empty() ? 1 : hunk.AddedLines.size();
  return hunk.CommitSHA + ":" + hunk.FilePath + ":1-" + std::to_string(lines);
}

std::string EventFingerprint(const SessionEvent& ev) {
  if (ev.Raw) {
    // Keys are tried in this order. A value has outer whitespace and quotes stripped, so "abc" in
    // quotes gives abc, and one that ends up empty or null passes the turn to the next key.
    for (const char* key : {"uuid", "id", "event_id", "eventId", "message_id", "messageId"}) {
      auto it = ev.Raw->find(key);
      if (it == ev.Raw->end() || it->second.empty()) continue;
      std::string_view v = it->second;
      size_t b = v.find_first_not_of(" \t\n\r\v\f");
      v = b == std::string_view::npos ? std::string_view()
                                      : v.substr(b, v.find_last_not_of(" \t\n\r\v\f") - b + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (!v.empty() && v != "null") return std::string(v);
    }
  }
  std::string joined = ev.Tool;
  for (const std::string& part : {ev.SessionID, std::to_string(ev.TS), ev.FilePath,
                                  base::crypto::Sha256Hex(ev.OldText), base::crypto::Sha256Hex(ev.NewText)}) {
    // The zero byte marks the field borders, so "ab" then "c" hashes differently from "a" then
    // "bc".
    joined += '\0';
    joined += part;
  }
  return base::crypto::Sha256Hex(joined);
}

std::vector<HunkLink> BuildHunkLinks(const std::vector<CommitHunk>& eligible,
                                     const std::vector<SessionEvent>& events, const MatchResult& result) {
  // The chosen outcome of a hunk: the lowest tier, the first of equal tiers.
  std::unordered_map<int, const MatchOutcome*> chosen;
  for (const auto& o : result.Outcomes) {
    auto [it, fresh] = chosen.try_emplace(o.HunkIndex, &o);
    // Strictly lower, so the earlier outcome stays on a tie. The pointers refer into
    // result.Outcomes, which does not change here.
    if (!fresh && o.Tier < it->second->Tier) it->second = &o;
  }
  std::vector<HunkLink> links;
  links.reserve(eligible.size());
  for (size_t i = 0; i < eligible.size(); ++i) {
    HunkLink link;
    link.HunkID = HunkID(eligible[i]);
    // Stands for hunks without any outcome, which also keep tier 0 and confidence 0.
    link.Authorship = "human";
    auto it = chosen.find(static_cast<int>(i));
    if (it != chosen.end()) {
      const MatchOutcome& o = *it->second;
      link.Tier = o.Tier;
      link.Confidence = o.Score;
      if (o.Tier == TierTemporal) {
        // Closeness in time does not show who wrote the text, so session, tool, model and
        // fingerprint stay empty.
        link.Authorship = "unknown";
      } else if (o.EventIndex >= 0 && static_cast<size_t>(o.EventIndex) < events.size()) {
        const SessionEvent& ev = events[o.EventIndex];
        link.Authorship = "agent";
        link.SessionID = ev.SessionID;
        link.Tool = ev.Tool;
        link.Model = ev.Model;
        link.EventFingerprint = EventFingerprint(ev);
      }
    }
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace vorn::capture::matcher
