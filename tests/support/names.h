#pragma once
// Comparing long sets and lists of names (keys, ids, hooks): gtest prints only the first 32
// elements of each side, so a failure of EXPECT_EQ on them rarely shows the name that differs.
// Use EXPECT_TRUE(SameSet(got, want)) instead: the message lists what is missing and what is extra.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorn::test {

// Success when got == want; else "missing: ..." (in want, not in got) and "extra: ..." lines.
::testing::AssertionResult SameSet(const std::set<std::string>& got, const std::set<std::string>& want);
// The same for a list whose order and repeats count: missing and extra by count, or, when both hold
// the same names, the first position where the order differs.
::testing::AssertionResult SameList(const std::vector<std::string>& got,
                                    const std::vector<std::string>& want);

}  // namespace vorn::test
