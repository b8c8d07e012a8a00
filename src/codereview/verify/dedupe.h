#pragma once
// Folding findings that report the same problem: two reviewers, or several shards, often raise
// one defect in different words. Near-verbatim duplicates are recognised by token overlap alone;
// pairs that only look alike are put to a model adjudicator when there is one.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codereview/report/findings.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

class duplicateAdjudicator;
class duplicateVerdictMemo;

inline constexpr double dedupeVerbatimOverlap = 0.85;
inline constexpr size_t dedupeMinTextOnlyTokens = 4;
inline constexpr double dedupeCandidateScore = 0.2;
inline constexpr size_t maxAdjudicatedPairs = 200;

using tokenSet = std::set<std::string, std::less<>>;

struct dedupeOutcome {
  std::vector<Finding> Findings;
  int Gated = 0;        // candidate pairs found, before the cap
  int Adjudicated = 0;  // distinct candidate pairs the adjudicator answered
  int Merged = 0;       // findings folded into survivors
  std::optional<Error> Err;
  int Unresolved() const { return Gated > Adjudicated ? Gated - Adjudicated : 0; }
};

struct findingSignature {
  tokenSet files;  // normalised names of the files the finding mentions
  tokenSet title;  // tokens of the title
  tokenSet body;   // tokens of title, summary and recommendation
  tokenSet lines;  // "file:line" of its own location and of each anchor, files as in `files`
};

struct pairCandidate {
  size_t left = 0;  // positions in the de-duplicated list, left before right
  size_t right = 0;
  double score = 0;
  bool same_line = false;  // the two share an anchored line: asked whatever their words
};

// The whole pass; without an adjudicator only verbatim duplicates merge. With a memo, pairs an
// earlier pass of the review put to the adjudicator are answered from it.
dedupeOutcome dedupeFindings(const Context& ctx, const duplicateAdjudicator* adjudicator,
                             const std::vector<Finding>& findings, duplicateVerdictMemo* memo = nullptr);

const tokenSet& dedupeStopWords();
tokenSet dedupeTokens(std::string_view text);
std::string normalizeDuplicateText(std::string_view text);
std::string singularize(std::string_view token);
tokenSet findingFiles(const Finding& finding);
// A file name picked out of a finding's text: lower-cased; a bare name (no "/") only when it
// looks like one (main.go, not a.go or README), else "".
std::string normalizeDedupeFile(std::string_view path);
// A finding's own file or an anchor's, as an anchor's path is normalised, lower-cased, whatever
// its name.
std::string normalizeFindingFile(std::string_view path);
findingSignature newFindingSignature(const Finding& finding);

bool verbatimDuplicate(const findingSignature& a, const findingSignature& b);
double findingSimilarity(const findingSignature& a, const findingSignature& b);
// Pairs that share an anchored line, then pairs that share a file and score at least 0.2; each
// part best first.
std::vector<pairCandidate> gatedFindingPairs(const std::vector<Finding>& findings,
                                             const std::vector<findingSignature>& signatures);
// The two ids in byte order joined by a NUL.
std::string duplicatePairKey(std::string_view a, std::string_view b);

Finding collapseFindingGroup(const std::vector<Finding>& findings, const std::vector<size_t>& members);
bool betterSurvivor(const Finding& a, const Finding& b);
Finding mergeFindingMetadata(Finding survivor, const Finding& loser);
MergedFinding mergedFindingRecord(const Finding& finding);
std::vector<FindingAnchor> mergeFindingAnchors(const std::vector<FindingAnchor>& a,
                                               const std::vector<FindingAnchor>& b);
std::vector<ResolvedSource> mergeResolvedSources(const std::vector<ResolvedSource>& a,
                                                 const std::vector<ResolvedSource>& b);
// The finding's own file and line lead its anchors when they are one of its (validated)
// anchors; without a file, the first anchor becomes file and line, and a file without a line
// takes the line of its first anchor in that file.
Finding normalizeFindingCitation(Finding finding);
// The part of the id before its first dot ("bedrock-a", "tools"), the id without one, "unknown".
std::string findingProvider(const Finding& finding);

}  // namespace vorn::codereview
