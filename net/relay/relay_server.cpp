/*
 * Relays binary frames between browsers and nodes over WebSockets, after checking the certificate
 * of each side. A connection is upgraded, proves itself, is registered in the tables and then
 * exchanges frames through routes that translate channel numbers; its end undoes all of that. Text
 * messages carry control records and binary ones carry channel frames. Work on connections runs on
 * the reactor thread, while the mutex lets stats() read the tables from elsewhere. A full
 * destination makes the source hold its frames and stop reading until room returns.
 */
#include "net/relay/relay_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket_codec.h"
#include "net/relay/cert.h"
#include "net/relay/frame.h"
#include "net/relay/node_proof.h"
#include "platform/secure_random.h"

namespace varnel::net {

namespace {

using http::HTTPServer;
using http::ServerWebSocket;
using http::WebSocketMessage;
using base::WireJSON;

// Close codes of the relay.
constexpr std::uint16_t kCloseGoingAway = 1001;
// 1008 is the standard policy violation code; the codes from 4000 up lie in the range WebSocket
// leaves to applications.
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseReplaced = 4000;
constexpr std::uint16_t kCloseExpired = 4001;

// Takes the members by value so the strings can be moved into the record. They are written in the
// order given, which puts "type" first in the records built here.
std::string controlText(std::vector<std::pair<std::string, std::string>> members) {
  WireJSON record = WireJSON::object();
  for (auto& [key, value] : members) record.set(key, WireJSON::string(std::move(value)));
  return base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten}).value();
}

// A control record read from a text message: its type and members (nothing when not JSON
// of an object).
std::optional<WireJSON> readControlRecord(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  return parsed.releaseValue();
}

// A missing member and one that is not a string both read as empty, so callers refuse either with
// the same comparison they use for a wrong value.
std::string relayStringMember(const WireJSON& record, std::string_view key) {
  const WireJSON* value = record[key];
  return value != nullptr && value->stringValue() != nullptr ? *value->stringValue() : "";
}

}  // namespace

struct Route;

// One WebSocket of a node or a client. Reactor thread only; the maps that list it are
// guarded by the server lock.
struct RelayConn {
  enum class Role { Node, Client };
  // Moves forward only: Proving to Registered to Ended, or straight from Proving to Ended when the
  // peer leaves or is refused early.
  enum class Phase { Proving, Registered, Ended };
  Role role = Role::Node;
  Phase phase = Phase::Proving;
  std::shared_ptr<ServerWebSocket> ws;
  // Keyed by the channel number as this connection knows it; the same Route sits in the other
  // side's table under that side's number.
  std::unordered_map<std::uint32_t, std::shared_ptr<Route>> routes;
  // Node.
  Cert cert;
  // The last channel number handed out on this node; openChannel advances it.
  std::uint32_t next = 0;
  std::optional<X25519PrivateKey> challengeKey;
  std::string challengeNonce;
  // Client.
  std::string sub;
  std::map<std::string, Cert> passes;  // by node id
  // Set while a node list is already posted for this client, so a burst of changes produces one
  // list.
  bool signalPending = false;
  // The text of the last list sent. It has no value before the first list, so even a list without
  // nodes is sent once.
  std::optional<std::string> lastList;
  std::uint64_t passTimer = 0;
  // Both.
  std::int64_t expiry = 0;
  // For every timer field here, 0 means that no timer is set.
  std::uint64_t expiryTimer = 0;
  std::uint64_t firstTimer = 0;  // the proof or first certificate must come before it
  std::uint64_t pingTimer = 0;
  // Set once a close has been started; from then on messages from the peer are ignored and no
  // further frames are queued to it.
  bool closing = false;
  // Frames this connection sent that wait for room at their destination, in order. While
  // any wait, this connection's reading is paused.
  struct Held {
    // Weak, so a waiting frame does not keep a departed destination alive; drainHeld drops the
    // frame when the lock fails.
    std::weak_ptr<RelayConn> to;
    std::string frame;
  };
  std::deque<Held> held;
  std::atomic<std::size_t> heldBytes = 0;  // written on the reactor, read by stats
  // Sources whose frames wait for room here.
  std::vector<std::weak_ptr<RelayConn>> waiters;
};

// One open channel, shared by the route tables of both ends. The links back are weak because the
// connections own the route; strong ones would form a cycle that outlives both sockets.
struct Route {
  std::weak_ptr<RelayConn> browser;
  std::uint32_t browserCh = 0;
  std::weak_ptr<RelayConn> node;
  std::uint32_t nodeCh = 0;
};

// Callbacks and timers take weak pointers to this state and lock them when they run, so work still
// pending at shutdown finds nothing to do instead of a destroyed object.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  Options options;
  base::SystemClock systemClock;           // used when the options give no clock
  const base::Clock* clock = nullptr;
  HTTPServer* server = nullptr;
  mutable std::mutex mu;  // guards the tables below and every connection's routes
  // Keyed by account and node id, so one account's nodes lie next to each other and an id is
  // unique only within its account.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<RelayConn>> nodes;
  // Registered clients by their own account.
  std::map<std::string, std::set<std::shared_ptr<RelayConn>>> browsers;
  // Clients by the account that owns a node they hold a pass for; nodesChanged uses it to reach
  // guests as well as the owner's own browsers.
  std::map<std::string, std::set<std::shared_ptr<RelayConn>>> holders;
  // Every connection from its upgrade to its end (the callbacks hold them weakly).
  std::set<std::shared_ptr<RelayConn>> live;
  // Counts a channel once, although its Route is listed in two connections.
  std::size_t routeCount = 0;

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  // Wall time, because certificate expiries are compared with seconds since the epoch. Timers use
  // the steady clock through after(), so a later change of the wall clock does not move a timer
  // already set.
  UnixSeconds nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wallNow().time_since_epoch())
        .count();
  }
  // Dereferences the server's reactor, which is null until the server has started; call it from
  // work that runs on the reactor.
  http::IoReactor& reactor() const { return *server->reactor(); }
  std::chrono::steady_clock::time_point after(double seconds) const {
    return clock->steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
  }

  // --- Writing -------------------------------------------------------------------------

  static void closeWith(RelayConn& conn, std::uint16_t code, std::string_view reason) {
    if (conn.closing || !conn.ws) return;
    conn.closing = true;
    // One close frame, after what is queued (a node list, a channel's CLOSE): a second
    // frame after it is a protocol fault to a browser, which then reports 1006 and no
    // reason. The socket then waits a short while for the peer's close.
    conn.ws->finish(1.0, code, reason);
  }

  // A frame the relay makes itself: always queued.
  static void sendNow(RelayConn& to, std::string frame) {
    // Goes past the held queues, so it can overtake frames that another connection still holds for
    // the same destination.
    if (to.ws && !to.closing) to.ws->sendBinary(frame);
  }

  // A frame forwarded from `from` to `to`: queued when `to` has room and nothing of
  // `from` waits already; otherwise it waits at `from`, which stops reading.
  void forward(const std::shared_ptr<RelayConn>& from, const std::shared_ptr<RelayConn>& to,
               std::string frame) {
    if (!to->ws || to->closing || to->phase == RelayConn::Phase::Ended) return;
    // The test for an empty queue keeps the order. If a frame for node A is waiting, a later one
    // for node B must queue behind it even when B has room.
    if (from->held.empty() && !to->ws->aboveHighWatermark()) {
      to->ws->sendBinary(frame);
      return;
    }
    from->heldBytes += frame.size();
    from->held.push_back({to, std::move(frame)});
    // Only the first held frame pauses the reading and registers with a destination. Later frames
    // need no registration, because the source waits for the destination of its front frame alone.
    if (from->held.size() == 1) {
      from->ws->pauseReading();
      to->waiters.push_back(from);
    }
    // Messages already taken in can still arrive after the pause, so the backlog has its own
    // bound. Passing it costs the sending connection, not the slow destination.
    if (from->heldBytes > kHeldLimit) from->ws->close();
  }

  // Sends what waits at `from` while its destinations have room; resumes its reading when
  // nothing waits any more.
  void drainHeld(const std::shared_ptr<RelayConn>& from) {
    // Works strictly from the front. A frame whose destination has gone or is closing is discarded
    // and its bytes are subtracted, so one dead destination cannot block the frames behind it.
    while (!from->held.empty()) {
      RelayConn::Held& first = from->held.front();
      std::shared_ptr<RelayConn> to = first.to.lock();
      if (to && to->ws && !to->closing && to->phase != RelayConn::Phase::Ended) {
        if (to->ws->aboveHighWatermark()) {
          // wakeWaiters emptied the destination's list before calling here, so the source must
          // sign up again or nothing would resume it.
          to->waiters.push_back(from);
          return;
        }
        to->ws->sendBinary(first.frame);
      }
      from->heldBytes -= first.frame.size();
      from->held.pop_front();
    }
    if (from->ws && from->phase != RelayConn::Phase::Ended) from->ws->resumeReading();
  }

  void wakeWaiters(RelayConn& conn) {
    std::vector<std::weak_ptr<RelayConn>> waiters;
    // Swapped out first, because drainHeld may add the same source to conn.waiters again. Walking
    // the live list would invalidate the iteration.
    waiters.swap(conn.waiters);
    for (const auto& weak : waiters) {
      if (auto source = weak.lock()) drainHeld(source);
    }
  }

  // --- Timers ----------------------------------------------------------------------------

  void cancel(std::uint64_t& timer) {
    // Takes the field by reference and zeroes it, so a second cancel does nothing. One-shot
    // callbacks also zero their field when they fire, so an id already spent is not cancelled
    // later.
    if (timer != 0) reactor().cancelTimer(timer);
    timer = 0;
  }

  // Replaces any earlier deadline. An exp of 0 leaves the connection without an expiry timer.
  void setExpiry(const std::shared_ptr<RelayConn>& conn, std::int64_t exp) {
    cancel(conn->expiryTimer);
    conn->expiry = exp;
    if (exp == 0) return;
    // Clamped at zero: with exp 1000 and now 940 the wait is 60 seconds, and with now 1005 the
    // timer is due at once.
    const double wait = static_cast<double>(std::max<std::int64_t>(0, exp - nowSeconds()));
    std::weak_ptr<RelayConn> weak = conn;
    conn->expiryTimer = reactor().addTimer(after(wait), [weak] {
      if (auto c = weak.lock()) {
        c->expiryTimer = 0;
        closeWith(*c, kCloseExpired, "expired");
      }
    });
  }

  // Moves the deadline later, not earlier: from 1000, a certificate ending at 900 changes nothing
  // and one ending at 1200 sets a new timer. A connection without a deadline keeps none.
  void extendExpiry(const std::shared_ptr<RelayConn>& conn, std::int64_t exp) {
    if (conn->expiry != 0 && exp > conn->expiry) setExpiry(conn, exp);
  }

  // The timer fires once and arms the next one itself. Returning early for a closing or ended
  // connection is what breaks the chain.
  void startPings(const std::shared_ptr<RelayConn>& conn) {
    std::weak_ptr<RelayConn> weak = conn;
    std::weak_ptr<State> state = weak_from_this();
    conn->pingTimer = reactor().addTimer(after(options.pingInterval), [weak, state] {
      auto c = weak.lock();
      auto s = state.lock();
      if (!c || !s || c->closing || c->phase == RelayConn::Phase::Ended) return;
      // A ping keeps the path's middle boxes from forgetting the connection; a peer that
      // stopped reading is cut by the write deadline.
      c->ws->sendShared(std::make_shared<const std::string>(http::WebSocketCodec::encode(
                            http::WebSocketCodec::Opcode::Ping, "", true, std::nullopt)),
                        0);
      s->startPings(c);
    });
  }

  // --- Node lists ------------------------------------------------------------------------

  void signal(const std::shared_ptr<RelayConn>& client) {
    // Posts the list instead of sending it here, so several changes within one reactor turn are
    // folded into one message built from the final state.
    if (client->signalPending) return;
    client->signalPending = true;
    std::weak_ptr<RelayConn> weak = client;
    std::weak_ptr<State> state = weak_from_this();
    reactor().post([weak, state] {
      auto c = weak.lock();
      auto s = state.lock();
      if (!c || !s) return;
      // Cleared before the list is built, so a change that comes after it can schedule another.
      c->signalPending = false;
      s->sendNodeList(c);
    });
  }

  void nodesChanged(const std::string& account) {
    // Collects the clients first and signals them afterwards. One found in both tables still gets
    // a single list, because signal() ignores a repeat while one is pending.
    std::vector<std::shared_ptr<RelayConn>> clients;
    if (auto it = browsers.find(account); it != browsers.end()) {
      clients.insert(clients.end(), it->second.begin(), it->second.end());
    }
    if (auto it = holders.find(account); it != holders.end()) {
      clients.insert(clients.end(), it->second.begin(), it->second.end());
    }
    for (const auto& client : clients) signal(client);
  }

  void sendNodeList(const std::shared_ptr<RelayConn>& client) {
    if (client->phase != RelayConn::Phase::Registered || client->closing) return;
    // Points at certificates owned by the registered nodes. They are used only inside the locked
    // block below, where no node can be removed or have its certificate replaced.
    std::vector<const Cert*> certs;
    std::int64_t nextPassExpiry = 0;
    std::string text;
    {
      std::lock_guard guard(mu);
      const UnixSeconds now = nowSeconds();
      // The table is ordered by account: only this account's nodes are visited.
      for (auto it = nodes.lower_bound({client->sub, std::string()});
           it != nodes.end() && it->first.first == client->sub; ++it) {
        certs.push_back(&it->second->cert);
      }
      for (const auto& [nodeId, pass] : client->passes) {
        // An expired pass stays in the table but no longer shows its node; the timer set at the
        // end brings this function back when the next pass runs out.
        if (isExpiredAt(pass.exp, now)) continue;
        if (nextPassExpiry == 0 || pass.exp < nextPassExpiry) nextPassExpiry = pass.exp;
        if (auto it = nodes.find({pass.owner, nodeId}); it != nodes.end()) {
          certs.push_back(&it->second->cert);
        }
      }
      // Sorting by node id makes the same set of nodes give the same text, which the comparison
      // with lastList relies on.
      std::stable_sort(certs.begin(), certs.end(),
                       [](const Cert* a, const Cert* b) { return a->node < b->node; });
      WireJSON list = WireJSON::array();
      for (const Cert* cert : certs) {
        WireJSON entry = WireJSON::object();
        entry.set("cert", WireJSON::string(cert->raw));
        list.push(std::move(entry));
      }
      WireJSON record = WireJSON::object();
      record.set("type", WireJSON::string("nodes"));
      record.set("nodes", std::move(list));
      text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten}).value();
    }
    // Compares the whole text, so a renewed certificate counts as a change even when the set of
    // nodes is the same.
    if (client->lastList != text) {
      client->lastList = text;
      client->ws->sendText(text);
    }
    // One timer covers all the passes by aiming at the earliest expiry: with passes ending at 100
    // and 160 and now at 40, it waits 60 seconds. The list built then aims at the next one.
    cancel(client->passTimer);
    if (nextPassExpiry != 0) {
      const double wait =
          static_cast<double>(std::max<std::int64_t>(0, nextPassExpiry - nowSeconds()));
      std::weak_ptr<RelayConn> weak = client;
      std::weak_ptr<State> state = weak_from_this();
      client->passTimer = reactor().addTimer(after(wait), [weak, state] {
        auto c = weak.lock();
        auto s = state.lock();
        if (!c || !s) return;
        c->passTimer = 0;
        s->sendNodeList(c);
      });
    }
  }

  // --- Nodes -----------------------------------------------------------------------------

  void serveNode(const std::shared_ptr<http::HTTPConnection>& connection,
                 const HTTPServer::Request& request) {
    // Certificate and origin are checked before the upgrade, so a refused node gets a plain HTTP
    // status it can read rather than a closed socket.
    std::string certText;
    if (auto it = request.headers.find("authorization"); it != request.headers.end()) {
      // The seven characters of "Bearer " are cut off; a header without that prefix is taken whole
      // as the certificate.
      certText = it->second.rfind("Bearer ", 0) == 0 ? it->second.substr(7) : it->second;
    }
    auto verified = verifyNode(certText, options.serviceKey);
    // verifyNode is not given the time, so expiry is tested here and turned into an error of its
    // own kind.
    if (verified.isOk() && isExpiredAt(verified.value().exp, nowSeconds())) {
      verified = RelayError::of(RelayErrorKind::CertExpired);
    }
    if (verified.isError()) {
      connection->respond(HTTPServer::Response::text(verified.error().text() + "\n", 401));
      return;
    }
    // Browsers send an Origin header on WebSocket requests. When one is present, it must equal the
    // Host header once its scheme is removed, port included; a request without Origin skips this
    // test.
    if (auto origin = request.headers.find("origin"); origin != request.headers.end()) {
      std::string_view host = origin->second;
      for (std::string_view scheme : {"https://", "http://"}) {
        if (host.rfind(scheme, 0) == 0) host.remove_prefix(scheme.size());
      }
      auto own = request.headers.find("host");
      if (own == request.headers.end() || host != own->second) {
        connection->respond(HTTPServer::Response::text("다른 출처의 연결은 받지 않아요\n", 403));
        return;
      }
    }
    auto conn = std::make_shared<RelayConn>();
    conn->role = RelayConn::Role::Node;
    conn->cert = verified.releaseValue();
    if (!accept(connection, request, conn)) return;

    // The certificate alone shows what was issued, not who holds the key. A new key pair and nonce
    // for each connection mean that an answer recorded from an earlier one does not fit.
    conn->challengeKey = X25519PrivateKey::generate();
    conn->challengeNonce = platform::secureRandomBytes(32);
    conn->ws->sendText(controlText({{"type", "challenge"},
                                    {"e", encodeBase64Url(bytesOf(conn->challengeKey->publicKey()))},
                                    {"nonce", encodeBase64Url(conn->challengeNonce)}}));
    std::weak_ptr<RelayConn> weak = conn;
    std::weak_ptr<State> state = weak_from_this();
    conn->firstTimer = reactor().addTimer(after(options.proofTimeout), [weak, state] {
      auto c = weak.lock();
      auto s = state.lock();
      // A proof may have been accepted or the socket closed by the time this runs; the phase
      // tells.
      if (!c || !s || c->phase != RelayConn::Phase::Proving) return;
      c->firstTimer = 0;
      s->refuseProof(*c, "증명이 제때 오지 않았어요");
    });
  }

  // The detail goes to the log, while the peer learns only that the proof failed.
  void refuseProof(RelayConn& conn, const std::string& why) {
    log("노드 소유 증명 실패 (" + conn.cert.node + "): " + why);
    closeWith(conn, kClosePolicy, "proof");
  }

  void nodeProving(const std::shared_ptr<RelayConn>& conn, const WebSocketMessage& message) {
    // The first message settles the matter either way, so the deadline is lifted before looking at
    // it. There is no second try on the same connection.
    cancel(conn->firstTimer);
    std::optional<WireJSON> record;
    if (message.kind == WebSocketMessage::Kind::Text) record = readControlRecord(message.data);
    if (!record || relayStringMember(*record, "type") != "proof") {
      refuseProof(*conn, "증명 대신 다른 메시지가 왔어요");
      return;
    }
    const std::optional<std::string> mac = decodeBase64Url(relayStringMember(*record, "mac"));
    // The answer is checked against the public key in the certificate, which ties the connection
    // to the holder of the matching private key.
    if (!mac || !checkNodeProof(*conn->challengeKey, conn->cert.publicKey, conn->challengeNonce,
                                *mac)) {
      refuseProof(*conn, "증명이 맞지 않아요");
      return;
    }
    // The challenge is spent; its private key is not kept for the rest of the connection.
    conn->challengeKey.reset();
    conn->ws->admit();  // its key is proven: off the probation before it hears "ready"
    conn->ws->sendText(controlText({{"type", "ready"}}));
    conn->phase = RelayConn::Phase::Registered;
    setExpiry(conn, conn->cert.exp);
    std::shared_ptr<RelayConn> replaced;
    {
      std::lock_guard guard(mu);
      // A new key creates an empty slot, so `replaced` is null unless this node was already
      // connected. Exchanging under the lock leaves no moment in which the node looks absent.
      auto& slot = nodes[{conn->cert.sub, conn->cert.node}];
      replaced = std::exchange(slot, conn);
    }
    // The old socket ends later. By then the slot holds this connection, so ended() leaves the
    // slot alone and does not report the node as gone.
    if (replaced) closeWith(*replaced, kCloseReplaced, "replaced");
    log("노드가 붙었어요: " + conn->cert.name + " (" + conn->cert.node + ")");
    nodesChanged(conn->cert.sub);
    startPings(conn);
  }

  void nodeRenewal(const std::shared_ptr<RelayConn>& conn, std::string_view text) {
    std::optional<WireJSON> record = readControlRecord(text);
    // Text that is not a certificate record is ignored, and the connection goes on.
    if (!record || relayStringMember(*record, "type") != "cert") return;
    auto renewed = verifyNode(relayStringMember(*record, "cert"), options.serviceKey);
    std::string why;
    if (renewed.isError()) {
      why = renewed.error().text();
    } else if (isExpiredAt(renewed.value().exp, nowSeconds())) {
      why = std::string(relayErrorKindText(RelayErrorKind::CertExpired));
    }
    // Account and node id must stay the same because the node is listed under them. The public key
    // must too, since the proof at connection time was made for that key alone.
    const bool matches = renewed.isOk() && renewed.value().sub == conn->cert.sub &&
                         renewed.value().node == conn->cert.node &&
                         renewed.value().publicKey == conn->cert.publicKey;
    // A refused renewal leaves the old certificate and its deadline in force. On a mere mismatch
    // `why` is empty, so the log line ends after the colon.
    if (!why.empty() || !matches) {
      log("노드가 보낸 새 인증서를 받지 않았어요 (" + conn->cert.node + "): " + why);
      return;
    }
    {
      std::lock_guard guard(mu);
      // Replaced under the lock, and only after the comparison above, since releaseValue moves the
      // certificate out.
      conn->cert = renewed.releaseValue();
    }
    setExpiry(conn, conn->cert.exp);
    // Lists carry the certificate text itself, so clients need a new one although the node did not
    // move.
    nodesChanged(conn->cert.sub);
  }

  void fromNode(const std::shared_ptr<RelayConn>& conn, std::string message) {
    auto frame = decodeFrame(message);
    if (frame.isError()) {
      // A frame that cannot be decoded ends the whole connection, not one channel, because its
      // channel number cannot be relied on.
      closeWith(*conn, kClosePolicy, frame.error().text());
      return;
    }
    const FrameKind kind = frame.value().kind;
    // Channels are opened from the browser's side; an Open from a node has no effect.
    if (kind == FrameKind::Open) return;
    std::shared_ptr<RelayConn> browser;
    std::uint32_t browserCh = 0;
    {
      std::lock_guard guard(mu);
      auto it = conn->routes.find(frame.value().channel);
      // Frames for an unknown channel are dropped quietly: the other side may have closed it while
      // they were on their way.
      if (it == conn->routes.end()) return;
      // The peer and its number are read before dropRoute, which erases the entry `it` points to.
      // The Close itself is still forwarded afterwards.
      browser = it->second->browser.lock();
      browserCh = it->second->browserCh;
      if (kind == FrameKind::Close) dropRoute(it->second);
    }
    if (!browser) return;
    // Each side numbers its channels separately. If the browser opened 3 and the node was given 7,
    // a frame arriving from the node for 7 leaves here with 3 in its header.
    rewriteFrameHeader(message, kind, browserCh);
    forward(conn, browser, std::move(message));
  }

  // --- Clients ---------------------------------------------------------------------------

  void serveClient(const std::shared_ptr<http::HTTPConnection>& connection,
                   const HTTPServer::Request& request) {
    // A client may give its certificate in the query, where a bad one is answered with 401, or
    // upgrade first and send it as the first message.
    std::optional<Cert> given;
    if (auto it = request.query.find("cert"); it != request.query.end() && !it->second.empty()) {
      auto browser = verifyBrowser(it->second, options.serviceKey, nowSeconds());
      if (browser.isError()) {
        connection->respond(HTTPServer::Response::text(browser.error().text() + "\n", 401));
        return;
      }
      given = browser.releaseValue();
    }
    auto conn = std::make_shared<RelayConn>();
    conn->role = RelayConn::Role::Client;
    // The upgrade comes before registration, because registerClient already uses the socket.
    if (!accept(connection, request, conn)) return;
    if (given) {
      registerClient(conn, std::move(*given));
      return;
    }
    std::weak_ptr<RelayConn> weak = conn;
    conn->firstTimer = reactor().addTimer(after(options.proofTimeout), [weak] {
      auto c = weak.lock();
      if (!c || c->phase != RelayConn::Phase::Proving) return;
      c->firstTimer = 0;
      closeWith(*c, kClosePolicy, "unauthorized");
    });
  }

  RelayResult<Cert> verifyClient(std::string_view text) {
    const UnixSeconds now = nowSeconds();
    // The first parse only finds out the type. A text that fails it goes on to verifyBrowser,
    // which supplies the error the caller reports.
    auto parsed = parseCert(text, options.serviceKey);
    if (parsed.isOk() && parsed.value().typ == "share") {
      return verifyShare(text, options.serviceKey, now);
    }
    return verifyBrowser(text, options.serviceKey, now);
  }

  void clientHello(const std::shared_ptr<RelayConn>& conn, const WebSocketMessage& message) {
    // As with a node's proof, the first message decides and the deadline is no longer needed.
    cancel(conn->firstTimer);
    std::optional<WireJSON> record;
    if (message.kind == WebSocketMessage::Kind::Text) record = readControlRecord(message.data);
    if (!record || relayStringMember(*record, "type") != "cert") {
      closeWith(*conn, kClosePolicy, "unauthorized");
      return;
    }
    auto cert = verifyClient(relayStringMember(*record, "cert"));
    if (cert.isError()) {
      // Expiry gets a reason of its own, which lets the client tell a certificate to renew from
      // one that is not accepted.
      closeWith(*conn, kClosePolicy,
                cert.error().is(RelayErrorKind::CertExpired) ? "expired" : "unauthorized");
      return;
    }
    registerClient(conn, cert.releaseValue());
  }

  void registerClient(const std::shared_ptr<RelayConn>& conn, Cert cert) {
    conn->phase = RelayConn::Phase::Registered;
    conn->ws->admit();  // its certificate checked: as a proven node's
    // Copied while the certificate is still whole; it is moved into the passes below when it is a
    // share.
    conn->sub = cert.sub;
    setExpiry(conn, cert.exp);
    {
      std::lock_guard guard(mu);
      browsers[conn->sub].insert(conn);
      // A guest is listed under its own account like any client, and also under the owner's, so it
      // hears when the shared node comes or goes.
      if (cert.typ == "share") {
        holders[cert.owner].insert(conn);
        conn->passes.emplace(cert.node, std::move(cert));
      }
    }
    // Queues the first node list; it runs after registration is complete.
    signal(conn);
    startPings(conn);
  }

  // Under the server lock. False when 64 passes are held and this one is for a new node.
  bool holdPass(const std::shared_ptr<RelayConn>& conn, Cert pass) {
    auto existing = conn->passes.find(pass.node);
    // The limit concerns new nodes. Replacing the pass for a node already held works even when the
    // table is full.
    if (existing == conn->passes.end() && conn->passes.size() >= kMaxPasses) return false;
    std::string oldOwner;
    if (existing != conn->passes.end()) oldOwner = existing->second.owner;
    const std::string owner = pass.owner;
    conn->passes[pass.node] = std::move(pass);
    // If the new pass names another owner, the client leaves the old owner's holders unless
    // another pass still needs it. With n1 and n2 both from A, moving n1 to B keeps the client
    // under A because of n2.
    if (!oldOwner.empty() && oldOwner != owner) {
      const bool stillHeld = std::any_of(conn->passes.begin(), conn->passes.end(),
                                         [&](const auto& p) { return p.second.owner == oldOwner; });
      if (!stillHeld) {
        auto it = holders.find(oldOwner);
        if (it != holders.end()) {
          it->second.erase(conn);
          // Empty sets are erased, so the table does not gather accounts that nobody holds a pass
          // for.
          if (it->second.empty()) holders.erase(it);
        }
      }
    }
    holders[owner].insert(conn);
    return true;
  }

  void clientRenewal(const std::shared_ptr<RelayConn>& conn, std::string_view text) {
    std::optional<WireJSON> record = readControlRecord(text);
    if (!record || relayStringMember(*record, "type") != "cert") return;
    auto cert = verifyClient(relayStringMember(*record, "cert"));
    std::optional<RelayError> refused;
    if (cert.isError()) {
      refused = cert.error();
    } else if (cert.value().sub != conn->sub) {
      // A certificate that verifies but belongs to another account is refused: the account fixed
      // at registration does not change during the connection.
      refused = RelayError::of(RelayErrorKind::OtherAccount);
    }
    const bool isPass = cert.isOk() && cert.value().typ == "share";
    if (!refused && isPass) {
      const std::string node = cert.value().node;
      std::lock_guard guard(mu);
      // Passes a copy, because the expiry of the same certificate is read again below.
      if (!holdPass(conn, cert.value())) {
        refused = RelayError::other("통행증이 이미 " + std::to_string(kMaxPasses) + "개예요 (" +
                                    node + ")");
      }
    }
    if (refused) {
      log("브라우저가 보낸 새 인증서를 받지 않았어요: " + refused->text());
      return;
    }
    // A browser certificate or a pass accepted here can prolong the connection, and neither can
    // shorten it.
    extendExpiry(conn, cert.value().exp);
    // A renewed browser certificate changes no entry of the list, so only a pass asks for a new
    // one.
    if (isPass) signal(conn);
  }

  void fromBrowser(const std::shared_ptr<RelayConn>& conn, std::string message) {
    auto frame = decodeFrame(message);
    if (frame.isError()) {
      closeWith(*conn, kClosePolicy, frame.error().text());
      return;
    }
    const FrameKind kind = frame.value().kind;
    const std::uint32_t channel = frame.value().channel;
    // Open is handled before the route lookup because its channel has no route yet.
    if (kind == FrameKind::Open) {
      openChannel(conn, channel, frame.value().payload);
      return;
    }
    std::shared_ptr<RelayConn> node;
    std::uint32_t nodeCh = 0;
    {
      std::lock_guard guard(mu);
      auto it = conn->routes.find(channel);
      if (it == conn->routes.end()) return;
      node = it->second->node.lock();
      nodeCh = it->second->nodeCh;
      // Dropped while locked, after the node and its number were copied; the browser may reuse the
      // channel number from here on, while the Close still travels to the node.
      if (kind == FrameKind::Close) dropRoute(it->second);
    }
    if (!node) return;
    rewriteFrameHeader(message, kind, nodeCh);
    forward(conn, node, std::move(message));
  }

  void openChannel(const std::shared_ptr<RelayConn>& conn, std::uint32_t channel,
                   std::string_view payload) {
    auto open = parseOpenPayload(payload);
    if (open.isError()) {
      closeWith(*conn, kClosePolicy, open.error().text());
      return;
    }
    std::string_view reason;
    std::shared_ptr<RelayConn> node;
    std::uint32_t nodeCh = 0;
    {
      std::lock_guard guard(mu);
      // Reusing a number that is still open would make two channels indistinguishable, so it ends
      // the connection instead of refusing one channel.
      if (conn->routes.count(channel) != 0) {
        closeWith(*conn, kClosePolicy, "채널 " + std::to_string(channel) + "은 이미 열려 있어요");
        return;
      }
      const std::string nodeId(open.value().nodeId);
      // The account's own nodes come first; a pass is consulted only when none of them has this
      // id.
      if (auto it = nodes.find({conn->sub, nodeId}); it != nodes.end()) node = it->second;
      if (!node) {
        if (auto pass = conn->passes.find(nodeId); pass != conn->passes.end()) {
          // The pass may have expired since it was accepted, so it is checked again for each
          // channel.
          if (isExpiredAt(pass->second.exp, nowSeconds())) {
            reason = closeReason::expired;
          } else if (auto it = nodes.find({pass->second.owner, nodeId}); it != nodes.end()) {
            node = it->second;
          }
        }
      }
      // Counted on both sides: a node shared by many browsers can be full while this browser has
      // few channels open.
      if (node && (conn->routes.size() >= kMaxChannelsPerConnection ||
                   node->routes.size() >= kMaxChannelsPerConnection)) {
        reason = closeReason::busy;
      }
      // Keeps the more precise reason when the pass was found to be expired.
      if (!node && reason.empty()) reason = closeReason::offline;
      if (reason.empty()) {
        // Skips 0 and numbers still in use, also after the counter wraps: from 4294967295 it steps
        // to 0, then to 1 if that is free. The limit checked above keeps the table from filling,
        // so a free number is found.
        do {
          ++node->next;
        } while (node->next == 0 || node->routes.count(node->next) != 0);
        nodeCh = node->next;
        auto route = std::make_shared<Route>(Route{conn, channel, node, nodeCh});
        conn->routes.emplace(channel, route);
        node->routes.emplace(nodeCh, route);
        ++routeCount;
      }
    }
    // Refuses just this channel, with a Close under the browser's own number; its other channels
    // carry on.
    if (!reason.empty()) {
      sendNow(*conn, makeFrame(FrameKind::Close, channel, reason));
      return;
    }
    // The node gets its own channel number and the hello, without the node id that served to find
    // it. Going through forward keeps the Open behind frames already waiting from this browser.
    forward(conn, node, makeFrame(FrameKind::Open, nodeCh, open.value().hello));
  }

  // Under the server lock.
  // Takes a copy: the caller's may live in the maps it erases from.
  void dropRoute(std::shared_ptr<Route> route) {
    // Erases both entries but lowers the count once, and not at all when neither table listed the
    // route any more.
    bool dropped = false;
    if (auto browser = route->browser.lock()) dropped |= browser->routes.erase(route->browserCh) > 0;
    if (auto node = route->node.lock()) dropped |= node->routes.erase(route->nodeCh) > 0;
    if (dropped) --routeCount;
  }

  // --- Both ------------------------------------------------------------------------------

  bool accept(const std::shared_ptr<http::HTTPConnection>& connection,
              const HTTPServer::Request& request, const std::shared_ptr<RelayConn>& conn) {
    // The connection owns the socket and the socket owns these callbacks, so strong captures would
    // form a cycle. The `live` set is what keeps the connection alive between events.
    std::weak_ptr<RelayConn> weak = conn;
    std::weak_ptr<State> state = weak_from_this();
    ServerWebSocket::Callbacks callbacks{
        .onMessage =
            [weak, state](WebSocketMessage message) {
              auto c = weak.lock();
              auto s = state.lock();
              if (c && s) s->received(c, std::move(message));
            },
        .onClose =
            [weak, state] {
              auto c = weak.lock();
              auto s = state.lock();
              if (c && s) s->ended(c);
            },
        .onHighWatermark = {},
        .onLowWatermark =
            [weak, state] {
              auto c = weak.lock();
              auto s = state.lock();
              if (c && s) s->wakeWaiters(*c);
            },
    };
    // The relay's message bound holds for the connection's life, proven or not: a frame
    // that announces more ends it (1009) before its bytes are kept. Until its proof or
    // certificate checks, the connection is on the server's probation like any upgrade.
    conn->ws = ServerWebSocket::accept(*connection, request, std::move(callbacks),
                                       kOutboxHigh + kHeldLimit,
                                       {.maxMessage = kMaxRelayMessage, .deadline = 0}, kMaxRelayMessage);
    if (!conn->ws) return false;
    conn->ws->setWatermarks(kOutboxHigh, kOutboxLow);
    std::lock_guard guard(mu);
    // Entered once the socket is set, so stats() and closeAll() do not meet a connection halfway
    // through its upgrade.
    live.insert(conn);
    return true;
  }

  void received(const std::shared_ptr<RelayConn>& conn, WebSocketMessage message) {
    // Messages may still arrive after a close was started, for instance from a replaced node; they
    // must not touch the tables.
    if (conn->closing || conn->phase == RelayConn::Phase::Ended) return;
    // Once registered, the kind of message chooses the path: text is a certificate renewal and
    // binary is a channel frame.
    const bool text = message.kind == WebSocketMessage::Kind::Text;
    if (conn->role == RelayConn::Role::Node) {
      if (conn->phase == RelayConn::Phase::Proving) {
        nodeProving(conn, message);
      } else if (text) {
        nodeRenewal(conn, message.data);
      } else {
        fromNode(conn, std::move(message.data));
      }
      return;
    }
    if (conn->phase == RelayConn::Phase::Proving) {
      clientHello(conn, message);
    } else if (text) {
      clientRenewal(conn, message.data);
    } else {
      fromBrowser(conn, std::move(message.data));
    }
  }

  void ended(const std::shared_ptr<RelayConn>& conn) {
    // Remembered before the phase changes, because it decides whether there are table entries and
    // routes to undo.
    const bool wasRegistered = conn->phase == RelayConn::Phase::Registered;
    conn->phase = RelayConn::Phase::Ended;
    cancel(conn->firstTimer);
    cancel(conn->expiryTimer);
    cancel(conn->pingTimer);
    cancel(conn->passTimer);
    {
      // Under the lock: stats() reads the socket of every live connection.
      std::lock_guard guard(mu);
      live.erase(conn);
      conn->held.clear();
      conn->heldBytes = 0;
      conn->ws.reset();
    }
    // An unregistered connection was not put in the account tables and has no routes, so waking
    // the sources is all that remains.
    if (!wasRegistered) {
      wakeWaiters(*conn);
      return;
    }
    // The closes are collected under the lock and sent after it is released, so no socket is
    // written to while the tables are locked.
    std::vector<std::pair<std::shared_ptr<RelayConn>, std::uint32_t>> others;
    bool stillRegistered = false;
    {
      std::lock_guard guard(mu);
      if (conn->role == RelayConn::Role::Node) {
        auto it = nodes.find({conn->cert.sub, conn->cert.node});
        // The slot may already belong to a newer connection of the same node, and erasing it then
        // would take a working node offline.
        stillRegistered = it != nodes.end() && it->second == conn;
        if (stillRegistered) nodes.erase(it);
      } else {
        if (auto it = browsers.find(conn->sub); it != browsers.end()) {
          it->second.erase(conn);
          if (it->second.empty()) browsers.erase(it);
        }
        // Several passes can name the same owner; once the client has been erased, the later
        // rounds find nothing more to remove.
        for (const auto& [nodeId, pass] : conn->passes) {
          if (auto it = holders.find(pass.owner); it != holders.end()) {
            it->second.erase(conn);
            if (it->second.empty()) holders.erase(it);
          }
        }
      }
      // Moved out, so the loop walks a private copy while only the other side's tables are edited.
      auto routes = std::move(conn->routes);
      conn->routes.clear();
      for (const auto& [id, route] : routes) {
        const bool isNode = conn->role == RelayConn::Role::Node;
        auto other = (isNode ? route->browser : route->node).lock();
        // The other side must forget the channel as well, or it would keep counting towards that
        // side's channel limit.
        if (other && other->routes.erase(isNode ? route->browserCh : route->nodeCh) > 0) {
          others.emplace_back(other, isNode ? route->browserCh : route->nodeCh);
        }
        --routeCount;
      }
    }
    // Browsers learn that the node went offline; a node whose browser left gets a Close without a
    // reason.
    const std::string_view reason =
        conn->role == RelayConn::Role::Node ? closeReason::offline : std::string_view();
    for (const auto& [other, channel] : others) sendNow(*other, makeFrame(FrameKind::Close, channel, reason));
    if (conn->role == RelayConn::Role::Node && stillRegistered) {
      log("노드가 끊겼어요: " + conn->cert.name + " (" + conn->cert.node + ")");
      nodesChanged(conn->cert.sub);
    }
    // Last, with the socket already released: sources that held frames for this connection discard
    // them and resume reading if nothing else blocks them.
    wakeWaiters(*conn);
  }

  // Every connection gets 1001 now, ahead of what it still has queued: the relay is
  // going away, and a peer told so tries again elsewhere instead of reading a reset.
  void closeAll() {
    std::vector<std::shared_ptr<RelayConn>> conns;
    {
      std::lock_guard guard(mu);
      // Works on a copy, because a connection that ends while the loop runs is erased from `live`.
      conns.assign(live.begin(), live.end());
    }
    for (const auto& conn : conns) {
      if (conn->closing || !conn->ws) continue;
      conn->closing = true;
      conn->ws->close(kCloseGoingAway, "going away");
    }
  }

  void handle(const std::shared_ptr<http::HTTPConnection>& connection,
              const HTTPServer::Request& request) {
    // An unknown path gets 404 whatever its method; a known one with a method other than GET gets
    // 405.
    const bool known =
        request.path == "/node" || request.path == "/client" || request.path == "/health";
    if (!known) {
      connection->respond(HTTPServer::Response::text("없는 경로예요\n", 404));
      return;
    }
    if (request.method != "GET") {
      connection->respond(HTTPServer::Response::text("허용하지 않는 방법이에요\n", 405));
      return;
    }
    // Answered over plain HTTP with no certificate, and without looking at the tables.
    if (request.path == "/health") {
      HTTPServer::Response response{.status = 200,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = "{\"ok\":true}\n"};
      connection->respond(response);
    } else if (request.path == "/node") {
      serveNode(connection, request);
    } else {
      serveClient(connection, request);
    }
  }
};

RelayServer::RelayServer(Options options) : state_(std::make_shared<State>()) {
  // Without a clock in the options, the pointer leads to the state's own system clock, which lives
  // as long as the state.
  state_->clock = options.clock != nullptr ? options.clock : &state_->systemClock;
  HTTPServer::Options serverOptions{.host = options.host, .port = options.port};
  serverOptions.timeouts.head = 10;
  serverOptions.limits.writeIdle = options.writeTimeout;
  serverOptions.clock = options.clock;
  // Moved only after the fields above were read from it.
  state_->options = std::move(options);
  // The server holds the handler, so a weak pointer keeps it from prolonging the state's life.
  std::weak_ptr<State> state = state_;
  server_ = std::make_unique<HTTPServer>(
      serverOptions, [state](std::shared_ptr<http::HTTPConnection> connection,
                             HTTPServer::Request request) {
        if (auto s = state.lock()) s->handle(connection, request);
      });
  state_->server = server_.get();
}

RelayServer::~RelayServer() {
  // The reactor thread ends with the server, before the state its callbacks reach.
  server_.reset();
}

http::SocketResult<std::uint16_t> RelayServer::start() { return server_->start(); }

void RelayServer::stop() { server_->stop(); }

void RelayServer::closeAll(double grace) {
  // Existing sockets stay open past this call; the steps below close them.
  server_->stop();
  http::IoReactor* reactor = server_->reactor();
  if (reactor == nullptr) return;  // never started
  std::promise<void> closed;
  std::weak_ptr<State> weak = state_;
  // The closing runs on the reactor, where connections may be touched, and this thread waits for
  // it because `closed` lives on its stack. Calling this from the reactor thread would wait for
  // itself.
  if (reactor->post([weak, &closed] {
        if (auto state = weak.lock()) state->closeAll();
        closed.set_value();
      })) {
    closed.get_future().wait();
  }
  // Each socket sends its close frame, then waits for the peer's close (or its own short
  // bound); the relay waits for those ends, at most `grace`.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(grace));
  // Measured in real time, not on the clock from the options, so a manual clock that stands still
  // cannot hold the loop past `grace`.
  while (server_->openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RelayServer::checkDeadlines() { server_->checkDeadlines(); }

RelayServer::Stats RelayServer::stats() const {
  std::lock_guard guard(state_->mu);
  Stats stats{.nodes = state_->nodes.size(), .routes = state_->routeCount};
  // Counts registered clients; one still proving itself is not in the table. A guest counts once,
  // under its own account.
  for (const auto& [sub, set] : state_->browsers) stats.clients += set.size();
  for (const auto& conn : state_->live) {
    // Adds the frames held back at a source to those queued in its socket. The socket pointer may
    // be empty, and ended() clears it under this same lock.
    stats.queuedBytes += conn->heldBytes + (conn->ws ? conn->ws->queuedBytes() : 0);
  }
  return stats;
}

}  // namespace varnel::net
