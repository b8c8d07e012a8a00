#pragma once
// The ids of findings in their order: what most review tests compare.
#include <string>
#include <vector>

#include "codereview/review.h"

namespace vorn::codereview {

inline std::vector<std::string> findingIDs(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.ID);
  return out;
}

}  // namespace vorn::codereview
