/*
 * Converts permission modes to their texts and back. The switch in rawValue is the one table of
 * spellings; fromRawValue searches it backwards, and fromHookValue adds a single alias.
 */
#include "node/core/agent/permission_mode.h"

namespace varnel::core::PermissionModes {

std::string_view rawValue(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Manual:
      return "manual";
    case PermissionMode::AcceptEdits:
      return "acceptEdits";
    case PermissionMode::Plan:
      return "plan";
    case PermissionMode::Auto:
      return "auto";
    case PermissionMode::BypassPermissions:
      return "bypassPermissions";
    case PermissionMode::DontAsk:
      return "dontAsk";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "manual";
}

std::optional<PermissionMode> fromRawValue(std::string_view text) {
  // A mode left out of allCases could be written but not read back.
  for (const PermissionMode mode : allCases) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

std::optional<PermissionMode> fromHookValue(std::string_view text) {
  // Claude Code's hooks call manual approval "default".
  if (text == "default") return PermissionMode::Manual;
  return fromRawValue(text);
}

}  // namespace varnel::core::PermissionModes
