#include "node/core/transcript/transcript_feed.h"

#include <utility>

#include "node/core/chat/transcript_batch.h"

namespace varnel::core {

std::optional<ChatLog> TranscriptFeed::follow(const std::string& path) {
  const std::optional<std::uint64_t> skipped = source_.follow(path);
  if (!skipped) return std::nullopt;
  log_ = ChatLog::empty().skipping(*skipped);
  return log_;
}

std::optional<ChatLog> TranscriptFeed::poll() {
  std::vector<ChatLog::Line> lines = source_.read();
  // Every read may go on through the line the reading began in: the chat then
  // starts at the larger count of skipped bytes.
  const std::optional<std::uint64_t> skip = source_.newSkip();
  if (lines.empty() && !skip) return std::nullopt;
  if (!log_.apply(TranscriptBatch{.reset = skip, .lines = std::move(lines)}, limit_)) {
    return std::nullopt;
  }
  return log_;
}

}  // namespace varnel::core
