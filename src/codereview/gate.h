#pragma once
// The fail-on gate: which surviving findings make `vorn review --fail-on <level>` fail.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codereview/findings.h"
#include "codereview/review.h"

namespace vorn::codereview {

// A gate level: "none" or one of the levels that gate.
struct FailOnLevel {
  std::string value;
  bool Enabled() const;
  bool operator==(const FailOnLevel&) const = default;
};

// "none", "any", "speculative", "worth-exploring", "strong", "blocking".
std::vector<std::string> FailOnLevels();
// Trimmed, lower-cased, blanks and underscores as hyphens; "" and "none" give "none".
Result<FailOnLevel> ParseFailOnLevel(std::string_view text);
// The findings, in report order, at or above the level; none when the level does not gate or
// nothing was reviewed.
std::vector<Finding> GateFailures(const Report& report, const FailOnLevel& level);

}  // namespace vorn::codereview
