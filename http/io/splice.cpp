#include "http/io/splice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace varnel::http {

namespace {

// One direction of a splice: bytes read from `from` still to be written to `to`.
struct Flow {
  int from = -1;
  int to = -1;
  std::string bytes;
  std::size_t sent = 0;
  // Since the last write that made progress while bytes were waiting.
  std::chrono::steady_clock::time_point since{};
  bool pending() const { return sent < bytes.size(); }
};

enum class Step { Going, Ended };

// Writes what the socket takes now; a flow written out drops its buffer, so an idle
// splice holds none (100 idle tunnels held 13 MiB of buffers otherwise).
Step flush(Flow& flow) {
  while (flow.pending()) {
    const ssize_t n = ::send(flow.to, flow.bytes.data() + flow.sent, flow.bytes.size() - flow.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      flow.sent += static_cast<std::size_t>(n);
      flow.since = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Going;
    return Step::Ended;
  }
  std::string().swap(flow.bytes);
  flow.sent = 0;
  return Step::Going;
}

// Reads one chunk when the flow has room, and passes it on at once.
Step pull(Flow& flow, std::size_t chunk) {
  flow.bytes.resize(chunk);
  ssize_t n;
  do {
    n = ::recv(flow.from, flow.bytes.data(), chunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    std::string().swap(flow.bytes);
    return Step::Going;
  }
  if (n <= 0) return Step::Ended;
  flow.bytes.resize(static_cast<std::size_t>(n));
  flow.sent = 0;
  flow.since = std::chrono::steady_clock::now();
  return flush(flow);
}

// Copies both ways on the calling thread until either direction ends or a write stalls.
// While a flow holds bytes its source is not read, so each direction keeps at most one
// chunk; the other direction goes on meanwhile.
void copyBothWays(int a, int b, std::string toB, std::string toA, const SpliceOptions& options) {
  if (options.stop >= 0) {
    pollfd stopped{options.stop, POLLIN, 0};
    if (::poll(&stopped, 1, 0) > 0) return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::array<Flow, 2> flows{Flow{a, b, std::move(toB), 0, now}, Flow{b, a, std::move(toA), 0, now}};
  const auto stall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.writeStall));
  for (Flow& flow : flows) {
    if (flush(flow) == Step::Ended) return;
  }
  // A source that hung up is left out of the poll (it would report itself at once, over
  // and over) until what it sent has been written; then the splice ends.
  std::array<bool, 2> hungUp{false, false};
  for (;;) {
    std::array<pollfd, 3> entries{};
    entries[2] = pollfd{options.stop, POLLIN, 0};
    int timeout = -1;
    const auto at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 2; ++i) {
      const Flow& mine = flows[i];
      const Flow& other = flows[1 - i];
      if (hungUp[i] && !mine.pending()) return;
      entries[i].fd = hungUp[i] ? -1 : mine.from;
      entries[i].events = static_cast<short>((mine.pending() ? 0 : POLLIN) |
                                             (other.pending() ? POLLOUT : 0));
      if (other.pending()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(other.since + stall - at).count();
        if (left <= 0) return;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
    }
    // A hung-up side still takes the other flow's writes: poll it for those alone.
    for (std::size_t i = 0; i < 2; ++i) {
      if (hungUp[i] && flows[1 - i].pending()) {
        entries[i].fd = flows[i].from;
        entries[i].events = POLLOUT;
      }
    }
    const int ready = ::poll(entries.data(), entries.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[2].fd >= 0 && entries[2].revents != 0) return;
    for (std::size_t i = 0; i < 2; ++i) {
      Flow& mine = flows[i];
      Flow& other = flows[1 - i];
      const short got = entries[i].revents;
      if (got == 0 || entries[i].fd < 0) continue;
      if ((got & POLLNVAL) != 0) return;
      if (other.pending() && (got & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        if (flush(other) == Step::Ended) return;
      }
      if (!hungUp[i] && !mine.pending() && (got & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (pull(mine, options.chunk) == Step::Ended) return;
      } else if (!hungUp[i] && (got & (POLLERR | POLLHUP)) != 0) {
        if ((got & POLLERR) != 0) return;
        hungUp[i] = true;
      }
    }
  }
}

}  // namespace

SocketResult<std::shared_ptr<Socket>> dialTCP(const std::string& host,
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
    return SocketError{"inet_pton(" + host + ")", EINVAL};
  }
  const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return SocketError{"socket", errno};
  int result = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), length);
  if (result != 0 && errno != EINPROGRESS) {
    const int code = errno;
    ::close(descriptor);
    return SocketError{"connect", code};
  }
  if (result != 0) {
    pollfd waiting{descriptor, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(descriptor);
        return SocketError{"connect", ETIMEDOUT};
      }
      result = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (result > 0) break;
      if (result < 0 && errno != EINTR) {
        const int code = errno;
        ::close(descriptor);
        return SocketError{"poll", code};
      }
    }
    int code = 0;
    socklen_t codeLength = sizeof(code);
    ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &code, &codeLength);
    if (code != 0) {
      ::close(descriptor);
      return SocketError{"connect", code};
    }
  }
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!setNonBlocking(descriptor, false)) {
    const int code = errno;
    ::close(descriptor);
    return SocketError{"fcntl", code};
  }
  return Socket::adopt(descriptor, host);
}

base::Result<ReadHead, std::string> readHead(Socket& socket, double seconds,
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

void splice(std::shared_ptr<Socket> a, std::shared_ptr<Socket> b,
            SpliceOptions options) {
  // Bytes the sockets were adopted with come after those the caller already read.
  std::string toB = std::move(options.firstToB) + a->takePending();
  std::string toA = std::move(options.firstToA) + b->takePending();
  const int first = a->releaseDescriptor();
  const int second = b->releaseDescriptor();
  if (first >= 0 && second >= 0) copyBothWays(first, second, std::move(toB), std::move(toA), options);
  for (const int descriptor : {first, second}) {
    if (descriptor < 0) continue;
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
  }
  a->close();
  b->close();
}

}  // namespace varnel::http
