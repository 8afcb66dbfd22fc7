#pragma once
// TerminalRig: what terminals run on, for tests and benchmarks: a reactor, a process
// spawner, a blocking pool and an owner actor, with the ERROR lines collected. Terminals
// made with it must be dropped before it; its destruction lets the reactor tear down what
// they handed it.
//
//   TerminalRig rig;
//   auto terminal = Terminal::create(rig.services(), {}, {});
//
// Thread safety: errors() is thread-safe; the rest is set up once.
//
// FrameClient: a WebSocket client on loopback with a small receive buffer that reads only
// when told to (a client that stalls, then catches up), keeping each binary payload.
// Thread safety: none; one thread.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/result.h"
#include "base/testing/loopback_client.h"
#include "http/websocket/websocket_codec.h"
#include "http/io/io_reactor.h"
#include "node/kit/terminal/terminal.h"
#include "platform/process/process_spawner.h"
#include "platform/pty/pty_environment.h"

namespace varnel::kit {

struct TerminalRig {
  TerminalRig() : TerminalRig(nullptr) {}
  // Shares `reactor` (an HTTP server's) instead of making one.
  explicit TerminalRig(http::IoReactor* shared)
      : ownReactor(shared ? nullptr : http::IoReactor::create().releaseValue()),
        reactor(shared ? *shared : *ownReactor) {}

  // Lets the reactor run what dropped terminals handed it (their teardown) before the
  // spawner and the pool go.
  ~TerminalRig() {
    std::promise<void> drained;
    if (reactor.post([&drained] { drained.set_value(); })) drained.get_future().wait();
  }
  TerminalRig(const TerminalRig&) = delete;
  TerminalRig& operator=(const TerminalRig&) = delete;

  Terminal::Services services() {
    return Terminal::Services{.reactor = reactor,
                              .spawner = *spawner,
                              .pool = pool,
                              .owner = owner,
                              .logError = [this](std::string_view line) {
                                std::lock_guard guard(lock);
                                errorLines.emplace_back(line);
                              }};
  }
  std::vector<std::string> errors() {
    std::lock_guard guard(lock);
    return errorLines;
  }
  static platform::PtySpec shell(std::string script) {
    return platform::PtySpec{
        .program = "/bin/sh",
        .arguments = {"-c", std::move(script)},
        .environment = platform::PtyEnvironment::merged({}, {"PATH=/usr/bin:/bin"},
                                                        platform::PtyEnvironment::utf8Locale())};
  }

  // Declared first, destroyed last: teardown jobs of terminals run on it.
  std::unique_ptr<http::IoReactor> ownReactor;
  http::IoReactor& reactor;
  base::SystemClock clock;
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::mutex lock;
  std::vector<std::string> errorLines;
  // Before the pool: a feed job still running as the rig goes hands the exit to it.
  base::SerialExecutor owner{"owner", clock};
  // After what its jobs touch (the spawner, the error lines, the owner): its end waits
  // for them.
  base::BlockingPool pool{clock};
};

// A client socket with a small receive buffer that reads only when told to.
class FrameClient {
 public:
  explicit FrameClient(std::uint16_t port) {
    fd_ = test_support::connectLoopback(port, 4096);
    ok_ = fd_ >= 0;
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ok_ = ok_ && ::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(upgrade.size());
  }
  ~FrameClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Reads until `done` holds for the payloads so far (or the deadline); returns them.
  bool readUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    std::size_t checked = SIZE_MAX;
    while (true) {
      if (checked != payloads_.size()) {
        checked = payloads_.size();
        if (done(payloads_)) break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      timeval wait{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n < 0) continue;
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return true;
  }
  // Takes what the kernel holds for it now, without waiting.
  void readAvailable() {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  const std::vector<std::string>& payloads() const { return payloads_; }

 private:
  void take(std::string_view bytes) {
    in_.append(bytes);
    if (!headDone_) {
      const auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      in_.erase(0, end + 4);
      headDone_ = true;
    }
    while (true) {
      auto decoded = http::WebSocketCodec::decode(in_, 0);
      if (decoded.isError() || !decoded.value()) break;
      payloads_.push_back(decoded.value()->frame.payload);
      in_.erase(0, decoded.value()->size);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool headDone_ = false;
  std::string in_;
  std::vector<std::string> payloads_;
};

}  // namespace varnel::kit
