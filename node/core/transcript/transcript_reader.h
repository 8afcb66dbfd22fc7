#pragma once
// TranscriptReader: follows the transcript of one hosted session and hands the
// lines that arrived since the last read to the session core as a
// TranscriptBatch (SessionCore::read).
//
//   TranscriptReader reader;
//   if (auto batch = reader.read(core.transcriptPath()))
//     core.read(std::move(*batch), ChatLog::Limit::node, now);
//
// A new path always yields a batch with a reset (even with no lines yet), so the
// receiver empties its chat; the reset counts the bytes before the first whole
// line read, the line the reading began inside included. One read takes at
// most TranscriptTail::maxReadBytes of the file: a reader that is behind
// catches up over several reads.
//
// Thread safety: affine to its owner's actor; every call does short blocking
// file reads.

#include <optional>
#include <string>

#include "node/core/chat/transcript_batch.h"
#include "node/core/transcript/transcript_source.h"

namespace varnel::core {

class TranscriptReader {
 public:
  TranscriptReader() = default;

  // Switches to `following` when it is another path, then reads. Nothing when
  // there is nothing new (same file, no new lines).
  std::optional<TranscriptBatch> read(const std::optional<std::string>& following);
  // The followed transcript has not been there at any read yet (the agent has not written
  // it): a read now costs a failed open and finds nothing.
  bool waitsForFile() const { return source_.waitsForFile(); }

 private:
  TranscriptSource source_;
};

}  // namespace varnel::core
