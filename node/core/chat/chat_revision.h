#pragma once
// ChatRevision: the one process-wide counter that numbers chat log changes.
//
// Every chat log of the process (hosted sessions, watched subagents, outside
// sessions, history windows) takes its revisions from here, so a revision is
// unique across logs and later changes always carry larger numbers. A reader
// that remembers a revision can ask any log what changed after it.
//
//   std::int64_t a = ChatRevision::next();   // 1 in a fresh process
//   std::int64_t b = ChatRevision::next();   // 2
//
// Thread safety: thread-safe; next() is one atomic increment, safe from any
// thread at the same time (the history window builds logs on blocking threads
// while the node actor builds its own).

#include <cstdint>

namespace varnel::core {

class ChatRevision {
 public:
  ChatRevision() = delete;

  // The next revision: 1 for the first call in the process, then each call one
  // more than the last one handed out anywhere. Never fails, never blocks.
  static std::int64_t next();
};

}  // namespace varnel::core
