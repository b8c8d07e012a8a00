#pragma once
// After the model review: failing local analysers are reported in full, ahead of everything
// else; the advisory findings that no judge verified are cut to the strongest few.
#include <utility>
#include <vector>

#include "codereview/findings.h"

namespace vorn::codereview {

inline constexpr size_t maxAdvisoryFindings = 3;

// (blocking, advisory), both in input order: a finding is blocking when its trimmed id begins
// with "tools." and its strength is exactly "Blocking".
std::pair<std::vector<Finding>, std::vector<Finding>> splitBlockingToolFindings(std::vector<Finding> findings);
// The three strongest: by strength, then more corroboration, then id.
std::vector<Finding> capAdvisoryFindings(std::vector<Finding> findings);

}  // namespace vorn::codereview
