/*
 * Turns a message into timed terminal writes and limits how often Ctrl-C may be sent. steps puts
 * the clear first when the box holds text. The gate neither sends nor records by itself: its owner
 * has to call cleared once a Ctrl-C has gone out.
 */
#include "node/core/terminal/input_typing.h"

#include "node/core/terminal/input_encoder.h"

namespace varnel::core {

namespace InputTyping {

std::vector<TypingStep> steps(std::string_view message, std::optional<std::string_view> draft) {
  std::vector<TypingStep> out;
  double wait = 0;
  if (draft && !draft->empty()) {
    out.push_back(TypingStep{0, std::string(InputEncoder::clearInput)});
    wait = afterClear;
  }
  const std::vector<std::string> writes = InputEncoder::submitChunks(message);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const bool enter = i + 1 == writes.size();
    // An empty message has Enter as its only write, so Enter then takes the wait after the clear
    // instead of enterDelay.
    out.push_back(
        TypingStep{enter && writes.size() > 1 ? InputEncoder::enterDelay : wait, writes[i]});
    wait = 0;
  }
  return out;
}

}  // namespace InputTyping

bool ClearInputGate::mayClear(base::Date now) const {
  return !last_ || now.secondsSince(*last_) >= InputEncoder::clearInputSpacing;
}

std::optional<base::Date> ClearInputGate::allowedAt() const {
  if (!last_) return std::nullopt;
  return last_->adding(InputEncoder::clearInputSpacing);
}

}  // namespace varnel::core
