#pragma once
// TranscriptFeed: follows one transcript with a chat log of its own, for a
// subagent the node watches or an agent session that runs outside the node.
//
//   TranscriptFeed feed(ChatLog::Limit::node);
//   if (auto log = feed.follow(path)) publish(*log);   // the new, empty log
//   if (auto log = feed.poll()) publish(*log);         // after new lines
//
// Thread safety: affine to its owner's actor; follow and poll do short blocking
// file reads.

#include <optional>
#include <string>

#include "node/core/chat/chat_log.h"
#include "node/core/transcript/transcript_source.h"

namespace varnel::core {

class TranscriptFeed {
 public:
  explicit TranscriptFeed(std::optional<ChatLog::Limit> limit) : limit_(limit) {}

  // A copy of the new, empty log when the feed switched to the path (nothing is
  // read yet); nothing when it already follows it.
  std::optional<ChatLog> follow(const std::string& path);
  // A copy of the log when new lines changed it; nothing otherwise (also
  // without a path).
  std::optional<ChatLog> poll();

 private:
  TranscriptSource source_;
  ChatLog log_;
  std::optional<ChatLog::Limit> limit_;
};

}  // namespace varnel::core
