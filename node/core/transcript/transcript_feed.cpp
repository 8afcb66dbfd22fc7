#include "node/core/transcript/transcript_feed.h"

#include <utility>

#include "node/core/transcript/transcript_batch.h"

namespace varnel::core {

std::optional<ChatLog> TranscriptFeed::follow(const std::string& path) {
  const std::optional<std::uint64_t> skipped = source_.follow(path);
  if (!skipped) return std::nullopt;
  log_ = ChatLog::empty().skipping(*skipped);
  return log_;
}

std::optional<ChatLog> TranscriptFeed::poll() {
  std::vector<ChatLog::Line> lines = source_.read();
  if (lines.empty()) return std::nullopt;
  if (!log_.apply(TranscriptBatch{.reset = std::nullopt, .lines = std::move(lines)}, limit_)) {
    return std::nullopt;
  }
  return log_;
}

}  // namespace varnel::core
