#include "node/core/transcript/transcript_reader.h"

#include <utility>

namespace varnel::core {

std::optional<TranscriptBatch> TranscriptReader::read(
    const std::optional<std::string>& following) {
  std::optional<std::uint64_t> reset;
  if (following) reset = source_.follow(*following);
  std::vector<ChatLog::Line> lines = source_.read();
  // A first read that is still inside the line the reading began in has
  // skipped more than the opening said.
  if (reset) reset = source_.skippedBytes();
  if (!reset && lines.empty()) return std::nullopt;
  return TranscriptBatch{.reset = reset, .lines = std::move(lines)};
}

}  // namespace varnel::core
