#pragma once
// TerminalTheme: how a terminal view is drawn (colours, palette, fonts, cell
// height, padding, cursor), settings read from a Ghostty configuration or theme
// text (one "key = value" per line), and display colours raised to a minimum
// WCAG contrast against the background.
//
//   theme.applying("background = #1d1f21\npalette = 4=#81a2be");
//   RGB::contrast(black, white);   // 21
//
// Thread safety: plain values; the functions are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

struct RGB {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // "#rrggbb" or "rrggbb"; nothing for anything else.
  static std::optional<RGB> fromHex(std::string_view text);
  std::string hex() const;
  double luminance() const;
  static double contrast(const RGB& a, const RGB& b);
  // Moved toward white (dark background) or black just far enough.
  RGB raisingContrast(const RGB& background, double ratio) const;

  bool operator==(const RGB&) const = default;
};

enum class CursorShape : std::uint8_t { Block, Bar, Underline };

struct TerminalTheme {
  RGB background{};
  RGB foreground{};
  RGB cursor{};
  std::optional<RGB> cursorText{};
  RGB selectionBackground{};
  std::optional<RGB> selectionForeground{};
  std::vector<RGB> palette{};
  std::vector<std::string> fontFamilies{};
  double fontSize = 13;
  double cellHeightScale = 1;
  // 1 or less turns the adjustment off.
  double minimumContrast = 1;
  double paddingX = 0;
  double paddingY = 0;
  CursorShape cursorShape = CursorShape::Block;
  bool cursorBlinks = true;

  RGB displayForeground() const;
  std::vector<RGB> displayPalette() const;
  // A copy with the recognised settings of a Ghostty text applied.
  TerminalTheme applying(std::string_view ghostty) const;

  bool operator==(const TerminalTheme&) const = default;
};

}  // namespace varnel::core
