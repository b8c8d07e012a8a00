#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base::timeutil {

int64_t NowMillis();
int64_t NowNanos();
// RFC 3339 in UTC with nanoseconds trimmed like Go's time.RFC3339Nano ("2026-01-02T03:04:05.123Z").
std::string FormatRFC3339Nano(int64_t unix_nanos);
// RFC 3339 in UTC without fraction ("2026-01-02T03:04:05Z").
std::string FormatRFC3339(int64_t unix_seconds);
// Parses RFC 3339 with optional fraction and offset; returns Unix nanoseconds.
std::optional<int64_t> ParseRFC3339(std::string_view s);
// Go's zero time.Time in RFC 3339 ("0001-01-01T00:00:00Z").
inline constexpr std::string_view kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";
// A time of a record that writes "none" as the zero time: nullopt when the text is not RFC 3339;
// an empty value for the zero time; otherwise Unix nanoseconds, a time outside the years 1678 to
// 2261 pinned to the nearest end of the 64-bit range (a far past expiry has passed, a far future
// one has not; neither reads as "none").
std::optional<std::optional<int64_t>> ParseStoredTime(std::string_view s);

}  // namespace vorn::base::timeutil
