#pragma once
// SwitchPromptWatch: what the session controls keep per session about the dialog the agent may show after
// the node typed a model or effort command: when the command was typed, which dialog has
// been on the screen since when, when the node last pressed keys to confirm one, the card
// shown to the clients for a dialog that needs the user's answer, and the kinds whose
// switch went through the "reread the conversation" warning.
//
//   auto card = SwitchCard::make(dialog, SessionSwitches::Kind::Model, now);
//   card.question;   // "opus 모델은 사용 크레딧으로 써요. 바꿀까요?"
//   card.permission();  // the card as the clients show it among the session's cards
//
// Thread safety: plain values owned by the controls, on the node actor.

#include <optional>
#include <set>
#include <string>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/launch/session_switches.h"
#include "node/core/terminal/switch_prompt.h"
#include "node/wire/session/wire_permission.h"

namespace varnel::kit {

struct SwitchCard {
  base::Uuid id;
  core::SessionSwitches::Kind kind = core::SessionSwitches::Kind::Model;
  base::Date shownAt;
  std::string question;
  std::optional<std::string> detail;
  bool canConfirm = false;

  static SwitchCard make(const core::SwitchPrompt& dialog, core::SessionSwitches::Kind kind,
                         base::Date shownAt);
  // The option labels a client answers with ("answers" keyed by the question).
  static constexpr std::string_view kConfirmLabel = "바꾸기";
  static constexpr std::string_view kKeepLabel = "그대로 두기";
  // One question whose options are "바꾸기" (only when the dialog can be confirmed) and
  // "그대로 두기"; the dialog's detail explains the first option there is.
  wire::WirePermission permission() const;
  bool operator==(const SwitchCard&) const = default;
};

struct SwitchPromptWatch {
  struct Seen {
    core::SwitchPrompt::Kind kind = core::SwitchPrompt::Kind::Working;
    bool effort = false;  // two reread warnings differ by it
    base::Date at;
    bool operator==(const Seen&) const = default;
  };
  std::optional<base::Date> commandAt;
  std::optional<Seen> seen;
  std::optional<base::Date> pressedAt;
  std::optional<SwitchCard> card;
  std::set<core::SessionSwitches::Kind> reread;
  bool operator==(const SwitchPromptWatch&) const = default;
};

}  // namespace varnel::kit
