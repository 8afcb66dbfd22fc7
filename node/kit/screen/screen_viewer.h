#pragma once
// ScreenOutbox and ScreenViewer: one viewer of the screen, its bounded queue and its
// queued writer.
//
// The outbox holds at most 64 entries: video (kind 1), the cursor position (kind 4, only
// the newest kept, in place) and the rest (kinds 2 and 3, texts). Once three video frames
// wait, further deltas are dropped and the viewer waits for a key frame, which throws away
// any stale video still queued; so a slow viewer costs bounded memory and catches up with a
// fresh picture instead of replaying old ones.
//
// The writer has no thread: entries move from the outbox to the viewer's socket while the
// socket's own queue is at or below `kSocketMark`; the socket's drain callback moves more
// as it empties. Whatever the socket does not take stays in the outbox, where stale video
// can still be dropped. Nothing is written under the stream's lock: the stream queues into
// the outbox under it and calls pump() after letting go.
//
// Threading contract: thread-safe; `mutex_` guards the outbox and the flags. Lock order:
// the stream's lock, then a viewer's; onNeedsKey and the socket are called with neither
// held (the socket's own lock is a leaf).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/uuid.h"
#include "http/server/server_websocket.h"
#include "node/kit/screen/screen_frame.h"

namespace varnel::kit {

// The socket a viewer writes to (a ServerWebSocket; tests give their own).
class ScreenViewerSocket {
 public:
  virtual ~ScreenViewerSocket() = default;
  virtual void sendText(std::string_view text) = 0;
  virtual void sendFrame(const ScreenFrame& frame) = 0;
  virtual std::size_t queuedBytes() const = 0;
  // The callback runs (on any thread) when the queue falls to `mark` or below.
  virtual void setDrain(std::size_t mark, std::function<void()> onDrain) = 0;
  // Closes once what is queued is written, at most `grace` seconds from now.
  virtual void finish(double grace) = 0;
  virtual void close() = 0;
  // Closes with a close frame of `code` and `reason`.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  virtual bool isClosed() const = 0;
};

// A ScreenViewerSocket over the server's WebSocket; attached once it is accepted.
class WebSocketViewerSocket final : public ScreenViewerSocket {
 public:
  void attach(std::shared_ptr<http::ServerWebSocket> socket);
  void sendText(std::string_view text) override;
  void sendFrame(const ScreenFrame& frame) override;
  std::size_t queuedBytes() const override;
  void setDrain(std::size_t mark, std::function<void()> onDrain) override;
  void finish(double grace) override;
  void close() override;
  void close(std::uint16_t code, std::string_view reason) override;
  bool isClosed() const override;

 private:
  std::shared_ptr<http::ServerWebSocket> socket() const;
  mutable std::mutex mutex_;
  std::shared_ptr<http::ServerWebSocket> socket_;  // guarded by mutex_
};

class ScreenOutbox {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kMaxVideo = 3;
  enum class Slot { Video, Position, Other };
  using Item = std::variant<ScreenFrame, std::string>;
  enum class Outcome { Ignored, Dropped, Queued, Full };
  struct Next {
    Item item;
    bool needsKey = false;
  };

  Outcome push(const ScreenFrame& frame);
  // Texts go in the `Other` slot; Full at capacity.
  Outcome pushText(std::string text);
  std::optional<Next> next();
  // Drops every queued video frame and waits for a key frame.
  void requireKey();
  std::size_t videoCount() const;
  std::size_t size() const { return entries_.size(); }
  bool waitingForKey() const { return waitingForKey_; }

 private:
  struct Entry {
    Slot slot;
    Item item;
  };
  void dropVideo();
  std::deque<Entry> entries_;
  bool waitingForKey_ = true;
};

class ScreenViewer : public std::enable_shared_from_this<ScreenViewer> {
 public:
  // What the socket may hold before the outbox keeps the rest.
  static constexpr std::size_t kSocketMark = 256 * 1024;
  static constexpr double kFinishGrace = 2.0;

  ScreenViewer(base::Uuid id, std::shared_ptr<ScreenViewerSocket> socket, std::function<void()> onNeedsKey);

  const base::Uuid& id() const { return id_; }
  // Queues under the viewer's lock; Ignored once closed or finishing. Call pump() after.
  ScreenOutbox::Outcome push(const ScreenFrame& frame);
  ScreenOutbox::Outcome pushText(std::string text);
  void requireKey();
  // True when it waits for a key frame with no video queued.
  bool needsKeyFrame() const;
  bool isOpen() const;
  // Starts the writer: hooks the socket's drain and sends what is queued.
  void start();
  // Moves queued entries to the socket while it is at or below the mark.
  void pump();
  // Sends what is queued, then closes.
  void finish();
  // Closes now; nothing queued is sent any more.
  void close();
  // Closes a viewer whose outbox is full: 1008 "too slow" (its one bound for a viewer that
  // stops reading; the server's write deadline does not cut its socket).
  void closeBehind();

 private:
  const base::Uuid id_;
  const std::shared_ptr<ScreenViewerSocket> socket_;
  const std::function<void()> onNeedsKey_;
  mutable std::mutex mutex_;
  ScreenOutbox outbox_;     // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  bool finishing_ = false;  // guarded by mutex_
  bool started_ = false;    // guarded by mutex_
  bool pumping_ = false;    // guarded by mutex_: one pump at a time keeps the order
  bool again_ = false;      // guarded by mutex_: a pump was asked for while one ran
};

}  // namespace varnel::kit
