/*
 * Sets blocking tool findings apart from the advisory ones, and cuts an advisory list to a fixed
 * maximum after sorting it.
 */
#include "codereview/judge.h"

#include <algorithm>

#include "base/strings.h"

namespace vorn::codereview {

std::pair<std::vector<Finding>, std::vector<Finding>> splitBlockingToolFindings(std::vector<Finding> findings) {
  std::vector<Finding> blocking, advisory;
  for (auto& f : findings) {
    bool tool = base::TrimSpace(f.ID).starts_with("tools.") && f.Strength == kStrengthBlocking;
    (tool ? blocking : advisory).push_back(std::move(f));
  }
  return {std::move(blocking), std::move(advisory)};
}

std::vector<Finding> capAdvisoryFindings(std::vector<Finding> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    int ra = strengthRank(a.Strength), rb = strengthRank(b.Strength);
    if (ra != rb) return ra < rb;
    // At equal strength, a finding with two corroborating entries goes ahead of one with a single
    // entry. The id settles the rest, so with distinct ids the cut does not depend on input order.
    if (a.Corroboration.size() != b.Corroboration.size()) return a.Corroboration.size() > b.Corroboration.size();
    return a.ID < b.ID;
  });
  if (findings.size() > maxAdvisoryFindings) findings.resize(maxAdvisoryFindings);
  return findings;
}

}  // namespace vorn::codereview
