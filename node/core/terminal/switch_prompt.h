#pragma once
// SwitchPrompt: the questions Claude Code may ask after the node typed its
// model or effort command: a yes/no warning before the switch (cache miss), the
// same raised by a PreModelSwitch hook, a dialog about usage credits, or a
// working line while it checks credits or runs the hooks. Says which option
// confirms, which cancels, which is selected, and the keys to answer. Newer CLIs ask
// the cache-miss question without options ("enter to confirm · esc to cancel"); it
// reads as the same question, answered by Enter.
//
//   auto dialog = SwitchPrompt::detect(screen);
//   if (dialog && !dialog->needsDecision()) write(*dialog->confirmKeys());
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/terminal_screen.h"

namespace varnel::core {

struct SwitchPrompt {
  enum class Kind : std::uint8_t { CacheMiss, HookConfirm, UsageCredits, Working };

  Kind kind = Kind::Working;
  // For CacheMiss: the dialog is about the effort level.
  bool effort = false;
  std::vector<std::string> options{};
  std::optional<std::int64_t> selected{};
  std::optional<std::int64_t> confirm{};
  std::optional<std::int64_t> cancel{};
  std::optional<std::string> target{};
  std::optional<std::string> detail{};
  bool typesYesNo = false;
  // Answered by Enter (confirm) or Escape (cancel), with no options to move between.
  bool confirmsWithEnter = false;

  static constexpr std::string_view cancelKey = "\x1b";
  static constexpr double settleDelay = 0.8;
  static constexpr double appearDelay = 1.2;
  static constexpr double decisionTimeout = 120;
  // The web domain Claude Code names in its "... usage credits on <domain>"
  // options.
  static constexpr std::string_view defaultVendorDomain = "claude.ai";

  static std::optional<SwitchPrompt> detect(const TerminalScreen& screen,
                                            std::string_view vendorDomain = defaultVendorDomain);
  static std::optional<SwitchPrompt> detect(const std::vector<std::string>& lines,
                                            std::string_view vendorDomain = defaultVendorDomain);

  bool needsDecision() const { return kind == Kind::HookConfirm || kind == Kind::UsageCredits; }
  std::vector<std::string> keys(std::int64_t index) const;
  std::optional<std::vector<std::string>> confirmKeys() const;

  bool operator==(const SwitchPrompt&) const = default;
};

}  // namespace varnel::core
