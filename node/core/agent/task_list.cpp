/*
 * Keeps a task list in step with the agent's tool calls. noteToolUse parks a change in waiting_
 * under its tool use id, and noteResult applies or drops it; a successful create stays parked
 * until noteCreated supplies the new task's id. Updates to tasks the list does not hold leave
 * their ids in unknownIDs_, and fill accepts items for just those ids. The static functions
 * filePath and file name and read a single task's JSON file without touching the list.
 */
#include "node/core/agent/task_list.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <utility>

#include "base/json/wire_json_members.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"

namespace varnel::core {

namespace {

using base::optionalStringMember;
using base::stringMember;
using base::truncatedInteger;
using base::WireJSON;

// A string that is not blank once trimmed, returned untrimmed.
std::optional<std::string> taskStringAt(const WireJSON* value) {
  const std::string* string = value ? value->stringValue() : nullptr;
  if (string == nullptr || base::text::trimmingWhitespaceAndNewlines(*string).empty()) {
    return std::nullopt;
  }
  return *string;
}

// The id as a signed decimal integer (optional sign, digits only); ids that are
// not numbers sort after all numbers.
std::int64_t sortKey(std::string_view id) {
  // Also the answer for numbers too large or too small for 64 bits, so "9223372036854775808" sorts
  // among the ids that are not numbers.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked after the sign is gone, so a lone "-" is no number, and neither is "+-1".
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kLast;
  }
  // Parse with the sign attached so that the most negative value still fits.
  std::string signedDigits = negative ? "-" : "";
  // Only a minus is put back, because std::from_chars does not accept a leading plus.
  signedDigits.append(digits);
  std::int64_t value = 0;
  const char* end = signedDigits.data() + signedDigits.size();
  auto [stop, error] = std::from_chars(signedDigits.data(), end, value);
  if (error != std::errc() || stop != end) return kLast;
  return value;
}

}  // namespace

bool TaskList::isTool(std::string_view name) {
  return std::find(std::begin(tools), std::end(tools), name) != std::end(tools);
}

// These spellings are not the agent's: here it is "inProgress", while statusFromWord reads
// "in_progress". Text written by one must not be read by the other.
std::string_view TaskList::rawValue(Item::Status status) {
  switch (status) {
    case Item::Status::Pending:
      return "pending";
    case Item::Status::InProgress:
      return "inProgress";
    case Item::Status::Completed:
      return "completed";
  }
  return "pending";
}

std::optional<TaskList::Item::Status> TaskList::statusFromRaw(std::string_view raw) {
  for (Item::Status status :
       {Item::Status::Pending, Item::Status::InProgress, Item::Status::Completed}) {
    if (rawValue(status) == raw) return status;
  }
  return std::nullopt;
}

// Every other word, and no word, means Pending. That includes "deleted", which is why file and
// applyUpdate test for it before they come here.
TaskList::Item::Status TaskList::statusFromWord(std::optional<std::string_view> word) {
  if (word == "in_progress") return Item::Status::InProgress;
  if (word == "completed") return Item::Status::Completed;
  return Item::Status::Pending;
}

// A numeric id becomes its decimal text, so 3 and "3" name the same task. An empty string is no
// id.
std::optional<std::string> TaskList::taskID(const WireJSON* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* string = value->stringValue()) {
    if (string->empty()) return std::nullopt;
    return *string;
  }
  if (const std::optional<std::int64_t> number = truncatedInteger(value)) {
    return std::to_string(*number);
  }
  return std::nullopt;
}

bool TaskList::isSafeFileName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length keeps the NUL in the set; without it the view would end there and hold
  // only the two slashes.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// With home "/h", session "AB" and task "3" the path is "/h/tasks/ab/3.json". Only the session id
// is lower-cased; the task id keeps its case.
std::optional<std::string> TaskList::filePath(std::string_view agentHome,
                                              std::string_view sessionID, std::string_view taskID) {
  if (!isSafeFileName(sessionID) || !isSafeFileName(taskID)) return std::nullopt;
  // Lower-casing could in principle make a separator out of nothing; check again.
  const std::string session = base::text::lowercased(sessionID);
  if (!isSafeFileName(session)) return std::nullopt;
  std::string path(agentHome);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "tasks/";
  path += session;
  path += '/';
  path += taskID;
  path += ".json";
  return path;
}

// Gives nothing for bytes that do not parse, a task without a usable id or subject, and a task
// marked "deleted". A missing status reads as Pending.
std::optional<TaskList::Item> TaskList::file(std::string_view bytes) {
  auto parsed = WireJSON::parse(bytes);
  if (!parsed.isOk()) return std::nullopt;
  const WireJSON& task = parsed.value();
  auto id = taskID(task["id"]);
  if (!id) return std::nullopt;
  const std::string* subject = stringMember(task, "subject");
  if (subject == nullptr) return std::nullopt;
  const std::string* status = stringMember(task, "status");
  if (status != nullptr && *status == "deleted") return std::nullopt;
  return Item{
      .id = std::move(*id),
      .subject = *subject,
      .activeForm = optionalStringMember(task, "activeForm"),
      .status = status ? statusFromWord(*status) : Item::Status::Pending,
  };
}

TaskList::TaskList(std::vector<Item> items) : items_(std::move(items)) {}

// Changes nothing in items_, since the call may still fail. Input without the needed values parks
// nothing, and the later result is then ignored. A second call with the same tool use id replaces
// the change parked by the first.
void TaskList::noteToolUse(std::string_view name, std::string_view toolUseID,
                           const WireJSON& input) {
  if (name == createTool) {
    auto subject = taskStringAt(input["subject"]);
    if (!subject) return;
    waiting_.insert_or_assign(
        std::string(toolUseID),
        Create{.subject = std::move(*subject), .activeForm = taskStringAt(input["activeForm"])});
  } else if (name == updateTool) {
    auto id = taskID(input["taskId"]);
    if (!id) return;
    // The status stays the agent's own word, because "deleted" is not a status an item can have
    // but an order to remove it.
    waiting_.insert_or_assign(std::string(toolUseID),
                              Update{.id = std::move(*id),
                                     .status = optionalStringMember(input, "status"),
                                     .subject = taskStringAt(input["subject"]),
                                     .activeForm = taskStringAt(input["activeForm"])});
  } else if (name == todoTool) {
    const WireJSON* todosValue = input["todos"];
    const WireJSON::Array* todos = todosValue ? todosValue->arrayValue() : nullptr;
    // A missing list parks nothing, whereas an empty array parks an empty list that clears the
    // tasks once the call succeeds.
    if (todos == nullptr) return;
    std::vector<Item> items;
    for (std::size_t k = 0; k < todos->size(); ++k) {
      const WireJSON& todo = (*todos)[k];
      // The position counts every element, skipped ones included.
      auto content = taskStringAt(todo["content"]);
      if (!content) continue;
      auto id = taskID(todo["id"]);
      const WireJSON* status = todo["status"];
      const std::string* word = status ? status->stringValue() : nullptr;
      items.push_back(Item{
          .id = id ? std::move(*id) : std::to_string(k + 1),
          .subject = std::move(*content),
          .activeForm = taskStringAt(todo["activeForm"]),
          .status = statusFromWord(word ? std::optional<std::string_view>(*word) : std::nullopt),
      });
    }
    waiting_.insert_or_assign(std::string(toolUseID), Todos{.items = std::move(items)});
  }
}

void TaskList::noteResult(std::string_view toolUseID, bool isError) {
  auto found = waiting_.find(toolUseID);
  if (found == waiting_.end()) return;
  // The result carries no task id, so a create that succeeded has to wait for noteCreated; one
  // that failed is forgotten.
  if (std::holds_alternative<Create>(found->second)) {
    if (isError) waiting_.erase(found);
    return;
  }
  // Moved out first, because erasing the entry destroys the change stored in it.
  Pending change = std::move(found->second);
  waiting_.erase(found);
  if (isError) return;
  if (auto* todos = std::get_if<Todos>(&change)) {
    items_ = std::move(todos->items);
    // The new list replaces the old one whole, so ids still sought for the old one must not bring
    // tasks in through fill.
    unknownIDs_.clear();
  } else if (const auto* update = std::get_if<Update>(&change)) {
    applyUpdate(*update);
  }
}

void TaskList::applyUpdate(const Update& update) {
  auto item = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& candidate) { return candidate.id == update.id; });
  if (item == items_.end()) {
    // A task that is to be deleted need not be fetched first.
    if (update.status == "deleted") return;
    // An id that cannot be a file name is never looked up in the task files.
    if (isSafeFileName(update.id)) unknownIDs_.insert(update.id);
    return;
  }
  if (update.status == "deleted") {
    items_.erase(item);
    return;
  }
  // Members the update did not carry leave the item as it is.
  if (update.status) item->status = statusFromWord(*update.status);
  if (update.subject) item->subject = *update.subject;
  if (update.activeForm) item->activeForm = *update.activeForm;
}

void TaskList::noteCreated(std::string_view toolUseID, std::string_view taskID) {
  auto found = waiting_.find(toolUseID);
  if (found == waiting_.end()) return;
  Pending change = std::move(found->second);
  waiting_.erase(found);
  auto* create = std::get_if<Create>(&change);
  if (create == nullptr) return;
  // The create itself supplies the task, so fill no longer has to.
  if (auto unknown = unknownIDs_.find(taskID); unknown != unknownIDs_.end()) {
    unknownIDs_.erase(unknown);
  }
  auto item = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& candidate) { return candidate.id == taskID; });
  if (item != items_.end()) {
    // The id may already be held. Its texts are replaced, but its status is kept, so a task in
    // progress does not fall back to Pending.
    item->subject = std::move(create->subject);
    item->activeForm = std::move(create->activeForm);
    return;
  }
  items_.push_back(Item{.id = std::string(taskID),
                        .subject = std::move(create->subject),
                        .activeForm = std::move(create->activeForm),
                        .status = Item::Status::Pending});
}

// Items nobody asked for are skipped, so they neither overwrite a held task nor bring back a
// removed one. Each id is struck off when met, which also makes a duplicate in the input harmless.
void TaskList::fill(const std::vector<Item>& items) {
  for (const Item& item : items) {
    auto unknown = unknownIDs_.find(item.id);
    if (unknown == unknownIDs_.end()) continue;
    unknownIDs_.erase(unknown);
    const bool present = std::any_of(items_.begin(), items_.end(),
                                     [&](const Item& held) { return held.id == item.id; });
    if (!present) items_.push_back(item);
  }
  // Compares ids as numbers, so "2" comes before "10". Equal keys fall back to the text: "01"
  // precedes "1", and ids that are not numbers follow in text order.
  std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    const std::int64_t keyA = sortKey(a.id);
    const std::int64_t keyB = sortKey(b.id);
    if (keyA != keyB) return keyA < keyB;
    return a.id < b.id;
  });
}

// Returns a copy of the first match in list order, even when several tasks are in progress.
std::optional<TaskList::Item> TaskList::active() const {
  for (const Item& item : items_) {
    if (item.status == Item::Status::InProgress) return item;
  }
  return std::nullopt;
}

std::size_t TaskList::completedCount() const {
  return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const Item& item) {
    return item.status == Item::Status::Completed;
  }));
}

// Counts pending tasks and those in progress; the difference cannot go below zero, as the
// completed ones are part of items_.
std::size_t TaskList::remainingCount() const { return items_.size() - completedCount(); }

std::ostream& operator<<(std::ostream& out, TaskList::Item::Status status) {
  return out << TaskList::rawValue(status);
}

std::ostream& operator<<(std::ostream& out, const TaskList::Item& item) {
  out << '#' << item.id << " [" << item.status << "] " << item.subject;
  if (item.activeForm) out << " (" << *item.activeForm << ')';
  return out;
}

// Two tasks and one parked change print as "{#1 [pending] Build; #2 [completed] Test, 1 waiting}",
// an empty list as "{no tasks}".
std::ostream& operator<<(std::ostream& out, const TaskList& list) {
  out << '{';
  for (std::size_t i = 0; i < list.items_.size(); ++i) out << (i > 0 ? "; " : "") << list.items_[i];
  if (list.items_.empty()) out << "no tasks";
  if (!list.waiting_.empty()) out << ", " << list.waiting_.size() << " waiting";
  if (!list.unknownIDs_.empty()) {
    out << ", unknown [";
    bool first = true;
    for (const std::string& id : list.unknownIDs_) {
      out << (first ? "" : ", ") << id;
      first = false;
    }
    out << ']';
  }
  return out << '}';
}

}  // namespace varnel::core
