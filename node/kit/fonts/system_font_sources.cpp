/*
 * Asks fontconfig which family stands behind "monospace" and offers the answer, after the Windows
 * Terminal settings when their folder is known, as a list of readers for choosing the terminal
 * font. The monospace query runs when its reader is called, not when the list is built.
 */
#include "node/kit/fonts/system_font_sources.h"

#include <fontconfig/fontconfig.h>

namespace varnel::kit::SystemFontSources {

std::optional<std::string> monospaceFace() {
  if (!FcInit()) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
  if (!pattern) return std::nullopt;
  // FcFontMatch expects a pattern that has been through both substitutions, the configuration's
  // rules first and the defaults second.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<std::string> face;
  FcChar8* family = nullptr;
  // The family string belongs to match, so its text must be used before match is destroyed below.
  if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family)
    face = core::TerminalFontSettings::consoleFace(reinterpret_cast<const char*>(family));
  FcPatternDestroy(match);
  return face;
}

core::TerminalFontSettings::Reader monospaceReader() {
  return core::TerminalFontSettings::Reader{std::string(kMonospaceSource), {}, 1,
                                            [] { return monospaceFace(); }};
}

std::vector<core::TerminalFontSettings::Reader> readers(
    const core::FontEnvironment& environment) {
  std::vector<core::TerminalFontSettings::Reader> out;
  if (auto localAppData = core::fontEnvironmentValue(environment, "LOCALAPPDATA"))
    out.push_back(core::TerminalFontSettings::windowsTerminalReader(*localAppData));
  out.push_back(monospaceReader());
  return out;
}

}  // namespace varnel::kit::SystemFontSources
