/*
 * Reduces a version text to three numbers, so that comparing versions becomes comparing arrays
 * from the first number on.
 */
#include "desktop/update/version.h"

#include <charconv>

#include "base/text/whitespace.h"

namespace varnel::desktop {

std::array<std::uint64_t, 3> versionNumbers(std::string_view text) {
  text = base::text::trimmingWhitespaceAndNewlines(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cut before splitting, so dots inside a suffix add no pieces: "1.2-rc.3" gives 1, 2, 0.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t index = 0; index < 3 && !text.empty(); ++index) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    const bool digits =
        !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    numbers[index] =
        digits && error == std::errc() && end == piece.data() + piece.size() ? value : 0;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

bool isNewerVersion(std::string_view a, std::string_view b) {
  // Equal numbers give false, so "1.2.0" isn't newer than "1.2.0-beta".
  return versionNumbers(a) > versionNumbers(b);
}

}  // namespace varnel::desktop
