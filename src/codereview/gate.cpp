/*
 * Turns the text of a fail-on level into a gate and picks the findings that trip it. The rank
 * table decides for both: a level missing from it, such as none, does not gate, and GateFailures
 * compares a level's number with strengthRank.
 */
#include "codereview/gate.h"

#include <map>

#include "base/strings.h"

namespace vorn::codereview {
namespace {

// The highest strength rank that fails at each level.
const std::map<std::string, int, std::less<>>& failOnRanks() {
  static const std::map<std::string, int, std::less<>> ranks = {
      {"any", 3}, {"speculative", 3}, {"worth-exploring", 2}, {"strong", 1}, {"blocking", 0},
  };
  return ranks;
}

}  // namespace

bool FailOnLevel::Enabled() const { return failOnRanks().contains(value); }

std::vector<std::string> FailOnLevels() {
  return {"none", "any", "speculative", "worth-exploring", "strong", "blocking"};
}

Result<FailOnLevel> ParseFailOnLevel(std::string_view text) {
  std::string level = base::ToLower(base::TrimSpace(text));
  for (char& c : level)
    if (c == ' ' || c == '_') c = '-';
  if (level.empty() || level == "none") return FailOnLevel{"none"};
  if (failOnRanks().contains(level)) return FailOnLevel{level};
  return Fail("unsupported --fail-on level " + base::Quote(text) + " (want one of: " +
              base::Join(FailOnLevels(), ", ") + ")");
}

std::vector<Finding> GateFailures(const Report& report, const FailOnLevel& level) {
  auto it = failOnRanks().find(level.value);
  if (it == failOnRanks().end() || report.ReviewMode == "none" || !report.Findings) return {};
  std::vector<Finding> out;
  // Lower ranks are stronger: strong maps to 1, so blocking (0) and strong (1) findings fail while
  // weaker ones pass; any maps to 3, the highest rank there is.
  for (const auto& f : *report.Findings)
    if (strengthRank(f.Strength) <= it->second) out.push_back(f);
  return out;
}

}  // namespace vorn::codereview
