#pragma once
// InputPipeline: typed input into one session's agent process. A prompt is typed as
// bracketed-paste chunks and Enter 0.15 s later (after Ctrl-C and 0.1 s when the input
// line must be emptied first); keys are pressed one by one, 0.12 s apart, with 0.3 s
// more after the last. The steps of one session run strictly one after another, each
// starting when the one before has ended with its pauses, so a prompt is never
// interleaved with the keys of another action. `type` and `press` return at once.
//
//   InputPipeline input(nodeExecutor);
//   input.type("hello", terminal, ClearsFirst::No);   // paste now, Enter 0.15 s later
//   input.press({"\x1b[B", "\r"}, terminal);          // starts after that Enter
//
// The pauses run on the executor's clock (ManualClock in tests). A step is never cut
// short; writes to a process that ended are dropped by the process. Keystrokes that
// clients type into the terminal view do not pass through here.
//
// The pipeline also holds the session controls' books of typed input: `sent` (prompts
// typed and not yet seen in the transcript) and `lastPromptAt`.
//
// Thread safety: affine to its executor (the node actor): use only there.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/executor.h"
#include "base/date.h"
#include "node/core/screen/sent_inputs.h"
#include "node/kit/session/input_sink.h"

namespace varnel::kit {

enum class ClearsFirst : bool { No, Yes };

class InputPipeline {
 public:
  static constexpr std::chrono::milliseconds kKeyPause{120};
  static constexpr std::chrono::milliseconds kAfterKeys{300};

  explicit InputPipeline(base::Executor& executor);
  ~InputPipeline();
  InputPipeline(const InputPipeline&) = delete;
  InputPipeline& operator=(const InputPipeline&) = delete;

  void type(std::string_view text, std::shared_ptr<InputSink> into, ClearsFirst clears);
  void press(std::vector<std::string> keys, std::shared_ptr<InputSink> into);

  // True while steps are queued or running.
  bool busy() const;

  core::SentInputs sent;
  std::optional<base::Date> lastPromptAt;

  struct Write {
    std::chrono::milliseconds before{0};
    std::string bytes;
  };
  struct Step {
    std::shared_ptr<InputSink> sink;
    std::vector<Write> writes;
    std::chrono::milliseconds after{0};
  };
  struct Chain;

 private:
  void enqueue(Step step);

  base::Executor& executor_;
  // Shared with the running chain task, which outlives nothing but may outlive the
  // pipeline by its last pauses.
  std::shared_ptr<Chain> chain_;
};

}  // namespace varnel::kit
