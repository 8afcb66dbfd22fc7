#pragma once
// RecordingSocket: a ClientSocket that keeps what is queued on it, for tests of the node's
// client handling that need no network. Test support only.
//
// Thread safety: thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "node/kit/client/client_connection.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit::testing {

class RecordingSocket final : public ClientSocket {
 public:
  void sendText(std::string_view text) override { add(std::string(text)); }
  void sendBinary(std::string_view bytes) override { add("binary:" + std::string(bytes)); }
  void finish(double) override { close(1000, {}); }
  void close(std::uint16_t code, std::string_view) override {
    std::lock_guard guard(lock_);
    if (!closed_) closeCode_ = code;
    closed_ = true;
    changed_.notify_all();
  }
  std::uint16_t closeCode() const {
    std::lock_guard guard(lock_);
    return closeCode_;
  }

  std::vector<std::string> frames() const {
    std::lock_guard guard(lock_);
    return frames_;
  }
  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }
  // The "type" of every text frame, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const std::string& frame : frames()) {
      auto decoded = wire::ServerMessage::decode(frame);
      out.push_back(decoded.isOk() ? std::string(decoded.value().type()) : frame);
    }
    return out;
  }
  // Called with each frame as it is queued, on the queuing thread, before it is kept. Set
  // before the socket is shared.
  std::function<void(const std::string& frame)> onFrame;
  // Waits at most 10 s for `count` frames; true when they arrived.
  bool waitFor(std::size_t count) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
  }

 private:
  void add(std::string frame) {
    if (onFrame) onFrame(frame);
    std::lock_guard guard(lock_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> frames_;
  bool closed_ = false;
  std::uint16_t closeCode_ = 0;
};

}  // namespace varnel::kit::testing
