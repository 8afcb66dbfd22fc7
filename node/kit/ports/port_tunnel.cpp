#include "node/kit/ports/port_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/async/detached_thread.h"
#include "base/text/whitespace.h"
#include "http/client/http_client.h"
#include "http/io/splice.h"
#include "platform/process_table.h"

namespace varnel::kit {

namespace {

// Whether a program accepts TCP connections on 127.0.0.1:port within 0.3 s.
bool someoneAccepts(int port) {
  auto dialled = http::dialTCP("127.0.0.1", static_cast<std::uint16_t>(port), 0.3);
  if (dialled.isError()) return false;
  dialled.value()->close();
  return true;
}

int bindLoopback(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  // The port a forwarded port had before a restart is held in TIME_WAIT by its last
  // connections; a live listener there still refuses the bind.
  const int one = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, PortTunnel::kBacklog) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

int boundPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::vector<int> PortTunnel::preferredLocalPorts(int remotePort, std::optional<int> previous) {
  std::vector<int> candidates;
  if (previous) candidates.push_back(*previous);
  const bool moved = isRemoteAccessPort(remotePort);
  const int first = moved ? remotePort + 10000 : remotePort;
  const int last = moved ? remotePort + 10009 : remotePort + 10;
  for (int port = first; port <= last; ++port) candidates.push_back(port);
  std::vector<int> out;
  std::set<int> seen;
  for (const int port : candidates)
    if (port >= 1 && port <= 65535 && seen.insert(port).second) out.push_back(port);
  return out;
}

std::optional<int> PortTunnel::listen(const std::vector<int>& candidates) {
  for (const int port : candidates) {
    if (someoneAccepts(port)) continue;
    const int descriptor = bindLoopback(port);
    if (descriptor >= 0) return descriptor;
  }
  const int any = bindLoopback(0);
  if (any < 0) return std::nullopt;
  return any;
}

base::Result<PortTunnel::Far, PortTunnel::Failure> PortTunnel::connect(
    const std::string& windowHost, std::uint16_t windowPort, const std::string& secret,
    const std::string& machine, int port, double timeout, const Hold& hold) {
  auto connected = http::Socket::connect(windowHost, windowPort);
  if (connected.isError())
    return Failure{"기기 네트워크 도우미(varnel-net)의 로컬 창구에 닿지 못했어요"};
  std::shared_ptr<http::Socket> socket = connected.releaseValue();
  if (hold && !hold(socket)) {
    socket->close();
    return Failure{"포트 연결을 닫는 중이에요"};
  }
  const std::string target = machine + ":" + std::to_string(port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                              "\r\nX-Varnel-Mesh: " + secret + "\r\n\r\n";
  if (auto written = socket->write(request, timeout); written.isError()) {
    socket->close();
    return Failure{written.error().description()};
  }
  auto head = http::HTTPClient::readHead(*socket, timeout);
  if (head.isError()) {
    socket->close();
    return Failure{head.error().description()};
  }
  auto [answer, rest] = head.releaseValue();
  if (answer.status == 200) return Far{std::move(socket), std::move(rest)};
  auto body = http::HTTPClient::readBody(*socket, answer, std::move(rest), "CONNECT", 5, 65536);
  socket->close();
  std::string text = body.isOk() ? std::string(base::text::trimmingWhitespaceAndNewlines(
                                     http::HTTPClient::Response{.body = body.value()}.text()))
                                 : std::string();
  const std::string status = std::to_string(answer.status);
  return Failure{text.empty() ? "로컬 창구가 거절했어요 (HTTP " + status + ")"
                              : text + " (HTTP " + status + ")"};
}

std::shared_ptr<PortTunnel> PortTunnel::create(base::Uuid id, int listener, std::string label, Open open,
                                               std::function<void()> onChange, Options options) {
  return std::shared_ptr<PortTunnel>(new PortTunnel(id, listener, std::move(label), std::move(open),
                                                    std::move(onChange), std::move(options)));
}

PortTunnel::PortTunnel(base::Uuid id, int listener, std::string label, Open open,
                       std::function<void()> onChange, Options options)
    : id_(id),
      listener_(listener),
      localPort_(boundPort(listener)),
      label_(std::move(label)),
      open_(std::move(open)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!options_.peerOwner) options_.peerOwner = platform::loopbackPeerOwner;
  idle_ = options_.clock.wallDate();
}

PortTunnel::~PortTunnel() {
  stop();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

void PortTunnel::start() {
  std::lock_guard held(lock_);
  if (stopped_ || started_) return;
  started_ = true;
  acceptThread_ = std::thread([this] {
    // Inside too, so that a second stop racing the first waits for it as well.
    if (!running_->enter()) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    acceptLoop();
    running_->leave();
  });
}

void PortTunnel::stop() {
  std::map<const http::Socket*, std::shared_ptr<http::Socket>> taken;
  bool join = false;
  bool again = false;
  {
    std::lock_guard held(lock_);
    again = stopped_;
    stopped_ = true;
    taken.swap(sockets_);
    join = started_;
  }
  if (again) {
    // A second stop also returns only once the connections are out.
    running_->close();
    return;
  }
  if (stopEvent_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopEvent_, &one, sizeof one);
  }
  for (auto& [key, socket] : taken) socket->close();
  if (join && acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id())
    acceptThread_.join();
  else if (acceptThread_.joinable())
    acceptThread_.detach();
  if (!join && listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  running_->close();
}

std::int64_t PortTunnel::connections() const {
  std::lock_guard held(lock_);
  return count_;
}

std::optional<base::Date> PortTunnel::idleSince() const {
  std::lock_guard held(lock_);
  return idle_;
}

void PortTunnel::acceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    const int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waits[1].revents != 0) break;
    if (waits[0].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    char peerText[INET_ADDRSTRLEN] = {};
    char ownText[INET_ADDRSTRLEN] = {};
    const bool named = ::getsockname(accepted, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
                       ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText) &&
                       ::inet_ntop(AF_INET, &own.sin_addr, ownText, sizeof ownText);
    const std::optional<uid_t> owner =
        named ? options_.peerOwner({.listenerAddress = ownText, .listenerPort = ntohs(own.sin_port),
                                    .peerAddress = peerText, .peerPort = ntohs(peer.sin_port)})
              : std::nullopt;
    if (!owner || *owner != options_.owner) {
      ::close(accepted);
      report(owner ? "이 PC의 다른 사용자(uid " + std::to_string(*owner) + ")의 연결이라 끊었어요"
                   : "연결한 프로그램의 사용자를 알 수 없어 끊었어요");
      continue;
    }
    // Counted here, before its thread runs: a connection still waiting for its thread or
    // for the window counts like one being spliced.
    bool full = false;
    {
      std::lock_guard held(lock_);
      full = count_ >= static_cast<std::int64_t>(kMostConnections);
      if (!full) {
        ++count_;
        idle_.reset();
      }
    }
    if (full) {
      ::close(accepted);
      report("연결이 너무 많아 새 연결을 끊었어요");
      continue;
    }
    if (onChange_) onChange_();
    auto client = http::Socket::adopt(accepted, "127.0.0.1");
    // The thread holds no share of the tunnel: stop() waits for it instead, so the tunnel
    // is always destroyed by its owner and never from one of its own threads.
    auto started = base::DetachedThread::start("port-tunnel", [running = running_, this, client] {
      if (!running->enter()) {
        client->close();
        return;
      }
      serve(client);
      running->leave();
    });
    if (started.isError()) {
      client->close();
      ended();
    }
  }
  ::close(listener_);
  listener_ = -1;
}

bool PortTunnel::track(const std::shared_ptr<http::Socket>& socket) {
  std::lock_guard held(lock_);
  if (stopped_) return false;
  sockets_[socket.get()] = socket;
  return true;
}

void PortTunnel::untrack(const std::shared_ptr<http::Socket>& socket) {
  std::lock_guard held(lock_);
  sockets_.erase(socket.get());
}

void PortTunnel::serve(std::shared_ptr<http::Socket> client) {
  if (!track(client)) {
    client->close();
    ended();
    return;
  }
  std::vector<std::shared_ptr<http::Socket>> held;
  auto far = open_([this, &held](const std::shared_ptr<http::Socket>& socket) {
    held.push_back(socket);
    return track(socket);
  });
  if (far.isError()) {
    report(far.error().description);
    client->close();
  } else if (std::shared_ptr<http::Socket> socket = far.value().socket; !track(socket)) {
    socket->close();
    client->close();
  } else {
    http::splice(client, socket,
                 {.firstToA = std::move(far.value().first),
                  .chunk = options_.chunk,
                  .writeStall = options_.writeStall,
                  .stop = stopEvent_});
    untrack(socket);
  }
  for (const auto& socket : held) untrack(socket);
  untrack(client);
  ended();
}

void PortTunnel::ended() {
  {
    std::lock_guard held(lock_);
    --count_;
    if (count_ <= 0) {
      count_ = 0;
      idle_ = options_.clock.wallDate();
    } else {
      idle_.reset();
    }
  }
  if (onChange_) onChange_();
}

void PortTunnel::report(const std::string& text) {
  const base::Date now = options_.clock.wallDate();
  {
    std::lock_guard held(lock_);
    if (lastFailure_ && lastFailure_->first == text && now.secondsSince(lastFailure_->second) < 30) return;
    lastFailure_ = std::pair{text, now};
  }
  options_.log.error("포트 연결(" + label_ + ")을 잇지 못했어요: " + text);
}

}  // namespace varnel::kit
