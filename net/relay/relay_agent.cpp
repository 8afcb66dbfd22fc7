/*
 * Keeps a node attached to the relay and serves the channels opened through it. connectionLoop()
 * drives connect(), which dials, answers the challenge and reads frames until the socket ends;
 * each accepted channel gets a detached thread in runChannel(), fed through its inbox. renewLoop()
 * runs beside this and swaps the certificate, so users of options_.identity copy it under mu_.
 * Where both locks are held, mu_ comes before the connection's mu. connect() returns only after
 * its channel threads have counted down, because they use the agent.
 */
#include "net/relay/relay_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/date.h"
#include "http/client/curl_http.h"
#include "http/websocket/websocket.h"
#include "net/relay/channel_crypto.h"
#include "net/relay/channel_inbox.h"
#include "net/relay/connection_watch.h"
#include "net/relay/channel_forwarder.h"
#include "net/relay/frame.h"
#include "net/relay/node_proof.h"
#include "net/relay/sealed_channel.h"

namespace varnel::net {

using Steady = std::chrono::steady_clock;

// For errors of accept(). Three different certificate errors share "unauthorized", so the peer is
// not told which one it was; runChannel() writes the exact text to the log.
std::string_view rejectReason(const RelayError& error) {
  switch (error.kind()) {
    case RelayErrorKind::CertExpired: return closeReason::expired;
    case RelayErrorKind::CertInvalid:
    case RelayErrorKind::OtherAccount:
    case RelayErrorKind::OtherPC: return closeReason::unauthorized;
    default: return closeReason::badRequest;
  }
}

// For errors while waiting for the first request. A time-out is an Other error and so falls to the
// default, badRequest.
std::string_view receiveReason(const RelayError& error) {
  switch (error.kind()) {
    case RelayErrorKind::Undecryptable: return closeReason::outOfOrder;
    case RelayErrorKind::TooLarge: return closeReason::tooLarge;
    default: return closeReason::badRequest;
  }
}

// One relay connection: its WebSocket and its channels.
struct RelayAgent::Connection {
  // Set by connect() before the connection is shared through live_ or a channel, and not replaced
  // afterwards.
  std::shared_ptr<http::WebSocket> ws;
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels;  // guarded by mu
  // Channel threads still running; the connection's end waits for none, so a long-lived
  // connection keeps no finished threads around.
  std::size_t running = 0;  // guarded by mu
  // Notified under mu when running falls to 0; the end of connect() waits on it.
  std::condition_variable idle;
  // Set by connect() before it ends the channels, so that close() knows the connection is gone.
  std::atomic<bool> ended{false};
};

// One end-to-end channel, node side. The read loop pushes sealed records; the channel's
// thread opens them.
struct RelayAgent::Channel : ChannelIO, SealedChannel {
  Channel() : SealedChannel(kInboxLimit, nullptr) {}
  std::uint32_t id = 0;
  // The connection's map holds this channel in turn. Erasing the map entry breaks that cycle: on a
  // CLOSE frame, in runChannel()'s finish, or when connect() clears the map.
  std::shared_ptr<Connection> conn;

  // The next message within the deadline; a time-out gives the Other error "time-out".
  RelayResult<std::optional<AssembledMessage>> receiveBy(std::optional<Steady::time_point> deadline) {
    return SealedChannel::receiveBy(deadline, "첫 요청이 오지 않았어요");
  }
  // Waits without a limit; only the first request has a deadline, which runChannel() passes to
  // receiveBy() itself.
  RelayResult<std::optional<AssembledMessage>> receive() override { return receiveBy(std::nullopt); }
  bool send(PlainKind kind, std::string_view bytes) override { return sendSealed(*conn->ws, id, kind, bytes); }
  void close(std::string_view reason) override { closeOnce(*conn->ws, conn->ended, id, reason); }
};

namespace {

// Members keep the order given, so {"type", "ready"} and {"mac", "x"} become
// {"type":"ready","mac":"x"}. A failed write gives an empty object, not an error.
std::string agentControlText(std::initializer_list<std::pair<std::string, std::string>> members) {
  base::WireJSON record = base::WireJSON::object();
  for (const auto& [key, value] : members) record.set(key, base::WireJSON::string(value));
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : std::string("{}");
}

// The relay's next control record; nothing when the read failed or it was not text JSON.
std::optional<base::WireJSON> agentReadControl(http::WebSocket& ws) {
  // Blocks until a message comes or the socket ends. connect() bounds the wait with a watch on the
  // socket.
  auto message = ws.receive();
  if (!message || message->kind != http::WebSocketMessage::Kind::Text) return std::nullopt;
  auto parsed = base::WireJSON::parse(message->data);
  if (parsed.isError()) return std::nullopt;
  return parsed.releaseValue();
}

// A missing member and one that is not a string both give "", so {"type":5} reads like a record
// without a type.
std::string agentMemberText(const base::WireJSON& record, std::string_view key) {
  const base::WireJSON* member = record[key];
  return member != nullptr && member->stringValue() != nullptr ? *member->stringValue() : std::string();
}

}  // namespace

// Members are initialised in the order the class declares them: clock_ reads ownClock_, and
// dialer_ is given mu_, wake_ and *clock_. Moving their declarations would use them before they
// exist.
RelayAgent::RelayAgent(Options options)
    : options_(std::move(options)),
      ownClock_(options_.clock != nullptr ? nullptr : std::make_unique<base::SystemClock>()),
      clock_(options_.clock != nullptr ? options_.clock : ownClock_.get()),
      dialer_(mu_, wake_, *clock_, options_.backoff) {}

// stop() only signals and does not wait for run(), so the thread in run() has to be joined before
// the agent is destroyed.
RelayAgent::~RelayAgent() { stop(); }

void RelayAgent::stop() {
  std::shared_ptr<Connection> live;
  {
    std::lock_guard guard(mu_);
    dialer_.stopLocked();
    // The copy keeps the connection alive while it is closed outside mu_, which connect() needs
    // for its own detaching. Without a live connection, a dial in progress sees the stop when it
    // comes to publish itself.
    live = live_;
  }
  wake_.notify_all();
  if (live) live->ws->close();
}

std::size_t RelayAgent::queuedBytes() const {
  std::lock_guard guard(mu_);
  if (!live_) return 0;
  std::lock_guard connGuard(live_->mu);
  std::size_t total = 0;
  for (const auto& [id, channel] : live_->channels) total += channel->inbox.queuedBytes();
  return total;
}

// Counts map entries, not threads: a channel closed by the relay leaves the count at once, though
// its thread may still be finishing.
std::size_t RelayAgent::channelCount() const {
  std::lock_guard guard(mu_);
  if (!live_) return 0;
  std::lock_guard connGuard(live_->mu);
  return live_->channels.size();
}

// Drops a repeat of the last state and message together; the same state with a new message, such
// as a longer delay, is passed on. reported_ lets the first call through whatever its texts are.
void RelayAgent::report(std::string_view state, std::string_view message) {
  if (reported_ && state == lastState_ && message == lastMessage_) return;
  reported_ = true;
  lastState_ = state;
  lastMessage_ = message;
  if (options_.onState) options_.onState(state, message);
}

void RelayAgent::run() {
  std::thread renewal;
  if (!options_.renewURL.empty()) renewal = std::thread([this] { renewLoop(); });
  connectionLoop();
  // renewLoop() returns only when the dialer's wait says so, so this join lasts until then.
  if (renewal.joinable()) renewal.join();
}

void RelayAgent::connectionLoop() {
  // True after a refused certificate: the retries then skip "connecting", and "failed" stays the
  // state shown.
  bool quiet = false;
  // The text settle reported last. Reporting it again in the next round is a repeat, which
  // report() drops, so the message with its delay stays in view.
  std::string lastMessage;
  Attempt attempt;
  dialer_.run({
      .prepare =
          [&] {
            if (!options_.renewURL.empty()) {
              std::unique_lock lock(mu_);
              const std::int64_t exp = options_.identity.cert.exp;
              // The lock is released before renewing, because renew() takes mu_ itself and the
              // mutex is not recursive.
              lock.unlock();
              // The dialer may come round every few seconds; renewRetry as the least gap keeps
              // those rounds from each asking the service. An exp of 0 means no expiry.
              if (exp != 0 && wallSeconds() >= exp) renewIfDue(options_.renewRetry);
            }
            if (isRevoked()) {
              if (options_.log) options_.log(std::string(kRevokedText));
              report("failed", kRevokedText);
              // Sleeps until stop() wakes it. A quarter of the maximum leaves room to add the
              // current time without overflow.
              dialer_.waitFor(Steady::duration::max() / 4);
              return false;
            }
            if (!quiet) report("connecting", lastMessage);
            return true;
          },
      .attempt =
          [&] {
            attempt = connect();
            return RelayDialer::Round{.upFor = attempt.upFor};
          },
      .settle =
          [&](Steady::duration delay, const RelayDialer::Round&) {
            std::string state = "connecting";
            std::string text;
            // The error's text is what marks a refused certificate; connect() sets exactly this
            // text for a 401 answer.
            if (attempt.error.text() == kCertRefusedText) {
              state = "failed";
              text = attempt.error.text();
              quiet = true;
            } else {
              // connect() leaves upFor at zero unless the relay said "ready", so zero means never
              // online and anything else means a lost connection.
              text = attempt.upFor == Steady::duration::zero() ? "중계기에 닿지 못했어요"
                                                               : "중계기와 끊겼어요";
              quiet = false;
            }
            // Adding half a second before the cut rounds to the nearest second: 1.6 s becomes 2.1
            // and shows 2, while 1.4 s becomes 1.9 and shows 1.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                delay + std::chrono::milliseconds(500));
            std::string message = text + " (" + std::to_string(seconds.count()) + "초 뒤 다시)";
            if (options_.log) options_.log(message + ": " + attempt.error.text());
            report(state, message);
            if (isRevoked()) return false;
            lastMessage = message;
            return true;
          },
  });
}

RelayAgent::Attempt RelayAgent::connect() {
  Attempt attempt;
  std::unique_lock identityLock(mu_);
  // One copy serves the whole handshake, so that the certificate sent and the key used for the
  // proof belong together even if a renewal finishes meanwhile.
  const NodeIdentity identity = options_.identity;
  identityLock.unlock();
  auto dialed = dialer_.dial({.secure = !options_.plain,
                              .host = options_.relayHost,
                              .port = options_.relayPort,
                              .path = options_.relayPath,
                              .caFile = options_.caFile},
                             {{"Authorization", "Bearer " + identity.cert.raw}},
                             options_.dialTimeout);
  if (dialed.isError()) {
    if (dialed.error().kind == http::WebSocketConnectFailure::Kind::Refused && dialed.error().status == 401) {
      attempt.error = RelayError::other(std::string(kCertRefusedText));
    } else {
      attempt.error = RelayError::other(dialed.error().description());
    }
    return attempt;
  }
  auto conn = std::make_shared<Connection>();
  conn->ws = dialed.value();
  // The relay sends no message over its bound: one announcing more is refused (1009) before
  // its bytes are kept.
  conn->ws->setMaxMessage(kMaxRelayMessage);
  // Long enough for the relay to drain a destination that holds this node back.
  conn->ws->setSendDeadline(90);
  {
    std::lock_guard guard(mu_);
    // Checked under the same lock that publishes live_: a stop() before this point is seen here,
    // and a later one finds live_ and closes it.
    if (dialer_.stoppedLocked()) {
      conn->ws->close();
      return attempt;
    }
    live_ = conn;
  }
  auto detach = [&] {
    std::lock_guard guard(mu_);
    if (live_ == conn) live_.reset();
  };

  // The proof of possession, within the proof time-out as a whole.
  {
    // One deadline covers both reads: with 10 s, a challenge that took 7 s leaves 3 s for "ready".
    // Leaving the block ends the watch.
    ConnectionWatch deadline(closeAfter(*clock_, options_.proofTimeout, conn->ws));
    auto challenge = agentReadControl(*conn->ws);
    if (!challenge || agentMemberText(*challenge, "type") != "challenge") {
      conn->ws->close();
      detach();
      attempt.error = RelayError::other("중계기 도전을 받지 못했어요");
      return attempt;
    }
    auto e = decodeBase64Url(agentMemberText(*challenge, "e"));
    auto nonce = decodeBase64Url(agentMemberText(*challenge, "nonce"));
    // Both texts must have decoded before they are dereferenced; otherwise an error stands in for
    // the proof and takes the same path as a failed one.
    auto proof = e && nonce ? nodeProof(identity.key, *e, *nonce) : RelayResult<std::string>(RelayError::other("base64url"));
    if (proof.isError()) {
      conn->ws->close();
      detach();
      attempt.error = RelayError::other("중계기 도전이 이상해요: " + proof.error().text());
      return attempt;
    }
    conn->ws->sendText(agentControlText({{"type", "proof"}, {"mac", encodeBase64Url(proof.value())}}));
    auto ready = agentReadControl(*conn->ws);
    if (!ready || agentMemberText(*ready, "type") != "ready") {
      conn->ws->close();
      detach();
      attempt.error = RelayError::other("중계기가 소유 증명을 받지 않았어요");
      return attempt;
    }
  }
  {
    std::unique_lock lock(mu_);
    // Revocation during the dial found no live_ to close, so it is looked up again now that live_
    // is set.
    const bool revoked = revoked_;
    const std::string current = options_.identity.cert.raw;
    lock.unlock();
    if (revoked) {
      conn->ws->closeWith(1000, "revoked");
      detach();
      attempt.error = RelayError::other(std::string(kRevokedText));
      return attempt;
    }
    // A renewal finished while this connection was being made.
    if (current != identity.cert.raw) conn->ws->sendText(agentControlText({{"type", "cert"}, {"cert", current}}));
  }
  if (options_.log) options_.log("중계기에 붙었어요");
  report("online", "");
  const auto upSince = clock_->steadyNow();
  // Optional so that pinging can be ended by hand below, before the wait for the channel threads.
  std::optional<ConnectionWatch> keepAlive;
  keepAlive.emplace(pingEvery(*clock_, options_.pingInterval, conn->ws));

  while (auto message = conn->ws->receive()) {
    // After "ready", text messages from the relay are skipped.
    if (message->kind != http::WebSocketMessage::Kind::Binary) continue;
    auto frame = decodeFrame(message->data);
    // A frame that does not decode is dropped alone; the connection and its other channels go on.
    if (frame.isError()) continue;
    const std::uint32_t id = frame.value().channel;
    if (frame.value().kind == FrameKind::Data) {
      std::shared_ptr<Channel> channel;
      {
        // The lock covers only the lookup; the copied pointer keeps the channel alive for the
        // push. Data for an id that is not in the map is dropped.
        std::lock_guard guard(conn->mu);
        auto found = conn->channels.find(id);
        if (found != conn->channels.end()) channel = found->second;
      }
      // The frame's bytes go to the channel as received, its header skipped.
      if (channel && channel->inbox.push(std::move(message->data), kFrameHeaderSize)) {
        // The channel's own thread may be busy with the node (a send, a connect): the CLOSE
        // goes from a short thread of its own, so this loop never waits on a channel.
        std::lock_guard guard(conn->mu);
        // push() returned true, meaning the inbox is over its limit. The thread is counted before
        // it starts, so the wait at the end of connect() cannot miss it.
        ++conn->running;
        std::thread([channel] {
          channel->close(closeReason::tooLarge);
          std::lock_guard done(channel->conn->mu);
          if (--channel->conn->running == 0) channel->conn->idle.notify_all();
        }).detach();
      }
    } else if (frame.value().kind == FrameKind::Close) {
      std::shared_ptr<Channel> channel;
      {
        std::lock_guard guard(conn->mu);
        auto found = conn->channels.find(id);
        if (found != conn->channels.end()) {
          channel = found->second;
          conn->channels.erase(found);
        }
      }
      if (channel) {
        // Set before the inbox ends, so that the channel's thread, once woken, already finds it
        // closed.
        channel->closed = true;
        channel->inbox.end();
      }
    } else {
      // Copied out, because the channel's thread outlives this message.
      std::string hello(frame.value().payload);
      std::shared_ptr<Channel> channel;
      bool busy = false;
      {
        std::lock_guard guard(conn->mu);
        // An id already in use keeps its running channel, and the second hello is ignored.
        if (conn->channels.count(id) != 0) continue;
        if (conn->channels.size() >= kMaxChannelsPerConnection) {
          busy = true;
        } else {
          channel = std::make_shared<Channel>();
          channel->id = id;
          channel->conn = conn;
          channel->clock = clock_;
          conn->channels[id] = channel;
          ++conn->running;
          // The thread uses the agent through this, which holds because connect() does not return
          // before running is 0 again.
          std::thread([this, channel, hello = std::move(hello)] {
            runChannel(channel, hello);
            std::lock_guard done(channel->conn->mu);
            if (--channel->conn->running == 0) channel->conn->idle.notify_all();
          }).detach();
        }
      }
      // Sent after the lock is released, since a send can block while the relay holds the
      // connection back.
      if (busy) conn->ws->sendBinary(makeFrame(FrameKind::Close, id, closeReason::busy));
    }
  }

  // The connection is gone: its channels end without CLOSE frames. A ping waiting for its
  // pong ends with the closed WebSocket.
  conn->ws->close();
  keepAlive.reset();
  conn->ended = true;
  detach();
  {
    std::unique_lock lock(conn->mu);
    for (auto& [id, channel] : conn->channels) {
      channel->closed = true;
      channel->inbox.end();
    }
    conn->channels.clear();
    // The wait gives up mu, which the channel threads need in order to finish and count down.
    conn->idle.wait(lock, [&] { return conn->running == 0; });
  }
  // At least one tick, so that a connection lost before the clock moved still counts as having
  // been online.
  attempt.upFor = std::max<Steady::duration>(clock_->steadyNow() - upSince, Steady::duration(1));
  attempt.error = RelayError::other("중계기와 끊겼어요");
  return attempt;
}

std::int64_t RelayAgent::wallSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
}

bool RelayAgent::isRevoked() const {
  std::lock_guard guard(mu_);
  return revoked_;
}

std::string RelayAgent::certText() const {
  std::lock_guard guard(mu_);
  return options_.identity.cert.raw;
}

void RelayAgent::markRevoked() {
  std::shared_ptr<Connection> live;
  {
    std::lock_guard guard(mu_);
    // Set before the socket is closed, so the connection loop already sees the revocation when its
    // read ends.
    revoked_ = true;
    live = live_;
  }
  wake_.notify_all();
  if (live) live->ws->closeWith(1000, "revoked");
}

void RelayAgent::renewLoop() {
  for (;;) {
    if (!isRevoked()) {
      std::unique_lock lock(mu_);
      const Cert cert = options_.identity.cert;
      lock.unlock();
      // Due from the middle of the certificate's life: with iat 1000 and exp 5000 that is 5000 -
      // 4000 / 2 = 3000. One without expiry is renewed every round, and a failed renewal comes up
      // again in the next.
      if (cert.exp == 0 || wallSeconds() >= cert.exp - (cert.exp - cert.iat) / 2) renewIfDue(Steady::duration::zero());
    }
    if (!dialer_.waitFor(options_.renewEvery)) return;
  }
}

// Called from the connection loop and from the renewal thread. renewMu_ is held across the
// request, so the second caller waits and then measures its gap from the first one's start.
void RelayAgent::renewIfDue(Steady::duration leastGap) {
  std::lock_guard guard(renewMu_);
  const auto now = clock_->steadyNow();
  // With a gap of 300 s and a last start at 1000, a call at 1200 returns and one at 1300 renews. A
  // gap of zero lets each call through.
  if (lastRenew_ && now - *lastRenew_ < leastGap) return;
  // Noted before the request, so a failed renewal also counts towards the gap.
  lastRenew_ = now;
  auto renewed = renew();
  if (renewed.isError() && options_.log) options_.log("노드 인증서를 다시 받지 못했어요: " + renewed.error().text());
}

RelayResult<void> RelayAgent::renew() {
  std::unique_lock lock(mu_);
  const Cert current = options_.identity.cert;
  lock.unlock();
  auto target = http::CurlHTTP::Target::from(options_.renewURL);
  if (!target) return RelayError::other("갱신 주소가 이상해요: " + options_.renewURL);
  base::WireJSON body = base::WireJSON::object();
  body.set("cert", base::WireJSON::string(current.raw));
  http::CurlHTTP::Request request{.url = options_.renewURL,
                                  .method = "POST",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = base::writeJson(body).value(),
                                  .timeout = 20};
  auto answer = http::CurlHTTP::perform(request, *target, http::CurlHTTP::Settings{});
  if (!answer) return RelayError::other("서비스에 닿지 못했어요");
  std::string newCert, errorCode;
  // At most 65536 bytes are parsed. An answer that does not parse leaves both texts empty, and the
  // checks on the status below still apply.
  if (auto parsed = base::WireJSON::parse(std::string_view(answer->body).substr(0, 65536)); parsed.isOk()) {
    newCert = agentMemberText(parsed.value(), "cert");
    if (const base::WireJSON* error = parsed.value()["error"]; error != nullptr) errorCode = agentMemberText(*error, "code");
  }
  // Needs the status and the code together, because revocation is final for this agent; a 403 with
  // another code is an ordinary failure and is tried again later.
  if (answer->status == 403 && errorCode == "revoked") {
    markRevoked();
    return RelayError::other(std::string(kRevokedText));
  }
  if (answer->status != 200) {
    return RelayError::other("서비스가 HTTP " + std::to_string(answer->status) + "로 답했어요 (" + errorCode + ")");
  }
  auto verified = verifyNode(newCert, options_.serviceKey);
  if (verified.isError()) return verified.error();
  const Cert& fresh = verified.value();
  // Only the certificate is replaced and the private key stays, so a certificate for another
  // public key could not be proven to the relay. Unlike the current one, the new one must have an
  // expiry.
  if (fresh.sub != current.sub || fresh.node != current.node || fresh.publicKey != current.publicKey ||
      fresh.exp == 0 || wallSeconds() >= fresh.exp) {
    return RelayError::other("받은 인증서가 이 PC 인증서와 맞지 않아요");
  }
  // A failed write is only logged: the new certificate is still used in memory, while the file
  // keeps the old one.
  if (!options_.certPath.empty()) {
    auto written = writeCertFile(options_.certPath, fresh.raw);
    if (written.isError() && options_.log) options_.log("새 노드 인증서를 파일에 적지 못했어요: " + written.error().text());
  }
  std::shared_ptr<Connection> live;
  {
    std::lock_guard guard(mu_);
    options_.identity.cert = fresh;
    // Read under the lock that stores the certificate. A connection published later is not found
    // here, but compares certificates itself after "ready".
    live = live_;
  }
  if (options_.log) options_.log("노드 인증서를 다시 받았어요 (기한 " + base::Date::fromSecondsSince1970(static_cast<double>(fresh.exp)).iso8601() + ")");
  if (live) live->ws->sendText(agentControlText({{"type", "cert"}, {"cert", fresh.raw}}));
  return {};
}

RelayResult<void> writeCertFile(const std::filesystem::path& path, std::string_view text) {
  // The temporary file has to be in the target's folder, because rename() replaces a file
  // atomically only within one file system. A bare file name uses ".".
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ".relay-cert-XXXXXX").string();
  // mkstemp() puts the chosen name into pattern, which the rename and the unlink use. It creates
  // the file readable and writable by its owner alone, and the rename keeps that mode.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return RelayError::other("임시 파일을 만들지 못했어요: " + std::string(std::strerror(errno)));
  bool ok = true;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, so the loop goes on with the rest. Zero bytes
    // written counts as a failure, otherwise the loop could spin forever.
    if (n <= 0) ok = false; else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Saved now because close() may overwrite the errno of a failed write.
  const int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(pattern.c_str(), path.c_str()) == 0) return {};
  // Taken before unlink(), which may change errno. If ok is still true, it was the rename that
  // failed.
  const int cause = ok ? errno : savedErrno;
  ::unlink(pattern.c_str());
  return RelayError::other("인증서 파일을 쓰지 못했어요: " + std::string(std::strerror(cause)));
}

void RelayAgent::runChannel(const std::shared_ptr<Channel>& channel, const std::string& hello) {
  auto finish = [&] {
    channel->close("");
    std::lock_guard guard(channel->conn->mu);
    auto found = channel->conn->channels.find(channel->id);
    // The entry is compared, not just the id: after a CLOSE frame the relay may open a new channel
    // under the same id, and that one must stay in the map.
    if (found != channel->conn->channels.end() && found->second == channel) channel->conn->channels.erase(found);
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
  // The relay hands the node the client's hello alone.
  std::unique_lock identityLock(mu_);
  const NodeIdentity identity = options_.identity;
  identityLock.unlock();
  RelayResult<Accepted> accepted = accept(hello, options_.serviceKey, now, identity);
  if (accepted.isError()) {
    if (options_.log) options_.log("웹 브라우저 채널을 받지 않았어요: " + accepted.error().text());
    channel->close(rejectReason(accepted.error()));
    return finish();
  }
  ChannelTarget target{.nodeAddr = options_.nodeAddr, .secret = options_.secret, .log = options_.log};
  const Cert& peer = accepted.value().peer;
  // Only a "share" certificate sets the guest; with any other type accept() let through, the
  // target has none.
  if (peer.typ == "share") target.guest = GuestIdentity{peer.sub, peer.name, peer.email};
  // A guest's channel lasts as long as the pass it was opened with, whatever newer pass its
  // connection showed the relay since: at the pass's expiry it ends with "expired".
  std::optional<ConnectionWatch> passExpiry;
  if (target.guest && peer.exp != 0) {
    // The time left is moved onto the steady clock, so later changes to the wall clock do not
    // shift it: now 1000 and exp 1600 give 600 s. A pass already over gives 0 and ends the channel
    // at once.
    const auto until = clock_->steadyNow() + std::chrono::seconds(std::max<std::int64_t>(0, peer.exp - now));
    // waitUntil() may return early, hence the loop. A watch stopped because runChannel() returned
    // does not close with "expired".
    passExpiry.emplace([clock = clock_, until, channel](ConnectionWatch& self, std::unique_lock<std::mutex>& lock) {
      while (!self.stopped() && clock->steadyNow() < until) self.waitUntil(*clock, lock, until);
      if (!self.stopped()) channel->close(closeReason::expired);
    });
  }
  // In place before the reply goes out and before the first receiveBy(), which needs it to open
  // records.
  channel->session.emplace(std::move(accepted.value().session));
  {
    // The send lock keeps the reply apart from the channel's other sends; a channel closed in the
    // meantime gets no reply.
    std::lock_guard guard(channel->sendMu);
    if (!channel->closed) channel->conn->ws->sendBinary(makeFrame(FrameKind::Data, channel->id, accepted.value().reply));
  }
  // Counted from the end of the handshake. The option is a double, so fractions such as 0.5 s
  // work.
  const auto deadline = clock_->steadyNow() + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(options_.firstRequestTimeout));
  auto first = channel->receiveBy(deadline);
  if (first.isError()) {
    channel->close(receiveReason(first.error()));
    return finish();
  }
  // No error and no message means the channel ended before a request came, so there is no reason
  // to give.
  if (!first.value()) return finish();
  if (first.value()->kind != PlainKind::Text) {
    channel->close(closeReason::badRequest);
    return finish();
  }
  auto request = parseChannelRequest(first.value()->data);
  if (request.isError()) {
    channel->close(closeReason::badRequest);
    return finish();
  }
  // Runs on this thread for the rest of the channel's life; finish() then closes it and removes
  // its entry.
  serveChannel(*channel, target, request.value());
  finish();
}

}  // namespace varnel::net
