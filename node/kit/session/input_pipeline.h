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
// Emptying the input line (Ctrl-C) also arms the agent's exit: a second Ctrl-C within
// about 2 s quits it. Every clear therefore passes the pipeline's ClearInputGate: one
// that comes too soon after the last waits until the gate lets it through.
//
// The pipeline also holds the session controls' books of typed input: `sent` (prompts
// typed and not yet seen in the transcript), `held` (texts held behind a prompt on the
// terminal), `queued` (texts for a delegated session that is not ready), who sent which
// held or sent text (`senders`), `lastPromptAt` and `sendNowAt`.
//
// Thread safety: affine to its executor (the node actor): use only there.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/executor.h"
#include "base/date.h"
#include "node/core/terminal/input_typing.h"
#include "node/core/terminal/sent_inputs.h"
#include "node/kit/terminal/input_sink.h"

namespace varnel::kit {

enum class ClearsFirst : bool { No, Yes };

// The share guest who sent a held or sent text (the owner has no entry).
struct InputSender {
  std::string account;
  std::string name;
  bool operator==(const InputSender&) const = default;
};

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

  // Records who sent the text under `id` (nothing for the owner) and forgets the
  // senders of texts that are neither held nor sent any more.
  void noteSender(const std::string& id, std::optional<InputSender> sender);
  const InputSender* sender(const std::string& id) const;
  // Forgets every held text of that guest account (case-insensitive).
  void dropHeld(const std::string& account);

  core::SentInputs sent;
  std::vector<core::PendingInput> held;
  std::vector<std::string> queued;
  std::map<std::string, InputSender> senders;
  std::optional<base::Date> lastPromptAt;
  std::optional<base::Date> sendNowAt;

  struct Write {
    std::chrono::milliseconds before{0};
    std::string bytes;
    // The write empties the input line: it goes only when the gate lets it.
    bool clears = false;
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
