#pragma once
// RelayAgent: a node's side of the browser relay. It keeps one WebSocket to the relay's
// GET /node, proves that it holds its certificate's key, accepts the end-to-end channels
// that browsers and share guests open through the relay, and hands each channel's first
// request to the forwarder (channel_forwarder.h), which talks to the local node marked as
// the owner's browser or as the share guest. After a lost or refused connection it tries
// again as its RelayDialer says (1 s, 2 s, 4 s … at most 60 s), reporting each state ("connecting", "online", "failed") once. With a renewal URL
// it asks the hosted service for a fresh certificate at half the current one's life, keeps
// it, rewrites the certificate file and tells the relay on the open connection (channels
// stay open); when the service says this PC was revoked it closes the connection and
// reaches the relay no more.
//
//   RelayAgent agent({.relayHost = "relay.example", .relayPort = 443, .identity = id,
//                     .serviceKey = key, .nodeAddr = "127.0.0.1:7780", .secret = secret});
//   std::thread loop([&] { agent.run(); });
//   ...
//   agent.stop(); loop.join();
//
// Bounds: at most 256 channels; a channel queues at most 34 MiB of sealed records that its
// reader has not taken (more closes that channel with "too large", never the connection);
// a message assembles to at most 32 MiB; a record that fails to open ends its channel
// ("out of order"). Sends block while the relay holds the connection back, so a browser that
// stops reading slows its node instead of growing the agent.
//
// Thread safety: run() on one thread; stop() and the accessors from any thread. Every
// channel runs on a thread of its own; each channel's sends are serialised by its send lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "net/relay/key_file.h"
#include "net/relay/relay_dialer.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

// The error texts of the agent's states.
inline constexpr std::string_view kCertRefusedText = "중계기가 이 PC의 인증서를 받지 않았어요";
inline constexpr std::string_view kRevokedText =
    "홈페이지에서 쓰는 PC 목록에서 빠졌어요. 다시 쓰려면 이 PC에서 Varnel Code 계정으로 다시 로그인해 주세요";

class RelayAgent {
 public:
  static constexpr std::size_t kInboxLimit = 35651584;

  struct Options {
    // wss (TLS, the relay's certificate checked for relayHost) unless `plain`: plain ws
    // is for a relay on this machine.
    bool plain = false;
    // A name, a dotted IPv4 or an IPv6 address.
    std::string relayHost;
    std::uint16_t relayPort = 0;
    std::string relayPath = "/node";
    // CA certificates trusted for the relay beside the system's store; empty: the store alone.
    std::string caFile;
    NodeIdentity identity;
    Key32 serviceKey{};
    // host:port of the local node.
    std::string nodeAddr;
    // The per-run mesh secret the forwarder marks requests with.
    std::string secret;
    std::function<void(std::string_view line)> log{};
    std::function<void(std::string_view state, std::string_view message)> onState{};
    // Steady time for back-off and deadlines, wall time for certificate checks.
    const base::Clock* clock = nullptr;
    std::chrono::seconds backoff{1};
    // The name lookup, the connect, TLS and the upgrade together.
    double dialTimeout = 30;
    double proofTimeout = 10;
    double firstRequestTimeout = 30;
    // A ping on the relay connection every interval (on `clock`), each allowed one interval
    // for its pong; a lost pong drops the connection at once.
    double pingInterval = 30;
    // The hosted service's renewal endpoint; empty keeps the certificate as it is.
    std::string renewURL;
    // The certificate file, rewritten after a renewal; empty: not written.
    std::string certPath;
    std::chrono::seconds renewEvery{1800};
    std::chrono::seconds renewRetry{300};
  };

  explicit RelayAgent(Options options);
  ~RelayAgent();
  RelayAgent(const RelayAgent&) = delete;
  RelayAgent& operator=(const RelayAgent&) = delete;

  // The connection loop; returns after stop().
  void run();
  // Ends the loop, the connection and every channel. Idempotent.
  void stop();
  // Channels open now.
  std::size_t channelCount() const;
  // Bytes of records received and not yet taken by their channels, over all channels.
  std::size_t queuedBytes() const;
  bool isRevoked() const;
  // The certificate in use now (renewals replace it).
  std::string certText() const;

  struct Connection;
  struct Channel;

 private:
  struct Attempt {
    std::chrono::steady_clock::duration upFor{};
    RelayError error = RelayError::other("");
  };
  Attempt connect();
  void connectionLoop();
  std::int64_t wallSeconds() const;
  void renewLoop();
  // One renewal unless the last began less than `leastGap` ago.
  void renewIfDue(std::chrono::steady_clock::duration leastGap);
  RelayResult<void> renew();
  void markRevoked();
  void runChannel(const std::shared_ptr<Channel>& channel, const std::string& hello);
  void report(std::string_view state, std::string_view message);

  Options options_;
  std::unique_ptr<base::SystemClock> ownClock_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  RelayDialer dialer_;                   // its state guarded by mu_
  std::shared_ptr<Connection> live_;     // guarded by mu_
  bool revoked_ = false;                 // guarded by mu_; never cleared
  std::mutex renewMu_;                   // held for one whole renewal
  std::optional<std::chrono::steady_clock::time_point> lastRenew_;  // guarded by renewMu_
  std::string lastState_, lastMessage_;  // the loop's thread only
  bool reported_ = false;                // the loop's thread only
};

// Replaces the certificate file whole: written to a temporary file beside it, then renamed
// over it, so a reader sees the old file or the new one, never part of one.
RelayResult<void> writeCertFile(const std::filesystem::path& path, std::string_view text);

}  // namespace varnel::net
