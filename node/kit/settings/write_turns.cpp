#include "node/kit/settings/write_turns.h"

#include <chrono>

namespace varnel::kit {

void WriteTurns::State::pass() {
  ++serving;
  while (abandoned.erase(serving) > 0) ++serving;
  ended.notify(0);
}

WriteTurns::Turn::~Turn() {
  if (state_) state_->pass();
}

base::Task<WriteTurns::Turn> WriteTurns::take(const base::Clock& clock) {
  // The ticket is taken now, before the first suspension: the order of asking holds.
  const std::uint64_t ticket = state_->next++;
  return waitFor(state_, ticket, clock);
}

base::Task<WriteTurns::Turn> WriteTurns::waitFor(std::shared_ptr<State> state, std::uint64_t ticket,
                                                 const base::Clock& clock) {
  // All on one actor: nothing ends a turn between the check and the wait.
  while (state->serving != ticket) {
    const base::WaitEnd end =
        co_await state->ended.wait(0, clock.steadyNow() + std::chrono::hours(24));
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) {
      // Out of line: the ticket is skipped when its turn comes (or now, if it came).
      if (state->serving == ticket)
        state->pass();
      else
        state->abandoned.insert(ticket);
      co_return Turn(nullptr);
    }
  }
  co_return Turn(std::move(state));
}

std::optional<WriteTurns::Turn> WriteTurns::tryTake() {
  if (busy()) return std::nullopt;
  ++state_->next;
  return Turn(state_);
}

}  // namespace varnel::kit
