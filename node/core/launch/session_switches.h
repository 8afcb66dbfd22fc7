#pragma once
// SessionSwitches: the model and effort switches requested for one running agent
// session. A switch is applied by typing "/model <value>" or "/effort <value>"
// into the agent's terminal, and it is known to have taken only from the agent's
// status line; this value remembers what was asked and by whom, says when a
// switch may be typed, and turns later status lines and the passing of time into
// outcomes.
//
//   switches.request(Kind::Model, "opus", client);
//   for (auto [kind, value] : switches.due(busy)) { type(command(kind, value));
//   switches.markSent(kind, now); } auto outcomes = switches.check(statusLine, now);   // applied
//   once the report shows it
//
// Times are seconds (any epoch, as long as it is the same for every call).
//
// Thread safety: a plain value; its owner changes it on one sequence.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "node/core/session/status_line.h"

namespace varnel::core {

class SessionSwitches {
 public:
  enum class Kind { Model, Effort };  // "model", "effort"

  // Seconds after typing before a status line is trusted to show the switch.
  static constexpr double kSettleDelay = 0.4;
  // Seconds after typing after which an unconfirmed switch is settled anyway.
  static constexpr double kTimeout = 10;

  struct Pending {
    std::string value;
    std::optional<base::Uuid> requester;
    std::optional<double> sentAt;  // absent while not typed
    bool operator==(const Pending&) const = default;
  };

  struct Outcome {
    enum class Result { Applied, Failed, Unsupported };
    Result result = Result::Applied;
    Kind kind = Kind::Model;
    std::string value;
    std::optional<std::string> current;  // failed: what the status line showed instead
    std::optional<base::Uuid> requester;
    bool operator==(const Outcome&) const = default;
  };

  // A recognised typed command: the bare command (pick) or one with a value (set).
  struct Typed {
    Kind kind = Kind::Model;
    std::optional<std::string> value;  // absent: pick
    bool operator==(const Typed&) const = default;
  };

  static std::string_view kindText(Kind kind);
  // "/model <value>" or "/effort <value>".
  static std::string command(Kind kind, std::string_view value);
  // "/model", "/model <id>", "/effort", "/effort <level>" (command in any case);
  // nothing for anything else or an unusable value.
  static std::optional<Typed> typed(std::string_view text);

  std::optional<std::string> value(Kind kind) const;
  // Replaces any pending switch of that kind with an untyped one.
  void request(Kind kind, std::string value, std::optional<base::Uuid> requester);
  // What to type now, model first: nothing while busy or while a typed switch
  // waits for its confirmation.
  std::vector<std::pair<Kind, std::string>> due(bool busy) const;
  // The first kind whose switch has been typed and is not settled.
  std::optional<Kind> inFlight() const;
  std::optional<Pending> drop(Kind kind);
  void markSent(Kind kind, double at);
  // A new agent process: typed switches are typed again.
  void processRestarted();
  // Outcomes that a new status line settles (switches typed at least 0.4 s ago).
  std::vector<Outcome> check(const StatusLineInfo& status, double now);
  // Outcomes of switches typed at least 10 s ago, whatever they show.
  std::vector<Outcome> expire(double now, const std::optional<StatusLineInfo>& current);
  // Whether the status line already shows the value (aliases never do).
  static bool isCurrent(Kind kind, std::string_view value,
                        const std::optional<StatusLineInfo>& status);

  const std::map<Kind, Pending>& pending() const { return pending_; }
  bool operator==(const SessionSwitches&) const = default;

 private:
  std::map<Kind, Pending> pending_;
};

}  // namespace varnel::core
