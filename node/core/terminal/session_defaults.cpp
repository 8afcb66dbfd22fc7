/*
 * Builds the launch arguments of a session and converts effort levels to and from text. One table,
 * indexed by the level's numeric value, serves both directions, and command() and arguments() take
 * their words from it through rawValue().
 */
#include "node/core/terminal/session_defaults.h"

#include "node/core/agent/model_catalog.h"

namespace varnel::core {

namespace EffortLevels {

namespace {
struct Texts {
  std::string_view raw;
  std::string_view title;
};
// Rows must stay in the order of the EffortLevel enumerators: High has the value 3 and so reads
// the fourth row, "high".
constexpr std::array<Texts, 6> kDefaultsTexts{{{"auto", "자동 (모델 기본값)"},
                                       {"low", "낮음"},
                                       {"medium", "보통"},
                                       {"high", "높음"},
                                       {"xhigh", "매우 높음"},
                                       {"max", "최대"}}};
}  // namespace

std::string_view rawValue(EffortLevel level) { return kDefaultsTexts[static_cast<std::size_t>(level)].raw; }

// The comparison is exact, so "High" gives nullopt while "high" gives High.
std::optional<EffortLevel> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kDefaultsTexts.size(); ++i) {
    if (kDefaultsTexts[i].raw == text) return static_cast<EffortLevel>(i);
  }
  return std::nullopt;
}

std::string_view title(EffortLevel level) { return kDefaultsTexts[static_cast<std::size_t>(level)].title; }

std::string command(EffortLevel level) { return "/effort " + std::string(rawValue(level)); }

}  // namespace EffortLevels

std::vector<std::string> SessionDefaults::arguments() const {
  std::vector<std::string> out;
  // A refused model drops both the flag and its value, and the remaining settings are still added.
  if (model && *model != "default" && ModelCatalog::isValidID(*model)) {
    out.insert(out.end(), {"--model", *model});
  }
  if (permissionMode) {
    out.insert(out.end(),
               {"--permission-mode", std::string(PermissionModes::rawValue(*permissionMode))});
  }
  if (effort && *effort != EffortLevel::Auto) {
    out.insert(out.end(), {"--effort", std::string(EffortLevels::rawValue(*effort))});
  }
  if (allowBypassPermissions) out.emplace_back("--allow-dangerously-skip-permissions");
  return out;
}

}  // namespace varnel::core
