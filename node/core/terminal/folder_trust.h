#pragma once
// FolderTrustPrompt and FolderTrustAnswer: Claude Code's question whether it
// may trust the working folder, as seen on a screen, and the state machine by
// which the node answers it for sessions nobody watches. The answerer sends one
// key at a time and reads the screen after each, because the dialog may ignore
// keys that arrive too early; all notes and events are Korean log lines.
//
// The current CLI draws the dialog without numbers and with the pointer on
// "No, exit"; the answer is then Down, Enter.
//
//   FolderTrustAnswer answer;
//   auto action = answer.next(screenLines, now);   // Send{"\e[B", ...}, Wait, Finish
//
// Thread safety: plain values; the answerer is owned and driven by one caller
// and reads no clock of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::core {

struct FolderTrustPrompt {
  std::int64_t selected = 0;
  std::int64_t trust = 0;
  std::optional<std::int64_t> trustNumber{};

  static constexpr std::string_view trustLabel = "Yes, I trust this folder";

  static std::optional<FolderTrustPrompt> detect(const TerminalScreen& screen);
  static std::optional<FolderTrustPrompt> detect(const std::vector<std::string>& lines);
  // One arrow toward the trust answer; nothing when the pointer is on it.
  std::optional<std::string_view> moveKey() const;

  bool operator==(const FolderTrustPrompt&) const = default;
};

// The folder-trust answerer's timing, in seconds.
struct FolderTrustTiming {
  double settle = 0.3;
  double minimumAge = 1.0;
  double moveWait = 1.0;
  std::int64_t moveTries = 3;
  // Indexed by the attempt count; the last entry repeats.
  std::vector<double> retryDelays{1, 2, 4};
  double deadline = 30;
  bool operator==(const FolderTrustTiming&) const = default;
};

class FolderTrustAnswer {
 public:
  using Timing = FolderTrustTiming;

  struct Outcome {
    enum class Kind : std::uint8_t { GaveUp, Answered, Ended };
    Kind kind = Kind::Ended;
    std::string reason{};  // only for GaveUp
    bool operator==(const Outcome&) const = default;
  };
  struct Send {
    std::string key{};
    std::string note{};
    bool operator==(const Send&) const = default;
  };
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  using Action = std::variant<Send, Outcome, Wait>;

  FolderTrustAnswer() = default;
  explicit FolderTrustAnswer(Timing timing) : timing_(std::move(timing)) {}

  // One step with the session's screen lines (nothing when the session has no
  // screen any more) and the current time.
  Action next(const std::optional<std::vector<std::string>>& screen, base::Date now);
  std::vector<std::string> drainEvents();
  const std::vector<std::string>& events() const { return events_; }
  const Timing& timing() const { return timing_; }

 private:
  struct Settling {};
  struct Number {
    base::Date sentAt;
  };
  struct Moving {
    std::int64_t tries;
    std::int64_t from;
    base::Date sentAt;
  };
  struct Confirmed {
    base::Date sentAt;
  };
  struct Backoff {
    base::Date until;
  };
  using Phase = std::variant<Settling, Number, Moving, Confirmed, Backoff>;

  Action move(const FolderTrustPrompt& prompt, std::int64_t tries, base::Date now);
  Action gone() const;
  double retryDelay() const;

  Timing timing_{};
  Phase phase_ = Settling{};
  std::optional<base::Date> startedAt_{};
  std::optional<base::Date> firstSeen_{};
  std::optional<std::vector<std::string>> lastScreen_{};
  std::optional<base::Date> changedAt_{};
  std::int64_t attempts_ = 0;
  bool numberFailed_ = false;
  bool confirmedOnce_ = false;
  std::string lastProblem_ = "창을 보지 못했어요";
  std::vector<std::string> events_{};
};

}  // namespace varnel::core
