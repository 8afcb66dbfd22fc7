/*
 * Writes a Date as ISO 8601 text and reads such text back. Both output forms go through `format`,
 * which clamps the seconds, splits them into days and time of day, and leaves the calendar to
 * std::chrono. Parsing checks fixed positions with `digits`, then moves an index over the optional
 * fraction and the zone, and accepts the text only if the index stops exactly at its end.
 */
#include "base/date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace varnel::base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The span the four-digit year of the text form can show. A date outside it
// (a corrupt number read from a file) is written as the nearest end rather than
// passed to integer conversions that cannot hold it.
constexpr double kEarliestSeconds = -62167219200.0;  // 0000-01-01T00:00:00Z
constexpr double kLatestSeconds = 253402300799.0;    // 9999-12-31T23:59:59Z

std::string format(double seconds, bool withMilliseconds) {
  // This must come before the clamp: comparisons with NaN are false, so std::clamp would hand it
  // on to the integer cast.
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, kEarliestSeconds, kLatestSeconds);
  // floor goes down, not towards zero, so the fraction is never negative: -0.5 becomes second -1
  // plus 500 ms.
  double whole = std::floor(seconds);
  long long millis = 0;
  if (withMilliseconds) {
    // Rounded to the nearest millisecond; .9996 carries into the next second.
    // Without milliseconds the fraction is dropped, never rounded up.
    millis = std::llround((seconds - whole) * 1000.0);
    // The carry cannot reach year 10000, because the clamp's upper end is itself a whole second.
    if (millis == 1000) {
      whole += 1;
      millis = 0;
    }
  }
  const auto total = static_cast<long long>(whole);
  long long dayCount = total / 86400;
  long long rest = total % 86400;
  // Integer division truncates towards zero. Second -1 gives day 0 and rest -1, corrected here to
  // day -1 and rest 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    dayCount -= 1;
  }
  const std::chrono::year_month_day ymd{sys_days{days{dayCount}}};
  char buffer[64];
  const int hour = static_cast<int>(rest / 3600);
  const int minute = static_cast<int>(rest / 60 % 60);
  const int second = static_cast<int>(rest % 60);
  if (withMilliseconds) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03lldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hour, minute, second, millis);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hour, minute, second);
  }
  return buffer;
}

// Takes exactly `count` ASCII digits, with no sign or space. The bounds check lets callers pass a
// position past the end, and `out` is written only on success.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string Date::iso8601() const { return format(seconds_, false); }
std::string Date::iso8601Milliseconds() const { return format(seconds_, true); }

std::optional<Date> Date::parseIso8601(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index; the || chain stops there for short text.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days such as 30 February. Second 60 is let through for leap seconds, and the sum
  // below turns 23:59:60 into the next midnight.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    double scale = 0.1;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Each digit weighs a tenth of the one before, so ".123" adds 0.1, 0.02 and 0.003. The
      // number of digits is not limited.
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int offsetSeconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, at + 1, 2, oh)) return std::nullopt;
    std::size_t next = at + 3;
    if (next < text.size() && text[next] == ':') ++next;
    if (!digits(text, next, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted at the end: 05:58:29+09:00 loses 32400 seconds and becomes 20:58:29
    // UTC on the day before.
    offsetSeconds = sign * (oh * 3600 + om * 60);
    at = next + 2;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto dayCount = sys_days{ymd}.time_since_epoch().count();
  const double seconds = static_cast<double>(dayCount) * 86400.0 + hour * 3600 + minute * 60 +
                         second + fraction - offsetSeconds;
  return Date(seconds);
}

}  // namespace varnel::base
