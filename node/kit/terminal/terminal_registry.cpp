/*
 * Keeps four maps keyed by terminal id under one mutex: the listed entries, last input times, size
 * votes and followers. Calls look a terminal up under the lock, copy its shared pointer and do
 * slow work such as writes and resizes once the lock is gone, while follow and unfollow run inside
 * it. Votes pass through `smallest` to a wanted size, and `apply` hands that to the terminal.
 * `replace` swaps the entries, prunes the other three maps to match and carries followers and
 * voted sizes over to new terminals.
 */
#include "node/kit/terminal/terminal_registry.h"

#include <algorithm>
#include <vector>

namespace varnel::kit {

std::optional<TerminalRegistry::Size> TerminalRegistry::smallest(
    const std::map<base::Uuid, Vote>* votes) {
  if (!votes) return std::nullopt;
  std::optional<Size> out;
  for (const auto& [client, vote] : *votes) {
    if (!vote.visible) continue;
    // The first visible vote seeds the result; starting from a zero size would make every minimum
    // 0. Visible votes of 80x50 and 120x30 beside a hidden 40x10 give 80x30, a size no single
    // client asked for.
    if (!out) {
      out = Size{vote.columns, vote.rows};
      continue;
    }
    out->columns = std::min(out->columns, vote.columns);
    out->rows = std::min(out->rows, vote.rows);
  }
  return out;
}

void TerminalRegistry::apply(const std::optional<Size>& size,
                             const std::shared_ptr<SessionTerminal>& to) {
  // An empty size means "leave it as it is" and a null terminal means there is no process, so
  // callers pass both through unchecked. Runs without the registry's lock.
  if (!size || !to) return;
  // Clamped before the comparison, so a vote below the bounds does not resize every time.
  const Size wanted = SessionTerminal::clamped(size->columns, size->rows);
  if (to->size() == wanted) return;
  to->resize(wanted.columns, wanted.rows);
}

void TerminalRegistry::replace(std::map<base::Uuid, Entry> entries) {
  std::vector<std::pair<std::shared_ptr<SessionTerminal>, Size>> resizes;
  {
    std::lock_guard lock(mutex_);
    // The old list is kept for the comparison below: a terminal counts as new when the pointer
    // under its id differs, not when the id does.
    std::map<base::Uuid, Entry> old = std::move(entries_);
    entries_ = std::move(entries);
    std::erase_if(inputs_, [&](const auto& item) { return !entries_.contains(item.first); });
    std::erase_if(votes_, [&](const auto& item) { return !entries_.contains(item.first); });
    // Must run before `followers_` is pruned: a terminal that left the list still has its
    // followers recorded here, and they have to be taken off it. An entry whose terminal is
    // unchanged is skipped, so its clients keep their stream without a second replay.
    for (const auto& [id, followers] : followers_) {
      const auto before = old.find(id);
      if (before == old.end() || !before->second.terminal) continue;
      const auto now = entries_.find(id);
      if (now != entries_.end() && now->second.terminal == before->second.terminal) continue;
      for (const auto& [client, socket] : followers) before->second.terminal->unfollow(client);
    }
    std::erase_if(followers_, [&](const auto& item) { return !entries_.contains(item.first); });
    for (const auto& [id, entry] : entries_) {
      if (!entry.terminal) continue;
      const auto before = old.find(id);
      if (before != old.end() && before->second.terminal == entry.terminal) continue;
      // A new process of a followed terminal: its followers stay with it.
      if (const auto followers = followers_.find(id); followers != followers_.end())
        for (const auto& [client, socket] : followers->second)
          entry.terminal->follow(client, socket);
      const auto votes = votes_.find(id);
      // With no votes, or hidden ones alone, there is no size and the new terminal keeps the one
      // it was created with.
      if (auto size = smallest(votes == votes_.end() ? nullptr : &votes->second))
        resizes.emplace_back(entry.terminal, *size);
    }
  }
  for (const auto& [terminal, size] : resizes) apply(size, terminal);
}

// Returns a copy, so the caller's shared pointer keeps the terminal alive even if `replace` drops
// it meanwhile. An empty result means not listed; an entry with a null terminal means listed
// without a process.
std::optional<TerminalRegistry::Entry> TerminalRegistry::lookup(
    const base::Uuid& terminalID) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(terminalID);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::optional<base::Date> TerminalRegistry::lastInput(const base::Uuid& terminalID) const {
  std::lock_guard lock(mutex_);
  const auto found = inputs_.find(terminalID);
  if (found == inputs_.end()) return std::nullopt;
  return found->second;
}

bool TerminalRegistry::input(const base::Uuid& terminalID, std::string_view bytes,
                             base::Date now) {
  std::shared_ptr<SessionTerminal> terminal;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(terminalID);
    if (found == entries_.end()) return false;
    // Recorded even when the entry has no process and the bytes go nowhere.
    inputs_.insert_or_assign(terminalID, now);
    terminal = found->second.terminal;
  }
  if (terminal) terminal->send(bytes);
  return true;
}

bool TerminalRegistry::resize(const base::Uuid& terminalID, const base::Uuid& clientID,
                              int columns, int rows, std::optional<bool> visible) {
  std::shared_ptr<SessionTerminal> terminal;
  std::optional<Size> size;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(terminalID);
    if (found == entries_.end()) return false;
    // Checked after the lookup, so the result still tells whether the terminal is listed: 0x40 for
    // a listed one returns true and records no vote.
    if (columns < 1 || rows < 1) return true;
    terminal = found->second.terminal;
    // A plain resize leaves the votes untouched, so the next vote cast or withdrawn computes the
    // size from the votes alone and may override it.
    if (!visible) {
      size = Size{columns, rows};
    } else {
      auto& votes = votes_[terminalID];
      // A hidden vote replaces the client's earlier visible one, which can enlarge the terminal:
      // with 100x50 and 80x60 visible the size is 80x50, and once the second client hides it
      // becomes 100x50.
      votes.insert_or_assign(clientID, Vote{columns, rows, *visible});
      size = smallest(&votes);
    }
  }
  apply(size, terminal);
  return true;
}

// The caller must hold `mutex_`. Empty when the client had no vote here, so that withdrawing
// nothing does not undo a plain resize, and also when no visible vote remains, so the terminal
// keeps its last size.
std::optional<TerminalRegistry::Size> TerminalRegistry::dropVoteLocked(
    const base::Uuid& terminalID, const base::Uuid& clientID) {
  const auto votes = votes_.find(terminalID);
  if (votes == votes_.end() || !votes->second.erase(clientID)) return std::nullopt;
  // Drops the emptied inner map, which invalidates iterators to this element of `votes_`.
  if (votes->second.empty()) {
    votes_.erase(votes);
    return std::nullopt;
  }
  return smallest(&votes->second);
}

void TerminalRegistry::dropVote(const base::Uuid& terminalID, const base::Uuid& clientID) {
  std::shared_ptr<SessionTerminal> terminal;
  std::optional<Size> size;
  {
    std::lock_guard lock(mutex_);
    size = dropVoteLocked(terminalID, clientID);
    if (const auto found = entries_.find(terminalID); found != entries_.end())
      terminal = found->second.terminal;
  }
  apply(size, terminal);
}

void TerminalRegistry::dropVotes(const base::Uuid& clientID) {
  std::vector<std::pair<std::shared_ptr<SessionTerminal>, Size>> resizes;
  {
    std::lock_guard lock(mutex_);
    // The ids are copied first because `dropVoteLocked` may erase the element a loop over `votes_`
    // would be standing on.
    std::vector<base::Uuid> ids;
    for (const auto& [id, votes] : votes_) ids.push_back(id);
    for (const base::Uuid& id : ids) {
      const auto size = dropVoteLocked(id, clientID);
      const auto found = entries_.find(id);
      if (size && found != entries_.end() && found->second.terminal)
        resizes.emplace_back(found->second.terminal, *size);
    }
  }
  for (const auto& [terminal, size] : resizes) apply(size, terminal);
}

bool TerminalRegistry::attach(const base::Uuid& terminalID, const base::Uuid& clientID,
                              std::shared_ptr<http::ServerWebSocket> socket) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(terminalID);
  if (found == entries_.end()) return false;
  // Without a socket nothing is recorded either, and a follower already there under this client id
  // stays.
  if (!socket) return true;
  // Follows before the socket is moved into the book, as the move leaves it null. With no process
  // yet, the book entry alone is enough: `replace` makes the client follow the terminal when one
  // arrives.
  if (found->second.terminal) found->second.terminal->follow(clientID, socket);
  followers_[terminalID].insert_or_assign(clientID, std::move(socket));
  return true;
}

bool TerminalRegistry::detach(const base::Uuid& terminalID, const base::Uuid& clientID) {
  std::shared_ptr<SessionTerminal> terminal;
  std::optional<Size> size;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(terminalID);
    if (found == entries_.end()) return false;
    terminal = found->second.terminal;
    if (const auto followers = followers_.find(terminalID); followers != followers_.end()) {
      if (followers->second.erase(clientID) && terminal) terminal->unfollow(clientID);
      if (followers->second.empty()) followers_.erase(followers);
    }
    // The vote goes even if the client was not following, since a client can vote without
    // attaching.
    size = dropVoteLocked(terminalID, clientID);
  }
  apply(size, terminal);
  return true;
}

void TerminalRegistry::release(const base::Uuid& clientID) {
  {
    std::lock_guard lock(mutex_);
    // Stepped by hand because erasing an emptied follower map invalidates its iterator; `erase`
    // returns the next one.
    for (auto it = followers_.begin(); it != followers_.end();) {
      if (it->second.erase(clientID)) {
        const auto found = entries_.find(it->first);
        if (found != entries_.end() && found->second.terminal)
          found->second.terminal->unfollow(clientID);
      }
      it = it->second.empty() ? followers_.erase(it) : std::next(it);
    }
  }
  // Called after the block above ends, because `dropVotes` locks `mutex_` itself and a
  // `std::mutex` cannot be locked twice by one thread.
  dropVotes(clientID);
}

void TerminalRegistry::drained(const base::Uuid& clientID) {
  // Shared pointers are collected under the lock, so the terminals outlive a concurrent `replace`
  // while `clientDrained` runs without it.
  std::vector<std::shared_ptr<SessionTerminal>> terminals;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, followers] : followers_) {
      if (!followers.contains(clientID)) continue;
      const auto found = entries_.find(id);
      if (found != entries_.end() && found->second.terminal)
        terminals.push_back(found->second.terminal);
    }
  }
  for (const auto& terminal : terminals) terminal->clientDrained(clientID);
}

std::vector<base::Uuid> TerminalRegistry::followed(const base::Uuid& clientID) const {
  std::lock_guard lock(mutex_);
  std::vector<base::Uuid> out;
  for (const auto& [id, followers] : followers_)
    if (followers.contains(clientID)) out.push_back(id);
  return out;
}

}  // namespace varnel::kit
