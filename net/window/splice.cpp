#include "net/window/splice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/async/detached_thread.h"

namespace varnel::net {

namespace {

// Copies until end of stream, a failure or a stalled write.
void copyInto(http::Socket& from, http::Socket& to, const std::string& first,
              const SpliceOptions& options) {
  if (!first.empty() && to.write(first, options.writeStall).isError()) return;
  // A read takes a buffer of the whole chunk while it blocks, so an idle tunnel waits for
  // data first and holds none (100 idle tunnels held 13 MiB of buffers otherwise).
  constexpr double kIdleWait = 600;
  for (;;) {
    const auto waitStart = std::chrono::steady_clock::now();
    if (!from.waitReadable(kIdleWait)) {
      // Before its time-out, a false means the socket failed or was closed.
      if (std::chrono::steady_clock::now() - waitStart <
          std::chrono::duration<double>(kIdleWait / 2)) {
        return;
      }
      continue;
    }
    auto bytes = from.read(options.chunk);
    if (bytes.isError() || !bytes.value()) return;
    if (to.write(*bytes.value(), options.writeStall).isError()) return;
  }
}

struct SpliceEnds {
  std::mutex lock;
  std::condition_variable signal;
  int ended = 0;  // guarded by lock
};

}  // namespace

http::SocketResult<std::shared_ptr<http::Socket>> dialTCP(const std::string& host,
                                                          std::uint16_t port, double seconds) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return http::SocketError{"inet_pton(" + host + ")", EINVAL};
  }
  const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return http::SocketError{"socket", errno};
  int result = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), length);
  if (result != 0 && errno != EINPROGRESS) {
    const int code = errno;
    ::close(descriptor);
    return http::SocketError{"connect", code};
  }
  if (result != 0) {
    pollfd waiting{descriptor, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(descriptor);
        return http::SocketError{"connect", ETIMEDOUT};
      }
      result = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (result > 0) break;
      if (result < 0 && errno != EINTR) {
        const int code = errno;
        ::close(descriptor);
        return http::SocketError{"poll", code};
      }
    }
    int code = 0;
    socklen_t codeLength = sizeof(code);
    ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &code, &codeLength);
    if (code != 0) {
      ::close(descriptor);
      return http::SocketError{"connect", code};
    }
  }
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!http::setNonBlocking(descriptor, false)) {
    const int code = errno;
    ::close(descriptor);
    return http::SocketError{"fcntl", code};
  }
  return http::Socket::adopt(descriptor, host);
}

base::Result<ReadHead, std::string> readHead(http::Socket& socket, double seconds,
                                             std::size_t maxBytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string bytes;
  for (;;) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (end + 4 > maxBytes) return std::string("요청 머리가 너무 길어요");
      return ReadHead{bytes.substr(0, end + 4), bytes.substr(end + 4)};
    }
    if (bytes.size() > maxBytes) return std::string("요청 머리가 너무 길어요");
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0 || !socket.waitReadable(left.count())) {
      return std::string("시간 안에 오지 않았어요");
    }
    auto piece = socket.read(maxBytes + 4 - bytes.size());
    if (piece.isError()) return piece.error().description();
    if (!piece.value()) return std::string("연결이 끊겼어요");
    bytes += *piece.value();
  }
}

void splice(std::shared_ptr<http::Socket> a, std::shared_ptr<http::Socket> b,
            SpliceOptions options) {
  auto ends = std::make_shared<SpliceEnds>();
  auto shared = std::make_shared<SpliceOptions>(std::move(options));
  auto finish = [a, b, ends] {
    std::lock_guard guard(ends->lock);
    ++ends->ended;
    a->close();
    b->close();
    ends->signal.notify_all();
  };
  const bool started = base::DetachedThread::start("net-splice", [a, b, shared, finish] {
                         copyInto(*b, *a, shared->firstToA, *shared);
                         finish();
                       }).isOk();
  if (!started) {
    a->close();
    b->close();
    return;
  }
  copyInto(*a, *b, shared->firstToB, *shared);
  finish();
  std::unique_lock guard(ends->lock);
  ends->signal.wait(guard, [&] { return ends->ended == 2; });
}

std::optional<int> responseStatus(const std::string& head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace varnel::net
