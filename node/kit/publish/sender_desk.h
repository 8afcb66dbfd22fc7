#pragma once
// SenderDesk: names the share guest beside each user message it typed into a shared
// session, also after the node restarts. A text sent into a shared session is noted with
// its sender and where the chat stood (`noteSent`); each chat update pairs the user items
// that arrived with the noted texts (`matchSenders`) and keeps the pairs in the sender book
// ("senders/<session>.json"), whose names the chat's segments then carry.
//
//   desk->noteSent("fix it", session, "Mina");   // a guest typed it
//   desk->matchSenders(session);                  // once the transcript shows it
//   chat.rebuild(log, cwd, desk->names(session), tail);   // tail named by queuedNames(session)
//
// Writes of one session's file take turns in the order they were asked for, each with the
// names as they were when it was asked; sessions write independently.
//
// Thread safety: affine to the node's executor; files are read and written on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/core/terminal/sent_senders.h"
#include "node/kit/settings/sender_book.h"
#include "node/kit/settings/write_turns.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class SessionHost;
class SessionHub;

class SenderDesk : public std::enable_shared_from_this<SenderDesk> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // The hosted sessions; outlive the desk's calls (its writes never read them).
    SessionHub& sessions;
    // Whether the session has share entries at all (active or paused).
    std::function<bool(const base::Uuid&)> shared;
  };

  // `directory`: the folder "senders" in the data folder.
  static std::shared_ptr<SenderDesk> create(Services services, std::filesystem::path directory);
  // As the node makes it: its folder in the data folder.
  static std::shared_ptr<SenderDesk> create(base::Executor& executor, base::Clock& clock,
                                            platform::LogLines log, SessionHub& sessions,
                                            std::function<bool(const base::Uuid&)> shared,
                                            const std::filesystem::path& dataFolder);

  // Reads the folder on the blocking pool and merges it in; the node's start waits for it.
  base::Task<void> load();
  // A text was sent into the session by the guest named `guest` (none: the owner). Noted
  // only for a hosted, shared session and a text that does not switch the input mode.
  void noteSent(const std::string& text, const base::Uuid& session,
                const std::optional<std::string>& guest);
  // Pairs the user items that arrived with the noted texts and saves what changed.
  void matchSenders(const base::Uuid& session);
  // The session's names (empty when none).
  const SenderBook::Names& names(const base::Uuid& session) const;
  // One name per input the session's agent holds queued, in its order: the sender of a noted
  // text not yet in the transcript (none: the owner's, or not sent through the node).
  std::vector<std::optional<std::string>> queuedNames(const base::Uuid& session) const;
  // The session was closed: its notes and names go, and its file with them.
  void forgetSenders(const base::Uuid& session);
  // Waits for every write asked for so far (the node's stop).
  base::Task<void> flush();

  const SenderBook& book() const { return book_; }

 private:
  SenderDesk(Services services, std::filesystem::path directory);
  void saveSenders(const base::Uuid& session);
  static base::Task<void> write(std::weak_ptr<SenderDesk> weak, base::Uuid session,
                                SenderBook::Names names);

  Services services_;
  SenderBook book_;
  // What was sent into each shared session and not yet matched.
  std::map<base::Uuid, core::SentSenders> sent_;
  // Each session's writes, in the order asked for.
  std::map<base::Uuid, WriteTurns> writes_;
};

}  // namespace varnel::kit
