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
// A read leaves the file it read open, so that readCached can look at it and read what
// it gained with no wait on the disk: a hook then costs the node no trip to the blocking
// pool for a transcript that has not changed, or gained a little that the page cache holds.
//
// Thread safety: one caller at a time (the owner's actor, or the pool while the actor
// waits for it); read does short blocking file reads, readCached never waits.

#include <optional>
#include <string>

#include "node/core/chat/transcript_batch.h"
#include "node/core/transcript/read_only_file.h"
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

  struct CachedRead {
    // False: only read() can tell what is new (nothing below was read).
    bool done = false;
    std::optional<TranscriptBatch> batch;
  };
  // What read(nothing) would give, read with no wait on the disk from the file the last
  // read() left open; not done when that file is gone from its path, became shorter,
  // gained more than `mostBytes` or what it gained is not all in the page cache, or when
  // no file is held (before the first read, or while the followed file is missing).
  CachedRead readCached(std::uint64_t mostBytes);

 private:
  // Keeps the file the tail follows open (reopened when another file is followed or the
  // file was replaced); none while it is missing.
  void holdFile();

  TranscriptSource source_;
  std::optional<ReadOnlyFile> held_;
};

}  // namespace varnel::core
