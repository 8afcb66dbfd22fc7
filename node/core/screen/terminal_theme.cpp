/*
 * Computes colour contrast and reads terminal settings from configuration text. RGB turns hex text
 * into components, and its contrast builds on luminance, which raisingContrast uses to search for
 * the smallest sufficient change. TerminalTheme applies that search when colours are asked for, so
 * the stored colours stay as configured. Reading settings works on a copy of the theme, where
 * later lines override earlier ones and a value that doesn't parse leaves the field as it was.
 */
#include "node/core/screen/terminal_theme.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text/hex.h"

namespace varnel::core {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<double> number(std::string_view text) {
  // strtod needs a terminating null, which a string_view doesn't promise.
  const std::string copy(trimmed(text));
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be used up, so "12px" is no number; "inf", "nan" and overflowing values
  // are refused too.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

double linear(std::uint8_t component) {
  const double c = component / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<RGB> RGB::fromHex(std::string_view text) {
  if (text.starts_with("#")) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = base::text::hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  // The casts keep the low eight bits: for 1d1f21 the shift by 8 leaves 1d1f, and the cast makes
  // it 1f.
  return RGB{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value)};
}

std::string RGB::hex() const {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", red, green, blue);
  return buffer;
}

double RGB::luminance() const {
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double RGB::contrast(const RGB& a, const RGB& b) {
  const double la = a.luminance();
  const double lb = b.luminance();
  // Taking the larger first makes the order of a and b irrelevant. The result runs from 1 for
  // equal luminance to 21 for white on black, 1.05 / 0.05.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

RGB RGB::raisingContrast(const RGB& background, double ratio) const {
  if (contrast(*this, background) >= ratio) return *this;
  const double target = background.luminance() < 0.5 ? 255 : 0;
  auto mixed = [&](double t) {
    auto mix = [&](std::uint8_t c) {
      return static_cast<std::uint8_t>(std::lround(c + (target - c) * t));
    };
    return RGB{mix(red), mix(green), mix(blue)};
  };
  // Halves the range of the mix, with high as the end known to reach the ratio. A colour on the
  // far side of the background first loses contrast, but it can't reach the ratio until it has
  // crossed over, so there is a single threshold to find. If even full white or black falls short,
  // high stays 1 and that colour is returned.
  double low = 0;
  double high = 1;
  for (int step = 0; step < 20; ++step) {
    const double mid = (low + high) / 2;
    if (contrast(mixed(mid), background) >= ratio) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return mixed(high);
}

RGB TerminalTheme::displayForeground() const {
  return minimumContrast > 1 ? foreground.raisingContrast(background, minimumContrast) : foreground;
}

std::vector<RGB> TerminalTheme::displayPalette() const {
  if (minimumContrast <= 1) return palette;
  std::vector<RGB> out = palette;
  // Entry 0 keeps its configured colour; a black one would otherwise turn grey on a dark
  // background.
  for (std::size_t i = 1; i < out.size(); ++i)
    out[i] = out[i].raisingContrast(background, minimumContrast);
  return out;
}

TerminalTheme TerminalTheme::applying(std::string_view ghostty) const {
  TerminalTheme theme = *this;
  bool familiesStarted = false;
  std::size_t at = 0;
  // Allowing at to equal the size gives empty text or a final newline one last empty line, which
  // is skipped; at then passes the size and the loop ends.
  while (at <= ghostty.size()) {
    std::size_t end = ghostty.find('\n', at);
    if (end == std::string_view::npos) end = ghostty.size();
    const std::string_view line = trimmed(ghostty.substr(at, end - at));
    at = end + 1;
    // Only a leading "#" starts a comment, since colour values contain one too.
    if (line.empty() || line.starts_with("#")) continue;
    // Splits at the first "=", so "palette = 4=#81a2be" leaves "4=#81a2be" to be split again
    // below.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, eq));
    std::string_view value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    auto colour = [&](RGB& field) {
      if (auto c = RGB::fromHex(value)) field = *c;
    };
    auto optionalColour = [&](std::optional<RGB>& field) {
      if (auto c = RGB::fromHex(value)) field = *c;
    };
    if (key == "background") {
      colour(theme.background);
    } else if (key == "foreground") {
      colour(theme.foreground);
    } else if (key == "cursor-color") {
      colour(theme.cursor);
    } else if (key == "cursor-text") {
      optionalColour(theme.cursorText);
    } else if (key == "selection-background") {
      colour(theme.selectionBackground);
    } else if (key == "selection-foreground") {
      optionalColour(theme.selectionForeground);
    } else if (key == "palette") {
      const std::size_t split = value.find('=');
      if (split == std::string_view::npos) continue;
      const auto index = number(value.substr(0, split));
      const auto c = RGB::fromHex(trimmed(value.substr(split + 1)));
      // The range is checked before the cast to an index. With 256 entries, 300, -1 and 4.5 are
      // all ignored, and the palette never grows.
      if (index && c && *index >= 0 && *index < static_cast<double>(theme.palette.size()) &&
          std::floor(*index) == *index) {
        theme.palette[static_cast<std::size_t>(*index)] = *c;
      }
    } else if (key == "font-family") {
      // The first family in the text replaces the inherited list and later ones add to it as
      // fallbacks. An empty value clears what has been gathered so far.
      if (!familiesStarted) {
        theme.fontFamilies.clear();
        familiesStarted = true;
      }
      if (value.empty()) {
        theme.fontFamilies.clear();
      } else {
        theme.fontFamilies.emplace_back(value);
      }
    } else if (key == "font-size") {
      if (auto n = number(value)) theme.fontSize = *n;
    } else if (key == "adjust-cell-height") {
      // Only percentages are taken: "10%" gives a scale of 1.1, while a plain "10" changes
      // nothing.
      if (value.ends_with("%")) {
        if (auto n = number(value.substr(0, value.size() - 1)))
          theme.cellHeightScale = 1 + *n / 100;
      }
    } else if (key == "minimum-contrast") {
      if (auto n = number(value)) theme.minimumContrast = *n;
    } else if (key == "window-padding-x" || key == "window-padding-y") {
      // Takes the part before the comma, so "4,8" gives 4; with no comma the whole value is used.
      if (auto n = number(value.substr(0, value.find(',')))) {
        (key == "window-padding-x" ? theme.paddingX : theme.paddingY) = *n;
      }
    } else if (key == "cursor-style") {
      if (value == "block_hollow" || value == "block") {
        theme.cursorShape = CursorShape::Block;
      } else if (value == "bar") {
        theme.cursorShape = CursorShape::Bar;
      } else if (value == "underline") {
        theme.cursorShape = CursorShape::Underline;
      }
    } else if (key == "cursor-style-blink") {
      if (value == "true") theme.cursorBlinks = true;
      if (value == "false") theme.cursorBlinks = false;
    }
  }
  return theme;
}

}  // namespace varnel::core
