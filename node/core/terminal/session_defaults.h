#pragma once
// EffortLevel and SessionDefaults: the reasoning-effort levels of Claude Code
// with their Korean titles and the slash command that sets one, and the model,
// permission mode, effort and bypass permission a new session is launched
// with, as Claude Code command-line arguments.
//
//   SessionDefaults{.model = "sonnet", .permissionMode = PermissionMode::Plan}.arguments()
//   // {"--model", "sonnet", "--permission-mode", "plan"}
//
// Thread safety: plain values; the functions are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/agent/permission_mode.h"

namespace varnel::core {

enum class EffortLevel : std::uint8_t { Auto, Low, Medium, High, Xhigh, Max };

namespace EffortLevels {

inline constexpr std::array<EffortLevel, 6> allCases{EffortLevel::Auto,   EffortLevel::Low,
                                                     EffortLevel::Medium, EffortLevel::High,
                                                     EffortLevel::Xhigh,  EffortLevel::Max};
std::string_view rawValue(EffortLevel level);
std::optional<EffortLevel> fromRawValue(std::string_view text);
std::string_view title(EffortLevel level);
// "/effort " and the raw value.
std::string command(EffortLevel level);

}  // namespace EffortLevels

struct SessionDefaults {
  // Absent or "default": the account's default model.
  std::optional<std::string> model{};
  std::optional<PermissionMode> permissionMode{};
  // Absent or Auto: the model's default effort.
  std::optional<EffortLevel> effort{};
  bool allowBypassPermissions = false;

  // The arguments in the order model, mode, effort, bypass; a model that is no
  // valid identifier is left out.
  std::vector<std::string> arguments() const;

  bool operator==(const SessionDefaults&) const = default;
};

}  // namespace varnel::core
