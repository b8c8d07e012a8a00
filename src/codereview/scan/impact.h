#pragma once
// Change impact: a risk score for a changed path from its name alone, so the riskiest files come
// first where only part of a change fits. The repository's own risk paths rank highest.
#include <string>
#include <string_view>
#include <vector>

#include "codereview/policy/review_policy.h"

namespace vorn::codereview {

struct ChangeImpact {
  int Score = 0;  // 0, or 640 to 700
  std::string Title;
  std::string Detail;
  bool Matched() const { return Score > 0; }
};

ChangeImpact FileImpact(std::string_view file, const ReviewPolicy& policy);
// Whether the path's base name is one of the nine lockfile names (any letter case).
bool IsLockfilePath(std::string_view file);
// Higher score first, then non-test files, then by path; stable.
std::vector<std::string> rankFilesByImpact(const std::vector<std::string>& files, const ReviewPolicy& policy);

std::string impactRiskPathTitle(std::string_view message, std::string_view base);
std::string impactTrimSentence(std::string_view value, int limit);
bool impactContainsAny(std::string_view text, const std::vector<std::string_view>& needles);

}  // namespace vorn::codereview
