#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>

#include "base/error.h"

using namespace vorn;

namespace {
Result<bool> failedBool() { return Fail("boom"); }
}  // namespace

// A type that converts to bool can be built from a Result of itself; every copy and move of a
// failed Result<bool> must keep the failure, not turn it into a value of the source's truth.
TEST(Result, CopiesAndMovesKeepAFailure) {
  Result<bool> failed = Fail("boom");
  const Result<bool>& as_const = failed;
  Result<bool> copied = failed;
  Result<bool> from_const = as_const;
  Result<bool> direct(failed);
  Result<bool> returned = failedBool();
  Result<bool> assigned = true;
  assigned = failed;
  for (const Result<bool>* r : {&copied, &from_const, &direct, &returned, &assigned}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message, "boom");
  }
  Result<bool> moved = std::move(failed);
  EXPECT_FALSE(moved.has_value());

  Result<std::any> any_failed = Fail("any");
  Result<std::any> any_copied = any_failed;
  EXPECT_FALSE(any_copied.has_value());

  // A false value is still a success.
  Result<bool> no = false;
  Result<bool> no_copied = no;
  ASSERT_TRUE(no_copied.has_value());
  EXPECT_FALSE(*no_copied);
}

TEST(Result, BehavesAsTheExpectedItWraps) {
  std::expected<int, Error> plain = Fail("plain", ErrorKind::kBusy);
  Result<int> from_plain = plain;
  ASSERT_FALSE(from_plain);
  EXPECT_TRUE(from_plain.error().Is(ErrorKind::kBusy));
  EXPECT_EQ(from_plain.value_or(7), 7);

  Result<std::optional<std::string>> none = std::nullopt;
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Result<std::string> text = std::string("x");
  EXPECT_EQ(*text + text.value(), "xx");
  EXPECT_EQ(text->size(), 1u);

  Status ok;
  EXPECT_TRUE(ok);
  ok = Fail("late");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "late");
  ok = {};
  EXPECT_TRUE(ok.has_value());
}
