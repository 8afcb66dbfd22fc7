#pragma once
// ChannelInbox: the sealed records a relay connection's read loop received for one channel
// and that channel's reader has not taken yet, bounded by bytes. The read loop never waits
// on it: a record that would pass the limit drops the whole queue and marks it overflowed,
// and the caller closes that channel ("too large") without disturbing the connection.
//
//   if (inbox.push(payload)) closeTooLargeSoon();      // the read loop
//   auto popped = inbox.pop(record, deadline, clock);  // the channel's reader: record.payload()
//
// Thread safety: every member may be called from any thread; one reader pops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"

namespace varnel::net {

class ChannelInbox {
 public:
  explicit ChannelInbox(std::size_t limit) : limit_(limit) {}

  // True when this record took the queue past its limit: the queue is dropped then, and
  // the caller must close the channel "too large" (once; the records after it are ignored).
  bool push(std::string_view payload);
  // The same for a record that is `message` past its first `offset` bytes (a frame's
  // header): the received buffer is queued as it is, never copied.
  bool push(std::string&& message, std::size_t offset);

  // A queued record: `bytes` past `offset`.
  struct Record {
    std::string bytes;
    std::size_t offset = 0;
    std::string_view payload() const { return std::string_view(bytes).substr(offset); }
  };
  // No more records; a reader waiting sees the end after what is queued.
  void end();
  std::size_t queuedBytes() const;

  enum class Pop { Item, Ended, Overflow, Timeout };
  // The next record, waiting until `deadline` on `clock` (none: without end).
  Pop pop(Record& out, std::optional<std::chrono::steady_clock::time_point> deadline,
          const base::Clock& clock);

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Record> items_;       // guarded by mu_
  std::size_t size_ = 0;           // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  bool overflowed_ = false;        // guarded by mu_
};

}  // namespace varnel::net
