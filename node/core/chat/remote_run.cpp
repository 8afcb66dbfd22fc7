#include "node/core/chat/remote_run.h"

#include <algorithm>
#include <utility>

#include "base/json/coding.h"
#include "base/json/json_writer.h"
#include "base/json/record_coding.h"
#include "base/json/wire_json_members.h"
#include "node/core/chat/chat_item.h"

namespace varnel::core::RemoteRun {

std::span<const base::EnumName<Result::State>> enumNames(Result::State) {
  using S = Result::State;
  static constexpr base::EnumName<S> kNames[] = {
      {S::Running, "running"}, {S::Done, "done"}, {S::TimedOut, "timedOut"}, {S::Stopped, "stopped"}};
  return kNames;
}

namespace {

using base::lenient;
using base::need;
using base::stringMember;
using base::trimmedStringMember;
using base::WireJSON;

const auto kRunResultFields = base::recordFields<Result>(
    need("state", &Result::state), lenient("run", &Result::run),
    need("machine", &Result::machine), need("command", &Result::command),
    lenient("exitCode", &Result::exitCode), lenient("elapsed", &Result::elapsed),
    lenient("output", &Result::output),
    lenient("truncatedBytes", &Result::truncated).omitWhen(0), lenient("next", &Result::next));

}  // namespace

void wireDecode(const WireJSON& value, const base::CodingOptions& options, Result& out) {
  kRunResultFields.decode(value, options, out);
}

bool isTool(std::string_view name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

std::string_view Result::rawValue(State state) { return base::rawValue(state); }

std::optional<Result::State> Result::stateFromRaw(std::string_view raw) {
  return base::enumFromRaw<State>(raw);
}

std::optional<Result> Result::parse(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto result = base::decodeJson<Result>(text, {});
  if (!result.isOk()) return std::nullopt;
  return std::move(result).value();
}

std::string Result::json() const {
  auto text = base::writeJson(
      kRunResultFields.encode(*this, {}),
      {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
  return text.isOk() ? std::move(text).value() : std::string("{}");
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
