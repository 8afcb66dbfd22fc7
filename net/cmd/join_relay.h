#pragma once
// The relay side of `join`: from the relay flags it starts the node's relay agent, which
// attaches this PC to the relay and hands browser channels to the local node, or reports
// why it could not. Neither outcome stops `join`.
//
//   auto relay = JoinRelay::start(flags, {.nodeAddr = node, .secret = secret}, reporter, log);
//   ...                           // the mesh node runs
//   relay.reset();                // stops the agent and waits for its thread
//
// Each state the agent reports ("connecting", "online", "failed" and a message) is a
// {"event":"relay","relay":…,"message":…} line with --json ("message" left out when empty),
// else the log line "홈페이지에서 쓰기: <state> (<message>)".
//
// Thread safety: start and the destructor on one thread; the reports come from the agent's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/reporter.h"

namespace varnel::net {

class RelayAgent;
class ShareClient;

struct JoinRelayFlags {
  std::string url;         // --relay-url: wss://host[:port]/path (ws:// to this machine only)
  std::string serviceKey;  // --relay-service-key
  std::string certFile;    // --relay-cert-file
  std::string keyFile;     // --relay-key-file
  std::string renewURL;    // --relay-renew-url
};

struct JoinRelaySetting {
  std::string nodeAddr;  // --node
  std::string secret;    // the mesh secret
};

class JoinRelay {
 public:
  using Log = std::function<void(std::string_view)>;
  // Nothing (and no report) without a certificate file, or when the file does not exist;
  // a start that fails reports "failed" with why and gives nothing.
  static std::unique_ptr<JoinRelay> start(const JoinRelayFlags& flags, const JoinRelaySetting& setting,
                                          const Reporter& reporter, Log log);
  ~JoinRelay();
  JoinRelay(const JoinRelay&) = delete;
  JoinRelay& operator=(const JoinRelay&) = delete;

  // The state reporter of the flags' checks and the agent.
  static void report(const Reporter& reporter, const Log& log, std::string_view state, std::string_view message);

 private:
  explicit JoinRelay(std::unique_ptr<RelayAgent> agent);
  std::unique_ptr<RelayAgent> agent_;
  std::thread loop_;
};

struct JoinShareFlags {
  std::string url;         // --relay-url (its node address: the client endpoint is derived)
  std::string serviceKey;  // --relay-service-key
  std::string keyFile;     // --share-key-file, made on first use
};

// The share client of `join`: sessions other people share with this PC's user. Running from
// start to the destructor; a start that cannot run logs why and gives nothing.
class JoinShares {
 public:
  using Log = std::function<void(std::string_view)>;
  // Nothing (and no line) without a share key file.
  static std::unique_ptr<JoinShares> start(const JoinShareFlags& flags, Log log);
  ~JoinShares();
  JoinShares(const JoinShares&) = delete;
  JoinShares& operator=(const JoinShares&) = delete;

  // For the local window's /shares and /peer/<node>/ws.
  const std::shared_ptr<ShareClient>& client() const { return client_; }

 private:
  explicit JoinShares(std::shared_ptr<ShareClient> client);
  std::shared_ptr<ShareClient> client_;
  std::thread loop_;
};

}  // namespace varnel::net
