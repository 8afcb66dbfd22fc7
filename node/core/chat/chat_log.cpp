/*
 * Folds transcript entries into a chat: new ids become items, later results, patches and durations
 * change items already there, and queue operations feed a list of waiting inputs. append draws one
 * revision per batch and passes a Change through apply and its helpers, which collect the lowest
 * touched index. items_, itemRevisions_, itemBytes_ and itemHeld_ run in parallel and must grow
 * and shrink together. toolIndex_, lastUser_, lastInterrupted_ and the change marks hold
 * positions, which trim shifts, resets or clears. firstChange turns a revision already seen into
 * the first index to read again.
 */
#include "node/core/chat/chat_log.h"

#include <algorithm>
#include <utility>

#include "base/text/normalization.h"
#include "base/text/whitespace.h"
#include "node/core/chat/chat_revision.h"

namespace varnel::core {

namespace {

// Drops from the front, so the newest entries stay; a list within the count is left alone.
template <class T>
void keepLast(std::vector<T>& list, std::size_t count) {
  if (list.size() > count)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace

// What one append has done so far.
struct ChatLog::Change {
  std::int64_t revision = 0;
  // Task operations do not set this; append judges them by comparing the list with tasksBefore.
  bool changed = false;
  std::optional<std::size_t> first{};
  // The current line's bytes until they are counted for an item, and those
  // of them the log holds in memory.
  std::int64_t lineBytes = 0;
  std::int64_t lineHeld = 0;
  // Turns true once the line's bytes are counted, so a line that gives a thought and a tool call
  // is counted for the first of them only.
  bool placed = true;
  // The task list as it was before the append's first task operation.
  std::optional<TaskList> tasksBefore{};

  void lower(std::size_t index) { first = first ? std::min(*first, index) : index; }
};

// On false the revision and origin go back, but the byte counts of ignored lines stay, because
// trim needs them to work out how much of the file it has passed.
bool ChatLog::append(std::vector<Line> lines) {
  const std::int64_t oldRevision = revision_;
  const std::int64_t oldOrigin = origin_;
  Change change{.revision = ChatRevision::next()};
  revision_ = change.revision;
  // Zero means not set yet: the first append that changes something fixes the origin, and skipping
  // replaces it.
  if (origin_ == 0) origin_ = change.revision;

  for (Line& line : lines) {
    change.lineBytes = line.bytes;
    change.lineHeld = line.held ? line.bytes : 0;
    change.placed = line.bytes == 0;
    for (TranscriptEntry& entry : line.entries) apply(entry, change);
    // A line that made or changed no item counts for the last item; before the first item,
    // for the first one to come, so that trimming it moves the start past those lines too.
    if (!change.placed && !items_.empty()) {
      countLine(items_.size() - 1, change);
    } else if (!change.placed) {
      leadBytes_ += change.lineBytes;
      leadHeld_ += change.lineHeld;
    }
  }

  // The task list is compared by value, so an operation that leaves it equal is no change.
  const bool changed =
      change.changed || (change.tasksBefore.has_value() && *change.tasksBefore != tasks_);
  if (!changed) {
    // The revision drawn is simply never used.
    revision_ = oldRevision;
    origin_ = oldOrigin;
    return false;
  }
  // Only touched items leave a mark. A change of the queue or the task list alone advances the
  // revision, and firstChange then reports nothing.
  if (change.first) {
    changeMarks_.push_back(ChangeMark{.revision = change.revision, .index = *change.first});
    if (changeMarks_.size() > kChangeMarks) {
      // A reader exactly at the dropped mark's revision has already seen that change, so the
      // remaining marks still serve it; older readers fall back to itemRevisions_.
      changeFloor_ = changeMarks_.front().revision;
      changeMarks_.erase(changeMarks_.begin());
    }
  }
  return true;
}

ChatLog ChatLog::appending(std::vector<Line> lines) const {
  ChatLog copy = *this;
  copy.append(std::move(lines));
  return copy;
}

ChatLog ChatLog::appending(std::vector<TranscriptEntry> entries) const {
  std::vector<Line> lines;
  // With zero bytes the line starts out as placed, so these entries add nothing to the byte
  // counts.
  lines.push_back(Line{.entries = std::move(entries), .bytes = 0});
  return appending(std::move(lines));
}

// Does not check for a duplicate id; apply does that before calling.
void ChatLog::appendItem(ChatItem item, Change& change) {
  // Once the agent has produced something, texts taken off the queue are no longer waited for, and
  // an equal prompt after this is recorded as a new input.
  if (item.is<ChatItem::Assistant>() || item.is<ChatItem::Thought>() || item.is<ChatTool>()) {
    dequeued_.clear();
  }
  const std::size_t index = items_.size();
  if (item.is<ChatItem::Interrupted>()) lastInterrupted_ = index;
  if (item.is<ChatItem::User>()) lastUser_ = index;
  itemIDs_.insert(item.id());
  items_.push_back(std::move(item));
  itemRevisions_.push_back(change.revision);
  itemBytes_.push_back(0);
  itemHeld_.push_back(0);
  // The bytes of lines that came before any item move to the first one; the exchange zeroes them
  // so that they count once.
  if (index == 0) {
    itemBytes_[0] = std::exchange(leadBytes_, 0);
    bytes_ += itemBytes_[0];
    itemHeld_[0] = std::exchange(leadHeld_, 0);
    held_ += itemHeld_[0];
  }
  change.lower(index);
  change.changed = true;
  if (!change.placed) {
    countLine(index, change);
    change.placed = true;
  }
}

// Keeps bytes_ and held_ equal to the sums of itemBytes_ and itemHeld_, which trim relies on when
// it subtracts what it drops.
void ChatLog::countLine(std::size_t index, const Change& change) {
  itemBytes_[index] += change.lineBytes;
  bytes_ += change.lineBytes;
  itemHeld_[index] += change.lineHeld;
  held_ += change.lineHeld;
}

void ChatLog::changeItem(std::size_t index, Change& change) {
  itemRevisions_[index] = change.revision;
  change.lower(index);
  change.changed = true;
  if (!change.placed) {
    countLine(index, change);
    change.placed = true;
  }
}

// Gives null for an unknown call and for one whose item was trimmed away. The pointer leads into
// items_, so it must not be used after another item is appended.
ChatTool* ChatLog::toolFor(const std::string& toolUseID) {
  auto found = toolIndex_.find(toolUseID);
  if (found == toolIndex_.end() || found->second >= items_.size()) return nullptr;
  return items_[found->second].as<ChatTool>();
}

void ChatLog::recordInput(const std::string& text, Change& change) {
  // The serial goes on counting while old inputs fall off the list, so a number is not used twice.
  ++inputSerial_;
  recentInputs_.push_back(RecordedInput{.serial = inputSerial_, .text = text});
  keepLast(recentInputs_, kRecentInputs);
  change.changed = true;
}

// Settles a text now seen in the transcript against the inputs recorded when they were queued. One
// still in the queue or lately taken off it is used up; only a text found in neither is recorded,
// so an input typed while the agent was busy gets one serial, not two.
void ChatLog::matchQueue(const std::string& text, Change& change) {
  auto match = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& queued) {
    return queued.human && queued.text && sameInput(*queued.text, text);
  });
  if (match != queue_.end()) {
    queue_.erase(match);
    change.changed = true;
    return;
  }
  auto taken = std::find_if(dequeued_.begin(), dequeued_.end(),
                            [&](const std::string& queued) { return sameInput(queued, text); });
  if (taken != dequeued_.end()) {
    dequeued_.erase(taken);
    change.changed = true;
    return;
  }
  recordInput(text, change);
}

void ChatLog::applyQueue(QueueOperation& operation, Change& change) {
  if (auto* enqueue = operation.as<QueueOperation::Enqueue>()) {
    // A human operation without a text goes to the other branch and is stored as not human, so
    // human entries in the queue have a text.
    if (enqueue->text && enqueue->human) {
      recordInput(*enqueue->text, change);
      queue_.push_back(
          Queued{.serial = inputSerial_, .text = std::move(enqueue->text), .human = true});
    } else {
      // Program-sent entries get negative serials that no recorded input has.
      const auto serial = -1 - static_cast<std::int64_t>(queue_.size());
      // An empty queue gives -1, a queue of two gives -3.
      queue_.push_back(Queued{.serial = serial, .text = std::move(enqueue->text), .human = false});
    }
    change.changed = true;
  } else if (const auto* remove = operation.as<QueueOperation::Remove>()) {
    // Without a text nothing tells which entry is meant.
    if (!remove->text) return;
    const std::string& text = *remove->text;
    auto same = [&](const Queued& queued) { return queued.text && sameInput(*queued.text, text); };
    auto match = std::find_if(queue_.begin(), queue_.end(),
                              [&](const Queued& queued) { return queued.human && same(queued); });
    // A program's entry is taken only when no human one has the same text.
    if (match == queue_.end()) match = std::find_if(queue_.begin(), queue_.end(), same);
    if (match == queue_.end()) return;
    queue_.erase(match);
    change.changed = true;
  } else if (operation.is<QueueOperation::Dequeue>()) {
    if (queue_.empty()) return;
    // The oldest human entry leaves first, even from behind program entries; without one, the
    // front entry goes.
    auto human = std::find_if(queue_.begin(), queue_.end(),
                              [](const Queued& queued) { return queued.human; });
    if (human != queue_.end() && human->text) {
      // Kept for matchQueue, because the user entry with this text may follow later and must not
      // be recorded again.
      dequeued_.push_back(std::move(*human->text));
      keepLast(dequeued_, kRecentInputs);
    }
    queue_.erase(human != queue_.end() ? human : queue_.begin());
    change.changed = true;
  } else if (operation.is<QueueOperation::PopAll>()) {
    if (queue_.empty()) return;
    // Unlike a dequeue this remembers no texts, so one that still turns up in the transcript is
    // recorded as a new input.
    queue_.clear();
    change.changed = true;
  }
}

// Moves the contents out of the entry, so the caller cannot use it afterwards. An id already in
// itemIDs_ adds no second item, which lets a record come twice.
void ChatLog::apply(TranscriptEntry& entry, Change& change) {
  using E = TranscriptEntry;
  auto known = [&](const std::string& id) { return itemIDs_.contains(id); };
  // Copies the list only before the append's first task operation, so that append compares against
  // the state before the whole batch.
  auto noteTasks = [&] {
    if (!change.tasksBefore) change.tasksBefore = tasks_;
  };

  if (auto* user = entry.as<E::UserText>()) {
    // Must come before matchQueue, or a repeated record would use up another queued input with the
    // same text.
    if (known(user->id)) return;
    matchQueue(user->text, change);
    appendItem(ChatItem::User{.id = std::move(user->id), .text = std::move(user->text)}, change);
  } else if (auto* assistant = entry.as<E::AssistantText>()) {
    if (base::text::trimmingWhitespaceAndNewlines(assistant->text).empty()) return;
    if (known(assistant->id)) return;
    appendItem(
        ChatItem::Assistant{.id = std::move(assistant->id), .text = std::move(assistant->text)},
        change);
  } else if (entry.is<E::Thinking>()) {
    return;
  } else if (auto* thought = entry.as<E::Thought>()) {
    if (known(thought->id)) return;
    appendItem(ChatItem::Thought{.id = std::move(thought->id), .text = std::move(thought->text)},
               change);
  } else if (auto* use = entry.as<E::ToolUse>()) {
    // The task list hears of the call even when the item is already there.
    if (TaskList::isTool(use->name)) {
      noteTasks();
      tasks_.noteToolUse(use->name, use->toolUseID, use->input);
    }
    if (known(use->id)) return;
    // This is the position the item is about to get. It has to be stored before the id is moved
    // into the item below.
    toolIndex_[use->toolUseID] = items_.size();
    appendItem(ChatTool{.id = std::move(use->id),
                        .toolUseID = std::move(use->toolUseID),
                        .name = std::move(use->name),
                        .input = std::move(use->input)},
               change);
  } else if (auto* result = entry.as<E::ToolResult>()) {
    // A result whose call is not among the items changes no item, but the task list still hears of
    // it.
    if (ChatTool* tool = toolFor(result->toolUseID)) {
      tool->result = result->content;
      tool->isError = result->isError;
      changeItem(toolIndex_.at(result->toolUseID), change);
    }
    noteTasks();
    tasks_.noteResult(result->toolUseID, result->isError);
  } else if (auto* patch = entry.as<E::FilePatch>()) {
    if (ChatTool* tool = toolFor(patch->toolUseID)) {
      tool->patch = std::move(patch->hunks);
      changeItem(toolIndex_.at(patch->toolUseID), change);
    }
  } else if (const auto* created = entry.as<E::TaskCreated>()) {
    noteTasks();
    tasks_.noteCreated(created->toolUseID, created->taskID);
  } else if (auto* command = entry.as<E::Command>()) {
    if (known(command->id)) return;
    appendItem(ChatItem::Command{.id = std::move(command->id),
                                 .name = std::move(command->name),
                                 .args = std::move(command->args)},
               change);
  } else if (auto* output = entry.as<E::CommandOutput>()) {
    if (known(output->id)) return;
    appendItem(
        ChatItem::CommandOutput{.id = std::move(output->id), .text = std::move(output->text)},
        change);
  } else if (auto* shell = entry.as<E::ShellCommand>()) {
    if (known(shell->id)) return;
    // The prefix gives the form that queued inputs are compared in; as whitespace is ignored, the
    // command "ls" also matches a queued "!ls".
    matchQueue("! " + shell->command, change);
    appendItem(
        ChatItem::ShellCommand{.id = std::move(shell->id), .command = std::move(shell->command)},
        change);
  } else if (auto* interrupted = entry.as<E::Interrupted>()) {
    if (known(interrupted->id)) return;
    appendItem(ChatItem::Interrupted{.id = std::move(interrupted->id)}, change);
  } else if (auto* error = entry.as<E::ApiError>()) {
    if (known(error->id)) return;
    appendItem(ChatItem::ApiError{.id = std::move(error->id), .text = std::move(error->text)},
               change);
  } else if (auto* boundary = entry.as<E::CompactBoundary>()) {
    if (known(boundary->id)) return;
    appendItem(ChatItem::CompactBoundary{.id = std::move(boundary->id)}, change);
  } else if (auto* queue = entry.as<E::Queue>()) {
    applyQueue(queue->operation, change);
  } else if (auto* notification = entry.as<E::TaskNotification>()) {
    ++taskNoticeSerial_;
    taskNotices_.push_back(
        LoggedTaskNotice{.serial = taskNoticeSerial_, .notice = std::move(notification->notice)});
    keepLast(taskNotices_, kTaskNotices);
    change.changed = true;
  } else if (const auto* duration = entry.as<E::TurnDuration>()) {
    // A repeated record stops here; otherwise it would attach its time to whatever item is last by
    // then.
    if (!seenTurnRecords_.insert(duration->id).second) return;
    // Before any item the record has nothing to attach to and is lost.
    if (items_.empty()) return;
    // Stored under the item's id rather than its position, so trimming has nothing to shift here.
    turnDurations_[items_.back().id()] = duration->seconds;
    // The line's bytes are not counted here; append counts them for the last item when no other
    // entry of the line does.
    itemRevisions_.back() = change.revision;
    change.lower(items_.size() - 1);
    change.changed = true;
  } else if (entry.is<E::Malformed>()) {
    ++malformedLines_;
    change.changed = true;
  }
}

// Compares without whitespace, so "fix it" equals "fix  it\n". Canonical equivalence also accepts
// an accented letter written as one code point or as a letter with a combining mark.
bool ChatLog::sameInput(std::string_view a, std::string_view b) {
  const std::string bareA = base::text::removingWhitespace(a);
  const std::string bareB = base::text::removingWhitespace(b);
  return bareA == bareB || base::text::canonicallyEquivalent(bareA, bareB);
}

std::vector<PendingInput> ChatLog::queuedInputs() const {
  std::vector<PendingInput> out;
  for (const Queued& queued : queue_) {
    // Program-sent entries stay in the queue for later operations but are not shown as inputs.
    if (!queued.human || !queued.text) continue;
    out.push_back(PendingInput{
        .id = "queued-" + std::to_string(queued.serial), .text = *queued.text, .failed = false});
  }
  return out;
}

// ---- trimming and change queries ----

bool ChatLog::trim(const Limit& limit) {
  // The budget counts what the log holds: a line not held (dropped unread as overlong, or noise)
  // weighs nothing, however large it was in the file.
  const auto count = static_cast<std::int64_t>(items_.size());
  // Passing either maximum starts a trim, which then cuts down to the keep values. With those set
  // lower, the next few appends do not trim again.
  if (count <= limit.maxItems && held_ <= limit.maxBytes) return false;

  // A negative keepItems would ask for more items than there are.
  const std::int64_t cut = std::min(count - limit.keepItems, count);
  std::int64_t remaining = held_;
  std::int64_t drop = 0;
  // With 120 items and keepItems 100 this drops 20. A cut of zero or less skips the loop.
  for (; drop < cut; ++drop) remaining -= itemHeld_[static_cast<std::size_t>(drop)];

  // Too many bytes still: drop more, but never the newest item.
  const bool dropMore = drop < count - 1 && remaining > limit.keepBytes;
  // With held sizes 50, 30 and 40, keepBytes 60 and nothing dropped yet, 120 falls to 70 and then
  // to 40, so two items go and the newest stays.
  if (dropMore) {
    do {
      remaining -= itemHeld_[static_cast<std::size_t>(drop)];
      ++drop;
    } while (remaining > limit.keepBytes && drop < count - 1);
  }
  // A single item above maxBytes ends here; no revision has been drawn, so the log is as it was.
  if (!dropMore && drop == 0) return false;

  std::int64_t droppedBytes = 0;
  // Skipped bytes count the lines' full size in the file, unlike the budget above, which counts
  // only what is held.
  for (std::int64_t i = 0; i < drop; ++i) droppedBytes += itemBytes_[static_cast<std::size_t>(i)];
  // Must run before the items go. Once set, the text is returned by firstUserText itself, so later
  // trims keep the same first prompt.
  trimmedFirstUserText_ = firstUserText();
  revision_ = ChatRevision::next();
  skippedBytes_ += static_cast<std::uint64_t>(droppedBytes);
  bytes_ -= droppedBytes;
  held_ = remaining;
  trimmedItems_ += drop;

  const auto dropped = static_cast<std::size_t>(drop);
  // The ids are read from the items, so this has to come before they are erased. An id removed
  // here would be accepted as new if its record came again.
  for (std::size_t i = 0; i < dropped; ++i) {
    const std::string& id = items_[i].id();
    turnDurations_.erase(id);
    itemIDs_.erase(id);
  }
  items_.erase(items_.begin(), items_.begin() + drop);
  // With 5 items dropped, position 7 becomes 2, while position 3 is gone and is reset.
  for (std::optional<std::size_t>* last : {&lastInterrupted_, &lastUser_}) {
    if (*last && **last >= dropped)
      **last -= dropped;
    else
      last->reset();
  }
  itemRevisions_.erase(itemRevisions_.begin(), itemRevisions_.begin() + drop);
  itemBytes_.erase(itemBytes_.begin(), itemBytes_.begin() + drop);
  itemHeld_.erase(itemHeld_.begin(), itemHeld_.begin() + drop);
  // The marks hold positions from before the cut. Raising the floor sends readers with an older
  // revision to itemRevisions_, which was cut along with the items.
  changeMarks_.clear();
  changeFloor_ = revision_;

  for (auto entry = toolIndex_.begin(); entry != toolIndex_.end();) {
    if (entry->second < dropped) {
      entry = toolIndex_.erase(entry);
    } else {
      entry->second -= dropped;
      ++entry;
    }
  }
  return true;
}

ChatLog ChatLog::trimmed(const Limit& limit) const {
  ChatLog copy = *this;
  copy.trim(limit);
  return copy;
}

// Gives a copy whose items all count as changed, so firstChange answers 0 for any older revision
// unless the log is empty. The byte offset is replaced, not added to.
ChatLog ChatLog::skipping(std::uint64_t bytes) const {
  const std::int64_t revision = ChatRevision::next();
  ChatLog copy = *this;
  std::fill(copy.itemRevisions_.begin(), copy.itemRevisions_.end(), revision);
  copy.revision_ = revision;
  copy.origin_ = revision;
  copy.changeFloor_ = revision;
  copy.skippedBytes_ = bytes;
  copy.changeMarks_.clear();
  return copy;
}

// Finds the lowest index changed after the given revision, or nothing when no item changed since.
std::optional<std::size_t> ChatLog::firstChange(std::int64_t after) const {
  // The marks no longer reach back this far, but each item's latest revision still tells whether
  // it changed.
  if (after < changeFloor_) {
    auto newer = std::find_if(itemRevisions_.begin(), itemRevisions_.end(),
                              [after](std::int64_t revision) { return revision > after; });
    if (newer == itemRevisions_.end()) return std::nullopt;
    return static_cast<std::size_t>(newer - itemRevisions_.begin());
  }
  std::optional<std::size_t> first;
  // With marks (10, index 4), (12, index 2) and (15, index 7), a reader at 11 gets 2 and a reader
  // at 12 gets 7.
  for (const ChangeMark& mark : changeMarks_) {
    if (mark.revision <= after) continue;
    first = first ? std::min(*first, mark.index) : mark.index;
  }
  return first;
}

std::optional<std::string> ChatLog::firstUserText() const {
  // The remembered text wins, since the first user item still held may be a later prompt.
  if (trimmedFirstUserText_) return trimmedFirstUserText_;
  for (const ChatItem& item : items_) {
    if (const auto* user = item.as<ChatItem::User>()) return user->text;
  }
  return std::nullopt;
}

// Searches from the end and sees only items still held, so a reply that was trimmed away is not
// found.
std::optional<std::string> ChatLog::lastAssistantText() const {
  for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
    if (const auto* assistant = item->as<ChatItem::Assistant>()) return assistant->text;
  }
  return std::nullopt;
}

}  // namespace varnel::core
