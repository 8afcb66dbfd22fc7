/*
 * Turns a dialog found on the agent's screen into a card, and that card into the permission
 * message clients display. The wording and whether confirming is offered are fixed once, when the
 * card is made; the message is then built from those stored values alone, so it doesn't shift if
 * the terminal changes while the user decides.
 */
#include "node/kit/controls/switch_prompt_watch.h"

namespace varnel::kit {

SwitchCard SwitchCard::make(const core::SwitchPrompt& dialog, core::SessionSwitches::Kind kind,
                            base::Date shownAt) {
  // A dialog that names no target still gives a whole sentence, such as "고른 모델로 바꿀까요?".
  const std::string target = dialog.target.value_or("고른");
  const bool canConfirm = dialog.confirm.has_value();
  std::string question;
  if (dialog.kind == core::SwitchPrompt::Kind::UsageCredits)
    question = canConfirm ? target + " 모델은 사용 크레딧으로 써요. 바꿀까요?"
                          : target +
                                " 모델을 쓰려면 사용 크레딧을 켜거나 사야 해요. 터미널에서 "
                                "정하거나 그대로 둘 수 있어요.";
  else
    question = "PreModelSwitch 훅이 확인을 요청했어요. " + target + " 모델로 바꿀까요?";
  return SwitchCard{base::Uuid::random(), kind, shownAt, std::move(question), dialog.detail,
                    canConfirm};
}

wire::WirePermission SwitchCard::permission() const {
  wire::WireQuestion asked{.question = question, .header = "모델 바꾸기", .options = {},
                           .multiSelect = false};
  if (canConfirm) asked.options.push_back({.label = std::string(kConfirmLabel), .description = detail});
  // Keeping is offered in both cases, so a dialog that can't be confirmed still yields a question
  // with one answer.
  asked.options.push_back({.label = std::string(kKeepLabel),
                           .description = canConfirm ? std::nullopt : detail});
  return wire::WirePermission{.id = id,
                              .toolName = "ModelSwitch",
                              .displayName = "모델 바꾸기",
                              .title = question,
                              .input = base::WireJSON::object(),
                              .questions = std::vector<wire::WireQuestion>{std::move(asked)},
                              .answerableQuestion = true};
}

}  // namespace varnel::kit
