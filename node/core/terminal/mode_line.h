#pragma once
// ModeLine: Claude Code's mode line, the row under its input box that names
// the permission mode ("⏵⏵ accept edits on (shift+tab to cycle)", "⏸ manual
// mode on") and, while a turn runs, ends with "· esc to interrupt". The node
// reads the current mode from it after each shift+tab press, and the quiet-turn
// safety net reads "esc to interrupt" as a turn still running.
//
//   ModeLine::detect(screen);      // PermissionMode::AcceptEdits
//   ModeLine::title(PermissionMode::Plan);   // "계획 모드"
//
// Thread safety: pure functions over constants.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "node/core/terminal/session_defaults.h"
#include "node/core/terminal/terminal_screen.h"
#include "node/core/agent/permission_mode.h"

namespace varnel::core::ModeLine {

// The modes offered to users (never DontAsk).
inline constexpr std::array<PermissionMode, 5> selectable{
    PermissionMode::Manual, PermissionMode::AcceptEdits, PermissionMode::Plan, PermissionMode::Auto,
    PermissionMode::BypassPermissions};
// Shift+tab: Claude Code switches to its next mode.
inline constexpr std::string_view shiftTab = "\x1b[Z";
// The most shift+tab presses made while looking for one mode.
inline constexpr int maxCyclePresses = 6;

std::string_view title(PermissionMode mode);
std::string_view detail(PermissionMode mode);
// The text by which the mode announces itself ("accept edits on").
std::string_view announcement(PermissionMode mode);

// The mode one line announces: at most four non-letters, then one of the six
// announcements.
std::optional<PermissionMode> modeOfLine(std::string_view line);
// The mode announced below the screen's last rule, the lowest line first.
std::optional<PermissionMode> detect(const TerminalScreen& screen);
std::optional<PermissionMode> detect(const std::vector<std::string>& lines);
// The effort level the screen shows: the hint "◐ medium · /effort" wherever
// it stands (beside the box on a wide screen, above it on a narrow one, the
// lowest first), else the model dialog's "● High effort ←/→ to adjust", else
// the level under the effort dialog's slider; nothing when none is shown.
std::optional<EffortLevel> effort(const TerminalScreen& screen);
// A line below the last rule says "esc to interrupt": a turn is running, even
// while no working line shows (a fast stream, an API retry).
bool showsInterruptHint(const TerminalScreen& screen);

}  // namespace varnel::core::ModeLine
