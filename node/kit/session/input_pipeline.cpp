/*
 * Turns each text or key list into a step of timed writes and drains the steps through a single
 * coroutine. The coroutine and the pipeline share the Chain, so a step added during a pause is
 * picked up by the same run. The other methods keep the books of held, queued and sent texts,
 * where an id ties a text to its sender and to forNextAgent_, which decides what outlives an
 * agent.
 */
#include "node/kit/session/input_pipeline.h"

#include <algorithm>

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/text/case_mapping.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/input_typing.h"

namespace varnel::kit {

// The step being written has already left the deque, so running tells whether work remains. The
// gate lives here to remember the last clear between runs.
struct InputPipeline::Chain {
  std::deque<Step> steps;
  bool running = false;
  core::ClearInputGate gate;
};

namespace {

std::chrono::milliseconds pipelineMillis(double seconds) {
  // Adding 0.5 rounds to the nearest millisecond for zero and positive input: 0.0126 s gives 13.1,
  // cut to 13 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// Runs the queued steps in order until none is left. A cancelled pause (the executor
// going away) counts as elapsed: the remaining writes go to a process that is ending.
base::Task<void> runInputChain(std::shared_ptr<InputPipeline::Chain> chain,
                               base::Executor& executor) {
  while (!chain->steps.empty()) {
    // Moved out before the first co_await, because enqueue may push onto the deque during a pause
    // while the loop still reads this step.
    InputPipeline::Step step = std::move(chain->steps.front());
    chain->steps.pop_front();
    for (const InputPipeline::Write& write : step.writes) {
      if (write.before.count() > 0) co_await base::sleepFor(write.before);
      if (write.clears) {
        // A second Ctrl-C too soon after the last would quit the agent.
        while (!chain->gate.mayClear(executor.clock().wallDate())) {
          const double wait = chain->gate.allowedAt()->secondsSince(executor.clock().wallDate());
          // The floor makes every round sleep at least 10 ms, so a wait of zero or less can't spin
          // without time passing.
          co_await base::sleepFor(pipelineMillis(std::max(wait, 0.01)));
        }
        chain->gate.cleared(executor.clock().wallDate());
      }
      step.sink->send(write.bytes);
    }
    if (step.after.count() > 0) co_await base::sleepFor(step.after);
  }
  // Nothing suspends between the empty check and this line, so an enqueue on the same executor
  // can't leave a step behind unseen.
  chain->running = false;
}

}  // namespace

InputPipeline::InputPipeline(base::Executor& executor)
    : executor_(executor), chain_(std::make_shared<Chain>()) {}

InputPipeline::~InputPipeline() = default;

void InputPipeline::type(std::string_view text, std::shared_ptr<InputSink> into,
                         ClearsFirst clears) {
  // The typing rule clears the line when it holds a draft; here the caller decides.
  const std::optional<std::string_view> draft =
      clears == ClearsFirst::Yes ? std::optional<std::string_view>(core::InputEncoder::clearInput)
                                 : std::nullopt;
  Step step{std::move(into), {}, {}};
  for (core::TypingStep& typed : core::InputTyping::steps(text, draft)) {
    const bool clears = typed.bytes == core::InputEncoder::clearInput;
    step.writes.push_back({pipelineMillis(typed.waitBefore), std::move(typed.bytes), clears});
  }
  enqueue(std::move(step));
}

void InputPipeline::press(std::vector<std::string> keys, std::shared_ptr<InputSink> into) {
  Step step{std::move(into), {}, kAfterKeys};
  for (std::size_t i = 0; i < keys.size(); ++i)
    step.writes.push_back({i == 0 ? std::chrono::milliseconds(0) : kKeyPause, std::move(keys[i])});
  // Two keys go out at 0 and 120 ms and the step ends at 120 + 420 = 540 ms; an empty list just
  // pauses 300 ms.
  if (!keys.empty()) step.after += kKeyPause;
  enqueue(std::move(step));
}

bool InputPipeline::busy() const { return chain_->running; }

void InputPipeline::enqueue(Step step) {
  chain_->steps.push_back(std::move(step));
  if (chain_->running) return;
  // Set before the spawn, so another enqueue can't start a second coroutine before the first has
  // run.
  chain_->running = true;
  base::spawn(executor_, runInputChain, chain_, std::ref(executor_));
}

void InputPipeline::noteSender(const std::string& id, std::optional<InputSender> sender) {
  // The given id is spared even if it is neither held nor sent yet, but the next call for another
  // id prunes it.
  std::erase_if(senders_, [&](const auto& entry) {
    const std::string& known = entry.first;
    return known != id && !isHeld(known) && !sent_.waiting(known);
  });
  if (sender)
    senders_[id] = std::move(*sender);
  else
    senders_.erase(id);
}

const InputSender* InputPipeline::sender(const std::string& id) const {
  const auto found = senders_.find(id);
  return found == senders_.end() ? nullptr : &found->second;
}

void InputPipeline::dropHeld(const std::string& account) {
  const std::string wanted = base::text::lowercased(account);
  // The owner's texts have no sender entry and stay. The guest's entries remain until noteSender
  // prunes them.
  std::erase_if(held_, [&](const core::PendingInput& h) {
    const InputSender* by = sender(h.id);
    return by && base::text::lowercased(by->account) == wanted;
  });
}

// Call this before processRestarted, as SessionHost::attach does: that call clears forNextAgent_,
// and without those ids the texts meant for the new agent would go too.
std::size_t InputPipeline::dropAllHeld() {
  return std::erase_if(held_, [&](const core::PendingInput& h) {
    if (forNextAgent_.contains(h.id)) return false;
    senders_.erase(h.id);
    return true;
  });
}

void InputPipeline::processRestarted() {
  lastPromptAt_.reset();
  sent_.removeAll();
  forNextAgent_.clear();
}

void InputPipeline::hold(std::string id, std::string text, ForNextAgent next) {
  if (next == ForNextAgent::Yes) forNextAgent_.insert(id);
  held_.push_back(core::PendingInput{std::move(id), std::move(text), false});
}

bool InputPipeline::isHeld(std::string_view id) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const core::PendingInput& h) { return h.id == id; });
}

bool InputPipeline::cancelHeld(std::string_view id) {
  return std::erase_if(held_, [&](const core::PendingInput& h) { return h.id == id; }) > 0;
}

std::optional<core::PendingInput> InputPipeline::takeFirstHeld() {
  if (held_.empty()) return std::nullopt;
  core::PendingInput first = std::move(held_.front());
  held_.erase(held_.begin());
  return first;
}

void InputPipeline::queue(std::string text) { queued_.push_back(std::move(text)); }

std::vector<std::string> InputPipeline::takeQueued() {
  std::vector<std::string> taken = std::move(queued_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  queued_.clear();
  return taken;
}

const std::string& InputPipeline::markSent(std::string text, std::string id,
                                           const core::ChatLog& log, base::Date at) {
  return sent_.add(std::move(text), std::move(id), log, at);
}

void InputPipeline::retrySent(std::string_view id, base::Date at) { sent_.retry(id, at); }

void InputPipeline::markSendFailed(std::string_view id) { sent_.markFailed(id); }

core::SentInputs::Settled InputPipeline::settleSent(const core::ChatLog& log, base::Date now) {
  return sent_.settle(log, now);
}

bool InputPipeline::forgetFailedSends(std::optional<std::string_view> box) {
  return sent_.forgetFailed(box);
}

}  // namespace varnel::kit
