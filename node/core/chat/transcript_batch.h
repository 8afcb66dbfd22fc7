#pragma once
// TranscriptBatch: what one read of a followed transcript yields for a chat log:
// the lines read, and whether the reader began a new file (then the receiver
// starts its log anew). ChatLog::apply and SessionCore::read take it.
//
//   if (auto batch = reader.read(path)) log.apply(*batch, ChatLog::Limit::node);
//
// Thread safety: a plain value.

#include <cstdint>
#include <optional>
#include <vector>

#include "node/core/chat/chat_log.h"

namespace varnel::core {

struct TranscriptBatch {
  // Present when the reader began a new file: the bytes at the start of that
  // file that the lines do not cover.
  std::optional<std::uint64_t> reset{};
  // The lines read, in file order.
  std::vector<ChatLog::Line> lines{};
  bool operator==(const TranscriptBatch&) const = default;
};

}  // namespace varnel::core
