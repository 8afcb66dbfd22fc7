#pragma once
// ShareClient: this PC's side of the sessions other people share with its user. It holds
// the share passes the hosted service issued for this PC's share key, keeps one WebSocket to
// the relay's client endpoint while at least one pass is live, presents the passes there,
// learns from the relay's node lists which of the owners' nodes are online, and opens
// end-to-end guest channels to those nodes' /ws. A change of passes that the relay cannot
// follow (a pass withdrawn, another recipient, no pass at all) replaces the connection at
// once; after a lost connection it tries again as its RelayDialer says (1 s, 2 s, 4 s … at
// most 60 s).
//
//   ShareClient client({.relayHost = "relay.example", .relayPort = 443,
//                       .serviceKey = serviceKey, .key = shareKey});
//   std::thread loop([&] { client.run(); });
//   auto shared = client.setPasses(passTexts);      // the shared nodes, or why not
//   auto channel = client.openChannel("n1");         // a guest channel to n1's /ws
//   ...
//   client.stop(); loop.join();
//
// Bounds: relay messages of at most 1 MiB; a channel queues at most 34 MiB of records its
// reader has not taken (more closes it "too large"); a message assembles to at most 32 MiB;
// at most 64 passes.
//
// Thread safety: run() on one thread; everything else from any thread. The client's lock
// guards the passes, the listed nodes and the live connection and is never held while
// writing; presenting passes holds the connection's send lock and takes the client's lock
// inside it only to copy the passes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "net/relay/cert.h"
#include "net/relay/channel_io.h"
#include "net/relay/primitives.h"
#include "net/relay/relay_dialer.h"
#include "net/relay/relay_error.h"

namespace varnel::http {
class Socket;
}

namespace varnel::net {

inline constexpr std::string_view kNoPassToPresentText = "보낼 통행증이 없어요";

// One held pass as the local window shows it.
struct SharedNode {
  std::string node;
  std::string owner;
  bool online = false;  // connected, listed by the relay on this connection, not expired
  std::int64_t exp = 0;
  bool operator==(const SharedNode&) const = default;
};

// Why a guest channel did not open.
struct ChannelOpenFailure {
  // True when the relay or the node refused it, or nothing answered: `reason` is the CLOSE
  // word, "offline" or "timeout". False for a reply that failed the handshake.
  bool refused = true;
  std::string reason;
  std::string text;
};

// "공유한 사람의 PC가 채널을 열지 않았어요 (<reason>)".
ChannelOpenFailure channelRefused(std::string_view reason);

// A guest channel, this PC's side: the far end is the owner's node's /ws.
class GuestChannel : public ChannelIO {
 public:
  virtual std::uint32_t id() const = 0;
  // Why the far side ended it ("offline" when the relay connection was lost); empty while
  // it is open or when this side ended it.
  virtual std::string farReason() const = 0;
};

// What the local window does with a request for /peer/<node><path>: serve it as usual (not
// a shared node), answer at once, or pipe it through a guest channel.
struct PeerDecision {
  enum class Kind { NotShared, Answer, Pipe };
  Kind kind = Kind::NotShared;
  int status = 0;
  std::string text;
};

// What the local window uses of the share client: GET and PUT /shares, and the hand-off of
// /peer/<node>/ws for a shared node.
class ShareControl {
 public:
  virtual ~ShareControl() = default;
  virtual std::string publicKey() const = 0;
  virtual RelayResult<std::vector<SharedNode>> setPasses(const std::vector<std::string>& texts) = 0;
  virtual std::vector<SharedNode> shares() const = 0;
  // Reads memory only: safe on the HTTP server's reactor. `headers` with lower-case names.
  virtual PeerDecision checkPeer(std::string_view node, std::string_view path, bool hasQuery,
                                 std::string_view method,
                                 const std::map<std::string, std::string>& headers) const = 0;
  // With the client's connection taken from the server, on a thread of its own: opens the
  // guest channel and pipes the local WebSocket through it until either side ends, or
  // answers why not (403 for a pass refused as unauthorized or expired, else 502).
  virtual void pipePeer(std::shared_ptr<http::Socket> client, const std::string& webSocketKey,
                        const std::string& node) = 0;
};

class ShareClient final : public ShareControl {
 public:
  static constexpr std::size_t kInboxLimit = 35651584;

  struct Options {
    // wss (TLS, the relay's certificate checked for relayHost) unless `plain`: plain ws is
    // for a relay on this machine.
    bool plain = false;
    std::string relayHost;
    std::uint16_t relayPort = 0;
    std::string relayPath = "/client";
    std::string caFile;
    Key32 serviceKey{};
    // This PC's share key.
    X25519PrivateKey key = X25519PrivateKey::generate();
    std::function<void(std::string_view line)> log{};
    // Steady time for back-off and deadlines, wall time for pass expiry.
    const base::Clock* clock = nullptr;
    std::chrono::milliseconds backoff{1000};
    double dialTimeout = 30;
    double openTimeout = 30;
    double pingInterval = 30;
  };

  explicit ShareClient(Options options);
  ~ShareClient();
  ShareClient(const ShareClient&) = delete;
  ShareClient& operator=(const ShareClient&) = delete;

  // This PC's share key as text (base64url of the X25519 public key).
  std::string publicKey() const override;
  // Takes a whole set of pass texts or, on the first failure, none of it (the old set stays).
  RelayResult<std::vector<SharedNode>> setPasses(const std::vector<std::string>& texts) override;
  // One entry per held pass, by node id.
  std::vector<SharedNode> shares() const override;
  // Whether a pass is held for `node` (letter case aside).
  bool holdsPass(std::string_view node) const;
  // Opens a guest channel to the /ws of `node`, a held pass's node reachable now.
  base::Result<std::shared_ptr<GuestChannel>, ChannelOpenFailure> openChannel(std::string_view node);

  PeerDecision checkPeer(std::string_view node, std::string_view path, bool hasQuery, std::string_view method,
                         const std::map<std::string, std::string>& headers) const override;
  void pipePeer(std::shared_ptr<http::Socket> client, const std::string& webSocketKey,
                const std::string& node) override;

  // The connection loop; returns after stop().
  void run();
  // Ends the loop, the connection and every channel. Idempotent.
  void stop();

  struct Connection;
  struct Channel;

 private:
  struct Attempt {
    std::chrono::steady_clock::duration upFor{};
    bool requested = false;
    std::string error;
  };
  Attempt connect();
  void sync(const std::shared_ptr<Connection>& conn);
  void acceptNodes(const std::shared_ptr<Connection>& conn, const std::vector<std::string>& certs);
  std::vector<SharedNode> sharedLocked() const;
  bool anyLiveLocked() const;
  UnixSeconds wallSeconds() const;
  void log(const std::string& line) const;

  Options options_;
  std::unique_ptr<base::SystemClock> ownClock_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  RelayDialer dialer_;                   // its state guarded by mu_
  std::map<std::string, Cert> passes_;   // guarded by mu_: node id → pass
  std::map<std::string, Cert> nodes_;    // guarded by mu_: node id → the relay's listed certificate
  std::shared_ptr<Connection> live_;     // guarded by mu_
};

}  // namespace varnel::net
