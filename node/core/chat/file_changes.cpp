/*
 * Keeps the set of files changed by file tools, fed by single hooks or by a walk over the chat
 * log. The paths live in a list for order and in a set for lookup, and both must hold the same
 * paths after each operation. applying() and merging() work on a copy and return it, so the value
 * they are called on stays as it was.
 */
#include "node/core/chat/file_changes.h"

#include <algorithm>

#include "node/core/chat/path_separators.h"

namespace varnel::core {

namespace {

// The input key that names the changed file, for the file tools.
std::optional<std::string_view> pathKey(std::string_view name) {
  if (name == "Edit" || name == "Write" || name == "MultiEdit") return "file_path";
  if (name == "NotebookEdit") return "notebook_path";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FileChanges::changedPath(std::string_view name,
                                                    const base::WireJSON& input) {
  auto key = pathKey(name);
  if (!key) return std::nullopt;
  const base::WireJSON* value = input[*key];
  const std::string* path = value ? value->stringValue() : nullptr;
  if (path == nullptr) return std::nullopt;
  return *path;
}

std::vector<std::string> FileChanges::paths() const {
  // The list is stored oldest first, so appending is cheap, and is reversed here.
  return std::vector<std::string>(ordered_.rbegin(), ordered_.rend());
}

bool FileChanges::contains(std::string_view path) const {
  return members_.contains(std::string(path));
}

bool FileChanges::containsChanges(std::string_view folder) const {
  return std::any_of(ordered_.begin(), ordered_.end(), [folder](const std::string& path) {
    return PathSeparators::relative(path, folder).has_value();
  });
}

// Recording a, b, a leaves the list as b, a, so paths() gives a, b. The set lookup spares new
// paths the linear search.
void FileChanges::record(const std::string& path) {
  if (members_.contains(path)) {
    ordered_.erase(std::find(ordered_.begin(), ordered_.end(), path));
  }
  ordered_.push_back(path);
  members_.insert(path);
}

FileChanges FileChanges::applying(const HookEnvelope& hook) const {
  const auto* used = hook.event.as<HookEvent::PostToolUse>();
  if (used == nullptr) return *this;
  auto path = changedPath(used->call.name, used->call.input);
  if (!path) return *this;
  FileChanges changed = *this;
  changed.record(*path);
  return changed;
}

FileChanges FileChanges::merging(const ChatLog& log, std::int64_t after) const {
  auto first = log.firstChange(after);
  if (!first) return *this;
  FileChanges merged = *this;
  std::vector<std::string> noted;
  const auto& items = log.items();
  const auto& revisions = log.itemRevisions();
  // Newest call first, so each path is noted at its latest successful call.
  for (std::size_t index = items.size(); index-- > *first;) {
    // firstChange() is only a lower bound: unchanged items can follow a changed one.
    if (revisions[index] <= after) continue;
    const ChatTool* tool = items[index].as<ChatTool>();
    if (tool == nullptr || !tool->result || tool->isError) continue;
    auto path = changedPath(tool->name, tool->input);
    // The set also holds paths noted in this walk, so an older call of the same file is skipped.
    if (!path || merged.members_.contains(*path)) continue;
    merged.members_.insert(*path);
    noted.push_back(std::move(*path));
  }
  // The walk noted the newest first, so the reversed order fits the oldest-first list.
  merged.ordered_.insert(merged.ordered_.end(), noted.rbegin(), noted.rend());
  return merged;
}

}  // namespace varnel::core
