/*
 * Reads remote run tool calls and their results, and makes the short titles for them.
 * Result::parse turns a tool's JSON text into a Result, or nothing if the text is not one. The
 * title of a ChatTool takes machine and command from that result when there is one, and else from
 * the call's input, which works for runTool alone. The permission functions have just the input to
 * go by.
 */
#include "node/core/remote_run.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text/whitespace.h"
#include "node/core/chat_item.h"

namespace varnel::core::RemoteRun {

namespace {

using base::WireJSON;

const std::string* stringArgument(const WireJSON& input, std::string_view key) {
  const WireJSON* value = input[key];
  return value ? value->stringValue() : nullptr;
}

// The trimmed string argument; the empty text when missing or not a string.
std::string trimmedArgument(const WireJSON& input, std::string_view key) {
  const std::string* value = stringArgument(input, key);
  return value ? std::string(base::text::trimmingWhitespaceAndNewlines(*value)) : std::string();
}

// A number read as a whole number (truncated toward zero, within 64 bits).
std::optional<std::int64_t> wholeNumber(const WireJSON* value) {
  const WireJSON::Number* number = value ? value->numberPayload() : nullptr;
  if (number == nullptr) return std::nullopt;
  // A double holds whole numbers exactly only up to 2^53, so the exact value goes first.
  if (number->hasExact) return number->exact;
  const double truncated = std::trunc(number->value);
  // The upper bound is 2^63, which no longer fits, so it is excluded while -2^63 is allowed.
  // Written as a negation, the test also turns away NaN, whose comparisons are false.
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(truncated);
}

std::optional<std::string> optionalString(const WireJSON& object, std::string_view key) {
  const std::string* value = stringArgument(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace

bool isTool(std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

std::string_view Result::rawValue(State state) {
  switch (state) {
    case State::Running:
      return "running";
    case State::Done:
      return "done";
    case State::TimedOut:
      return "timedOut";
    case State::Stopped:
      return "stopped";
  }
  return "running";
}

// Searches through rawValue, so the names stand in one place; a new State must be added to this
// list or its name is not recognised.
std::optional<Result::State> Result::stateFromRaw(std::string_view raw) {
  for (State state : {State::Running, State::Done, State::TimedOut, State::Stopped}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

std::optional<Result> Result::parse(std::string_view text) {
  // Plain text output is turned away before the parser runs; text with leading white space is
  // turned away too.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto parsed = WireJSON::parse(text);
  if (!parsed.isOk() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  const std::string* stateText = stringArgument(object, "state");
  const std::string* machine = stringArgument(object, "machine");
  const std::string* command = stringArgument(object, "command");
  // State, machine and command are required. The other fields fall back: a missing elapsed gives 0
  // and a missing output empty text, while run, exitCode and next stay unset.
  if (stateText == nullptr || machine == nullptr || command == nullptr) return std::nullopt;
  auto state = stateFromRaw(*stateText);
  if (!state) return std::nullopt;
  return Result{
      .state = *state,
      .run = optionalString(object, "run"),
      .machine = *machine,
      .command = *command,
      .exitCode = wholeNumber(object["exitCode"]),
      .elapsed = wholeNumber(object["elapsed"]).value_or(0),
      .output = optionalString(object, "output").value_or(""),
      .truncated = wholeNumber(object["truncatedBytes"]).value_or(0),
      .next = optionalString(object, "next"),
  };
}

bool Result::isFailure() const {
  switch (state) {
    case State::Running:
    case State::Stopped:
      return false;
    case State::TimedOut:
      return true;
    case State::Done:
      // An unset exitCode is unequal to 0, so a finished run without an exit code counts as
      // failed.
      return exitCode != 0;
  }
  return false;
}

std::optional<std::string> title(std::string_view name, const WireJSON& input) {
  if (name != runTool) return std::nullopt;
  std::string joined;
  for (const std::string& part :
       {trimmedArgument(input, "machine"), trimmedArgument(input, "command")}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += " · ";
    joined += part;
  }
  // Gives empty text, not nullopt, when both parts are missing.
  return joined;
}

std::optional<std::string> title(const ChatTool& tool) {
  if (isTool(tool.name) && tool.result) {
    if (auto result = Result::parse(tool.result->text())) {
      return result->machine + " · " + result->command;
    }
  }
  return title(tool.name, tool.input);
}

std::optional<wire::WireText> permissionText(std::string_view name, const WireJSON& input) {
  if (name != runTool) return std::nullopt;
  std::string machine = trimmedArgument(input, "machine");
  if (machine.empty()) return std::nullopt;
  return wire::WireText::remoteRunTitle(std::move(machine), trimmedArgument(input, "command"));
}

std::optional<std::string> permissionTitle(std::string_view name, const WireJSON& input) {
  if (name != runTool) return std::nullopt;
  if (auto text = permissionText(name, input)) {
    if (auto korean = text->korean()) return korean;
  }
  // Reached when the machine is missing or no Korean text came back; the command alone then serves
  // as the title.
  if (stringArgument(input, "command") == nullptr) return std::nullopt;
  return trimmedArgument(input, "command");
}

}  // namespace varnel::core::RemoteRun
