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
  holdFile();
  if (!reset && lines.empty()) return std::nullopt;
  return TranscriptBatch{.reset = reset, .lines = std::move(lines)};
}

TranscriptReader::CachedRead TranscriptReader::readCached(std::uint64_t mostBytes) {
  if (!held_) return {};
  std::optional<std::vector<ChatLog::Line>> lines = source_.readCached(*held_, mostBytes);
  if (!lines) return {};
  const std::optional<std::uint64_t> reset = source_.newSkip();
  if (!reset && lines->empty()) return {.done = true, .batch = std::nullopt};
  return {.done = true, .batch = TranscriptBatch{.reset = reset, .lines = std::move(*lines)}};
}

void TranscriptReader::holdFile() {
  const std::optional<TranscriptTail>& tail = source_.tail();
  if (!tail || !tail->seen()) {
    held_.reset();
    return;
  }
  if (held_) {
    auto stat = held_->cachedStat();
    if (stat.isOk() && stat.value().links > 0 && stat.value().stat.device == tail->device() &&
        stat.value().stat.inode == tail->inode())
      return;
    held_.reset();
  }
  auto file = ReadOnlyFile::open(tail->path());
  if (file.isError()) return;
  auto stat = file.value().stat();
  // Replaced again since the tail read it: the next read holds the new one.
  if (stat.isError() || stat.value().device != tail->device() || stat.value().inode != tail->inode()) return;
  held_ = file.releaseValue();
}

}  // namespace varnel::core
