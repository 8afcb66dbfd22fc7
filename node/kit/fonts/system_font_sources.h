#pragma once
// The system's sources of the terminal font: the Windows Terminal settings file (when
// LOCALAPPDATA names a folder holding one) and, on this platform, fontconfig's answer for
// the generic family "monospace", which is what terminals here draw with unless told
// otherwise.
//
//   auto readers = SystemFontSources::readers(environment);
//
// Thread safety: thread-safe (fontconfig guards its own configuration). Reading blocks
// on fontconfig's cache files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/fonts/font_folders.h"
#include "node/core/fonts/terminal_font_settings.h"

namespace varnel::kit::SystemFontSources {

// The source name clients are shown for the monospace answer.
inline constexpr std::string_view kMonospaceSource = "fontconfig monospace";

// The first family of fontconfig's best match for "monospace", cleaned like a console
// face name; nothing when fontconfig has no answer.
std::optional<std::string> monospaceFace();

// Rank 1, no settings files, reads monospaceFace().
core::TerminalFontSettings::Reader monospaceReader();

// The Windows Terminal reader (rank 0) when LOCALAPPDATA has a value, then the
// monospace reader.
std::vector<core::TerminalFontSettings::Reader> readers(
    const core::FontEnvironment& environment);

}  // namespace varnel::kit::SystemFontSources
