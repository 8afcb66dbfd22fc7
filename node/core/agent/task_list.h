#pragma once
// TaskList: the session's copy of the to-do list that Claude Code keeps while it
// works, rebuilt from what the transcript shows of its task tools.
//
// A tool use only announces a change; the change waits under its tool use id
// until the transcript shows the tool's result, and an error result drops it.
// "TaskCreate" is completed by the task-created entry that names the new id
// (before or after the result); "TaskUpdate" changes or deletes one task;
// "TodoWrite" replaces the whole list; "TaskList" and "TaskGet" only read.
//
//   TaskList tasks;
//   tasks.noteToolUse("TaskCreate", "toolu_1", input);   // {"subject":"Ship"}
//   tasks.noteResult("toolu_1", false);                    // still waiting
//   tasks.noteCreated("toolu_1", "1");
//   // tasks.items(): [{id "1", subject "Ship", status Pending}]
//
// Ids that a successful update names but the list lacks are kept in
// unknownIDs(); the session controls read those tasks from Claude Code's task
// files (filePath) and merge them back with fill(). An id that could leave the
// task folder as a file name ("..", a path separator, NUL, empty) is never
// collected and never given a path.
//
// Thread safety: a plain value with one owner (the chat log that holds it); the
// static functions are pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core {

class TaskList {
 public:
  struct Item {
    enum class Status : std::uint8_t { Pending, InProgress, Completed };

    // The task id as Claude Code gives it, as text.
    std::string id{};
    std::string subject{};
    // What Claude Code shows while the task is in progress.
    std::optional<std::string> activeForm{};
    Status status = Status::Pending;

    bool operator==(const Item&) const = default;
  };

  static constexpr std::string_view createTool = "TaskCreate";
  static constexpr std::string_view updateTool = "TaskUpdate";
  static constexpr std::string_view todoTool = "TodoWrite";
  // Every task tool, the read-only ones included.
  static constexpr std::string_view tools[] = {"TaskCreate", "TaskUpdate", "TodoWrite", "TaskList",
                                               "TaskGet"};
  static bool isTool(std::string_view name);

  // The status's own raw text: "pending", "inProgress", "completed".
  static std::string_view rawValue(Item::Status status);
  // The status with that raw text; nothing for any other text.
  static std::optional<Item::Status> statusFromRaw(std::string_view raw);
  // Claude Code's status word: "in_progress" and "completed" name theirs, any
  // other word (or none) means pending.
  static Item::Status statusFromWord(std::optional<std::string_view> word);

  // The task id a JSON value holds: a non-empty string unchanged, or a number
  // whose value truncated toward zero fits a signed 64-bit integer, in decimal
  // (3.9 gives "3", -2.5 gives "-2"). Nothing for anything else or nullptr. The
  // transcript parser reads the ids of created tasks with this rule too.
  static std::optional<std::string> taskID(const base::WireJSON* value);

  // True when the id may stand as one file or folder name inside a folder:
  // not empty, not "." or "..", and without "/", "\" or NUL.
  static bool isSafeFileName(std::string_view id);

  // Where Claude Code keeps one task: the agent's home folder, "tasks", the
  // session id in lower case, and the task id with ".json", joined with "/".
  // Nothing when either id is not a safe file name (see isSafeFileName), so no
  // id can lead outside the session's task folder. Pure; touches no file.
  static std::optional<std::string> filePath(std::string_view agentHome, std::string_view sessionID,
                                             std::string_view taskID);

  // The task that one task file holds (its bytes); nothing when the bytes are
  // not JSON, the id or a string "subject" is missing, or the task is deleted.
  static std::optional<Item> file(std::string_view bytes);

  TaskList() = default;
  // The given items, nothing waiting, no unknown ids.
  explicit TaskList(std::vector<Item> items);

  // Records the change that a task tool use announces; other tools and inputs
  // without what the tool needs do nothing.
  void noteToolUse(std::string_view name, std::string_view toolUseID, const base::WireJSON& input);
  // Applies (or, for an error, drops) the change waiting under the tool use id.
  // A "TaskCreate" change keeps waiting for noteCreated unless the result is an
  // error.
  void noteResult(std::string_view toolUseID, bool isError);
  // Completes a waiting "TaskCreate" change with the id of the created task.
  void noteCreated(std::string_view toolUseID, std::string_view taskID);
  // Adds the items whose ids are in unknownIDs (read from task files), then
  // sorts the list by numeric id (ids that are not numbers last, by text).
  void fill(const std::vector<Item>& items);

  const std::vector<Item>& items() const { return items_; }
  const std::set<std::string, std::less<>>& unknownIDs() const { return unknownIDs_; }
  bool isEmpty() const { return items_.empty(); }
  // The first task in progress.
  std::optional<Item> active() const;
  std::size_t completedCount() const;
  std::size_t remainingCount() const;

  bool operator==(const TaskList&) const = default;

  // A readable form for test failures and logs:
  // "{#1 [inProgress] Ship the build; #2 [pending] Test, 1 waiting, unknown [7]}".
  friend std::ostream& operator<<(std::ostream& out, const TaskList& list);

 private:
  struct Create {
    std::string subject{};
    std::optional<std::string> activeForm{};
    bool operator==(const Create&) const = default;
  };
  struct Update {
    std::string id{};
    // Claude Code's status word as sent.
    std::optional<std::string> status{};
    std::optional<std::string> subject{};
    std::optional<std::string> activeForm{};
    bool operator==(const Update&) const = default;
  };
  struct Todos {
    std::vector<Item> items{};
    bool operator==(const Todos&) const = default;
  };
  using Pending = std::variant<Create, Update, Todos>;

  void applyUpdate(const Update& update);

  std::vector<Item> items_;
  std::map<std::string, Pending, std::less<>> waiting_;
  std::set<std::string, std::less<>> unknownIDs_;
};

// "#1 [inProgress] Ship the build (Shipping the build)"; a status as its raw text.
std::ostream& operator<<(std::ostream& out, const TaskList::Item& item);
std::ostream& operator<<(std::ostream& out, TaskList::Item::Status status);

}  // namespace varnel::core
