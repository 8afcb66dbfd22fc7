#pragma once
// StartupHint: what to tell the user about a session that has sent no status
// line a few seconds after start: the folder-trust question (FolderTrustPrompt)
// when it stands on the screen, a blank screen, or waiting in the terminal.
//
//   auto hint = StartupHint::evaluate(elapsed, statusArrived, screenLines);
//
// Screens are given as their lines, top to bottom (the terminal reader's rows).
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/core/screen/folder_trust.h"

namespace varnel::core {

struct StartupHint {
  struct FolderTrust {
    FolderTrustPrompt prompt;
    bool operator==(const FolderTrust&) const = default;
  };
  struct BlankScreen {
    bool operator==(const BlankScreen&) const = default;
  };
  struct WaitingInTerminal {
    bool operator==(const WaitingInTerminal&) const = default;
  };
  static constexpr double kDelay = 4;

  std::variant<FolderTrust, BlankScreen, WaitingInTerminal> value;

  // Nothing once a status line has come or before 4 s (NaN counts as too early);
  // else the trust question, a blank screen, or waiting in the terminal.
  static std::optional<StartupHint> evaluate(double elapsed, bool statusArrived,
                                             const std::vector<std::string>& lines);
  bool operator==(const StartupHint&) const = default;
};

}  // namespace varnel::core
