#pragma once
// Socket: a blocking TCP socket that any thread may close at any moment.
//
//   auto listener = Socket::listen("127.0.0.1", 0, 64);       // Result<shared_ptr<Socket>>
//   auto peer = Socket::connect("127.0.0.1", port);           // no name resolution
//   auto named = Socket::dial("relay.example", 443, 30.0);    // names, IPv4 and IPv6
//   named.value()->startTls("relay.example", {}, 30.0);       // then reads and writes are TLS
//   peer.value()->write("hello");
//   auto bytes = peer.value()->read(65536);                   // nothing at end of stream
//
// Every descriptor is created close-on-exec (children never inherit it) and every send
// uses MSG_NOSIGNAL (a peer that went away gives EPIPE, never SIGPIPE). Failures come back
// as `SocketError`: the failing call and its errno.
//
// Thread safety: thread-safe. One thread may block in read, write, accept or waitReadable
// while another closes: the blocked call returns promptly, and the descriptor is released
// exactly once, after the last call that uses it has left (so the number is never reused
// under a running call). Concurrent writes are not serialised: callers that write from
// several threads hold a lock of their own; after startTls one reading thread and one
// writing thread may work at once (the TLS layer orders its records itself).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/io/raw_stream.h"
#include "http/io/socket_error.h"

namespace varnel::http {

struct TlsLayer;

// Lets another thread end a dial under way (its caller stopping): the name lookup's wait,
// the connect, the TLS handshake and the upgrade's waits return at once. Each step of the
// dial names what wakes it (setWake); cancel() runs that under the lock, so a step that
// clears it before releasing what it named is never woken through a stale handle.
class DialCancel {
 public:
  // Idempotent; from any thread.
  void cancel();
  bool cancelled() const;
  // The dial's side: what cancel() is to run from now on (an empty one: nothing). False,
  // and `wake` not kept, when already cancelled.
  bool setWake(std::function<void()> wake);

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;       // guarded by lock_
  std::function<void()> wake_;   // guarded by lock_
};

class Socket final : private RawStream {
 public:
  // Connects to a dotted IPv4 address. Blocks for the system's connect time. Fails with
  // "inet_pton(<host>)" (EINVAL) for any other text, "socket" or "connect".
  static SocketResult<std::shared_ptr<Socket>> connect(const std::string& host, std::uint16_t port);
  // Connects to `host` (a name, a dotted IPv4 address or an IPv6 address) within `seconds`
  // in all: the name is looked up off the calling thread (a lookup that hangs is left
  // behind at the deadline), then each address it gives is tried in the resolver's order
  // until one connects. The error text says which step failed and for which name.
  // `cancel` (when given) ends it early with the text "연결을 그만뒀어요".
  static base::Result<std::shared_ptr<Socket>, std::string> dial(const std::string& host, std::uint16_t port,
                                                                 double seconds, DialCancel* cancel = nullptr);
  // Binds and listens. SO_REUSEADDR is set so a port left in TIME_WAIT by an earlier run
  // can be bound again; a port held by a live socket still fails "bind" with EADDRINUSE.
  static SocketResult<std::shared_ptr<Socket>> listen(const std::string& host, std::uint16_t port,
                                                      int backlog);
  // Takes over a connected descriptor (the reactor's connections handed out for relays).
  // `pending` holds bytes already read from it that the next reads return first.
  static std::shared_ptr<Socket> adopt(int descriptor, std::optional<std::string> remoteAddress,
                                       std::string pending = {});

  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Makes this connected socket the client end of TLS, within `seconds`: the server's
  // certificate must chain to the system's trust store (or the CA certificates in `caFile`,
  // when given) and name `serverName` (sent as SNI unless it is an IP address). Once only,
  // before any other read or write; from then on read, readInto, write and waitReadable
  // carry plaintext. The error text names the host and why (an untrusted or misnamed
  // certificate reads "인증서를 믿을 수 없어요").
  base::Result<void, std::string> startTls(const std::string& serverName, const std::string& caFile,
                                           double seconds);
  // Blocks until a client arrives. A closed listener fails "accept" with EBADF.
  SocketResult<std::shared_ptr<Socket>> accept();
  // Sends every byte, blocking as long as needed. An empty buffer sends nothing. A closed
  // socket fails "send" with EBADF; EINTR is retried.
  SocketResult<void> write(std::string_view bytes);
  // The same, giving up after `seconds` without the whole buffer sent: fails "send" with
  // ETIMEDOUT (part of the bytes may have gone out).
  SocketResult<void> write(std::string_view bytes, double seconds);
  // `head` then `body` as one stream of bytes, within `seconds` as above: on plain TCP in
  // one gathered call, so neither is copied to join them.
  SocketResult<void> write(std::string_view head, std::string_view body, double seconds);
  // Blocks until at least one byte arrives and returns up to maxBytes of them; nothing at
  // the peer's orderly close or when the socket is closed. Fails "recv" with errno.
  SocketResult<std::optional<std::string>> read(std::size_t maxBytes);
  // The same into `buffer` (replacing what it held, its capacity kept), so a stream of reads
  // reuses one allocation: false at the peer's orderly close or when the socket is closed.
  SocketResult<bool> readInto(std::string& buffer, std::size_t maxBytes);
  // Waits up to `seconds` until a read would not block (data, end of stream or an error).
  // False on time-out, on failure and when the socket is closed.
  bool waitReadable(double seconds);
  // Never blocks: true when the peer has closed or reset and nothing is left unread.
  bool peerClosed();
  // The bound local port; 0 when closed or unknown.
  std::uint16_t localPort();
  // The peer's dotted address (accepted), the host text (connected), nothing (listening).
  const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
  // Idempotent; never blocks on the network. Shuts both directions down, which wakes every
  // call blocked on the descriptor; the descriptor is released when the last one leaves.
  void close();
  bool isClosed() const override;
  // Gives the descriptor up to the caller (the reactor takes its listener this way): the
  // socket counts as closed afterwards. -1 when closed or in use by another call.
  int releaseDescriptor();
  // Hands over the bytes given to `adopt` that no read has returned yet (empty when none),
  // for a caller that goes on with the bare descriptor.
  std::string takePending();

 private:
  Socket(int descriptor, std::optional<std::string> remoteAddress, std::string pending);
  // The bare TCP stream, under TLS when it is on.
  SocketResult<void> rawWrite(std::string_view bytes, std::optional<double> seconds) override;
  SocketResult<void> rawWriteWithin(std::string_view bytes, std::string_view more, double seconds);
  SocketResult<bool> rawReadInto(std::string& buffer, std::size_t maxBytes) override;
  bool rawWaitReadable(double seconds) override;
  // The in-flight protocol: nothing when closed, else the descriptor, counted as in use.
  std::optional<int> enter();
  void leave();

  const std::optional<std::string> remoteAddress_;
  mutable std::mutex lock_;
  int descriptor_;             // guarded by lock_ until released
  bool closed_ = false;        // guarded by lock_
  int inFlight_ = 0;           // guarded by lock_
  bool released_ = false;      // guarded by lock_
  std::string pending_;        // guarded by lock_: bytes handed over with an adopted socket
  std::unique_ptr<TlsLayer> tls_;  // set once by startTls, before any concurrent use
};

// Makes a descriptor close-on-exec and non-blocking or blocking; used by the reactor.
bool setNonBlocking(int descriptor, bool nonBlocking);

}  // namespace varnel::http
