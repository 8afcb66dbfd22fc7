/*
 * Hands out the text of whichever case is held, through one generic visitor.
 */
#include "node/core/agent/transcript_entry.h"

namespace varnel::core {

const std::string& ToolResultContent::text() const {
  return std::visit([](const auto& content) -> const std::string& { return content.text; }, value);
}

}  // namespace varnel::core
