#pragma once
// FolderTrustPrompt: the agent's question whether it may trust the working
// folder, recognised on a session's screen, and the arrow key that moves the
// pointer towards the "trust" answer. StartupHint: what to tell the user about a
// session that has sent no status line a few seconds after start.
//
//   auto prompt = FolderTrustPrompt::detect(screenLines);
//   if (prompt && prompt->moveKey()) type(*prompt->moveKey());
//
// Screens are given as their lines, top to bottom (the terminal reader's rows).
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnel::core {

struct FolderTrustPrompt {
  static constexpr std::string_view kTrustLabel = "Yes, I trust this folder";
  static constexpr std::string_view kCancelLabels[] = {"No, exit",
                                                       "No, continue without these permissions"};
  static constexpr std::string_view kPointers[] = {"\u276F", ">"};
  static constexpr std::string_view kDown = "\x1B[B";
  static constexpr std::string_view kUp = "\x1B[A";

  int selected = 0;  // which of the two answers carries the pointer
  int trust = 0;     // which of the two answers trusts the folder
  std::optional<int> trustNumber;  // "1" of "1. Yes, I trust this folder"

  // The question, when exactly two answer rows stand near the bottom of the
  // screen, one of them under the pointer and one of them the trust answer.
  static std::optional<FolderTrustPrompt> detect(const std::vector<std::string>& lines);
  // Down or up arrow towards the trust answer; nothing when already there.
  std::optional<std::string_view> moveKey() const;

  bool operator==(const FolderTrustPrompt&) const = default;
};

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
