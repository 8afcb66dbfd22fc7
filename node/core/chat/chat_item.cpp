/*
 * Reads the id with one visitor, so every case needs one.
 */
#include "node/core/chat/chat_item.h"

namespace varnel::core {

const std::string& ChatItem::id() const {
  return std::visit([](const auto& item) -> const std::string& { return item.id; }, value);
}

}  // namespace varnel::core
