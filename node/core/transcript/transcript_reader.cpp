#include "node/core/transcript/transcript_reader.h"

#include <utility>

namespace varnel::core {

std::optional<TranscriptBatch> TranscriptReader::read(
    const std::optional<std::string>& following) {
  std::optional<std::uint64_t> reset;
  if (following) reset = source_.follow(*following);
  std::vector<ChatLog::Line> lines = source_.read();
  // A read still inside the line the reading began in has skipped more than
  // the opening said; the chat starts again at the larger count.
  if (const auto skip = source_.newSkip()) reset = skip;
  if (!reset && lines.empty()) return std::nullopt;
  return TranscriptBatch{.reset = reset, .lines = std::move(lines)};
}

}  // namespace varnel::core
