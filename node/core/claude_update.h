#pragma once
// ClaudeUpdate: the rules about Claude Code updates that read its terminal.
//
// When a newer agent program has been installed, Claude Code shows a notice such
// as "✓ Update installed · Restart to apply" on its screen. The screen readers
// drop that line from prompts, live replies and the input box, so it is never
// mistaken for the agent's own text.
//
//   ClaudeUpdate::containsNotice("✓ Update installed · Restart to apply")  // true
//   ClaudeUpdate::containsNotice("the line Update installed appeared")     // false
//
// Thread safety: pure functions over constants; safe from any thread.

#include <array>
#include <string_view>

namespace varnel::core::ClaudeUpdate {

// The check marks that may stand before the notice.
inline constexpr std::array<char32_t, 3> marks{U'\u2713', U'\u2714', U'\u221A'};
// The notice's words.
inline constexpr std::string_view kNotice = "Update installed";

// True when one screen line carries the update notice: an occurrence of
// "Update installed" with only spaces before it, or a check mark as the nearest
// character before it, or a gap of at least two spaces before it (a column
// break); and after it only white space, or " ·", " via ", "…" or " …".
// No-break spaces count as spaces. Pure.
bool containsNotice(std::string_view line);

}  // namespace varnel::core::ClaudeUpdate
