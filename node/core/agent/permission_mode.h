#pragma once
// PermissionMode: how freely Claude Code may use tools, by the names Claude
// Code uses on its command line and in hook payloads.
//
//   PermissionMode::fromHookValue("default")   // Manual
//   PermissionMode::fromHookValue("Plan")      // nothing: names are case-sensitive
//
// Thread safety: plain values; the functions are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel::core {

enum class PermissionMode : std::uint8_t {
  Manual,             // "manual"
  AcceptEdits,        // "acceptEdits"
  Plan,               // "plan"
  Auto,               // "auto"
  BypassPermissions,  // "bypassPermissions"
  DontAsk,            // "dontAsk"
};

namespace PermissionModes {

inline constexpr std::array<PermissionMode, 6> allCases{
    PermissionMode::Manual, PermissionMode::AcceptEdits,       PermissionMode::Plan,
    PermissionMode::Auto,   PermissionMode::BypassPermissions, PermissionMode::DontAsk};

std::string_view rawValue(PermissionMode mode);
// Exact, case-sensitive match of the whole text; nothing for anything else.
std::optional<PermissionMode> fromRawValue(std::string_view text);
// The mode as a hook payload names it: "default" is Manual, every other text
// as fromRawValue.
std::optional<PermissionMode> fromHookValue(std::string_view text);

}  // namespace PermissionModes

}  // namespace varnel::core
