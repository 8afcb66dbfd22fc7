#include "node/kit/session/input_pipeline.h"

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "node/core/screen/input_encoder.h"
#include "node/core/screen/input_typing.h"

namespace varnel::kit {

struct InputPipeline::Chain {
  std::deque<Step> steps;
  bool running = false;
};

namespace {

std::chrono::milliseconds pipelineMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// Runs the queued steps in order until none is left. A cancelled pause (the executor
// going away) counts as elapsed: the remaining writes go to a process that is ending.
base::Task<void> runInputChain(std::shared_ptr<InputPipeline::Chain> chain) {
  while (!chain->steps.empty()) {
    InputPipeline::Step step = std::move(chain->steps.front());
    chain->steps.pop_front();
    for (const InputPipeline::Write& write : step.writes) {
      if (write.before.count() > 0) co_await base::sleepFor(write.before);
      step.sink->send(write.bytes);
    }
    if (step.after.count() > 0) co_await base::sleepFor(step.after);
  }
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
  for (core::TypingStep& typed : core::InputTyping::steps(text, draft))
    step.writes.push_back({pipelineMillis(typed.waitBefore), std::move(typed.bytes)});
  enqueue(std::move(step));
}

void InputPipeline::press(std::vector<std::string> keys, std::shared_ptr<InputSink> into) {
  Step step{std::move(into), {}, kAfterKeys};
  for (std::size_t i = 0; i < keys.size(); ++i)
    step.writes.push_back({i == 0 ? std::chrono::milliseconds(0) : kKeyPause, std::move(keys[i])});
  if (!keys.empty()) step.after += kKeyPause;
  enqueue(std::move(step));
}

bool InputPipeline::busy() const { return chain_->running; }

void InputPipeline::enqueue(Step step) {
  chain_->steps.push_back(std::move(step));
  if (chain_->running) return;
  chain_->running = true;
  base::spawn(executor_, runInputChain(chain_));
}

}  // namespace varnel::kit
