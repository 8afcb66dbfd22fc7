/*
 * Pairs noted sends with the user items of a chat log by comparing texts, and yields the sender
 * names by item id. sent() appends an entry, match() uses entries up against the log in the order
 * they were sent, and names() labels queued texts from the entries match() has left. claimed_
 * carries the ids already taken from one match() to the next and is emptied once no entry remains.
 */
#include "node/core/terminal/sent_senders.h"

#include <algorithm>

namespace varnel::core {

void SentSenders::sent(std::string text, std::optional<std::string> name,
                       std::optional<std::string> after, base::Date at) {
  entries_.push_back(Entry{std::move(text), std::move(name), std::move(after), at});
}

std::vector<std::optional<std::string>> SentSenders::names(
    const std::vector<std::string>& queued) const {
  // An entry labels at most one queued text: with a single "old" from A, the queue {"old", "old"}
  // gives A, then nullopt. An entry without a name uses up its text too, and its label stays
  // nullopt.
  std::vector<bool> used(entries_.size(), false);
  std::vector<std::optional<std::string>> out;
  for (const std::string& text : queued) {
    std::optional<std::string> label;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if (used[i]) continue;
      if (!ChatLog::sameInput(entry.text, text)) continue;
      used[i] = true;
      label = entry.name;
      break;
    }
    out.push_back(std::move(label));
  }
  return out;
}

std::map<std::string, std::string> SentSenders::match(const ChatLog& log, base::Date now) {
  std::map<std::string, std::string> result;
  if (entries_.empty()) {
    claimed_.clear();
    return result;
  }
  std::set<std::string> anchors;
  bool unanchored = false;
  for (const Entry& entry : entries_) {
    if (entry.after) {
      anchors.insert(*entry.after);
    } else {
      unanchored = true;
    }
  }
  struct UserItem {
    std::string id;
    std::string text;
  };
  std::vector<UserItem> collected;
  const auto& items = log.items();
  // Walks back from the newest item and stops once the anchors are all seen. An entry without an
  // anchor, or an anchor the log lacks, makes the walk cover the whole log.
  for (std::size_t i = items.size(); i-- > 0;) {
    const auto* user = items[i].as<ChatItem::User>();
    if (!user) continue;
    collected.push_back({user->id, user->text});
    anchors.erase(user->id);
    if (anchors.empty() && !unanchored) break;
  }
  std::reverse(collected.begin(), collected.end());
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < collected.size(); ++i) position[collected[i].id] = i;

  std::vector<Entry> waiting;
  for (Entry& entry : entries_) {
    std::size_t start = 0;
    if (entry.after) {
      const auto found = position.find(*entry.after);
      // Starting past the anchor keeps an older item with the same text from being taken. An
      // anchor not found leaves the start at 0.
      if (found != position.end()) start = found->second + 1;
    }
    bool matched = false;
    for (std::size_t i = start; i < collected.size(); ++i) {
      if (claimed_.count(collected[i].id)) continue;
      if (!ChatLog::sameInput(collected[i].text, entry.text)) continue;
      // Claimed even when the entry has no name, so the next entry with the same text moves on to
      // a later item.
      claimed_.insert(collected[i].id);
      if (entry.name) result[collected[i].id] = *entry.name;
      matched = true;
      break;
    }
    if (!matched) waiting.push_back(std::move(entry));
  }
  // Only a text the transcript has not shown expires, and not while the agent holds it
  // queued behind a long turn: it comes into the transcript once that turn ends.
  const std::vector<PendingInput> queued = log.queuedInputs();
  std::erase_if(waiting, [&](const Entry& entry) {
    // An entry exactly 600 seconds old is still kept.
    if (now.secondsSince(entry.at) <= lifetime) return false;
    return std::none_of(queued.begin(), queued.end(),
                        [&](const PendingInput& input) { return ChatLog::sameInput(input.text, entry.text); });
  });
  entries_ = std::move(waiting);
  if (entries_.empty()) claimed_.clear();
  return result;
}

}  // namespace varnel::core
