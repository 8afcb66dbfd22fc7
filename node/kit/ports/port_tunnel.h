#pragma once
// PortTunnel: the local end of one forwarded port. A listener on 127.0.0.1 of this PC whose
// every connection is joined, byte for byte, to a port of another machine of the device
// network through varnel-net's local window (one CONNECT a connection, `open`).
//
//   auto listener = PortTunnel::listen(PortTunnel::preferredLocalPorts(3000, std::nullopt));
//   auto tunnel = PortTunnel::create(id, std::move(*listener), "desk 3000", open, onChange,
//                                    {.clock = clock, .log = log});
//   tunnel->start();                    // the accept thread
//   tunnel->connections(); tunnel->idleSince();
//   tunnel->stop();                     // every connection closed, its threads ended
//
// Only this user's programs are served: an accepted connection whose other end the kernel's
// socket table gives to another account (or to nobody it can find) is closed unserved, so
// no other account of this PC reaches the peer under this user's mesh identity. Each
// connection is one thread that splices both directions with one bounded chunk each way; a
// side that takes no bytes for `writeStall` seconds ends the connection, and at most
// `kMostConnections` are served at once, counted from accept (later ones are closed there).
//
// Thread safety: thread-safe. `onChange` is called on connection threads, never under the
// tunnel's lock; stop() must not be called from `onChange` or `open`, nor the last share
// dropped there. stop() and the destructor return only once no thread of the tunnel is
// running or will run anything of what `Options`, `open` and `onChange` lent it: the accept
// thread is joined and every connection thread has left (closing the sockets and the stop
// event ends their splices at once; one inside `open` ends with its opener). The threads
// hold no share of the tunnel, so the owner's clock and log may go right after stop().

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/date.h"
#include "base/result.h"
#include "base/uuid.h"
#include "http/io/socket.h"
#include "node/kit/ports/running_threads.h"
#include "platform/instance/log_lines.h"
#include "platform/process_table.h"

namespace varnel::kit {

class PortTunnel : public std::enable_shared_from_this<PortTunnel> {
 public:
  static constexpr std::size_t kMostConnections = 256;
  static constexpr int kBacklog = 64;
  static constexpr std::size_t kMostHeadBytes = 65536;

  struct Failure {
    std::string description;
    bool operator==(const Failure&) const = default;
  };
  // The far side of one connection and the bytes that came behind the window's 200 head.
  struct Far {
    std::shared_ptr<http::Socket> socket;
    std::string first;
  };
  // Hands the tunnel a socket an opener is still setting up, so that stop() closes it (a
  // CONNECT in flight ends at once); false once the tunnel stopped.
  using Hold = std::function<bool(const std::shared_ptr<http::Socket>&)>;
  using Open = std::function<base::Result<Far, Failure>(const Hold& hold)>;

  struct Options {
    base::Clock& clock;
    platform::LogLines log;
    // The account whose programs may connect; the node's own by default.
    uid_t owner = ::getuid();
    // The far side's owner for an accepted loopback connection (by both ends' addresses and
    // ports); the kernel's socket table by default.
    std::function<std::optional<uid_t>(const platform::LoopbackEnds&)> peerOwner;
    double writeStall = 30;
    std::size_t chunk = 65536;
  };

  // Ports 22, 3389 and 5900 are offered 10000 higher.
  static bool isRemoteAccessPort(int port) { return port == 22 || port == 3389 || port == 5900; }
  // The local ports to try, best first: `previous`, then the remote port's range.
  static std::vector<int> preferredLocalPorts(int remotePort, std::optional<int> previous);
  // A listening descriptor on 127.0.0.1: the first candidate nobody accepts on and that
  // binds, else a port the system picks; nothing when even that fails.
  static std::optional<int> listen(const std::vector<int>& candidates);
  // One CONNECT stream to machine:port through the window at host:port; the socket goes to
  // `hold` (when given) before anything is sent on it.
  static base::Result<Far, Failure> connect(const std::string& windowHost, std::uint16_t windowPort,
                                            const std::string& secret, const std::string& machine,
                                            int port, double timeout, const Hold& hold = {});

  // Takes over `listener` (a descriptor from listen()). Nothing runs yet; the tunnel counts
  // as idle from now.
  static std::shared_ptr<PortTunnel> create(base::Uuid id, int listener, std::string label, Open open,
                                            std::function<void()> onChange, Options options);
  ~PortTunnel();
  PortTunnel(const PortTunnel&) = delete;
  PortTunnel& operator=(const PortTunnel&) = delete;

  const base::Uuid& id() const { return id_; }
  int localPort() const { return localPort_; }
  void start();
  // Closes the listener and every connection; returns once the accept thread and every
  // connection thread have ended. Safe to call again (also waiting) and on a tunnel never
  // started. Blocks: never on an executor.
  void stop();

  std::int64_t connections() const;
  // Since when no connection has been open; nothing while one is.
  std::optional<base::Date> idleSince() const;

 private:
  PortTunnel(base::Uuid id, int listener, std::string label, Open open, std::function<void()> onChange,
             Options options);
  void acceptLoop();
  void serve(std::shared_ptr<http::Socket> client);
  bool track(const std::shared_ptr<http::Socket>& socket);
  void untrack(const std::shared_ptr<http::Socket>& socket);
  void ended();
  void report(const std::string& text);

  const base::Uuid id_;
  int listener_;
  int localPort_ = 0;
  const std::string label_;
  const Open open_;
  const std::function<void()> onChange_;
  Options options_;
  int stopEvent_ = -1;  // an eventfd: readable once stopped, ends the accept wait and splices

  mutable std::mutex lock_;
  bool stopped_ = false;                                  // guarded by lock_
  bool started_ = false;                                  // guarded by lock_
  std::map<const http::Socket*, std::shared_ptr<http::Socket>> sockets_;  // guarded by lock_
  std::int64_t count_ = 0;                                // guarded by lock_: accepted, not yet ended
  std::optional<base::Date> idle_;                        // guarded by lock_
  std::optional<std::pair<std::string, base::Date>> lastFailure_;  // guarded by lock_
  std::thread acceptThread_;                              // joined by the first stop
  // The connection threads, waited for by stop().
  const std::shared_ptr<RunningThreads> running_ = std::make_shared<RunningThreads>();
};

}  // namespace varnel::kit
