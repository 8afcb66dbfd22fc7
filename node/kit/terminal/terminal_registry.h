#pragma once
// TerminalRegistry: every terminal the node hosts (each session's agent terminal, each
// shell, the setup terminal) by id, for the client connections' fast path: keystrokes,
// attaches and size votes that reach a terminal without waiting for the node actor.
// The actor replaces the whole list whenever a terminal comes, goes or gets a new
// process (`replace`); connections only read it and keep two small books beside it:
// the last keystroke time per terminal and each client's size vote per terminal.
//
// Clients that attach to a terminal follow its output (SessionTerminal::follow). The
// registry keeps who follows which terminal by id, so that a session's new process (a new
// SessionTerminal under the same id) is followed by the same clients from its start.
//
// A terminal is sized to the smallest visible vote (columns and rows each on their
// own); sizes from clients are clamped to 20-500 columns and 5-200 rows before they
// reach a pty, and sizes below 1 are ignored.
//
//   registry.replace({{sessionID, {terminal}}});
//   registry.input(sessionID, "ls\r", now);        // false: not listed, ask the actor
//   registry.vote(sessionID, clientID, {100, 30, true});
//
// Thread safety: thread-safe. Resizes, writes and catching up a drained client are done
// after the lock is released; following and unfollowing are done under it (so a follow,
// an unfollow and a new process of the same terminal are never reordered): lock order is
// this registry's lock, then a SessionTerminal's, then kit::Terminal's, then a socket's.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/terminal/session_terminal.h"

namespace varnel::kit {

class TerminalRegistry {
 public:
  struct Entry {
    std::shared_ptr<SessionTerminal> terminal;  // absent while a session has no process
  };
  struct Vote {
    int columns = 0;
    int rows = 0;
    bool visible = false;
    bool operator==(const Vote&) const = default;
  };
  using Size = SessionTerminal::Size;

  // Installs a new list; forgets inputs and votes of terminals that left it, and gives
  // a terminal with a new process the size its clients already voted for.
  void replace(std::map<base::Uuid, Entry> entries);
  std::optional<Entry> lookup(const base::Uuid& terminalID) const;
  std::optional<base::Date> lastInput(const base::Uuid& terminalID) const;

  // The fast input path: records the time and queues the bytes on the terminal's process
  // (dropped when it has none). False when the terminal is not listed.
  bool input(const base::Uuid& terminalID, std::string_view bytes, base::Date now);
  // A client's vote (`visible` set) or, without `visible`, a plain resize. False when
  // the terminal is not listed. Non-positive sizes change nothing.
  bool resize(const base::Uuid& terminalID, const base::Uuid& clientID, int columns, int rows,
              std::optional<bool> visible);
  // Withdraws a client's vote for one terminal, or for all, and resizes what that changes.
  void dropVote(const base::Uuid& terminalID, const base::Uuid& clientID);
  void dropVotes(const base::Uuid& clientID);

  // The client follows the terminal's output on `socket` (the replay first; without a
  // socket nothing is sent). False when the terminal is not listed.
  bool attach(const base::Uuid& terminalID, const base::Uuid& clientID,
              std::shared_ptr<http::ServerWebSocket> socket);
  // Stops following and withdraws the client's vote. False when the terminal is not listed.
  bool detach(const base::Uuid& terminalID, const base::Uuid& clientID);
  // A departing client: stops following every terminal and withdraws its votes.
  void release(const base::Uuid& clientID);
  // The client's socket drained to its low watermark: each terminal it follows sends what
  // it missed.
  void drained(const base::Uuid& clientID);
  // The terminals the client follows (tests).
  std::vector<base::Uuid> followed(const base::Uuid& clientID) const;

  // The smallest visible columns and rows of the votes; nothing without a visible vote.
  static std::optional<Size> smallest(const std::map<base::Uuid, Vote>* votes);

 private:
  static void apply(const std::optional<Size>& size, const std::shared_ptr<SessionTerminal>& to);
  std::optional<Size> dropVoteLocked(const base::Uuid& terminalID, const base::Uuid& clientID);

  mutable std::mutex mutex_;
  std::map<base::Uuid, Entry> entries_;
  std::map<base::Uuid, base::Date> inputs_;
  std::map<base::Uuid, std::map<base::Uuid, Vote>> votes_;
  std::map<base::Uuid, std::map<base::Uuid, std::shared_ptr<http::ServerWebSocket>>> followers_;
};

}  // namespace varnel::kit
