/*
 * Runs accepts, sends, receives and polls between enter and leave, which count them under lock_,
 * so close can shut the connection down at once yet leave the ::close to the last call still using
 * the descriptor. Reads, writes and waits go to tls_ once startTls has set it, and otherwise to
 * the raw functions; the TLS layer moves its own records through those same raw functions. Reads
 * drain pending_ before they touch the descriptor. errno is copied before a later call can change
 * it and comes back inside a SocketError.
 */
#include "http/io/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>

#include "base/text/utf8.h"
#include "http/io/tls_layer.h"

namespace varnel::http {

std::string SocketError::description() const {
  return operation + " 실패 (오류 " + std::to_string(code) + ")";
}

namespace {

SocketError errorOf(std::string operation, int code) { return SocketError{std::move(operation), code}; }

// SOCK_CLOEXEC in the creating call leaves no moment in which a fork and exec on another thread
// could inherit the descriptor.
SocketResult<int> openStream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorOf("socket", errno);
  return fd;
}

// inet_pton takes only a complete dotted address: "localhost" makes it return 0. It sets no errno
// for that, so EINVAL is supplied here.
SocketResult<sockaddr_in> makeAddress(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return errorOf("inet_pton(" + host + ")", EINVAL);
  }
  return address;
}

// Turns off Nagle's algorithm, so a small write does not wait for earlier data to be acknowledged.
// The result is ignored because the connection works without the option.
void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Changes only O_NONBLOCK and keeps the other status flags; when the mode is already as wanted,
// the second fcntl is skipped. On false, errno is that of the fcntl that failed.
bool setNonBlocking(int descriptor, bool nonBlocking) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(descriptor, F_SETFL, wanted) == 0;
}

Socket::Socket(int descriptor, std::optional<std::string> remoteAddress, std::string pending)
    : remoteAddress_(std::move(remoteAddress)), descriptor_(descriptor), pending_(std::move(pending)) {}

// After releaseDescriptor this does nothing, since closed_ is already set, so the descriptor's new
// owner keeps it open.
Socket::~Socket() {
  close();
}

std::shared_ptr<Socket> Socket::adopt(int descriptor, std::optional<std::string> remoteAddress,
                                      std::string pending) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  return std::shared_ptr<Socket>(new Socket(descriptor, std::move(remoteAddress), std::move(pending)));
}

SocketResult<std::shared_ptr<Socket>> Socket::connect(const std::string& host, std::uint16_t port) {
  // The address first: a text that is not an address leaves no descriptor behind.
  auto address = makeAddress(host, port);
  if (address.isError()) return address.releaseError();
  auto fd = openStream();
  if (fd.isError()) return fd.releaseError();
  int rc;
  do {
    rc = ::connect(fd.value(), reinterpret_cast<const sockaddr*>(&address.value()),
                   sizeof(sockaddr_in));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because ::close may overwrite errno.
    const int code = errno;
    ::close(fd.value());
    return errorOf("connect", code);
  }
  setNoDelay(fd.value());
  return std::shared_ptr<Socket>(new Socket(fd.value(), host, {}));
}

SocketResult<std::shared_ptr<Socket>> Socket::listen(const std::string& host, std::uint16_t port,
                                                     int backlog) {
  auto address = makeAddress(host, port);
  if (address.isError()) return address.releaseError();
  auto fd = openStream();
  if (fd.isError()) return fd.releaseError();
  const int one = 1;
  ::setsockopt(fd.value(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.value(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_in)) != 0) {
    const int code = errno;
    ::close(fd.value());
    return errorOf("bind", code);
  }
  if (::listen(fd.value(), backlog) != 0) {
    const int code = errno;
    ::close(fd.value());
    return errorOf("listen", code);
  }
  return std::shared_ptr<Socket>(new Socket(fd.value(), std::nullopt, {}));
}

// The test of closed_ and the count happen under one lock: a call either sees the close or is
// counted before it. Each successful enter needs exactly one leave; a missing one would keep the
// descriptor open after close.
std::optional<int> Socket::enter() {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  ++inFlight_;
  return descriptor_;
}

// With two calls running, close finds inFlight_ at 2 and only shuts down; the first leave brings
// it to 1, the second to 0, and that one closes the descriptor.
void Socket::leave() {
  std::lock_guard guard(lock_);
  if (--inFlight_ == 0 && closed_ && !released_) {
    released_ = true;
    ::close(descriptor_);
  }
}

void Socket::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  // Wakes every call blocked on the descriptor (recv, send, accept, poll).
  ::shutdown(descriptor_, SHUT_RDWR);
  // With nothing in flight no leave will follow, so the descriptor is released here.
  if (inFlight_ == 0) {
    released_ = true;
    ::close(descriptor_);
  }
}

// Sets both flags without a shutdown, so the connection stays up and a later close returns early.
// pending_ stays behind; takePending still returns it, as it does not look at closed_.
int Socket::releaseDescriptor() {
  std::lock_guard guard(lock_);
  if (closed_ || inFlight_ > 0) return -1;
  closed_ = true;
  released_ = true;
  return descriptor_;
}

std::string Socket::takePending() {
  std::lock_guard guard(lock_);
  std::string out;
  out.swap(pending_);
  return out;
}

bool Socket::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// The handshake runs over the raw functions while tls_ is still empty. tls_ is set only on
// success, so a failed handshake leaves no layer in place.
base::Result<void, std::string> Socket::startTls(const std::string& serverName, const std::string& caFile,
                                                 double seconds) {
  if (tls_) return std::string("TLS가 이미 켜져 있어요");
  auto layer = std::make_unique<TlsLayer>(static_cast<RawStream&>(*this));
  auto done = layer->handshake(serverName, caFile, seconds);
  if (done.isError()) return done;
  tls_ = std::move(layer);
  return {};
}

SocketResult<std::shared_ptr<Socket>> Socket::accept() {
  const auto fd = enter();
  if (!fd) return errorOf("accept", EBADF);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int client;
  do {
    client = ::accept4(*fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  // Copied before leave, which may close the listener and change errno. After a successful accept4
  // the value is not used.
  const int code = errno;
  leave();
  if (client < 0) return errorOf("accept", code);
  // The listener may have been closed just after accept4 took a client. That client is dropped, so
  // a closed listener hands out no connection.
  if (isClosed()) {
    ::close(client);
    return errorOf("accept", EBADF);
  }
  setNoDelay(client);
  char text[64] = {};
  std::optional<std::string> remote;
  if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) {
    remote = base::text::decodeUtf8Lossy(text);
  }
  return std::shared_ptr<Socket>(new Socket(client, std::move(remote), {}));
}

SocketResult<void> Socket::write(std::string_view bytes) {
  if (tls_) return tls_->write(bytes, std::nullopt);
  return rawWrite(bytes, std::nullopt);
}

SocketResult<void> Socket::write(std::string_view bytes, double seconds) {
  if (tls_) return tls_->write(bytes, seconds);
  return rawWrite(bytes, seconds);
}

SocketResult<void> Socket::rawWrite(std::string_view bytes, std::optional<double> seconds) {
  // An empty write makes no system call, so the closed state is checked here to give the same
  // EBADF as other writes.
  if (bytes.empty()) {
    if (isClosed()) return errorOf("send", EBADF);
    return {};
  }
  if (seconds) return rawWriteWithin(bytes, {}, *seconds);
  const auto fd = enter();
  if (!fd) return errorOf("send", EBADF);
  std::size_t sent = 0;
  int failure = 0;
  // One send may take only part: if 4 of 10 bytes go out, the next send starts at offset 4 with 6
  // left. An interrupted send leaves the offset as it was.
  while (sent < bytes.size()) {
    const std::size_t count = std::min<std::size_t>(bytes.size() - sent, INT_MAX);
    const ssize_t n = ::send(*fd, bytes.data() + sent, count, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  leave();
  if (failure != 0) return errorOf("send", failure);
  return {};
}

SocketResult<void> Socket::write(std::string_view head, std::string_view body, double seconds) {
  if (tls_) return tls_->write(head, body, seconds);
  if (head.empty() && body.empty()) return rawWrite(head, seconds);
  return rawWriteWithin(head, body, seconds);
}

// MSG_DONTWAIT makes sendmsg return at once when the send buffer is full, even on a blocking
// descriptor, so the waiting is done by poll and bounded by the deadline. Both views shrink from
// the front as bytes go out.
SocketResult<void> Socket::rawWriteWithin(std::string_view bytes, std::string_view more, double seconds) {
  const auto fd = enter();
  if (!fd) return errorOf("send", EBADF);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int failure = 0;
  while (!bytes.empty() || !more.empty()) {
    // Once the first part is used up, the second takes its place, so the first piece below is
    // never empty.
    if (bytes.empty()) std::swap(bytes, more);
    const std::size_t first = std::min<std::size_t>(bytes.size(), INT_MAX);
    // The two lengths together stay within INT_MAX. iovec wants a non-const pointer, but sending
    // only reads the bytes.
    iovec pieces[2] = {{const_cast<char*>(bytes.data()), first},
                       {const_cast<char*>(more.data()), std::min<std::size_t>(more.size(), INT_MAX - first)}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = pieces[1].iov_len == 0 ? 1 : 2;
    const ssize_t n = ::sendmsg(*fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      const std::size_t done = static_cast<std::size_t>(n);
      // With 4 bytes in the first part and 10 in the second, a send of 6 removes 4 from the first
      // and 2 from the second; the next turn sends the remaining 8.
      const std::size_t fromFirst = std::min(done, bytes.size());
      bytes.remove_prefix(fromFirst);
      more.remove_prefix(done - fromFirst);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = errno;
      break;
    }
    // Rounded up, so 0.3 ms left still gives a 1 ms wait instead of counting as expired. The
    // deadline is checked only when the buffer is full, so even zero seconds sends what fits at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = ETIMEDOUT;
      break;
    }
    pollfd waiting{.fd = *fd, .events = POLLOUT, .revents = 0};
    ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    // The result of poll is not needed, as the next sendmsg shows the state. A close also wakes
    // poll, and this check reports it as EBADF instead of the EPIPE that sendmsg would give.
    if (isClosed()) {
      failure = EBADF;
      break;
    }
  }
  leave();
  if (failure != 0) return errorOf("send", failure);
  return {};
}

SocketResult<bool> Socket::readInto(std::string& buffer, std::size_t maxBytes) {
  if (tls_) return tls_->readInto(buffer, maxBytes);
  return rawReadInto(buffer, maxBytes);
}

SocketResult<bool> Socket::rawReadInto(std::string& buffer, std::size_t maxBytes) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    // Pending bytes are returned alone, without waiting for more from the connection, so a read
    // may give fewer than maxBytes.
    if (!pending_.empty()) {
      const std::size_t n = std::min(pending_.size(), maxBytes);
      buffer.assign(pending_, 0, n);
      pending_.erase(0, n);
      return true;
    }
  }
  const auto fd = enter();
  if (!fd) return false;
  // The string must have its full length before recv writes into it; it is cut to the received
  // count below.
  buffer.resize(std::min<std::size_t>(maxBytes, INT_MAX));
  ssize_t n;
  do {
    n = ::recv(*fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int code = errno;
  leave();
  if (n < 0) {
    buffer.clear();
    // An error that comes with this socket's own close counts as end of stream, not as a failure.
    if (isClosed()) return false;
    return errorOf("recv", code);
  }
  buffer.resize(static_cast<std::size_t>(n));
  // A recv of 0 means the peer has finished, except when 0 bytes were asked for: that gives true
  // with an empty buffer.
  return n > 0 || maxBytes == 0;
}

SocketResult<std::optional<std::string>> Socket::read(std::size_t maxBytes) {
  std::string buffer;
  auto more = readInto(buffer, maxBytes);
  if (more.isError()) return more.releaseError();
  if (!more.value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(buffer));
}

bool Socket::waitReadable(double seconds) {
  if (tls_) return tls_->waitReadable(seconds);
  return rawWaitReadable(seconds);
}

bool Socket::rawWaitReadable(double seconds) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    if (!pending_.empty()) return true;
  }
  const auto fd = enter();
  if (!fd) return false;
  // NaN and negative times become 0, a check without waiting, and 0.0105 s becomes 10 ms. The cap
  // comes before the cast because converting an out-of-range double to int is undefined.
  double ms = std::isnan(seconds) || seconds < 0 ? 0 : std::trunc(seconds * 1000);
  if (ms > INT_MAX) ms = INT_MAX;
  pollfd entry{*fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, static_cast<int>(ms));
  } while (rc < 0 && errno == EINTR);
  leave();
  // The shutdown in close also makes poll report the descriptor ready, so closed_ decides before
  // rc does.
  if (isClosed()) return false;
  return rc > 0;
}

bool Socket::peerClosed() {
  {
    std::lock_guard guard(lock_);
    if (closed_ || !pending_.empty()) return false;
  }
  const auto fd = enter();
  if (!fd) return false;
  bool result = false;
  pollfd entry{*fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) > 0) {
    char byte;
    // MSG_PEEK leaves the byte for the next read, and MSG_DONTWAIT keeps this from blocking if the
    // data is gone after the poll.
    const ssize_t n = ::recv(*fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      result = true;
    } else if (n < 0) {
      // An interrupted or would-block recv says nothing about the peer; other errors, such as
      // ECONNRESET, count as closed.
      result = errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  leave();
  return result;
}

// After a listen on port 0, this is how a caller learns which port the kernel chose.
std::uint16_t Socket::localPort() {
  const auto fd = enter();
  if (!fd) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  leave();
  return port;
}

}  // namespace varnel::http
