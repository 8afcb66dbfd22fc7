#pragma once
// Date: a point in time, as seconds since 1970-01-01 00:00:00 UTC (a double, so
// sub-second parts survive the round trip through milliseconds).
//
//   Date::fromMilliseconds(1500).secondsSince1970()   // 1.5
//   Date::fromSecondsSince1970(0).iso8601()           // "1970-01-01T00:00:00Z"
//
// The three JSON forms used by the system: milliseconds since 1970 (the wire),
// ISO 8601 text (some state files), seconds since 2001-01-01 (the rest).
//
// Thread safety: a plain value.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::base {

class Date {
 public:
  // Seconds from 1970-01-01 to 2001-01-01 00:00:00 UTC.
  static constexpr double kSeconds1970To2001 = 978307200.0;

  Date() = default;  // 1970-01-01 00:00:00 UTC
  static Date fromSecondsSince1970(double seconds) { return Date(seconds); }
  static Date fromMilliseconds(double milliseconds) { return Date(milliseconds / 1000.0); }
  static Date fromSecondsSince2001(double seconds) { return Date(seconds + kSeconds1970To2001); }

  double secondsSince1970() const { return seconds_; }
  double milliseconds() const { return seconds_ * 1000.0; }
  double secondsSince2001() const { return seconds_ - kSeconds1970To2001; }

  // "2026-12-16T20:58:29Z": UTC, whole seconds (the fraction is dropped).
  // Dates before year 0000 or after 9999 (and NaN, as 1970) are written as the
  // nearest date the form can show.
  std::string iso8601() const;
  // "2026-12-16T20:58:29.123Z": UTC with milliseconds (rounded to the nearest).
  std::string iso8601Milliseconds() const;
  // Reads "YYYY-MM-DDTHH:MM:SS", optional ".fraction", then "Z" or "+HH:MM" /
  // "-HH:MM" (or "+HHMM"). Nothing for any other text.
  static std::optional<Date> parseIso8601(std::string_view text);

  Date adding(double seconds) const { return Date(seconds_ + seconds); }
  double secondsSince(const Date& earlier) const { return seconds_ - earlier.seconds_; }

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;

 private:
  explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

}  // namespace varnel::base
