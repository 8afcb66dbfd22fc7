#include "node/core/chat/tool_summary.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json/wire_json_members.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/chat/path_separators.h"
#include "node/core/chat/remote_copy.h"
#include "node/core/chat/remote_run.h"
#include "node/core/agent/task_list.h"

namespace varnel::core::ToolSummary {

namespace {

using base::stringMember;
using base::WireJSON;
using base::WireJSONMember;

std::string stringOrEmpty(const WireJSON& value, std::string_view key) {
  return base::optionalStringMember(value, key).value_or(std::string());
}

std::string oneLine(std::string_view text) {
  return base::text::cutToGraphemes(firstLine(text), maxTitleLength);
}

// The first non-empty string member, by member name in ascending order.
std::optional<std::string> firstString(const WireJSON& value) {
  const WireJSON::Object* members = value.objectValue();
  if (members == nullptr) return std::nullopt;
  std::vector<const WireJSONMember*> sorted;
  sorted.reserve(members->size());
  for (const WireJSONMember& member : *members) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const WireJSONMember* a, const WireJSONMember* b) { return a->key < b->key; });
  for (const WireJSONMember* member : sorted) {
    const std::string* text = member->value.stringValue();
    if (text != nullptr && !text->empty()) return *text;
  }
  return std::nullopt;
}

std::string relativePath(const std::string& path, std::optional<std::string_view> cwd) {
  if (!cwd) return path;
  return PathSeparators::relative(path, *cwd).value_or(path);
}

// "Task 3: in progress", "Task 3: <new subject>", "Task 3": the task a task
// tool reads or changes, and the change a person cares about. The generic rule
// would take whichever member sorts first: an owner's name, "deleted", or "3".
std::string taskTitle(std::string_view name, const WireJSON& input) {
  const std::optional<std::string> id = TaskList::taskID(input["taskId"]);
  std::string title = id ? "Task " + *id : std::string("Task");
  if (name != "TaskUpdate") return title;
  std::string change;
  if (const std::string* status = stringMember(input, "status"); status && !status->empty()) {
    change = *status;
    std::replace(change.begin(), change.end(), '_', ' ');
  } else if (const std::string* subject = stringMember(input, "subject")) {
    change = *subject;
  }
  if (!base::text::trimmingWhitespaceAndNewlines(change).empty()) title += ": " + change;
  return title;
}

// The text the title is cut from, by tool.
std::string rawTitle(std::string_view name, const WireJSON& input,
                     std::optional<std::string_view> cwd) {
  if (isShellTool(name)) {
    // A blank description would leave the row with no title while the command is known.
    if (const std::string* description = stringMember(input, "description");
        description != nullptr &&
        !base::text::trimmingWhitespaceAndNewlines(*description).empty()) {
      return *description;
    }
    if (const std::string* command = stringMember(input, "command")) return "$ " + *command;
    return {};
  }
  if (name == "Read" || name == "Edit" || name == "Write") {
    const std::string* path = stringMember(input, "file_path");
    return path == nullptr ? std::string() : relativePath(*path, cwd);
  }
  if (name == "NotebookEdit") {
    const std::string* path = stringMember(input, "notebook_path");
    return path == nullptr ? std::string() : relativePath(*path, cwd);
  }
  if (name == "Glob" || name == "Grep") return stringOrEmpty(input, "pattern");
  if (name == "WebFetch") return stringOrEmpty(input, "url");
  if (name == "WebSearch") return stringOrEmpty(input, "query");
  if (name == "Agent" || name == "Task") {
    if (const std::string* description = stringMember(input, "description")) return *description;
    return stringOrEmpty(input, "subagent_type");
  }
  if (name == "AskUserQuestion") {
    const WireJSON* questions = input["questions"];
    const WireJSON::Array* list = questions == nullptr ? nullptr : questions->arrayValue();
    if (list == nullptr || list->empty()) return {};
    return stringOrEmpty(list->front(), "question");
  }
  if (name == "TaskCreate") return stringOrEmpty(input, "subject");
  if (name == "TaskUpdate" || name == "TaskGet") return taskTitle(name, input);
  if (RemoteRun::isTool(name)) return RemoteRun::title(name, input).value_or(std::string());
  if (RemoteCopy::isTool(name)) return RemoteCopy::title(name, input).value_or(std::string());
  return firstString(input).value_or(std::string());
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool isShellTool(std::string_view name) {
  return std::find(shellTools.begin(), shellTools.end(), name) != shellTools.end();
}

std::string_view firstLine(std::string_view text) {
  std::string_view line;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    // A carriage return right before the line feed belongs to the break.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) break;
  }
  while (!line.empty() && isSpaceOrTab(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpaceOrTab(line.back())) line.remove_suffix(1);
  return line;
}

std::string title(std::string_view name, const WireJSON& input,
                  std::optional<std::string_view> cwd) {
  return oneLine(rawTitle(name, input, cwd));
}

std::string title(const ChatTool& tool, std::optional<std::string_view> cwd) {
  if (const auto run = RemoteRun::title(tool)) return oneLine(*run);
  if (RemoteCopy::isTool(tool.name)) {
    if (tool.result) {
      if (const auto copy = RemoteCopy::Result::parse(tool.result->text())) {
        return oneLine(RemoteCopy::line(copy->direction, copy->machine, copy->paths));
      }
    }
    if (const auto copy = RemoteCopy::title(tool.name, tool.input)) return oneLine(*copy);
  }
  return title(tool.name, tool.input, cwd);
}

std::string permissionTitle(std::string_view name, const WireJSON& input,
                            std::optional<std::string_view> cwd) {
  if (const auto run = RemoteRun::permissionTitle(name, input)) return oneLine(*run);
  if (const auto copy = RemoteCopy::permissionTitle(name, input)) return oneLine(*copy);
  return title(name, input, cwd);
}

std::optional<wire::WireText> permissionText(std::string_view name, const WireJSON& input) {
  std::optional<wire::WireText> text = RemoteRun::permissionText(name, input);
  if (!text) text = RemoteCopy::permissionText(name, input);
  if (!text) return std::nullopt;
  const std::optional<std::string> rendering = text->korean();
  if (!rendering) return std::nullopt;
  const std::string shown = oneLine(*rendering);
  if (shown == *rendering) return text;

  // Several lines: keep the sentence's fixed lead-in and cut the variable
  // argument (the command, the file names) to what fits on the first line.
  const std::string argument = text->code() == "remoteRun.title" ? "command" : "names";
  const std::string* value = (*text)[argument];
  if (value == nullptr || !rendering->ends_with(*value)) return std::nullopt;
  const std::string_view leadIn =
      std::string_view(*rendering).substr(0, rendering->size() - value->size());
  if (!shown.starts_with(leadIn)) return std::nullopt;
  wire::WireText::Args args = text->args().value_or(wire::WireText::Args{});
  args[argument] = shown.substr(leadIn.size());
  return wire::WireText(text->code(), std::move(args));
}

std::string displayName(std::string_view name) {
  constexpr std::string_view prefix = "mcp__";
  constexpr std::string_view separator = "__";
  if (!name.starts_with(prefix)) return std::string(name);
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t cut = rest.find(separator);
  if (cut == std::string_view::npos) return std::string(name);
  // The server name, then the tool's own name with any further "__" kept.
  std::string shown(rest.substr(0, cut));
  shown += ": ";
  shown += rest.substr(cut + separator.size());
  return shown;
}

}  // namespace varnel::core::ToolSummary
