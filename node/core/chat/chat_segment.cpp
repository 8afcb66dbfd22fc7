/*
 * Turns a chat's items into display segments in one forward pass and reads details out of tool
 * calls for display. indexed() does the grouping, and build() is the same result without the
 * positions. Ordinary tool calls gather in an open group, which is written out when another kind
 * of item arrives or the list ends, so segments keep the order of the items. A segment already
 * written changes in one case: a command that receives its output.
 */
#include "node/core/chat/chat_segment.h"

#include <algorithm>

#include "base/json/wire_json.h"
#include "node/core/agent/task_list.h"

namespace varnel::core {

namespace {

bool isStandalone(std::string_view name) {
  return std::find(ChatSegment::standaloneTools.begin(), ChatSegment::standaloneTools.end(),
                   name) != ChatSegment::standaloneTools.end();
}

// The summary's categories, in their order.
constexpr std::array<std::string_view, 7> kCategories{"읽기",  "검색", "명령", "웹",
                                                      "할 일", "MCP",  "기타"};

// Returns an index into kCategories, so the numbers here and the order there must change together.
// Names compare exactly: "read" matches nothing and falls through to 6.
std::size_t category(std::string_view name) {
  auto among = [name](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (among({"Read", "NotebookRead"})) return 0;
  if (among({"Grep", "Glob", "LS"})) return 1;
  if (among({"Bash", "BashOutput", "KillShell", "PowerShell"})) return 2;
  if (among({"WebFetch", "WebSearch"})) return 3;
  if (TaskList::isTool(name)) return 4;
  if (name.starts_with("mcp__")) return 5;
  return 6;
}

}  // namespace

ChatSegment::ChatSegment() : value(Item{}) {}

const std::string& ChatSegment::id() const {
  if (const auto* item = as<Item>()) return item->item.id();
  if (const auto* tools = as<Tools>()) return tools->id;
  return std::get<Command>(value).id;
}

std::vector<ChatSegment> ChatSegment::build(std::span<const ChatItem> items) {
  std::vector<ChatSegment> segments;
  // The indexed list is a temporary, so its segments can be moved out instead of copied.
  for (Indexed& indexed : indexed(items)) segments.push_back(std::move(indexed.segment));
  return segments;
}

std::vector<ChatSegment::Indexed> ChatSegment::indexed(std::span<const ChatItem> items,
                                                       std::size_t firstIndex) {
  std::vector<Indexed> out;
  // The open tool group: its start and its tools (the first one's id names it).
  // Plain fields rather than an optional segment, which GCC 12 at -O3 takes for
  // possibly uninitialised.
  std::size_t groupStart = 0;
  std::vector<ChatTool> groupTools;
  // Writes out the open group. An empty groupTools means that no group is open, so a repeated call
  // adds nothing.
  auto close = [&] {
    if (groupTools.empty()) return;
    // Copied before the tools are moved away on the next line.
    std::string id = groupTools.front().id;
    out.push_back(Indexed{.segment = Tools{.id = std::move(id), .tools = std::move(groupTools)},
                          .start = groupStart});
    // A moved-from vector has no guaranteed content, and the next group may start only from an
    // empty one.
    groupTools.clear();
  };

  for (std::size_t offset = 0; offset < items.size(); ++offset) {
    const ChatItem& item = items[offset];
    const std::size_t index = firstIndex + offset;
    if (const ChatTool* tool = item.as<ChatTool>()) {
      if (tool->name == remoteOpenTool) {
        close();
        out.push_back(Indexed{.segment = Tools{.id = tool->id, .tools = {*tool}}, .start = index});
      } else if (isStandalone(tool->name)) {
        close();
        out.push_back(Indexed{.segment = Item{.item = item}, .start = index});
      } else {
        // The first tool alone sets the start: tools at indices 1 and 2 give one group with start
        // 1.
        if (groupTools.empty()) groupStart = index;
        groupTools.push_back(*tool);
      }
      continue;
    }
    // Closing first also makes out.back() the segment directly before this item, which the output
    // case below relies on.
    close();
    if (const auto* command = item.as<ChatItem::Command>()) {
      std::string label = command->name;
      // The space goes in only between two non-empty parts: "/model" and "opus" give "/model
      // opus", an empty name with "x" gives "x".
      if (!label.empty() && !command->args.empty()) label += ' ';
      label += command->args;
      out.push_back(Indexed{
          .segment = Command{.id = command->id, .label = std::move(label), .output = std::nullopt},
          .start = index});
    } else if (const auto* shell = item.as<ChatItem::ShellCommand>()) {
      out.push_back(Indexed{
          .segment =
              Command{.id = shell->id, .label = "! " + shell->command, .output = std::nullopt},
          .start = index});
    } else if (const auto* output = item.as<ChatItem::CommandOutput>()) {
      Command* last = out.empty() ? nullptr : out.back().segment.as<Command>();
      // A set output marks the command as served, even when its text is empty, so a second output
      // stands alone.
      if (last != nullptr && !last->output) {
        last->output = output->text;
      } else {
        out.push_back(Indexed{.segment = Item{.item = item}, .start = index});
      }
    } else {
      out.push_back(Indexed{.segment = Item{.item = item}, .start = index});
    }
  }
  // A list that ends in tool calls still has its group open here.
  close();
  return out;
}

std::string ChatSegment::summary(std::span<const ChatTool> tools) {
  std::array<std::size_t, kCategories.size()> counts{};
  // Read, Bash, Read give the counts 2, 0, 1, 0, 0, 0, 0 and the text "도구 3번 · 읽기 2 · 명령 1".
  for (const ChatTool& tool : tools) ++counts[category(tool.name)];
  std::string text = "도구 " + std::to_string(tools.size()) + "번";
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (counts[i] == 0) continue;
    text += " · ";
    text += kCategories[i];
    text += ' ';
    text += std::to_string(counts[i]);
  }
  return text;
}

std::optional<base::Uuid> ChatSegment::remoteHandle(const ChatTool& tool) {
  // Checked before parsing, so the results of other tools are never read as JSON.
  if (tool.name != remoteOpenTool || tool.isError || !tool.result) return std::nullopt;
  auto parsed = base::WireJSON::parse(tool.result->text());
  if (!parsed.isOk()) return std::nullopt;
  const base::WireJSON* session = parsed.value()["session"];
  const std::string* text = session ? session->stringValue() : nullptr;
  if (text == nullptr) return std::nullopt;
  return base::Uuid::parse(*text);
}

}  // namespace varnel::core
