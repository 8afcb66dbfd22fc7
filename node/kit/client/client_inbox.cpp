/*
 * Charges each message and its frame bytes before the stream gets it and releases them when the
 * consumer takes it, so the counters cover whatever is queued.
 */
#include "node/kit/client/client_inbox.h"

namespace varnel::kit {

ClientInbox::ClientInbox(Limits limits) : ClientInbox(limits, base::AsyncStream<Entry>::create()) {}

ClientInbox::ClientInbox(Limits limits, base::AsyncStream<Entry>::Pair pair)
    : limits_(limits), writer_(std::move(pair.writer)), stream_(std::move(pair.stream)) {}

bool ClientInbox::noteUnauthenticatedFrame() {
  // fetch_add gives the old value, so adding 1 numbers this frame: with a cap of 64, frame 64
  // passes and frame 65 does not.
  return unauthenticatedFrames_.fetch_add(1) + 1 <= limits_.unauthenticatedFrames;
}

bool ClientInbox::push(wire::ClientMessage message, std::size_t frameBytes) {
  // Only the reactor thread pushes, so reading then adding cannot overshoot the caps.
  if (messages_.load() + 1 > limits_.messages || bytes_.load() + frameBytes > limits_.bytes)
    return false;
  // Counted before the entry is visible: the consumer may take it at once, and its subtraction
  // would wrap an unsigned counter still at zero.
  messages_.fetch_add(1);
  bytes_.fetch_add(frameBytes);
  if (writer_.push(Entry{std::move(message), frameBytes})) return true;
  messages_.fetch_sub(1);
  bytes_.fetch_sub(frameBytes);
  return false;
}

void ClientInbox::finish() { writer_.finish(); }

base::Task<std::optional<wire::ClientMessage>> ClientInbox::next() {
  auto entry = co_await stream_.next();
  if (!entry) co_return std::nullopt;
  messages_.fetch_sub(1);
  bytes_.fetch_sub(entry->bytes);
  co_return std::move(entry->message);
}

}  // namespace varnel::kit
