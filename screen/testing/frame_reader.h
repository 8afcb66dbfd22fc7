#pragma once
// Tests only: frames of the helper's protocol, collected from a FrameWriter in
// memory or cut from a byte stream.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "screen/protocol.h"

namespace varnel::screen::testing {

struct Frame {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint64_t value = 0;
  std::vector<std::uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// Cuts whole frames off the front of `bytes`.
inline std::vector<Frame> cutFrames(std::vector<std::uint8_t>& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= kFrameHeaderSize) {
    Frame f;
    f.kind = bytes[at];
    f.flags = bytes[at + 1];
    std::memcpy(&f.value, &bytes[at + 2], 8);
    std::uint32_t length;
    std::memcpy(&length, &bytes[at + 10], 4);
    if (bytes.size() - at - kFrameHeaderSize < length) break;
    f.payload.assign(bytes.begin() + at + kFrameHeaderSize,
                     bytes.begin() + at + kFrameHeaderSize + length);
    frames.push_back(std::move(f));
    at += kFrameHeaderSize + length;
  }
  bytes.erase(bytes.begin(), bytes.begin() + at);
  return frames;
}

// A sink that keeps the frames; waitFor() waits with a deadline.
class CollectingSink final : public FrameSink {
 public:
  bool writeAll(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (Frame& f : cutFrames(pending_)) frames_.push_back(std::move(f));
    changed_.notify_all();
    return true;
  }
  bool flush() override { return true; }

  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Waits up to `seconds` until some frame matches; true when one did.
  bool waitFor(const std::function<bool(const Frame&)>& match, int seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const Frame& f : frames_) {
        if (match(f)) return true;
      }
      return false;
    });
  }
  // Waits up to `seconds` until `count` frames match; true when they did.
  bool waitForCount(const std::function<bool(const Frame&)>& match, std::size_t count,
                    int seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      std::size_t n = 0;
      for (const Frame& f : frames_) n += match(f) ? 1 : 0;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> pending_;
  std::vector<Frame> frames_;
};

}  // namespace varnel::screen::testing
