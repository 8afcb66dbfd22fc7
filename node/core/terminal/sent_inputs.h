#pragma once
// SentInputs: the messages the node typed into an agent's terminal until the
// transcript confirms that the agent took them. The chat shows them as pending;
// one that never arrives becomes a failed input the user can send again, and
// the caller is told which ones failed (settle's report), so no message is
// dropped without a word. The agent may take a long message in two parts: the
// first part anchors the item and its wait moves to the rest.
//
//   SentInputs sent;
//   sent.add("hello", "p1", log, now);
//   auto report = sent.settle(log, later);   // report.failed lists "p1" once
//
// Thread safety: a plain value; its owner changes it on one actor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "node/core/chat/chat_item.h"
#include "node/core/chat/chat_log.h"

namespace varnel::core {

class SentInputs {
 public:
  struct Item {
    std::string id{};
    std::string text{};
    bool failed = false;
    // What is still to arrive after the agent took only a first part.
    std::optional<std::string> rest{};
    base::Date sentAt{};
    // Only transcript inputs with a greater serial can confirm the item.
    std::int64_t after = 0;
    std::int64_t origin = 0;

    const std::string& remaining() const { return rest ? *rest : text; }
    bool operator==(const Item&) const = default;
  };

  struct Settled {
    // The items changed.
    bool changed = false;
    // Items that waited `timeout` unconfirmed and are failed from now on:
    // their senders must be told.
    std::vector<std::string> failed{};
    bool operator==(const Settled&) const = default;
  };

  static constexpr double retryAfter = 3;
  static constexpr double timeout = 15;

  bool isEmpty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  const std::string& add(std::string text, std::string id, const ChatLog& log, base::Date at);
  std::vector<PendingInput> pending() const;
  const Item* waiting(std::string_view id) const;
  const Item* failedItem(std::string_view matching) const;
  void markFailed(std::string_view id);
  void retry(std::string_view id, base::Date at);
  Settled settle(const ChatLog& log, base::Date now);
  // Forgets failed items the input box no longer holds; nothing without a box.
  bool forgetFailed(std::optional<std::string_view> prompt);
  void removeAll() { items_.clear(); }

  static bool isTyped(std::string_view text, std::optional<std::string_view> box);
  static bool holds(std::string_view text, std::optional<std::string_view> box);
  static std::optional<std::string> rest(std::string_view sent, std::string_view transcript);

  bool operator==(const SentInputs&) const = default;

 private:
  std::vector<Item> items_;
};

}  // namespace varnel::core
