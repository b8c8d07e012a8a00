#pragma once
// One recommendation of a review and the records it carries; the strength order that sorting
// and the fail-on gate share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vorn::codereview {

using base::json::OJson;

// A supporting label/value pair; both keys are always written.
struct Evidence {
  std::string Label;
  std::string Value;
};

// A code location: repository-relative file and 1-based line.
struct FindingAnchor {
  std::string File;
  int Line = 0;
};

// A duplicate folded into a surviving finding.
struct MergedFinding {
  std::string ID;
  std::string Reviewer;  // the first corroborating reviewer of the folded finding
  std::string Title;
  std::string Summary;
  std::string Recommendation;
};

// Where a cited source comes from.
struct ResolvedSource {
  std::string ID;
  std::string Kind;
  std::string Publisher;
  bool Opaque = false;  // an outside document shown only by its publisher or kind
  std::string Ref;
  std::string File;
  int StartLine = 0;
  int EndLine = 0;
  std::string URL;
};

struct Finding {
  std::string ID;  // category, a dot and a name ("tools.static-failure", "ai.review.3")
  std::vector<std::string> Scopes;
  std::string Title;
  std::string Summary;
  std::string Benefit;
  std::vector<codereview::Evidence> Evidence;
  std::vector<FindingAnchor> Anchors;
  std::string File;
  int Line = 0;
  std::vector<std::string> Corroboration;
  std::vector<MergedFinding> MergedFindings;
  std::vector<ResolvedSource> ResolvedSources;
  std::string Recommendation;
  std::string Strength;  // "Blocking", "Strong", "Worth exploring" or another word
  std::vector<std::string> SourceIDs;
  std::vector<std::string> SourcePublishers;
};

inline constexpr std::string_view kStrengthBlocking = "Blocking";
inline constexpr std::string_view kStrengthStrong = "Strong";
inline constexpr std::string_view kStrengthWorthExploring = "Worth exploring";

// "Blocking" 0, "Strong" 1, "Worth exploring" 2, anything else 3 (exact comparison).
int strengthRank(std::string_view strength);

// Both lists in report order: first occurrence of each trimmed id wins, blank ids dropped,
// sorted stably by strength and then by id.
std::vector<Finding> mergeFindings(const std::vector<Finding>& first, const std::vector<Finding>& second);

// The display label of a cited source; may be empty.
std::string ResolvedSourceLabel(const ResolvedSource& source);

OJson ToJSON(const codereview::Evidence& e);
OJson ToJSON(const FindingAnchor& a);
OJson ToJSON(const MergedFinding& m);
OJson ToJSON(const ResolvedSource& s);
OJson ToJSON(const Finding& f);

}  // namespace vorn::codereview
