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
// held or sent text (`senders`), `lastPromptAt` and `sendNowAt`. Every area reads them;
// they change only through the named operations below, so a reader of one area can see
// what it does to them.
//
// Thread safety: affine to its executor (the node actor): use only there.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // Forgets every held text and who sent it but those held for the next agent: the agent
  // process they were held for has ended. Returns how many there were.
  std::size_t dropAllHeld();

  const core::SentInputs& sent() const { return sent_; }
  const std::vector<core::PendingInput>& held() const { return held_; }
  const std::vector<std::string>& queued() const { return queued_; }
  bool hasSenders() const { return !senders_.empty(); }
  std::optional<base::Date> lastPromptAt() const { return lastPromptAt_; }
  std::optional<base::Date> sendNowAt() const { return sendNowAt_; }

  // A prompt was typed (or is about to be): the agent counts as busy from `at`.
  void promptTyped(base::Date at) { lastPromptAt_ = at; }
  // The agent's turn ended: the last prompt no longer makes it busy.
  void promptEnded() { lastPromptAt_.reset(); }
  // A new agent process started: nothing typed into the one before counts.
  void processRestarted();

  // Holds a text behind what is on the terminal, after the ones already held. One held while
  // a launch replaces the running agent is for the agent it brings (`ForNextAgent::Yes`): it
  // outlives the running one, and is that new agent's once it has started.
  enum class ForNextAgent : bool { No, Yes };
  void hold(std::string id, std::string text, ForNextAgent next = ForNextAgent::No);
  bool isHeld(std::string_view id) const;
  // Forgets the held text `id`; false when none was held under it.
  bool cancelHeld(std::string_view id);
  // The oldest held text, taken out of the book to be typed.
  std::optional<core::PendingInput> takeFirstHeld();

  // Queues a text until the delegated session is ready; `takeQueued` empties the queue.
  void queue(std::string text);
  std::vector<std::string> takeQueued();

  // The typed text is watched until the transcript shows it (see core::SentInputs).
  const std::string& markSent(std::string text, std::string id, const core::ChatLog& log,
                              base::Date at);
  void retrySent(std::string_view id, base::Date at);
  void markSendFailed(std::string_view id);
  core::SentInputs::Settled settleSent(const core::ChatLog& log, base::Date now);
  // Gives up the failed sends the user has cleared from the input box.
  bool forgetFailedSends(std::optional<std::string_view> box);

  // Send-now was pressed at `at`; it locks out another until `sendNowEnded`.
  void sendNowPressed(base::Date at) { sendNowAt_ = at; }
  void sendNowEnded() { sendNowAt_.reset(); }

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

  core::SentInputs sent_;
  std::vector<core::PendingInput> held_;
  // The ids of the held texts that wait for the next agent process.
  std::set<std::string> forNextAgent_;
  std::vector<std::string> queued_;
  std::map<std::string, InputSender> senders_;
  std::optional<base::Date> lastPromptAt_;
  std::optional<base::Date> sendNowAt_;

  base::Executor& executor_;
  // Shared with the running chain task, which outlives nothing but may outlive the
  // pipeline by its last pauses.
  std::shared_ptr<Chain> chain_;
};

}  // namespace varnel::kit
