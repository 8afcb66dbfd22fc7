#pragma once
// ChatSegment: how clients group a chat's items for display. A run of ordinary
// tool calls folds into one group with a short summary; a slash or shell
// command takes the output that follows it; everything else stands alone.
//
//   items: user, tool Read, tool Grep, assistant
//   ChatSegment::build(items)
//   // item(user), tools(id of the Read call, [Read, Grep]), item(assistant)
//   ChatSegment::summary(tools)   // "도구 2번 · 읽기 1 · 검색 1"
//
// A segment's id is the id of its first item, so it keeps its id while later
// items join it (a growing tool group, a command receiving its output). The
// node's chat paging re-segments only a changed tail, starting one segment
// before the segment that holds the first changed item; segmenting from a
// segment's start gives the same segments as segmenting the whole list, except
// that an output whose command lies before the slice stands alone.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/one_of.h"
#include "base/uuid.h"
#include "node/core/chat/chat_item.h"

namespace varnel::core {

struct ChatSegment : base::OneOf<ChatSegment> {
  // An item shown on its own.
  struct Item {
    ChatItem item{};
    bool operator==(const Item&) const = default;
  };
  // Consecutive tool calls shown as one group; the id is the first tool's.
  struct Tools {
    std::string id{};
    std::vector<ChatTool> tools{};
    bool operator==(const Tools&) const = default;
  };
  // A slash command ("/model opus") or shell command ("! ls") with the output
  // that followed it.
  struct Command {
    std::string id{};
    std::string label{};
    std::optional<std::string> output{};
    bool operator==(const Command&) const = default;
  };

  using Value = std::variant<Item, Tools, Command>;
  Value value;

  ChatSegment();  // an item segment holding a default item
  template <class Case>
  requires std::is_constructible_v<Value, Case&&> ChatSegment(Case&& segment)
      : value(std::forward<Case>(segment)) {}  // NOLINT: a case

  // The id of the segment's first item.
  const std::string& id() const;

  bool operator==(const ChatSegment&) const = default;

  // Tools that never join a group.
  static constexpr std::array<std::string_view, 5> standaloneTools{"Edit", "Write", "NotebookEdit",
                                                                   "Agent", "Task"};
  // The node's tool that opens a session on another PC, as the agent calls it;
  // a call of it is always a group of its own.
  static constexpr std::string_view remoteOpenTool = "mcp__varnel__varnel_open_session";

  // A segment and the index, in the whole item list, of its first item.
  struct Indexed;

  // The segments of the whole list.
  static std::vector<ChatSegment> build(std::span<const ChatItem> items);
  // The segments of a slice of a list whose first item has index `firstIndex`
  // in the whole list; starts are indices of the whole list.
  static std::vector<Indexed> indexed(std::span<const ChatItem> items, std::size_t firstIndex = 0);

  // "도구 <n>번", then " · <category> <count>" for each category present, in
  // the order 읽기, 검색, 명령, 웹, 할 일, MCP, 기타.
  static std::string summary(std::span<const ChatTool> tools);

  // The session a successful call of remoteOpenTool opened: the UUID in the
  // string member "session" of its result read as a JSON object. Nothing for
  // any other tool, an error, no result, or a result that does not say.
  static std::optional<base::Uuid> remoteHandle(const ChatTool& tool);
};

struct ChatSegment::Indexed {
  ChatSegment segment{};
  std::size_t start = 0;
  bool operator==(const Indexed&) const = default;
};

}  // namespace varnel::core
