#pragma once
// ConnectWindow: a loopback stand-in for varnel-net's local window as forwarded ports use it.
// Each connection gets a thread of its own; a CONNECT with the expected mesh secret is
// answered as the test's `Mode` says, and once joined the window is the far end itself
// (it echoes, or floods, or holds still). Test support only.
//
//   ConnectWindow window("secret", {.status = 200, .early = "hello "});
//   window.port();  window.seen();   // the CONNECT heads it read
//
// Thread safety: seen() and the counters from any thread; the destructor closes every
// connection and joins every thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/io/socket.h"
#include "http/io/splice.h"

namespace varnel::kit::testing {

class ConnectWindow {
 public:
  struct Mode {
    int status = 200;
    std::string body;   // of a refusal
    std::string early;  // written right behind the 200 head, in the same write
    enum class Far { Echo, Flood, Hold } far = Far::Echo;
  };

  ConnectWindow(std::string secret, Mode mode) : secret_(std::move(secret)), mode_(std::move(mode)) {
    listener_ = http::Socket::listen("127.0.0.1", 0, 64).value();
    port_ = listener_->localPort();
    acceptor_ = std::thread([this] { run(); });
  }
  ~ConnectWindow() {
    listener_->close();
    acceptor_.join();
    {
      std::lock_guard held(lock_);
      for (auto& socket : open_) socket->close();
    }
    for (auto& thread : threads_) thread.join();
  }
  ConnectWindow(const ConnectWindow&) = delete;
  ConnectWindow& operator=(const ConnectWindow&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> seen() const {
    std::lock_guard held(lock_);
    return seen_;
  }
  std::size_t flooded() const { return flooded_; }

 private:
  void run() {
    for (;;) {
      auto accepted = listener_->accept();
      if (accepted.isError()) return;
      std::lock_guard held(lock_);
      open_.push_back(accepted.value());
      threads_.emplace_back([this, socket = accepted.value()] { serve(socket); });
    }
  }
  void serve(const std::shared_ptr<http::Socket>& socket) {
    auto head = http::readHead(*socket, 30, 65536);
    if (head.isError()) return;
    {
      std::lock_guard held(lock_);
      seen_.push_back(head.value().head);
    }
    if (head.value().head.find("X-Varnel-Mesh: " + secret_ + "\r\n") == std::string::npos) {
      (void)socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 5);
      socket->close();
      return;
    }
    if (mode_.status != 200) {
      (void)socket->write("HTTP/1.1 " + std::to_string(mode_.status) + " No\r\nContent-Length: " +
                              std::to_string(mode_.body.size()) + "\r\n\r\n" + mode_.body,
                          5);
      socket->close();
      return;
    }
    if (socket->write("HTTP/1.1 200 Connection Established\r\n\r\n" + mode_.early, 5).isError()) return;
    switch (mode_.far) {
      case Mode::Far::Echo:
        for (;;) {
          auto bytes = socket->read(65536);
          if (bytes.isError() || !bytes.value() || socket->write(*bytes.value(), 30).isError()) break;
        }
        break;
      case Mode::Far::Flood: {
        const std::string chunk(65536, 'x');
        while (socket->write(chunk, 60).isOk()) flooded_ += chunk.size();
        break;
      }
      case Mode::Far::Hold:
        for (;;) {
          auto bytes = socket->read(65536);
          if (bytes.isError() || !bytes.value()) break;
        }
        break;
    }
    socket->close();
  }

  const std::string secret_;
  const Mode mode_;
  std::shared_ptr<http::Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::string> seen_;                       // guarded by lock_
  std::vector<std::shared_ptr<http::Socket>> open_;     // guarded by lock_
  std::vector<std::thread> threads_;                    // guarded by lock_ (joined after the acceptor)
  std::atomic<std::size_t> flooded_ = 0;
};

}  // namespace varnel::kit::testing
