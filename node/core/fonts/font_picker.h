#pragma once
// FontPicker: the font files of one family for the four styles the web terminal draws
// with (regular, bold, italic, bold italic), chosen among the usable font files of the
// PC. Bold means a weight of 600 or more.
//
//   auto styles = FontPicker::pick("DejaVu Sans Mono", entries);
//   styles.at("regular").url   // .../DejaVuSansMono.ttf
//
// The map is empty (no such family or face) or holds "regular"; other styles may be
// absent, and none repeats the regular style's file.
//
// Thread safety: a pure function.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/fonts/font_entry.h"

namespace varnel::core::FontPicker {

// Keyed by the style names of WireTerminalFont::Style. The family matches a face's
// typographic or legacy family names (letter case and surrounding blanks ignored);
// failing that, a face's full or PostScript name picks that face as regular and its
// family supplies the other styles.
std::map<std::string, FontEntry> pick(std::string_view family,
                                      const std::vector<FontEntry>& entries);

}  // namespace varnel::core::FontPicker
