#include "net/relay/share_client.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <optional>
#include <thread>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/server/http_server.h"
#include "http/io/socket.h"
#include "http/websocket/websocket.h"
#include "http/websocket/websocket_codec.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/channel_forwarder.h"
#include "net/relay/channel_inbox.h"
#include "net/relay/connection_watch.h"
#include "net/relay/frame.h"
#include "net/relay/key_file.h"
#include "net/relay/pass_set.h"
#include "net/relay/sealed_channel.h"

namespace varnel::net {

using ShareSteady = std::chrono::steady_clock;

ChannelOpenFailure channelRefused(std::string_view reason) {
  return {.refused = true,
          .reason = std::string(reason),
          .text = "공유한 사람의 PC가 채널을 열지 않았어요 (" + std::string(reason) + ")"};
}

// One relay connection. `sent` and `sub` say what was presented on it; the channel map,
// `next` and `done` are the connection's own lock's.
struct ShareClient::Connection {
  std::shared_ptr<http::WebSocket> ws;
  std::atomic<bool> requested{false};  // this connection must be replaced at once
  std::atomic<bool> ready{false};      // the relay sent its first node list
  std::atomic<bool> ended{false};      // no CLOSE frames go out any more

  std::mutex sendMu;
  std::map<std::string, std::string> sent;  // guarded by sendMu: node id → pass text
  std::string sub;                          // guarded by sendMu

  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels;  // guarded by mu
  std::uint32_t next = 0;                                      // guarded by mu
  bool done = false;                                           // guarded by mu
  std::size_t running = 0;  // guarded by mu: short "too large" closes under way
  std::condition_variable idle;
};

// One guest channel. The read loop pushes records; the channel's reader opens them.
struct ShareClient::Channel final : GuestChannel, SealedChannel {
  Channel() : SealedChannel(kInboxLimit, nullptr) {}
  std::uint32_t channelId = 0;
  std::shared_ptr<Connection> conn;
  mutable std::mutex reasonMu;
  std::string reason;  // guarded by reasonMu

  std::uint32_t id() const override { return channelId; }
  std::string farReason() const override {
    std::lock_guard guard(reasonMu);
    return reason;
  }
  void setReason(std::string_view why) {
    std::lock_guard guard(reasonMu);
    reason = why;
  }

  RelayResult<std::optional<AssembledMessage>> receive() override { return receiveBy(std::nullopt, {}); }
  bool send(PlainKind kind, std::string_view bytes) override { return sendSealed(*conn->ws, channelId, kind, bytes); }
  void close(std::string_view why) override {
    closeOnce(*conn->ws, conn->ended, channelId, why);
    std::lock_guard guard(conn->mu);
    auto found = conn->channels.find(channelId);
    if (found != conn->channels.end() && found->second.get() == this) conn->channels.erase(found);
  }
};

namespace {

std::string shareControlText(std::string_view cert) {
  base::WireJSON record = base::WireJSON::object();
  record.set("type", base::WireJSON::string(std::string("cert")));
  record.set("cert", base::WireJSON::string(std::string(cert)));
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : std::string("{}");
}

std::string shareMemberText(const base::WireJSON& record, std::string_view key) {
  const base::WireJSON* member = record[key];
  return member != nullptr && member->stringValue() != nullptr ? *member->stringValue() : std::string();
}

// A delay as a short text: "500ms", "4s", "1m0s".
std::string delayText(std::chrono::steady_clock::duration delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  const auto seconds = ms / 1000;
  std::string fraction;
  if (ms % 1000 != 0) {
    fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    fraction = "." + fraction;
  }
  if (seconds < 60) return std::to_string(seconds) + fraction + "s";
  return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + fraction + "s";
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerOf(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  return found == headers.end() ? std::string() : found->second;
}

// A GET with Upgrade: websocket and "upgrade" among the Connection header's items.
bool isWebSocketRequest(std::string_view method, const std::map<std::string, std::string>& headers) {
  if (method != "GET" || !equalsNoCase(headerOf(headers, "upgrade"), "websocket")) return false;
  const std::string connection = headerOf(headers, "connection");
  std::size_t at = 0;
  while (at <= connection.size()) {
    std::size_t comma = connection.find(',', at);
    if (comma == std::string::npos) comma = connection.size();
    std::string_view item = std::string_view(connection).substr(at, comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsNoCase(item, "upgrade")) return true;
    at = comma + 1;
  }
  return false;
}

void answerLocal(http::Socket& client, int status, const std::string& text) {
  const auto answer = http::HTTPServer::Response::text(text + "\n", status);
  (void)client.write(answer.head() + answer.body, 30);
  client.close();
}

// Ends every channel of a connection that is over: each reads "offline", no CLOSE frames.
void closeAllChannels(ShareClient::Connection& conn) {
  std::map<std::uint32_t, std::shared_ptr<ShareClient::Channel>> channels;
  {
    std::lock_guard guard(conn.mu);
    channels.swap(conn.channels);
    conn.done = true;
  }
  for (auto& [id, channel] : channels) {
    channel->setReason(closeReason::offline);
    channel->closed = true;
    channel->inbox.end();
  }
}
}  // namespace

ShareClient::ShareClient(Options options)
    : options_(std::move(options)),
      ownClock_(options_.clock != nullptr ? nullptr : std::make_unique<base::SystemClock>()),
      clock_(options_.clock != nullptr ? options_.clock : ownClock_.get()),
      dialer_(mu_, wake_, *clock_,
              options_.backoff > std::chrono::milliseconds::zero()
                  ? std::chrono::steady_clock::duration(options_.backoff)
                  : std::chrono::seconds(1)) {}

ShareClient::~ShareClient() { stop(); }

void ShareClient::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

std::string ShareClient::publicKey() const { return publicKeyText(options_.key); }

UnixSeconds ShareClient::wallSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
}

void ShareClient::stop() {
  std::shared_ptr<Connection> live;
  {
    std::lock_guard guard(mu_);
    dialer_.stopLocked();
    live = live_;
  }
  wake_.notify_all();
  if (live) live->ws->close();
}

std::vector<SharedNode> ShareClient::sharedLocked() const {
  const UnixSeconds now = wallSeconds();
  std::vector<SharedNode> out;
  out.reserve(passes_.size());
  for (const auto& [node, pass] : passes_) {
    out.push_back({.node = pass.node,
                   .owner = pass.owner,
                   .online = live_ != nullptr && nodes_.count(node) != 0 && !isExpiredAt(pass.exp, now),
                   .exp = pass.exp});
  }
  return out;
}

bool ShareClient::anyLiveLocked() const {
  const UnixSeconds now = wallSeconds();
  return std::any_of(passes_.begin(), passes_.end(),
                     [now](const auto& entry) { return !isExpiredAt(entry.second.exp, now); });
}

std::vector<SharedNode> ShareClient::shares() const {
  std::lock_guard guard(mu_);
  return sharedLocked();
}

bool ShareClient::holdsPass(std::string_view node) const {
  const std::string folded = foldedNodeId(node);
  std::lock_guard guard(mu_);
  return std::any_of(passes_.begin(), passes_.end(),
                     [&](const auto& entry) { return foldedNodeId(entry.first) == folded; });
}

RelayResult<std::vector<SharedNode>> ShareClient::setPasses(const std::vector<std::string>& texts) {
  auto checked = checkPasses(texts, options_.serviceKey, options_.key.publicKey(), wallSeconds());
  if (checked.isError()) return checked.error();
  std::vector<SharedNode> result;
  std::shared_ptr<Connection> live;
  {
    std::lock_guard guard(mu_);
    passes_ = checked.releaseValue();
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      auto pass = passes_.find(it->first);
      if (pass == passes_.end() || pass->second.owner != it->second.sub) {
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    result = sharedLocked();
    live = live_;
  }
  wake_.notify_all();
  if (live) sync(live);
  return result;
}

void ShareClient::sync(const std::shared_ptr<Connection>& conn) {
  std::lock_guard sending(conn->sendMu);
  std::map<std::string, Cert> passes;
  {
    std::lock_guard guard(mu_);
    passes = passes_;
  }
  bool replace = passes.empty();
  for (const auto& [node, text] : conn->sent) {
    if (passes.count(node) == 0) replace = true;
  }
  for (const auto& [node, pass] : passes) {
    if (!conn->sub.empty() && pass.sub != conn->sub) replace = true;
  }
  if (replace) {
    conn->requested = true;
    conn->ws->close();
    return;
  }
  const UnixSeconds now = wallSeconds();
  for (const auto& [node, pass] : passes) {
    if (auto found = conn->sent.find(node); found != conn->sent.end() && found->second == pass.raw) continue;
    if (isExpiredAt(pass.exp, now)) continue;
    conn->ws->sendText(shareControlText(pass.raw));
    if (conn->ws->isClosed()) {
      conn->ws->close();
      return;
    }
    conn->sent[node] = pass.raw;
    conn->sub = pass.sub;
  }
}

void ShareClient::acceptNodes(const std::shared_ptr<Connection>& conn, const std::vector<std::string>& certs) {
  std::map<std::string, Cert> passes;
  {
    std::lock_guard guard(mu_);
    passes = passes_;
  }
  auto listed = listedNodes(certs, passes, options_.serviceKey);
  bool first = false;
  {
    std::lock_guard guard(mu_);
    if (live_ != conn) return;
    for (auto it = listed.begin(); it != listed.end();) {
      auto pass = passes_.find(it->first);
      if (pass == passes_.end() || pass->second.owner != it->second.sub) {
        it = listed.erase(it);
      } else {
        ++it;
      }
    }
    first = !conn->ready.exchange(true);
    nodes_ = std::move(listed);
  }
  if (first) log("공유받은 세션: 중계기에 붙었어요");
}

void ShareClient::run() {
  Attempt attempt;
  dialer_.run({
      .prepare =
          [&] {
            // No dial while no pass is held that has not expired.
            std::unique_lock lock(mu_);
            while (!dialer_.stoppedLocked() && !anyLiveLocked()) wake_.wait(lock);
            return !dialer_.stoppedLocked();
          },
      .attempt =
          [&] {
            attempt = connect();
            return RelayDialer::Round{.upFor = attempt.upFor, .again = attempt.requested};
          },
      .settle =
          [&](ShareSteady::duration delay, const RelayDialer::Round&) {
            log("공유받은 세션: 중계기와 끊겼어요 (" + delayText(delay) + " 뒤 다시): " + attempt.error);
            return true;
          },
  });
}

ShareClient::Attempt ShareClient::connect() {
  Attempt attempt;
  auto dialed = dialer_.dial({.secure = !options_.plain,
                              .host = options_.relayHost,
                              .port = options_.relayPort,
                              .path = options_.relayPath,
                              .caFile = options_.caFile},
                             {}, options_.dialTimeout);
  if (dialed.isError()) {
    attempt.error = dialed.error().description();
    return attempt;
  }
  auto conn = std::make_shared<Connection>();
  conn->ws = dialed.value();
  conn->ws->setMaxMessage(kMaxRelayMessage);
  conn->ws->setSendDeadline(60);
  {
    std::lock_guard guard(mu_);
    if (dialer_.stoppedLocked()) {
      conn->ws->close();
      return attempt;
    }
    live_ = conn;
    nodes_.clear();
  }
  // Every way out: the connection stops being live, its channels read "offline", and the
  // WebSocket is closed at once.
  auto leave = [&] {
    {
      std::lock_guard guard(mu_);
      if (live_ == conn) {
        live_.reset();
        nodes_.clear();
      }
    }
    conn->ended = true;
    closeAllChannels(*conn);
    conn->ws->close();
    std::unique_lock lock(conn->mu);
    conn->idle.wait(lock, [&] { return conn->running == 0; });
  };

  sync(conn);
  if (conn->requested) {
    leave();
    attempt.requested = true;
    return attempt;
  }
  bool presented = false;
  {
    std::lock_guard guard(conn->sendMu);
    presented = !conn->sent.empty();
  }
  if (!presented) {
    leave();
    attempt.error = std::string(kNoPassToPresentText);
    return attempt;
  }

  const auto upSince = clock_->steadyNow();
  {
    ConnectionWatch keepAlive(pingEvery(*clock_, options_.pingInterval, conn->ws));
    while (auto message = conn->ws->receive()) {
      if (message->kind == http::WebSocketMessage::Kind::Text) {
        auto record = base::WireJSON::parse(message->data);
        if (record.isError() || shareMemberText(record.value(), "type") != "nodes") continue;
        std::vector<std::string> certs;
        if (const base::WireJSON* list = record.value()["nodes"]; list != nullptr && list->arrayValue() != nullptr) {
          for (const base::WireJSON& entry : *list->arrayValue()) certs.push_back(shareMemberText(entry, "cert"));
        }
        acceptNodes(conn, certs);
        continue;
      }
      auto frame = decodeFrame(message->data);
      if (frame.isError()) continue;
      const std::uint32_t id = frame.value().channel;
      std::shared_ptr<Channel> channel;
      {
        std::lock_guard guard(conn->mu);
        auto found = conn->channels.find(id);
        if (found != conn->channels.end()) {
          channel = found->second;
          if (frame.value().kind == FrameKind::Close) conn->channels.erase(found);
        }
      }
      if (!channel) continue;
      if (frame.value().kind == FrameKind::Data) {
        // The frame's bytes go to the channel as received, its header skipped.
        if (channel->inbox.push(std::move(message->data), kFrameHeaderSize)) {
          // The channel's reader may be busy writing to the local side: the CLOSE goes from
          // a short thread of its own, so this loop never waits on a channel.
          std::lock_guard guard(conn->mu);
          ++conn->running;
          std::thread([channel] {
            channel->close(closeReason::tooLarge);
            std::lock_guard done(channel->conn->mu);
            if (--channel->conn->running == 0) channel->conn->idle.notify_all();
          }).detach();
        }
      } else if (frame.value().kind == FrameKind::Close) {
        channel->setReason(frame.value().payload);
        channel->closed = true;
        channel->inbox.end();
      }
    }
    // A ping waiting for its pong ends with the closed WebSocket.
    conn->ws->close();
  }
  attempt.upFor = std::max<ShareSteady::duration>(clock_->steadyNow() - upSince, ShareSteady::duration(1));
  attempt.requested = conn->requested;
  attempt.error = "중계기와 끊겼어요";
  leave();
  return attempt;
}

PeerDecision ShareClient::checkPeer(std::string_view node, std::string_view path, bool hasQuery,
                                                 std::string_view method,
                                                 const std::map<std::string, std::string>& headers) const {
  const std::string folded = foldedNodeId(node);
  bool reachable = false;
  {
    std::lock_guard guard(mu_);
    auto held = std::find_if(passes_.begin(), passes_.end(),
                             [&](const auto& entry) { return foldedNodeId(entry.first) == folded; });
    if (held == passes_.end()) return {};
    reachable = live_ != nullptr && nodes_.count(held->first) != 0 && !isExpiredAt(held->second.exp, wallSeconds());
  }
  using Kind = PeerDecision::Kind;
  if (path != "/ws" || hasQuery) return {Kind::Answer, 403, "공유받은 세션은 화면 연결(/ws)만 열어요"};
  if (!isWebSocketRequest(method, headers)) return {Kind::Answer, 400, "공유받은 세션은 WebSocket으로만 열어요"};
  if (!reachable) return {Kind::Answer, 502, "공유한 사람의 PC가 꺼져 있어요"};
  return {Kind::Pipe, 0, {}};
}

void ShareClient::pipePeer(std::shared_ptr<http::Socket> client, const std::string& webSocketKey,
                           const std::string& node) {
  auto opened = openChannel(node);
  if (opened.isError()) {
    const ChannelOpenFailure& failure = opened.error();
    log("공유받은 세션: " + node + " 채널을 열지 못했어요: " + failure.text);
    const bool refusedPass = failure.refused && (failure.reason == closeReason::unauthorized ||
                                                 failure.reason == closeReason::expired);
    return answerLocal(*client, refusedPass ? 403 : 502, failure.text);
  }
  std::shared_ptr<GuestChannel> channel = opened.releaseValue();
  if (webSocketKey.empty() ||
      client->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + http::WebSocketCodec::acceptKey(webSocketKey) + "\r\n\r\n",
                    30)
          .isError()) {
    channel->close("");
    client->close();
    return;
  }
  std::shared_ptr<http::WebSocket> local = http::WebSocket::over(client, "", false);
  local->setMaxMessage(kMessageLimit);
  std::thread toLocal([channel, local] {
    for (;;) {
      auto message = channel->receive();
      if (message.isError() || !message.value()) {
        std::string why = channel->farReason();
        if (why.empty() && message.isError()) {
          why = std::string(receiveReason(message.error()));
          channel->close(why);
        }
        if (why.empty()) {
          local->closeWith(1000, "");
        } else {
          local->closeWith(1001, why);
        }
        return;
      }
      AssembledMessage& whole = *message.value();
      local->send(whole.kind == PlainKind::Text ? http::WebSocketMessage::text(std::move(whole.data))
                                                : http::WebSocketMessage::binary(std::move(whole.data)));
      if (local->isClosed()) return;
    }
  });
  while (auto message = local->receive()) {
    const PlainKind kind = message->kind == http::WebSocketMessage::Kind::Text ? PlainKind::Text : PlainKind::Binary;
    if (!channel->send(kind, message->data)) break;
  }
  channel->close("");
  local->close();
  toLocal.join();
}

base::Result<std::shared_ptr<GuestChannel>, ChannelOpenFailure> ShareClient::openChannel(std::string_view node) {
  const std::string folded = foldedNodeId(node);
  Cert pass;
  Cert nodeCert;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard guard(mu_);
    auto held = std::find_if(passes_.begin(), passes_.end(),
                             [&](const auto& entry) { return foldedNodeId(entry.first) == folded; });
    if (held == passes_.end()) return channelRefused(closeReason::offline);
    auto listed = nodes_.find(held->first);
    if (!live_ || listed == nodes_.end() || isExpiredAt(held->second.exp, wallSeconds())) {
      return channelRefused(closeReason::offline);
    }
    pass = held->second;
    nodeCert = listed->second;
    conn = live_;
  }
  const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
  auto channel = std::make_shared<Channel>();
  channel->conn = conn;
  channel->clock = clock_;
  {
    std::lock_guard guard(conn->mu);
    if (conn->done) return channelRefused(closeReason::offline);
    std::uint32_t id = conn->next;
    do {
      ++id;
    } while (id == 0 || conn->channels.count(id) != 0);
    conn->next = id;
    channel->channelId = id;
    conn->channels[id] = channel;
  }
  {
    std::lock_guard guard(channel->sendMu);
    conn->ws->sendBinary(
        makeFrame(FrameKind::Open, channel->channelId, makeOpenPayload(pass.node, newHello(pass.raw, ephemeral))));
  }
  if (conn->ws->isClosed()) {
    channel->close("");
    return channelRefused(closeReason::offline);
  }
  ChannelInbox::Record reply;
  const auto deadline = clock_->steadyNow() + std::chrono::duration_cast<ShareSteady::duration>(
                                                  std::chrono::duration<double>(options_.openTimeout));
  if (channel->inbox.pop(reply, deadline, *clock_) != ChannelInbox::Pop::Item) {
    const std::string why = channel->closed ? channel->farReason() : std::string("timeout");
    channel->close("");
    return channelRefused(why);
  }
  auto session = finish(reply.payload(), options_.key, ephemeral, nodeCert.publicKey);
  if (session.isError()) {
    channel->close(closeReason::badRequest);
    return ChannelOpenFailure{.refused = false, .reason = {}, .text = session.error().text()};
  }
  channel->session.emplace(session.releaseValue());
  if (!channel->send(PlainKind::Text, R"({"kind":"ws","path":"/ws"})")) {
    channel->close("");
    return channelRefused(closeReason::offline);
  }
  return std::shared_ptr<GuestChannel>(channel);
}

}  // namespace varnel::net
