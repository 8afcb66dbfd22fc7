#include "node/core/chat/remote_run.h"

#include <algorithm>
#include <utility>

#include "base/json/wire_json_members.h"
#include "node/core/chat/chat_item.h"

namespace varnel::core::RemoteRun {

namespace {

using base::optionalStringMember;
using base::stringMember;
using base::trimmedStringMember;
using base::truncatedInteger;
using base::WireJSON;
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

std::optional<Result::State> Result::stateFromRaw(std::string_view raw) {
  for (State state : {State::Running, State::Done, State::TimedOut, State::Stopped}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

std::optional<Result> Result::parse(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto parsed = WireJSON::parse(text);
  if (!parsed.isOk() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& object = parsed.value();
  const std::string* stateText = stringMember(object, "state");
  const std::string* machine = stringMember(object, "machine");
  const std::string* command = stringMember(object, "command");
  if (stateText == nullptr || machine == nullptr || command == nullptr) return std::nullopt;
  auto state = stateFromRaw(*stateText);
  if (!state) return std::nullopt;
  return Result{
      .state = *state,
      .run = optionalStringMember(object, "run"),
      .machine = *machine,
      .command = *command,
      .exitCode = truncatedInteger(object["exitCode"]),
      .elapsed = truncatedInteger(object["elapsed"]).value_or(0),
      .output = optionalStringMember(object, "output").value_or(""),
      .truncated = truncatedInteger(object["truncatedBytes"]).value_or(0),
      .next = optionalStringMember(object, "next"),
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
      return exitCode != 0;
  }
  return false;
}

std::optional<std::string> title(std::string_view name, const WireJSON& input) {
  if (name != runTool) return std::nullopt;
  std::string joined;
  for (const std::string& part :
       {trimmedStringMember(input, "machine"), trimmedStringMember(input, "command")}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += " · ";
    joined += part;
  }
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
  std::string machine = trimmedStringMember(input, "machine");
  if (machine.empty()) return std::nullopt;
  return wire::WireText::remoteRunTitle(std::move(machine), trimmedStringMember(input, "command"));
}

std::optional<std::string> permissionTitle(std::string_view name, const WireJSON& input) {
  if (name != runTool) return std::nullopt;
  if (auto text = permissionText(name, input)) {
    if (auto korean = text->korean()) return korean;
  }
  if (stringMember(input, "command") == nullptr) return std::nullopt;
  return trimmedStringMember(input, "command");
}

}  // namespace varnel::core::RemoteRun
