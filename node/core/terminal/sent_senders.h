#pragma once
// SentSenders: who sent which text to a shared session, and where the chat
// stood then, so the sender's name can go on the user item once the
// transcript shows it, and on the inputs the agent still holds queued.
//
//   senders.sent("fix it", "Mina", lastUserId, now);
//   senders.match(log, later);   // {"u7": "Mina"} once the transcript shows it
//
// Thread safety: a plain value; its owner changes it on one actor.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/date.h"
#include "node/core/chat/chat_log.h"

namespace varnel::core {

class SentSenders {
 public:
  struct Entry {
    std::string text{};
    std::optional<std::string> name{};
    // The last user item when it was sent.
    std::optional<std::string> after{};
    base::Date at{};
    bool operator==(const Entry&) const = default;
  };

  static constexpr double lifetime = 600;

  bool isEmpty() const { return entries_.empty(); }
  void sent(std::string text, std::optional<std::string> name, std::optional<std::string> after,
            base::Date at);
  // One label per queued text, in order: the sender of a noted text not matched yet (only a
  // match lets one go past its lifetime, and never while the agent holds it queued).
  std::vector<std::optional<std::string>> names(const std::vector<std::string>& queued) const;
  // User item id to sender name for the items matched now.
  std::map<std::string, std::string> match(const ChatLog& log, base::Date now);

  bool operator==(const SentSenders&) const = default;

 private:
  std::vector<Entry> entries_;
  std::set<std::string> claimed_;
};

}  // namespace varnel::core
