#pragma once
// TestWindow: a loopback stand-in for varnel-net's local window, for tests and benchmarks.
// A real HTTP/1.1 listener on its own thread that takes one request per connection, keeps
// what it was sent, refuses (401) a request without the expected "X-Varnel-Mesh" as the
// real window does, and lets the test answer each request by writing to the socket itself
// (so an answer may be a body far larger than memory, written piece by piece).
//
//   TestWindow window("secret", [](const TestWindow::Seen& seen, http::Socket& socket) {
//     TestWindow::answer(socket, 200, {{"Content-Type", "text/plain"}}, "hi");
//   });
//   window.port();  window.seen();
//   joinedNetwork({{"nodekey:b", "B"}});   // the record that lists the window's one peer
//
// Test support only. Thread safety: seen() from any thread; the answer runs on the
// window's own thread, one connection at a time.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/parse/http_request_parser.h"
#include "http/server/http_server.h"
#include "http/io/socket.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit::testing {

// A joined network record listing `machines` (id and name): the PCs a window reaches.
inline wire::WireNet joinedNetwork(const std::vector<std::pair<std::string, std::string>>& machines) {
  wire::WireNet net;
  net.phase = wire::WireNet::Phase::Joined;
  for (const auto& [id, name] : machines) net.machines.push_back({.id = id, .name = name});
  return net;
}

class TestWindow {
 public:
  struct Seen {
    std::string method;
    std::string target;  // as sent
    std::map<std::string, std::string> headers;
    std::string body;
  };
  using Answer = std::function<void(const Seen&, http::Socket&)>;

  TestWindow(std::string secret, Answer answer) : secret_(std::move(secret)), answer_(std::move(answer)) {
    listener_ = http::Socket::listen("127.0.0.1", 0, 64).value();
    port_ = listener_->localPort();
    thread_ = std::thread([this] { run(); });
  }
  ~TestWindow() {
    stopping_ = true;
    listener_->close();
    thread_.join();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint16_t port() const { return port_; }
  // A stand-in `join` (a shell script's text) for a member PC "id-a": ready at once with this
  // window, then running until its input closes.
  std::string readyJoinScript() const {
    return "#!/bin/sh\nread secret; read invite\necho '{\"event\":\"ready\",\"local\":\"127.0.0.1:" +
           std::to_string(port_) + "\",\"id\":\"id-a\",\"hostname\":\"varnel-a\"}'\ncat >/dev/null\n";
  }
  std::vector<Seen> seen() const {
    std::lock_guard held(lock_);
    return seen_;
  }

  // A whole answer with its Content-Length.
  static void answer(http::Socket& socket, int status, std::map<std::string, std::string> headers,
                     const std::string& body) {
    http::HTTPServer::Response response{.status = status, .headers = std::move(headers), .body = body};
    (void)socket.write(response.head() + body, 30);
  }

 private:
  void run() {
    while (!stopping_) {
      auto accepted = listener_->accept();
      if (accepted.isError()) return;
      serve(*accepted.value());
      accepted.value()->close();
    }
  }
  void serve(http::Socket& socket) {
    std::string buffer;
    for (;;) {
      auto parsed = http::HTTPRequestParser::parse(buffer);
      if (parsed.status == http::HTTPRequestParser::Status::Complete) {
        Seen seen{parsed.request.method, parsed.request.path, parsed.request.headers, parsed.request.body};
        {
          std::lock_guard held(lock_);
          seen_.push_back(seen);
        }
        auto mesh = seen.headers.find("x-varnel-mesh");
        if (mesh == seen.headers.end() || mesh->second != secret_) {
          answer(socket, 401, {{"Content-Type", "text/plain; charset=utf-8"}}, "mesh mark missing");
          return;
        }
        answer_(seen, socket);
        return;
      }
      if (parsed.status != http::HTTPRequestParser::Status::Incomplete) return;
      if (!socket.waitReadable(30)) return;
      auto more = socket.read(65536);
      if (more.isError() || !more.value()) return;
      buffer += *more.value();
    }
  }

  const std::string secret_;
  const Answer answer_;
  std::shared_ptr<http::Socket> listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace varnel::kit::testing
