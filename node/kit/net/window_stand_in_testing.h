#pragma once
// Test support, for test programs only: a loopback HTTP server standing in for the helper's
// local window (or a control server), with real sockets. Each connection is served on a
// thread of its own by the handler, which sees the request as sent (raw target, headers,
// body); every request is recorded. A Gate lets a handler hold its answer until the test
// opens it (or the patience runs out, so that a failed test still ends).
//
//   StandInWindow window([](const StandInWindow::Request& r) { return StandInWindow::Answer{200, "{}"}; });
//   NetWindow address = window.address();            // 127.0.0.1 and its port
//   window.count("/status");                         // requests whose target starts so
//
// Thread safety: thread-safe; the destructor closes the listener and joins every thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "base/text/case_mapping.h"
#include "http/socket.h"
#include "node/kit/net/net_records.h"

namespace varnel::kit::stand_in {

class Gate {
 public:
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  // True once opened; false when the patience ran out first.
  bool wait() {
    std::unique_lock guard(mutex_);
    return wake_.wait_for(guard, varnel::test_support::kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
};

class StandInWindow {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::optional<std::string> raw;  // sent instead of a response when set
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit StandInWindow(Handler handler) : handler_(std::move(handler)) {
    listener_ = http::Socket::listen("127.0.0.1", 0, 64).releaseValue();
    port_ = listener_->localPort();
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~StandInWindow() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  NetWindow address() const { return NetWindow{"127.0.0.1", port_}; }
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard guard(mutex_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.target.starts_with(prefix); });
  }

 private:
  void acceptAll() {
    while (true) {
      auto accepted = listener_->accept();
      if (accepted.isError()) return;
      std::lock_guard guard(mutex_);
      threads_.emplace_back([this, socket = accepted.releaseValue()] { serve(socket); });
    }
  }

  void serve(const std::shared_ptr<http::Socket>& socket) {
    std::string buffer;
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto piece = socket->read(65536);
      if (piece.isError() || !piece.value()) return;
      buffer += *piece.value();
    }
    Request request;
    const std::string head = buffer.substr(0, end);
    std::string body = buffer.substr(end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[base::text::asciiLowercased(line.substr(0, colon))] = value;
    }
    const std::size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (body.size() < length) {
      auto piece = socket->read(65536);
      if (piece.isError() || !piece.value()) return;
      body += *piece.value();
    }
    request.body = body;
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }
    const Answer answer = handler_(request);
    if (answer.raw) {
      (void)socket->write(*answer.raw);
    } else {
      (void)socket->write("HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                          std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
    }
    socket->close();
  }

  Handler handler_;
  std::shared_ptr<http::Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
};

}  // namespace varnel::kit::stand_in
