/*
 * Checks the colour arithmetic and the reading of Ghostty settings, with cases at the limits: hex
 * text of the wrong length, a ratio that is already met, and lines that must be ignored.
 */
#include "node/core/screen/terminal_theme.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(RGB, HexAndContrast) {
  EXPECT_EQ(RGB::fromHex("#1D1F21"), RGB::fromHex("1d1f21"));
  EXPECT_EQ(RGB::fromHex("#1d1f21")->hex(), "#1d1f21");
  EXPECT_EQ(RGB::fromHex("#fff"), std::nullopt);
  EXPECT_EQ(RGB::fromHex("#1d1f2112"), std::nullopt);
  EXPECT_NEAR(RGB::contrast(RGB{0, 0, 0}, RGB{255, 255, 255}), 21, 1e-9);
  const RGB grey{150, 150, 150};
  const double ratio = RGB::contrast(grey, RGB{});
  // A ratio met exactly returns the colour untouched, with no rounding from a mix.
  EXPECT_EQ(grey.raisingContrast(RGB{}, ratio), grey);
}

TEST(TerminalTheme, MinimumContrastLightensAllButTheFirstEntry) {
  TerminalTheme theme;
  theme.background = RGB{0, 0, 0};
  theme.palette = {RGB{0, 0, 0}, RGB{0, 0, 128}};
  theme.minimumContrast = 4.5;
  const auto palette = theme.displayPalette();
  EXPECT_EQ(palette[0], (RGB{0, 0, 0}));
  EXPECT_GE(RGB::contrast(palette[1], theme.background), 4.5);
  // The blue starts at a contrast of about 1.3. The upper bound shows that it is lightened just
  // past 4.5 and not all the way to white.
  EXPECT_LT(RGB::contrast(palette[1], theme.background), 4.7);
}

TEST(TerminalTheme, GhosttyText) {
  TerminalTheme theme;
  theme.palette.assign(256, RGB{});
  theme.fontFamilies = {"Menlo"};
  // Palette entry 300 lies outside the 256 entries and "maybe" is no blink value, so both lines
  // leave the theme as it was.
  const auto applied = theme.applying(
      "# comment\nbackground = #1d1f21\npalette = 4=#81a2be\npalette = 300=#ffffff\n"
      "font-family = \"JetBrains Mono\"\nfont-family = D2Coding\nadjust-cell-height = 10%\n"
      "window-padding-x = 4,8\ncursor-style = block_hollow\ncursor-style-blink = maybe\n");
  EXPECT_EQ(applied.background, *RGB::fromHex("#1d1f21"));
  EXPECT_EQ(applied.palette[4], *RGB::fromHex("#81a2be"));
  EXPECT_EQ(applied.palette.size(), 256u);
  EXPECT_EQ(applied.fontFamilies, (std::vector<std::string>{"JetBrains Mono", "D2Coding"}));
  EXPECT_DOUBLE_EQ(applied.cellHeightScale, 1.1);
  EXPECT_DOUBLE_EQ(applied.paddingX, 4);
  EXPECT_EQ(applied.cursorShape, CursorShape::Block);
  EXPECT_TRUE(applied.cursorBlinks);
  // The earlier call worked on a copy, so theme still has Menlo, and text without a font-family
  // line keeps it.
  EXPECT_EQ(theme.applying("foreground = #ffffff").fontFamilies, std::vector<std::string>{"Menlo"});
}

}  // namespace
}  // namespace varnel::core
