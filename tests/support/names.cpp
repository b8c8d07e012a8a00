/*
 * Compares names and builds a gtest message that holds just the differences. Equal inputs succeed
 * at once; otherwise SameSet takes the set difference both ways, SameList does so by count through
 * Beyond, and Differ words the result. SameList speaks of order only when both counts agree.
 */
#include "support/names.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace vorn::test {
namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  // PrintToString quotes each name, so an empty one or a trailing space can be seen.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + ::testing::PrintToString(n);
  return out;
}

// Names of a beyond their count in b, in a's order.
std::vector<std::string> Beyond(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Holds the copies in b not yet matched. With a = {x, x, y} and b = {x}, the first x uses up the
  // one copy, so the second x and y are returned.
  std::map<std::string, int> left;
  for (const auto& n : b) ++left[n];
  std::vector<std::string> out;
  for (const auto& n : a) {
    if (left[n] > 0) {
      --left[n];
    } else {
      out.push_back(n);
    }
  }
  return out;
}

::testing::AssertionResult Differ(const std::vector<std::string>& missing,
                                  const std::vector<std::string>& extra) {
  auto r = ::testing::AssertionFailure();
  if (!missing.empty()) r << "\nmissing: " << Joined(missing);
  if (!extra.empty()) r << "\nextra: " << Joined(extra);
  return r;
}

}  // namespace

::testing::AssertionResult SameSet(const std::set<std::string>& got, const std::set<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::vector<std::string> missing, extra;
  // set_difference needs sorted input, which std::set gives.
  std::ranges::set_difference(want, got, std::back_inserter(missing));
  std::ranges::set_difference(got, want, std::back_inserter(extra));
  return Differ(missing, extra);
}

::testing::AssertionResult SameList(const std::vector<std::string>& got,
                                    const std::vector<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto missing = Beyond(want, got);
  auto extra = Beyond(got, want);
  if (!missing.empty() || !extra.empty()) return Differ(missing, extra);
  // Nothing is missing or extra, so both lists have the same length and mismatch stops before the
  // end: {a, c, b} against {a, b, c} gives 1.
  const auto at = std::ranges::mismatch(got, want).in1 - got.begin();
  return ::testing::AssertionFailure()
         << "\nthe same names in another order; from [" << at
         << "] got: " << Joined(std::vector<std::string>(got.begin() + at, got.end()));
}

}  // namespace vorn::test
