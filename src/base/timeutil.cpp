/*
 * Converts between Unix time and RFC 3339 text with its own day arithmetic, so the process's time
 * zone plays no part. Formatting splits a count into whole days and a remainder and turns the days
 * into a date; parsing checks fixed positions in the text, turns the date into days and applies
 * the offset. Stored times go through the same parser, with years that 64-bit nanoseconds can't
 * fully hold treated apart.
 */
#include "base/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace vorn::base::timeutil {

// Reads the wall clock, which can jump when the system time is set, so differences are not
// reliable durations.
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
// Days since 1970-01-01 from a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year: 1 March is 0, and 1 January is (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Reverses daysFromCivil: the shift moves day 0 to 0000-03-01, the start of a 400-year cycle of
  // 146097 days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
std::string formatSeconds(int64_t secs) {
  // Rounds down, so the remainder is never negative: -1 gives day -1 and 86399 seconds, which is
  // 1969-12-31T23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}
}  // namespace

std::string FormatRFC3339(int64_t unix_seconds) { return formatSeconds(unix_seconds) + "Z"; }

std::string FormatRFC3339Nano(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t frac = unix_nanos % 1000000000;
  // Division rounds towards zero, so a negative fraction borrows a second: -1 becomes second -1
  // with 999999999 nanoseconds.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::string out = formatSeconds(secs);
  if (frac) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test must precede the direct reads of s. The 20 characters are 19 up to the seconds
  // and at least one for the zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but add nothing, as scale has reached 0.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    // The offset is subtracted below: 03:00+02:00 is 01:00 in UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - offset;
  // Unsigned, so a year outside 1678..2261 wraps (as Go's does) instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(secs) * 1000000000u + static_cast<uint64_t>(nanos));
}

std::optional<std::optional<int64_t>> ParseStoredTime(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  int64_t year = 0;
  for (size_t i = 0; i < 4; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  if (year >= 1678 && year <= 2261) {
    auto t = ParseRFC3339(s);
    if (!t) return std::nullopt;
    // The outer optional says the text was valid; the inner one holds the time.
    return std::optional<int64_t>(*t);
  }
  // Outside what 64-bit nanoseconds hold: validate the rest on a year that fits.
  auto probe = ParseRFC3339(std::string("2000") + std::string(s.substr(4)));
  if (!probe) return std::nullopt;
  static const int64_t kYear2000 = *ParseRFC3339("2000-01-01T00:00:00Z");
  // Compares instants, so "0001-01-01T02:00:00+02:00" counts as the zero time too.
  if (year == 1 && *probe == kYear2000) return std::optional<int64_t>();
  if (year < 1678) return std::optional<int64_t>(std::numeric_limits<int64_t>::min() + 1);
  return std::optional<int64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace vorn::base::timeutil
