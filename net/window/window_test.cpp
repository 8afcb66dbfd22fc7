/*
 * Runs the window, inbound listener, tunnel port, connection pool and share channel over real
 * loopback sockets and checks the bytes that come out. Pure functions are fed tables of cases,
 * while WindowWorld and ShareWindow start whole chains of servers in SetUp and end them in
 * TearDown. RawServer, ScriptedPeer and KeepingNode record under a lock what reached them, so a
 * test can also assert that nothing did. A thread blocked on a socket is released by closing that
 * socket before the thread is joined. readUntil and eventually give up after 10 s and leave the
 * verdict to their caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket.h"
#include "net/relay/relay_agent.h"
#include "net/relay/relay_server.h"
#include "net/relay/share_client.h"
#include "net/relay/testing/test_service.h"
#include "http/io/socket.h"
#include "net/window/exchange_threads.h"
#include "net/window/identity.h"
#include "base/async/clock.h"
#include "net/window/local_window.h"
#include "net/window/peer_pool.h"
#include "net/window/splice.h"
#include "net/window/tunnel.h"
#include "net/window/window_proof.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

using http::HTTPServer;
using http::Socket;

TEST(IdentityHeaders, StripAndMarkReplaceWhatTheCallerSent) {
  HeaderMap headers = {{"x-varnel-peer-id", "forged"},
                       {"X-VARNEL-GUEST", "g"},
                       {"X-Varnel-Mesh", "s"},
                       {"accept", "*/*"}};
  // The name holds a CR, an LF and a DEL. They are dropped, not escaped, so "office\r\npc\x7f"
  // arrives as "officepc"; a line break kept in a header value would begin a header of its own.
  markFromMesh(headers, "secret", "42", "office\r\npc\x7f");
  // The caller's guest header has to go as well, although marking a mesh request sets none:
  // otherwise one request could claim to be both a PC of the mesh and a guest.
  EXPECT_EQ(headers, (HeaderMap{{"accept", "*/*"},
                                {"x-varnel-mesh", "secret"},
                                {"x-varnel-peer-id", "42"},
                                {"x-varnel-peer-name", "officepc"}}));
  HeaderMap guest = {{"X-Varnel-Peer-Name", "x"}};
  // Each field is treated differently: the account is lowered, the name is percent-escaped (the
  // space gives %20, the slash %2F) and the email goes through as it is. The peer name sent by the
  // caller disappears.
  markGuest(guest, "secret", {.account = "Guest.Kim", .name = "Kim Lee/Park", .email = "k@x.org"});
  EXPECT_EQ(guest, (HeaderMap{{"x-varnel-guest", "secret"},
                              {"x-varnel-guest-account", "guest.kim"},
                              {"x-varnel-guest-email", "k@x.org"},
                              {"x-varnel-guest-name", "Kim%20Lee%2FPark"}}));
  // Escaping works on UTF-8 bytes, not characters: "é" is the two bytes C3 A9 and so becomes
  // %C3%A9. The characters up to "@" in this text stay readable, while ";", "," and "?" are
  // escaped.
  EXPECT_EQ(escapePathSegment("a-_.~$&+:=@;,?é"), "a-_.~$&+:=@%3B%2C%3F%C3%A9");
  EXPECT_EQ(canonicalHeaderName("x-varnel-peer-id"), "X-Varnel-Peer-Id");
}

TEST(IdentityHeaders, SecretMustMatchEveryByte) {
  struct Case {
    std::string presented;
    std::string secret;
    bool matches;
  };
  // The longer and the shorter value share every byte they have in common with the secret, so a
  // comparison that stopped at the shorter length would accept them. An empty secret matches
  // nothing, not even an empty header, so a secret that was not set cannot be met by sending
  // nothing.
  const Case cases[] = {{"abcdef", "abcdef", true},
                        {"abcdeg", "abcdef", false},
                        {"abcdefg", "abcdef", false},
                        {"abcde", "abcdef", false},
                        {"", "", false},
                        {"x", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presented + " / " + c.secret);
    EXPECT_EQ(secretMatches(c.presented, c.secret), c.matches);
  }
}

TEST(IdentityHeaders, PeerPathsAndLoopbackAddresses) {
  struct PathCase {
    std::string path;
    std::string id;
    std::string rest;  // empty: fails
  };
  // Only the id is decoded: "a%62c" becomes "abc", but "x%2Fy" stays as sent, since decoding it
  // would turn one path segment into two. A path that ends at the id gets "/" as its rest, which
  // leaves an empty rest free to mark the failing rows. A broken escape such as "%zz" fails
  // instead of being taken literally.
  const PathCase paths[] = {{"/peer/abc/api/info", "abc", "/api/info"},
                            {"/peer/a%62c/x%2Fy", "abc", "/x%2Fy"},
                            {"/peer/abc", "abc", "/"},
                            {"/peer/", "", ""},
                            {"/peer//x", "", ""},
                            {"/peer/a%zz/x", "", ""},
                            {"/other/abc", "", ""}};
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.path);
    auto split = splitPeerPath(c.path);
    if (c.rest.empty()) {
      ASSERT_TRUE(split.isError());
      EXPECT_EQ(split.error(), "기기 ID가 없어요");
    } else {
      ASSERT_TRUE(split.isOk());
      EXPECT_EQ(split.value().first, c.id);
      EXPECT_EQ(split.value().second, c.rest);
    }
  }
  for (const char* good : {"127.0.0.1:7790", "127.3.4.5:1", "localhost:80", "[::1]:7790"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(checkLoopback(good).isOk());
  }
  EXPECT_EQ(checkLoopback("0.0.0.0:7790").error(),
            "로컬 창구는 이 기기 안(127.0.0.1)에서만 열어요: 0.0.0.0:7790");
  EXPECT_EQ(checkLoopback("127.0.0.1").error(), "로컬 창구 주소가 이상해요: 127.0.0.1");
}

TEST(TunnelTargets, OnlyLoopbackPortsAreTaken) {
  struct Case {
    std::string method;
    std::string target;
    TunnelVerdict verdict;
  };
  const Case cases[] = {
      {"CONNECT", "127.0.0.1:22", {22, 200, ""}},
      {"GET", "127.0.0.1:22", {0, 405, "CONNECT만 받아요"}},
      {"CONNECT", "127.0.0.1", {0, 400, "대상 주소가 이상해요: 127.0.0.1"}},
      {"CONNECT", "127.0.0.1:0", {0, 400, "포트가 이상해요: 0"}},
      {"CONNECT", "127.0.0.1:65536", {0, 400, "포트가 이상해요: 65536"}},
      {"CONNECT", "127.0.0.1:x", {0, 400, "포트가 이상해요: x"}},
      {"CONNECT", "localhost:22", {0, 403, "이 기기 안(127.0.0.1)으로만 이어요"}},
      {"CONNECT", "[::1]:22", {0, 403, "이 기기 안(127.0.0.1)으로만 이어요"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(tunnelTarget(c.method, c.target), c.verdict);
  }
  // The id in front of the colon must not be empty, and the port follows the same range as
  // tunnelTarget's, with the same words when it is out of range.
  EXPECT_EQ(machineTarget("abc:22").value(), (std::pair<std::string, std::uint16_t>{"abc", 22}));
  EXPECT_EQ(machineTarget(":22").error(), "대상은 <기기 ID>:<포트>예요: :22");
  EXPECT_EQ(machineTarget("abc:0").error(), "포트가 이상해요: 0");
  // Content-Length counts bytes: three Hangul syllables of 3 bytes each, one space and the added
  // line break make 9 + 1 + 1 = 11. Counting characters would give 5 and cut the message short at
  // the client.
  EXPECT_EQ(
      tunnelStatusText(403, "안 돼요"),
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n안 돼요\n");
}

// A raw TCP server on the loopback served by one thread: `node` mode answers a request with
// its own head as the body (or, for an upgrade, 101 and then an echo); `echo` mode echoes.
class RawServer {
 public:
  enum class Mode { Node, Echo };
  // The socket is listening and its port is stored before the thread starts, so port() needs no
  // lock and a client may connect as soon as the constructor returns.
  explicit RawServer(Mode mode) : mode_(mode) {
    listener_ = Socket::listen("127.0.0.1", 0, 16).value();
    port_ = listener_->localPort();
    thread_ = std::thread([this] { run(); });
  }
  // The thread can be blocked in two places, accepting or reading a connection. Closing the
  // listener ends the first and closing the current connection ends the second; the join would
  // hang if the one it is blocked on stayed open.
  ~RawServer() {
    listener_->close();
    {
      std::lock_guard guard(lock_);
      if (current_) current_->close();
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard guard(lock_);
    return heads_;
  }

 private:
  void run() {
    for (;;) {
      auto accepted = listener_->accept();
      if (accepted.isError()) return;
      auto connection = accepted.releaseValue();
      {
        std::lock_guard guard(lock_);
        current_ = connection;
      }
      // Connections are served one at a time. A second client waits in the listen backlog until
      // the first connection ends, so an echo client that keeps its tunnel open holds up the next
      // one.
      serve(*connection);
      connection->close();
    }
  }
  void serve(Socket& connection) {
    std::string rest;
    if (mode_ == Mode::Node) {
      auto head = readHead(connection, 10, 16384);
      if (head.isError()) return;
      {
        std::lock_guard guard(lock_);
        heads_.push_back(head.value().head);
      }
      if (head.value().head.find("Upgrade: websocket") == std::string::npos) {
        // Returning the head as the body lets a test at the far end of the chain read exactly what
        // the node was sent, without asking heads().
        const std::string& body = head.value().head;
        (void)connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      (void)connection.write(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      // These bytes arrived in the same read as the head but already belong to the upgraded
      // stream. They are echoed before anything else is read; dropping them would lose the start
      // of the stream.
      rest = head.value().rest;
    }
    if (!rest.empty()) (void)connection.write(rest);
    for (;;) {
      auto bytes = connection.read(65536);
      // A read that succeeds without a value is the end of the stream, which finishes the echo
      // just as an error does.
      if (bytes.isError() || !bytes.value()) return;
      if (connection.write(*bytes.value()).isError()) return;
    }
  }

  const Mode mode_;
  std::shared_ptr<Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::shared_ptr<Socket> current_;  // guarded by lock_
  std::vector<std::string> heads_;   // guarded by lock_
};

// Reads until `wanted` has arrived or the peer closes, within 10 s.
std::string readUntil(Socket& socket, const std::string& wanted) {
  // Returns whatever has arrived, even when `wanted` never came, so callers must check the result.
  // Tests that want everything up to the close pass "\x01never", a text no answer contains; if the
  // connection is then left open, the call takes the full 10 s.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 0.2 s brings the loop back to its deadline even when the peer stays
    // silent.
    if (!socket.waitReadable(0.2)) continue;
    auto piece = socket.read(65536);
    if (piece.isError() || !piece.value()) break;
    got += *piece.value();
  }
  return got;
}

// What A's window does on a new connection to B: asks for the challenge and gives the proof
// for its first request ("" when no challenge came).
std::string answerChallenge(Socket& socket, const X25519PrivateKey& own, const Key32& peer,
                            std::string_view service, const std::string& prover = "id-a") {
  // Only fetches the nonce and returns the proof; the caller must place it in the next request on
  // this same socket, since the nonce was handed to this connection. The verifier is always
  // "id-b", so the listener asked must have that as its selfId.
  if (socket.write(windowChallengeRequest("b")).isError()) return "";
  auto head = readHead(socket, 5, 4096);
  if (head.isError()) return "";
  const auto nonce = challengeNonce(head.value().head);
  return nonce ? windowProof(own, peer, service, prover, "id-b", *nonce) : "";
}

TEST(WindowProof, BoundToTheKeysTheServiceBothIdsAndTheNonce) {
  const auto a = X25519PrivateKey::generate();
  const auto b = X25519PrivateKey::generate();
  const auto other = X25519PrivateKey::generate();
  // The prover combines its own private half with b's public half, and the check below does the
  // reverse. Both reach the same secret, so neither private key has to leave its owner.
  const std::string proof = windowProof(a, b.publicKey(), kInboundService, "1", "2", "n0");
  // An HMAC-SHA256 is 32 bytes, which base64url without padding writes as 43 characters.
  EXPECT_EQ(proof.size(), 43u);
  EXPECT_TRUE(checkWindowProof(b, a.publicKey(), kInboundService, "1", "2", "n0", proof));
  struct Case {
    const char* what;
    std::string proof;
  };
  // Each computed row changes a single input of the accepted proof, so a row that passed would
  // name the input that is not bound. The last row swaps the first character for "A", or for "B"
  // when it already is "A", so the text is sure to differ.
  const Case refused[] = {
      {"another key", windowProof(other, b.publicKey(), kInboundService, "1", "2", "n0")},
      {"another service", windowProof(a, b.publicKey(), kTunnelService, "1", "2", "n0")},
      {"another prover", windowProof(a, b.publicKey(), kInboundService, "3", "2", "n0")},
      {"another verifier", windowProof(a, b.publicKey(), kInboundService, "1", "3", "n0")},
      {"another nonce", windowProof(a, b.publicKey(), kInboundService, "1", "2", "n1")},
      {"empty", ""},
      {"one character off", std::string(proof).replace(0, 1, proof[0] == 'A' ? "B" : "A")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(checkWindowProof(b, a.publicKey(), kInboundService, "1", "2", "n0", c.proof)) << c.what;
  }
  // A low-order key makes no proof at all.
  EXPECT_EQ(windowProof(a, Key32{}, kInboundService, "1", "2", "n0"), "");
  EXPECT_FALSE(checkWindowProof(b, Key32{}, kInboundService, "1", "2", "n0", proof));
  EXPECT_TRUE(windowPublicKey(windowPublicText(a)).has_value());
  // The text form has one exact length, so a short text is turned away before its content matters.
  EXPECT_FALSE(windowPublicKey("short").has_value());
  EXPECT_EQ(withProof("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "p"),
            "GET / HTTP/1.1\r\nX-Varnel-Proof: p\r\nHost: x\r\n\r\n");
}

TEST(WindowProof, TheKeyFileIsMadeOnceAndOnlyItsOwnerReadsIt) {
  // The process id and a random number keep runs that share the temporary folder apart. The folder
  // is not created here: the first load has to make it along with the key file.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("window-key-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  auto first = loadWindowKey(dir);
  ASSERT_TRUE(first.isOk()) << first.error();
  auto again = loadWindowKey(dir);
  ASSERT_TRUE(again.isOk());
  // Equal public halves show that the second load read the stored key. A new key on each start
  // would no longer match the public half that other PCs hold for this one.
  EXPECT_EQ(first.value()->publicKey(), again.value()->publicKey());
  // Masking with perms::all leaves the nine read, write and execute bits, and the comparison is
  // exact: 0600, with no bit for the group or for others.
  const auto mode = std::filesystem::status(dir / kWindowKeyFile).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST(SpliceBounds, AReaderThatStopsReadingEndsTheSpliceAfterTheWriteStall) {
  // a's peer keeps sending; b's peer never reads. The splice holds at most one chunk and
  // closes both sides once a write makes no progress for the stall time.
  auto listener = Socket::listen("127.0.0.1", 0, 4).value();
  // A connect on the loopback completes through the listen backlog, before accept is called.
  // Accepting right after each connect keeps the pairs matched: senderEnd with a, silentEnd with
  // b.
  auto senderEnd = Socket::connect("127.0.0.1", listener->localPort()).value();
  auto a = listener->accept().value();
  auto silentEnd = Socket::connect("127.0.0.1", listener->localPort()).value();
  auto b = listener->accept().value();
  std::atomic<bool> spliced = false;
  std::thread splicing([&] {
    // A splice blocks its caller until it ends, hence the thread. The 0.5 s stall can only begin
    // once the kernel buffers towards silentEnd are full, because writes still make progress until
    // then.
    splice(a, b, {.chunk = 4096, .writeStall = 0.5});
    spliced = true;
  });
  std::thread sending([&] {
    const std::string block(65536, 'x');
    // Sends without pause until a write fails, which happens when the splice closes a's side or
    // when one write cannot finish within its own limit.
    while (senderEnd->write(block, 5).isOk()) {
    }
  });
  // The wait is forty times the stall, so a slow machine does not fail the test, while a splice
  // that never ends is still reported.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!spliced && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(spliced);
  EXPECT_TRUE(a->isClosed());
  EXPECT_TRUE(b->isClosed());
  // Both far ends are closed before the joins, so the two threads get an end or an error on their
  // sockets even when the expectations above failed.
  senderEnd->close();
  silentEnd->close();
  sending.join();
  splicing.join();
  listener->close();
}

// Names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  // Linux lists one directory per thread here, with the thread's name in its "comm" file. A thread
  // may end during the walk; its file then cannot be read and the name is skipped.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(SpliceBounds, BothDirectionsFlowOnTheCallersThreadAlone) {
  // A thread per direction doubled the threads and stacks of every open tunnel.
  auto listener = Socket::listen("127.0.0.1", 0, 4).value();
  auto aEnd = Socket::connect("127.0.0.1", listener->localPort()).value();
  // As a server hands a connection over: with bytes it read past the request head.
  auto a = Socket::adopt(listener->accept().value()->releaseDescriptor(), std::nullopt, "held ");
  auto bEnd = Socket::connect("127.0.0.1", listener->localPort()).value();
  auto b = listener->accept().value();
  std::atomic<bool> spliced = false;
  std::thread splicing([&] {
    // Three sources must reach b in order: firstToB, then the bytes a's socket already held from
    // the adoption, then what arrives afterwards. That gives "first " + "held " + "ping"; any
    // other order would scramble the start of a tunnel.
    splice(a, b, {.firstToB = "first "});
    spliced = true;
  });
  ASSERT_TRUE(aEnd->write("ping", 5).isOk());
  EXPECT_EQ(readUntil(*bEnd, "first held ping"), "first held ping");
  ASSERT_TRUE(bEnd->write("pong", 5).isOk());
  EXPECT_EQ(readUntil(*aEnd, "pong"), "pong");
  // Looked at while the splice is still open and bytes have gone both ways. After the close a
  // helper thread could already have ended, and the check would prove nothing.
  for (const std::string& name : threadNames()) EXPECT_NE(name, "net-splice");
  aEnd->close();
  // Everything sent to b has been read by now, so nothing more can come. What matters is the
  // effect of closing a's far end, which the isClosed checks confirm for both sides after the
  // join.
  EXPECT_EQ(readUntil(*bEnd, "never sent"), "");  // b's side is closed with a's
  splicing.join();
  EXPECT_TRUE(spliced);
  EXPECT_TRUE(a->isClosed());
  EXPECT_TRUE(b->isClosed());
  bEnd->close();
  listener->close();
}

// Waits up to 10 s for `holds`.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tried at least once, and the deadline is consulted only after a failed try.
  // `holds` runs over and over on the calling thread, so it must be quick and may take locks only
  // briefly.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ExchangeThreads, AnIdleThreadTakesTheNextExchangeAndABusyOneIsNotWaitedFor) {
  // A fresh thread per request waited a scheduler slice before it ran, on each PC.
  std::mutex lock;
  std::vector<std::thread::id> ran;  // guarded by lock
  const auto record = [&] {
    std::lock_guard guard(lock);
    ran.push_back(std::this_thread::get_id());
  };
  // The idle count belongs to the whole process, and earlier exchanges may have left threads
  // behind. The starting value decides below how much can be asserted.
  const std::size_t idleBefore = idleExchangeThreads();
  ASSERT_TRUE(startExchange(record).isOk());
  // Threads left idle by earlier exchanges of this process (a repeated run) take it as well.
  ASSERT_TRUE(eventually([&] { return idleExchangeThreads() >= std::max<std::size_t>(idleBefore, 1); }));
  // Started only after the first thread is idle again. Without the wait above, the first might
  // still be finishing and a second thread would rightly be made.
  ASSERT_TRUE(startExchange(record).isOk());
  // Waits on the records, not the idle count, because a count that has not yet dropped would look
  // the same as one that has returned.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return ran.size() == 2;
  }));
  {
    std::lock_guard guard(lock);
    // Only with no idle threads at the start is it certain that both exchanges share one thread.
    // With, say, three left over, any of them may take the second exchange.
    if (idleBefore == 0) {
      EXPECT_EQ(ran[0], ran[1]);
    }
  }
  // One exchange that blocks until the next has run: each needs a thread of its own.
  std::atomic<bool> released = false;
  std::atomic<bool> blockerEnded = false;
  // This exchange ends only once the next one has run. If the next were queued behind it, the wait
  // would run out after 10 s and record a failure.
  ASSERT_TRUE(startExchange([&] {
                if (!eventually([&] { return released.load(); })) ADD_FAILURE();
                blockerEnded = true;
              }).isOk());
  ASSERT_TRUE(startExchange([&] { released = true; }).isOk());
  // The lambdas refer to local variables, so the test must see the blocking exchange finish before
  // it returns and those variables go away.
  EXPECT_TRUE(eventually([&] { return blockerEnded.load(); }));
}

TEST(LocalWindowLookups, APeerJustOnlineIsFoundByTheFreshLook) {
  std::atomic<int> freshLooks = 0;
  LocalWindow window{
      .secret = "s",
      .peerPort = 1,
      .peers = [&](bool fresh) -> base::Result<std::vector<WindowPeer>, std::string> {
        // Counts the looks that ask for a fresh list, to show later that one request causes
        // exactly one of them.
        if (fresh) ++freshLooks;
        // The peer is off in the ordinary list and online in the fresh one, like a PC that has
        // just been switched on. Trusting the ordinary list alone would report it as turned off.
        return std::vector<WindowPeer>{{.id = "abc", .hostname = "pc-b", .ips = {"127.0.0.1"}, .online = fresh}};
      },
      .dial = [](const std::string&, std::uint16_t, double) -> http::SocketResult<std::shared_ptr<Socket>> {
        // Each dial is refused, so no second PC is needed: the answer's words alone show how far
        // the request got.
        return http::SocketError{"connect", ECONNREFUSED};
      },
  };
  HTTPServer server(HTTPServer::Options{}, window.handler());
  const std::uint16_t port = server.start().value();
  auto socket = Socket::connect("127.0.0.1", port).value();
  ASSERT_TRUE(socket->write("GET /peer/a%62c/x HTTP/1.1\r\nX-Varnel-Mesh: s\r\n\r\n").isOk());
  // Found online by the fresh look, so the answer is about reaching it, not about it being off.
  const std::string answer = readUntil(*socket, "\x01never");
  EXPECT_NE(answer.find("pc-b 기기에 닿지 못했어요"), std::string::npos) << answer;
  // One fresh look is enough for one request. Repeating it for each lookup step would ask the
  // source of the list more often than needed.
  EXPECT_EQ(freshLooks, 1);
}

// Two PCs on one loopback: A's local window, B's inbound listener in front of B's node, and
// B's tunnel server. Who-is names every loopback caller as PC A.
class WindowWorld : public ::testing::Test {
 protected:
  // Builds the chain from the far end to the near one, since each part needs the port of the part
  // behind it: the node is already running, then come the inbound listener, the tunnel port and
  // finally A's window. The peer list gets its keys before any server can read it.
  void SetUp() override {
    const DialFunction dial = [](const std::string& host, std::uint16_t port, double seconds) {
      return dialTCP(host, port, seconds);
    };
    const WhoisFunction whois =
        [this](const std::string& address) -> base::Result<PeerIdentity, std::string> {
      // The flag is read on each call, so a test can switch identification off after the servers
      // have started.
      if (refuseWhois_) return std::string("기기 정보가 없어요");
      EXPECT_EQ(address, "127.0.0.1");
      // The line break in "pc-a\n" is deliberate: tests expect the node to see
      // "X-Varnel-Peer-Name: pc-a" followed directly by the header's own line end.
      return PeerIdentity{"id-a", "pc-a\n", noCallerKey_ ? std::string() : callerKey_};
    };
    for (WindowPeer& peer : peers_) {
      // id-e stays without a key, which is what the test of peers that have not registered one
      // depends on.
      if (peer.id != "id-e") peer.windowKey = windowPublicText(*keyB_);
    }
    inbound_ = std::make_unique<HTTPServer>(
        HTTPServer::Options{}, inboundHandler({.nodeAddress = "127.0.0.1:" + std::to_string(node_.port()),
                                               .secret = "secret-b",
                                               .selfId = "id-b",
                                               .windowKey = keyB_,
                                               .whois = whois,
                                               .dial = dial}));
    const std::uint16_t inboundPort = inbound_->start().value();
    inboundPort_ = inboundPort;
    tunnelListener_ = Socket::listen("127.0.0.1", 0, 16).value();
    // B's own node port is on the refused list. The echo server's port is not, so it serves as the
    // target a tunnel may reach.
    tunnel_ = TunnelServer{.whois = whois,
                           .log = nullptr,
                           .refusedPorts = {node_.port()},
                           .selfId = "id-b",
                           .windowKey = keyB_};
    // The fields of tunnel_ are filled before this thread starts, because serve reads them without
    // a lock. It blocks until the listener is closed.
    tunnelThread_ = std::thread([this] { (void)tunnel_.serve(tunnelListener_); });
    LocalWindow window{
        .secret = "secret-a",
        .peerPort = inboundPort,
        .tunnelPort = tunnelListener_->localPort(),
        .status = [this]() -> base::Result<WindowStatus, std::string> {
          // The peer list is copied on each call, so the window works on a list of its own and not
          // on the member.
          return WindowStatus{
              .id = "id-a", .hostname = "pc-a", .ips = {"127.0.0.1"}, .peers = peers_};
        },
        .dial = dial,
        .selfId = "id-a",
        .windowKey = keyA_,
    };
    window_ = std::make_unique<HTTPServer>(HTTPServer::Options{}, window.handler());
    windowPort_ = window_->start().value();
  }
  void TearDown() override {
    window_.reset();
    inbound_.reset();
    // serve returns only when accepting fails, so the listener has to be closed before the join.
    tunnelListener_->close();
    tunnelThread_.join();
  }
  std::shared_ptr<Socket> send(const std::string& bytes) {
    auto socket = Socket::connect("127.0.0.1", windowPort_).value();
    EXPECT_TRUE(socket->write(bytes).isOk());
    return socket;
  }
  std::string exchange(const std::string& bytes) {
    auto socket = send(bytes);
    // Reads until the window closes the connection. A request that leaves it open, such as an
    // upgrade or an established tunnel, should use send() and read up to a known text, or it costs
    // 10 s.
    std::string got = readUntil(*socket, "\x01never");
    socket->close();
    return got;
  }

  // A's and B's window keys; who-is hands B the public half the node list gave for A.
  std::shared_ptr<const X25519PrivateKey> keyA_ =
      std::make_shared<const X25519PrivateKey>(X25519PrivateKey::generate());
  std::shared_ptr<const X25519PrivateKey> keyB_ =
      std::make_shared<const X25519PrivateKey>(X25519PrivateKey::generate());
  // Initialised from keyA_, so it must stay declared after it: members are initialised in the
  // order they are declared.
  const std::string callerKey_ = windowPublicText(*keyA_);
  // Atomic because the test's thread sets it while server threads read it in the who-is function.
  std::atomic<bool> noCallerKey_ = false;
  // Declared ahead of the servers that connect to it, so it is destroyed after them.
  RawServer node_{RawServer::Mode::Node};
  RawServer echo_{RawServer::Mode::Echo};
  // The rows differ in the one thing that decides their answer. id-d has only an IPv6 address and
  // is reported as having none the window can use, so id-b, which lists an IPv6 address first, is
  // reached through its second one. id-c is off, id-e has no key and id-f has no path.
  std::vector<WindowPeer> peers_ = {
      {.id = "id-b", .hostname = "pc-b", .ips = {"fd7a::2", "127.0.0.1"}, .online = true},
      {.id = "id-c", .hostname = "pc-c", .ips = {"127.0.0.1"}, .online = false},
      {.id = "id-d", .hostname = "pc-d", .ips = {"fd7a::4"}, .online = true},
      // Listed without a window key (an older Varnel): never dialled.
      {.id = "id-e", .hostname = "pc-e", .ips = {"127.0.0.1"}, .online = true},
      // Listed online, but with the control link down no way to it answered.
      {.id = "id-f", .hostname = "pc-f", .ips = {"127.0.0.1"}, .online = true, .noPath = true}};
  std::atomic<bool> refuseWhois_ = false;
  int inboundPort_ = 0;
  std::unique_ptr<HTTPServer> inbound_;
  std::unique_ptr<HTTPServer> window_;
  std::uint16_t windowPort_ = 0;
  std::shared_ptr<Socket> tunnelListener_;
  TunnelServer tunnel_;
  std::thread tunnelThread_;
};

TEST_F(WindowWorld, PeerRequestArrivesMarkedAsFromThisPCAndCarriesNoSecret) {
  // Three things are mixed into one request: an escaped id ("id-%62" is "id-b"), escapes in the
  // path and query that must survive, and headers with which a caller tries to name itself.
  const std::string answer = exchange(
      "GET /peer/id-%62/api/info%2Fx?a=1&b=%20 HTTP/1.1\r\nHost: w\r\nX-Varnel-Mesh: secret-a\r\n"
      "x-VARNEL-peer-id: forged\r\nX-Forwarded-For: 1.2.3.4\r\nAccept: text/plain\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  auto heads = node_.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  // The prefix with the id is cut off and the rest is passed on byte for byte. Decoding "%2F" here
  // would make the node see another path than the one asked for.
  EXPECT_TRUE(head.starts_with("GET /api/info%2Fx?a=1&b=%20 HTTP/1.1\r\n")) << head;
  // Each PC has a secret of its own. A's opens A's window and must stop there, while B's is added
  // on B for B's node; the node therefore sees secret-b and no trace of secret-a.
  EXPECT_NE(head.find("X-Varnel-Mesh: secret-b\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Varnel-Peer-Id: id-a\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Varnel-Peer-Name: pc-a\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("secret-a"), std::string::npos) << head;
  EXPECT_EQ(head.find("forged"), std::string::npos) << head;
  // X-Forwarded-For is dropped, since the node could otherwise take an address chosen by the
  // caller for the real one.
  EXPECT_EQ(head.find("1.2.3.4"), std::string::npos) << head;
}

TEST_F(WindowWorld, RefusalsAndPeerVerdicts) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // The first rows vary the secret: none, B's instead of A's, one character too many and one too
  // few. The rows that follow carry the right secret and fail for the peer, the path or the port.
  // id-f appears twice because each row checks one piece of text, first the status and then the
  // words.
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"GET /status HTTP/1.1\r\nX-Varnel-Mesh: secret-b\r\n\r\n", "HTTP/1.1 403"},
      {"GET /status HTTP/1.1\r\nX-Varnel-Mesh: secret-aa\r\n\r\n", "HTTP/1.1 403"},
      {"GET /status HTTP/1.1\r\nX-Varnel-Mesh: secret-\r\n\r\n", "HTTP/1.1 403"},
      {"CONNECT id-b:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"GET /peer/ HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", "기기 ID가 없어요"},
      {"GET /peer/id-x/ HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n",
       "기기 네트워크에 그런 기기가 없어요"},
      {"GET /peer/id-c/ HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", "pc-c 기기가 꺼져 있어요"},
      {"GET /peer/id-d/ HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n",
       "pc-d 기기의 주소를 모르겠어요"},
      {"GET /peer/id-f/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n",
       "HTTP/1.1 502 "},
      {"GET /peer/id-f/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n",
       "pc-f 기기로 가는 길이 없어요 (제어 서버와 끊겨 있고, 이어진 터널도 없어요)\n"},
      {"CONNECT id-f:1 HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", "pc-f 기기로 가는 길이 없어요"},
      {"GET /nowhere HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", "HTTP/1.1 404"},
      {"POST /logout HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\nContent-Length: 0\r\n\r\n",
       "이 창구는 로그아웃을 하지 않아요"},
      {"GET /status HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n",
       R"({"id":"id-a","hostname":"pc-a","ips":["127.0.0.1"],"peers":[{"id":"id-b","hostname":"pc-b")"},
      {"CONNECT id-b:x HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", "포트가 이상해요: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = exchange(c.request);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
  // Every refusal above was decided before B's node was involved. A single recorded head would
  // mean that a refused request had slipped through.
  EXPECT_TRUE(node_.heads().empty());
}

TEST_F(WindowWorld, UnidentifiedCallerIsRefusedAtTheInboundListenerAndTunnel) {
  // Both refusals are made on B and travel back through A's window, so the client reads B's words,
  // not a general failure made up by A.
  refuseWhois_ = true;
  EXPECT_NE(exchange("GET /peer/id-b/x HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n")
                .find("상대 기기를 확인하지 못했어요"),
            std::string::npos);
  const std::string tunnel = exchange("CONNECT id-b:" + std::to_string(echo_.port()) +
                                      " HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 403")) << tunnel;
  EXPECT_NE(tunnel.find("상대 기기를 확인하지 못했어요"), std::string::npos) << tunnel;
  EXPECT_TRUE(node_.heads().empty());
}

// Another process on A (or a web page in its browser) reaches B's inbound listener and
// tunnel port directly: it has no window key, so nothing of it reaches B's node marked.
TEST_F(WindowWorld, ACallerWithoutTheWindowKeyIsRefusedBeforeAnyMark) {
  // A valid key pair that B does not know as A's. It shows that being able to compute some proof
  // is not enough; it must come from the key registered for the caller.
  const auto stranger = X25519PrivateKey::generate();
  const std::uint16_t inboundPort = static_cast<std::uint16_t>(inboundPort_);
  struct Case {
    const char* what;
    // Given the connection, what to send on it.
    std::function<std::string(Socket&)> request;
  };
  const std::string files = "GET /api/files/read?path=/etc HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string ws =
      "GET /ws HTTP/1.1\r\nHost: b\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: abc\r\nX-Varnel-Mesh: forged\r\n\r\n";
  // Made with A's real key and the right service and ids, for a nonce of a connection closed
  // before the cases run. Only the nonce is wrong when it is used again.
  std::string earlier;  // a proof of an earlier connection of A's
  {
    auto socket = Socket::connect("127.0.0.1", inboundPort).value();
    earlier = answerChallenge(*socket, *keyA_, keyB_->publicKey(), kInboundService);
    ASSERT_FALSE(earlier.empty());
    socket->close();
  }
  // The functions receive the live socket because the challenge has to be asked on the connection
  // that sends the request afterwards. The rows go from no proof at all to proofs that are right
  // in all but one respect: the key, the service, the prover's id or the nonce. Asking for the
  // challenge without answering it must not count either.
  const Case cases[] = {
      {"a plain request", [&](Socket&) { return files; }},
      {"a WebSocket with a foreign origin and a forged mark", [&](Socket&) { return ws; }},
      {"the challenge, then no proof",
       [&](Socket& s) { answerChallenge(s, *keyA_, keyB_->publicKey(), kInboundService); return files; }},
      {"a proof made with another key",
       [&](Socket& s) { return withProof(files, answerChallenge(s, stranger, keyB_->publicKey(), kInboundService)); }},
      {"a proof for the tunnel",
       [&](Socket& s) { return withProof(ws, answerChallenge(s, *keyA_, keyB_->publicKey(), kTunnelService)); }},
      {"a proof naming another PC",
       [&](Socket& s) { return withProof(files, answerChallenge(s, *keyA_, keyB_->publicKey(), kInboundService, "id-c")); }},
      {"an earlier connection's proof",
       [&](Socket& s) { answerChallenge(s, *keyA_, keyB_->publicKey(), kInboundService); return withProof(files, earlier); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = Socket::connect("127.0.0.1", inboundPort).value();
    ASSERT_TRUE(socket->write(c.request(*socket)).isOk());
    // Stops at the last words of the refusal, so the check works whether or not the listener
    // closes the connection afterwards.
    const std::string answer = readUntil(*socket, "확인하지 못했어요\n");
    EXPECT_NE(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    EXPECT_NE(answer.find("상대 기기의 창구임을 확인하지 못했어요"), std::string::npos) << answer;
    socket->close();
  }
  // The tunnel port: a bare CONNECT, and one after a challenge with a wrong proof.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n";
  // The tunnel port has a challenge of its own, so it is tried both without one and with a proof
  // from the unknown key. Neither may reach the echo server, although its port would be allowed.
  for (bool challenged : {false, true}) {
    auto socket = Socket::connect("127.0.0.1", tunnelListener_->localPort()).value();
    std::string bytes = connect;
    if (challenged) bytes = withProof(connect, answerChallenge(*socket, stranger, keyB_->publicKey(), kTunnelService));
    ASSERT_TRUE(socket->write(bytes).isOk());
    const std::string answer = readUntil(*socket, "\x01never");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    socket->close();
  }
  // Checked before the request below, which does reach the node. The count of exactly one after it
  // shows that only A's own window got through.
  EXPECT_TRUE(node_.heads().empty());
  // A's own window, holding the key, still gets through.
  EXPECT_TRUE(exchange("GET /peer/id-b/x HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(node_.heads().size(), 1u);
}

TEST_F(WindowWorld, APeerOrCallerWithoutARegisteredKeyIsNeverTrusted) {
  // B lists no key for A: B refuses A's window, which passes B's words on.
  noCallerKey_ = true;
  // The window does its part here and sends a proof, but B has no public half to check it against.
  // No key must lead to a refusal, not to a check that is skipped.
  std::string answer = exchange("GET /peer/id-b/x HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("상대 기기의 창구임을 확인하지 못했어요"), std::string::npos) << answer;
  answer = exchange("CONNECT id-b:" + std::to_string(echo_.port()) + " HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  // A lists no key for B: A's window never dials it.
  answer = exchange("GET /peer/id-e/x HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  // The status tells which side refused: 403 came from B in the cases above, while 502 is A's own
  // window giving up before it dials a peer without a key.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
  EXPECT_NE(answer.find("창구 키를 알리지 않았어요"), std::string::npos) << answer;
  EXPECT_TRUE(node_.heads().empty());
}

TEST_F(WindowWorld, WebSocketUpgradePassesBothWays) {
  auto socket = send(
      "GET /peer/id-b/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n");
  // An upgraded connection stays open, so only the head is read; waiting for a close would run
  // into the deadline.
  const std::string answer = readUntil(*socket, "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  // These are plain bytes, not a WebSocket frame. After the 101 the window has to copy whatever
  // comes, without reading it as frames.
  ASSERT_TRUE(socket->write("ping-frame").isOk());
  EXPECT_NE(readUntil(*socket, "ping-frame").find("ping-frame"), std::string::npos);
  socket->close();
  ASSERT_EQ(node_.heads().size(), 1u);
  // Connection and Upgrade normally apply to a single hop and a proxy would drop them. An upgrade
  // has to hand them on to the node, or the node would answer as if to a plain request.
  EXPECT_NE(node_.heads()[0].find("Connection: Upgrade\r\nUpgrade: websocket\r\n"),
            std::string::npos);
}

TEST_F(WindowWorld, ConnectReachesALoopbackPortOfThePeer) {
  // Bytes sent right behind the head travel through the tunnel too.
  auto socket = send("CONNECT id-b:" + std::to_string(echo_.port()) +
                     " HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\nearly;");
  // "early;" left in the same write as the CONNECT head, so it was probably read along with it.
  // Seeing it echoed shows that such bytes are carried into the tunnel.
  const std::string answer = readUntil(*socket, "early;");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\n")) << answer;
  EXPECT_NE(answer.find("early;"), std::string::npos) << answer;
  const std::string big(1 << 20, 'x');
  // Written from a second thread because the echo comes back during the write. With one thread
  // writing the whole 1 MiB first, the buffers in both directions could fill and each end would
  // wait for the other to read.
  std::thread writer([&] { EXPECT_TRUE(socket->write(big + "end").isOk()); });
  const std::string echoed = readUntil(*socket, "end");
  writer.join();
  // 1048576 bytes and the 3 of "end". The length shows that nothing was lost or added on the way.
  EXPECT_EQ(echoed.size(), big.size() + 3);
  socket->close();
}

TEST_F(WindowWorld, TunnelRefusesTheNodePortAndPortsNobodyListensOn) {
  const std::string toNode = exchange("CONNECT id-b:" + std::to_string(node_.port()) +
                                      " HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  // 403 means forbidden by rule: the program is there and listening, but a tunnel into it would
  // look to the node like a call from its own PC.
  EXPECT_TRUE(toNode.starts_with("HTTP/1.1 403")) << toNode;
  EXPECT_NE(toNode.find("그 포트는 이 기기 안에서만 써요"), std::string::npos) << toNode;
  // Binding and closing at once gives a port number that the system considered free a moment ago,
  // so a dial to it should be refused.
  auto closed = Socket::listen("127.0.0.1", 0, 1).value();
  const std::uint16_t unused = closed->localPort();
  closed->close();
  const std::string nowhere = exchange("CONNECT id-b:" + std::to_string(unused) +
                                       " HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n");
  // 502 stands for a permitted port on which the dial failed, and is kept apart from the 403 of a
  // forbidden one.
  EXPECT_TRUE(nowhere.starts_with("HTTP/1.1 502")) << nowhere;
  EXPECT_NE(nowhere.find("듣고 있는 프로그램이 없어요"), std::string::npos) << nowhere;
  EXPECT_TRUE(node_.heads().empty());
}

// A peer's inbound listener as the window sees it: it keeps each connection open and
// answers the requests it reads, in the order they arrive, from a script: each step's bytes
// (none: no answer) and whether the connection is closed behind them.
class ScriptedPeer {
 public:
  struct Step {
    std::string answer;
    bool close = false;
  };
  // Keeps accepting while earlier connections stay open, one thread for each, unlike RawServer.
  // That is needed to see whether a client reuses a connection or opens another.
  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = Socket::listen("127.0.0.1", 0, 16).value();
    port_ = listener_->localPort();
    acceptor_ = std::thread([this] {
      for (;;) {
        auto accepted = listener_->accept();
        if (accepted.isError()) return;
        // One lock covers both lists, so the destructor finds the socket of every thread it has to
        // join. The thread holds its own share of the socket.
        std::lock_guard guard(lock_);
        connections_.push_back(accepted.value());
        threads_.emplace_back([this, connection = accepted.value()] { serve(*connection); });
      }
    });
  }
  ~ScriptedPeer() {
    listener_->close();
    // After this join no connection or thread can be added, so the lists taken below are complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      // Ends the reads in which the connection threads wait for another request; the joins
      // afterwards depend on it.
      for (auto& connection : connections_) connection->close();
      threads.swap(threads_);
    }
    // Joined without the lock, which a connection's thread may be waiting for.
    for (auto& thread : threads) thread.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard guard(lock_);
    return connections_.size();
  }
  // Counts the requests read, also those past the end of the script, but not challenges. A request
  // that was sent twice therefore counts twice.
  std::size_t requests() {
    std::lock_guard guard(lock_);
    return next_;
  }

 private:
  void serve(Socket& connection) {
    std::string carried;
    for (;;) {
      // A read does not stop at the end of a request. What came past it is carried over and looked
      // at first in the next round.
      std::string bytes = carried;
      while (bytes.find("\r\n\r\n") == std::string::npos) {
        auto piece = connection.read(65536);
        if (piece.isError() || !piece.value()) return;
        bytes += *piece.value();
      }
      const std::size_t end = bytes.find("\r\n\r\n") + 4;
      // Knows a single body length, 4, that of the one POST in the table. Without that header find
      // gives npos, which is never below `end`, so the length is 0. A new case with another body
      // needs this line changed.
      const std::size_t length = bytes.find("Content-Length: 4\r\n") < end ? 4 : 0;
      while (bytes.size() < end + length) {
        auto piece = connection.read(65536);
        if (piece.isError() || !piece.value()) return;
        bytes += *piece.value();
      }
      carried = bytes.substr(end + length);
      // A new connection's challenge is answered apart from the script (the proof that
      // follows is not what these tests look at).
      if (bytes.starts_with("GET /.varnel/window ")) {
        if (connection.write(windowChallengeAnswer("n")).isError()) return;
        continue;
      }
      Step step;
      {
        std::lock_guard guard(lock_);
        // The script is shared by all connections: the next step goes to whichever connection
        // reads the next request. Past its end the default step applies, which sends no answer and
        // leaves the connection open.
        if (next_ < script_.size()) step = script_[next_];
        ++next_;
      }
      if (!step.answer.empty() && connection.write(step.answer).isError()) return;
      if (step.close) return connection.close();
    }
  }

  const std::vector<Step> script_;
  std::shared_ptr<Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Socket>> connections_;  // guarded by lock_
  std::vector<std::thread> threads_;                  // guarded by lock_
  std::size_t next_ = 0;                              // guarded by lock_
};

TEST(PeerConnections, KeptOpenOnlyWhileTheLastAnswerEndedCleanly) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string get = "GET /peer/id-b/x HTTP/1.1\r\nX-Varnel-Mesh: s\r\n\r\n";
  struct Request {
    std::string bytes;
    std::string answer;  // the client's answer starts with it
  };
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> script;
    std::vector<Request> requests;
    // 1 means that one connection served all the requests; 2 means that the window had to dial
    // once more.
    std::size_t accepted;
    std::size_t served;  // requests the peer read
  };
  const std::vector<Request> three = {{get, "HTTP/1.1 200"}, {get, "HTTP/1.1 200"},
                                      {get, "HTTP/1.1 200"}};
  // Take "closed by the peer as the next request came": the first GET is answered, the second is
  // read and the connection closed without an answer, so the window sends it again on a new
  // connection, and the third follows there. That makes 2 connections and 4 requests read for 3
  // asked. The POST with the same fate is not repeated: 1 connection, 2 requests and a 502 for the
  // client.
  const Case cases[] = {
      {"reused", {{ok}, {ok}, {ok}}, three, 1, 3},
      {"chunked answer",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"}, {ok}, {ok}},
       three, 1, 3},
      // Later requests are answered from the reactor when short; these are not, and pass on
      // whole from a thread.
      {"chunked answer on a kept connection",
       {{ok}, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"}, {ok}},
       three, 1, 3},
      {"long answer on a kept connection",
       {{ok}, {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'l')}, {ok}},
       three, 1, 3},
      // The interim head passes on, and the final one behind it is found and framed.
      {"interim answer first", {{"HTTP/1.1 100 Continue\r\n\r\n" + ok}, {ok}, {ok}},
       {{get, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
        {get, "HTTP/1.1 200"},
        {get, "HTTP/1.1 200"}},
       1, 3},
      {"answer without a body", {{"HTTP/1.1 204 No Content\r\n\r\n"}, {ok}, {ok}},
       {{get, "HTTP/1.1 204"}, {get, "HTTP/1.1 200"}, {get, "HTTP/1.1 200"}}, 1, 3},
      {"closed by the peer while idle", {{ok, true}, {ok}, {ok}}, three, 2, 3},
      {"closed by the peer as the next request came", {{ok}, {"", true}, {ok}, {ok}}, three, 2, 4},
      {"said Connection: close",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, {ok}, {ok}},
       three, 2, 3},
      {"HTTP/1.0",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {ok}, {ok}},
       {{get, "HTTP/1.0 200"}, {get, "HTTP/1.1 200"}, {get, "HTTP/1.1 200"}}, 2, 3},
      {"ended by the close", {{"HTTP/1.1 200 OK\r\n\r\nok", true}, {ok}, {ok}}, three, 2, 3},
      {"bytes past the answer", {{ok + "HTTP/1.1 200 OK\r\n\r\n"}, {ok}, {ok}}, three, 2, 3},
      {"garbled answer", {{"garbage\r\n\r\n"}, {ok}, {ok}},
       {{get, "HTTP/1.1 502"}, {get, "HTTP/1.1 200"}, {get, "HTTP/1.1 200"}}, 2, 3},
      {"upgraded",
       {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {ok},
        {ok}},
       {{"GET /peer/id-b/ws HTTP/1.1\r\nX-Varnel-Mesh: s\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\n\r\n",
         "HTTP/1.1 101"},
        {get, "HTTP/1.1 200"},
        {get, "HTTP/1.1 200"}},
       2, 3},
      // Sent once: the peer may have acted on it before it closed.
      {"a request that is not sent twice", {{ok}, {"", true}},
       {{get, "HTTP/1.1 200"},
        {"POST /peer/id-b/x HTTP/1.1\r\nX-Varnel-Mesh: s\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 502"}},
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and a new window for each case, so the counts begin at zero and no kept
    // connection is left from the case before.
    ScriptedPeer peer(c.script);
    // One key plays both PCs. That is enough here, since the scripted peer answers the challenge
    // but does not check the proof.
    const auto key = std::make_shared<const X25519PrivateKey>(X25519PrivateKey::generate());
    LocalWindow window{
        .secret = "s",
        .peerPort = peer.port(),
        .peers = [key](bool) -> base::Result<std::vector<WindowPeer>, std::string> {
          return std::vector<WindowPeer>{{.id = "id-b",
                                          .hostname = "pc-b",
                                          .ips = {"127.0.0.1"},
                                          .online = true,
                                          .windowKey = windowPublicText(*key)}};
        },
        .dial = [](const std::string& host, std::uint16_t port, double seconds) {
          return dialTCP(host, port, seconds);
        },
        .selfId = "id-a",
        .windowKey = key,
    };
    HTTPServer server(HTTPServer::Options{}, window.handler());
    const std::uint16_t port = server.start().value();
    // Each request comes on a client connection of its own. Only the connection between window and
    // peer can be kept, and that is what the counts measure.
    for (const Request& request : c.requests) {
      auto socket = Socket::connect("127.0.0.1", port).value();
      ASSERT_TRUE(socket->write(request.bytes).isOk());
      // An upgraded connection stays open: its head is all there is to wait for.
      const std::string answer =
          readUntil(*socket, request.answer.ends_with("101") ? "\r\n\r\n" : "\x01never");
      socket->close();
      EXPECT_TRUE(answer.starts_with(request.answer)) << answer.substr(0, 200);
      // Applies when the first head names a length, so interim, chunked and upgraded answers skip
      // it. It shows that the long answer arrives whole, and that in "bytes past the answer" the
      // client gets the 2 bytes of "ok" and nothing of what followed.
      if (const std::string length = headValue(answer.substr(0, answer.find("\r\n\r\n") + 4), "content-length");
          !length.empty()) {
        EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, std::stoul(length));
      }
      // The client is told that its connection ends even when the one to the peer is kept: the two
      // are independent.
      if (request.answer.ends_with("200")) {
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      }
    }
    EXPECT_EQ(peer.accepted(), c.accepted);
    EXPECT_EQ(peer.requests(), c.served);
  }
}

TEST(PeerConnections, TheIdleBoundAndTheIdleTimeHold) {
  // Time moves only when the test advances it, so 90 s of idleness take no real time and the
  // limits can be approached to the second.
  base::ManualClock clock;
  PeerPool pool(clock, {.idlePerPeer = 2, .idleTime = std::chrono::seconds(90)});
  auto listener = Socket::listen("127.0.0.1", 0, 8).value();
  std::vector<std::shared_ptr<Socket>> near;  // the pool's ends
  std::vector<std::shared_ptr<Socket>> far;   // the peer's ends
  for (int i = 0; i < 4; ++i) {
    near.push_back(Socket::connect("127.0.0.1", listener->localPort()).value());
    // Accepted directly after its connect, so that near[i] and far[i] are two ends of one
    // connection; the checks below rely on equal indices.
    far.push_back(listener->accept().value());
  }
  // A successful read without a value is the end of the stream. `near` still holds every socket,
  // so this can only come from the pool closing one, not from it merely letting go of its share.
  const auto closedByPool = [&](std::size_t i) {
    if (!far[i]->waitReadable(10)) return false;
    auto got = far[i]->read(16);
    return got.isOk() && !got.value();
  };
  // Three connections for "a" with room for two: the third is closed at once. "b" has a count of
  // its own and is not affected.
  pool.give("a", near[0]);
  pool.give("a", near[1]);
  pool.give("a", near[2]);  // past the bound
  pool.give("b", near[3]);
  EXPECT_EQ(pool.idle("a"), 2u);
  EXPECT_TRUE(closedByPool(2));
  // Bytes nobody asked for make an idle connection unusable; the next one is taken.
  ASSERT_TRUE(far[1]->write("x").isOk());
  // The stray byte has to have arrived at the pool's end before take looks, or the connection
  // would still seem unused.
  ASSERT_TRUE(far[1]->waitReadable(0) || eventually([&] { return near[1]->waitReadable(0); }));
  // A single call does both things: it closes near[1], which holds the stray byte, and goes on to
  // return near[0]. Handing out near[1] would let that byte be read as the beginning of the next
  // answer.
  EXPECT_EQ(pool.take("a"), near[0]);
  EXPECT_TRUE(closedByPool(1));
  EXPECT_EQ(pool.take("a"), nullptr);
  // The clock stands at 0 s when "a" gets near[0] back. At 89 s near[3] is still good, and giving
  // it back starts its idle time anew. At 91 s near[0] is over the limit of 90 s, while near[3]
  // has been idle for 2 s. Another 90 s bring it to 92 s and it goes too.
  pool.give("a", near[0]);
  clock.advance(std::chrono::seconds(89));
  EXPECT_EQ(pool.take("b"), near[3]);
  pool.give("b", near[3]);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(pool.take("a"), nullptr);  // 91 s idle
  EXPECT_TRUE(closedByPool(0));
  EXPECT_EQ(pool.idle("b"), 1u);  // 2 s idle
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(pool.take("b"), nullptr);
  EXPECT_TRUE(closedByPool(3));
  listener->close();
  for (auto& socket : far) socket->close();
}

TEST_F(WindowWorld, InboundListenerKeepsTheConnectionAndMarksEveryRequest) {
  std::atomic<int> identified = 0;
  HTTPServer inbound(HTTPServer::Options{},
                     inboundHandler({.nodeAddress = "127.0.0.1:" + std::to_string(node_.port()),
                                     .secret = "secret-b",
                                     .selfId = "id-b",
                                     .windowKey = keyB_,
                                     .whois = [&](const std::string&) -> base::Result<PeerIdentity, std::string> {
                                       // Counts how often the listener asks who the caller is, so
                                       // that the test can tell one look per connection from one
                                       // per request.
                                       ++identified;
                                       return PeerIdentity{"id-a", "pc-a", callerKey_};
                                     },
                                     .dial = [](const std::string& host, std::uint16_t port, double seconds) {
                                       return dialTCP(host, port, seconds);
                                     }}));
  auto socket = Socket::connect("127.0.0.1", inbound.start().value()).value();
  const std::string proof = answerChallenge(*socket, *keyA_, keyB_->publicKey(), kInboundService);
  // Only the first request carries the proof; the later two are accepted because they use the same
  // connection. The first two also bring forged marks, since these have to be removed from each
  // request and not just from the one with the proof.
  const std::string requests[] = {
      withProof("GET /one HTTP/1.1\r\nX-Varnel-Peer-Id: forged\r\n\r\n", proof),
      "POST /two HTTP/1.1\r\nX-VARNEL-MESH: forged\r\nContent-Length: 4\r\n\r\nbody",
      "GET /three HTTP/1.1\r\nConnection: close\r\n\r\n"};
  std::string answers;
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ASSERT_TRUE(socket->write(requests[i]).isOk());
    // The node's answer is the head it was sent: read to its length, the last to the close.
    std::string answer = readUntil(*socket, i == 2 ? "\x01never" : "\r\n\r\n");
    // The first two answers leave the connection open, so there is no close to read up to. The end
    // is worked out instead: the position of the blank line, its 4 bytes and the stated length.
    if (i != 2) {
      const std::string length = headValue(answer.substr(0, answer.find("\r\n\r\n") + 4), "content-length");
      const std::size_t whole = answer.find("\r\n\r\n") + 4 + std::strtoul(length.c_str(), nullptr, 10);
      // The first read may have stopped inside the body; the rest must be taken now, or it would
      // be mistaken for the start of the next answer.
      while (answer.size() < whole && socket->waitReadable(10)) {
        auto more = socket->read(65536);
        if (more.isError() || !more.value()) break;
        answer += *more.value();
      }
      EXPECT_EQ(answer.size(), whole) << answer;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // Looked for in the answer's head alone, because the body repeats the request head as the node
    // got it, with a Connection header of its own possible there. Only the third request asked for
    // the close.
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, i == 2) << answer;
  }
  socket->close();
  // Identification happens once for the connection, while the marks checked below are found on
  // each of the three requests.
  EXPECT_EQ(identified, 1);
  const auto heads = node_.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[1].starts_with("POST /two HTTP/1.1\r\n")) << heads[1];
  for (const std::string& head : heads) {
    EXPECT_NE(head.find("X-Varnel-Mesh: secret-b\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Varnel-Peer-Id: id-a\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("forged"), std::string::npos) << head;
  }
}

// A node that keeps its connections open: each answer's body is the caller id it was marked
// with; `dropKept` closes the connections it holds, as a node does with idle ones.
class KeepingNode {
 public:
  KeepingNode() {
    listener_ = Socket::listen("127.0.0.1", 0, 16).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto accepted = listener_->accept();
        if (accepted.isError()) return;
        std::lock_guard guard(lock_);
        // The place in the order of acceptance names a connection, so two requests with the same
        // index came over the same one.
        const int index = static_cast<int>(connections_.size());
        connections_.push_back(accepted.releaseValue());
        servers_.emplace_back([this, index, socket = connections_.back()] { serve(index, *socket); });
      }
    });
  }
  ~KeepingNode() {
    // The order matters: once the acceptor is joined no connection can be added, so dropKept
    // closes them all, which ends the reads that the serving threads are waiting in.
    listener_->close();
    thread_.join();
    dropKept();
    for (auto& server : servers_) server.join();
  }
  std::uint16_t port() const { return listener_->localPort(); }
  // The closed sockets stay in the list, so the next connection gets a new index and cannot be
  // taken for a reused one.
  void dropKept() {
    std::lock_guard guard(lock_);
    for (auto& connection : connections_) connection->close();
  }
  // (connection index, caller id) of each request, in order.
  std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  void serve(int index, Socket& socket) {
    std::string rest;
    for (;;) {
      auto head = readHead(socket, 30, 16384);
      if (head.isError()) return;
      const std::string id = headValue(head.value().head, "x-varnel-peer-id");
      {
        std::lock_guard guard(lock_);
        // Recorded before the answer is written. Whoever has read an answer can therefore rely on
        // finding its request in seen().
        seen_.emplace_back(index, id);
      }
      if (socket.write(fillText("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", id.size(), id)).isError()) return;
    }
  }
  std::shared_ptr<Socket> listener_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Socket>> connections_;  // guarded by lock_
  std::vector<std::thread> servers_;                  // guarded by lock_
  std::vector<std::pair<int, std::string>> seen_;     // guarded by lock_
};

TEST_F(WindowWorld, InboundListenerReusesNodeConnectionsYetMarksEachRequestWithItsOwnCaller) {
  KeepingNode node;
  const auto keyC = X25519PrivateKey::generate();
  std::atomic<bool> callerC = false;
  HTTPServer inbound(HTTPServer::Options{},
                     inboundHandler({.nodeAddress = "127.0.0.1:" + std::to_string(node.port()),
                                     .secret = "secret-b",
                                     .selfId = "id-b",
                                     .windowKey = keyB_,
                                     .whois = [&](const std::string&) -> base::Result<PeerIdentity, std::string> {
                                       if (callerC) return PeerIdentity{"id-c", "pc-c", windowPublicText(keyC)};
                                       return PeerIdentity{"id-a", "pc-a", callerKey_};
                                     },
                                     .dial = [](const std::string& host, std::uint16_t port, double seconds) {
                                       return dialTCP(host, port, seconds);
                                     }}));
  const std::uint16_t port = inbound.start().value();
  const auto caller = [&](const X25519PrivateKey& key, const std::string& id) {
    auto socket = Socket::connect("127.0.0.1", port).value();
    return std::make_pair(socket, answerChallenge(*socket, key, keyB_->publicKey(), kInboundService, id));
  };
  auto [a, proofA] = caller(*keyA_, "id-a");
  callerC = true;
  auto [c, proofC] = caller(keyC, "id-c");
  ASSERT_FALSE(proofA.empty());
  ASSERT_FALSE(proofC.empty());
  // The answer's body (the caller id the node saw), read until `expected` came or time ran out.
  const auto ask = [](Socket& socket, const std::string& request, const std::string& expected) {
    EXPECT_TRUE(socket.write(request).isOk());
    const std::string answer = readUntil(socket, "\r\n\r\n" + expected);
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
  };
  // The two callers take turns, so their requests follow each other on the node's side. The second
  // one, sent by C, claims to be id-a; the node has to see id-c.
  EXPECT_EQ(ask(*a, withProof("GET /one HTTP/1.1\r\n\r\n", proofA), "id-a"), "id-a");
  EXPECT_EQ(ask(*c, withProof("GET /two HTTP/1.1\r\nX-Varnel-Peer-Id: id-a\r\n\r\n", proofC), "id-c"), "id-c");
  EXPECT_EQ(ask(*a, "GET /three HTTP/1.1\r\n\r\n", "id-a"), "id-a");
  // The node lets its connections go while they are idle: the next request finds a new one.
  node.dropKept();
  // The connection the listener kept to the node is gone by now. The caller must not notice: its
  // own connection goes on and the answer is the usual one.
  EXPECT_EQ(ask(*a, "GET /four HTTP/1.1\r\n\r\n", "id-a"), "id-a");
  a->close();
  c->close();
  const auto seen = node.seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> ids = {seen[0].second, seen[1].second, seen[2].second, seen[3].second};
  EXPECT_EQ(ids, (std::vector<std::string>{"id-a", "id-c", "id-a", "id-a"}));
  // The first three requests, from two different callers, all went over one node connection. The
  // mark therefore cannot belong to the connection; a caller remembered there would have given C's
  // request A's id.
  EXPECT_EQ(seen[1].first, seen[0].first);
  EXPECT_EQ(seen[2].first, seen[0].first);
  // After the drop the request arrived on another connection, so the listener dialled again and
  // did not fail.
  EXPECT_NE(seen[3].first, seen[0].first);
}

// Another person's PC reached through the local window as a share guest: a relay, the
// owner's agent and a node stand-in whose /ws sends the guest mark it saw, then echoes.
// The next message, or nothing when none comes within `seconds` (the socket is closed then).
std::optional<http::WebSocketMessage> receiveWithin(http::WebSocket& socket, double seconds = 20) {
  // receive has no time limit, so it runs on another thread while this one waits. When time is up,
  // closing the socket makes it return, and only then can get() finish; without the close the test
  // would hang there.
  auto pending = std::async(std::launch::async, [&socket] { return socket.receive(); });
  if (pending.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) socket.close();
  return pending.get();
}

// A shared session from end to end: the guest's window, its ShareClient, the relay, the owner's
// RelayAgent and the node. Client and agent each run a loop on a thread of their own and meet only
// at the relay, which has to be listening before either is set up because both are given its port.
class ShareWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<HTTPServer>(
        HTTPServer::Options{}, [this](std::shared_ptr<http::HTTPConnection> connection, HTTPServer::Request request) {
          if (request.path != "/ws") return connection->respond(HTTPServer::Response::text("no", 404));
          // The message callback needs the socket that accept is about to return, so it gets a
          // holder that is filled afterwards. The holder is weak, because a strong one would make
          // the socket keep itself alive through its own callback.
          auto holder = std::make_shared<std::weak_ptr<http::ServerWebSocket>>();
          auto socket = http::ServerWebSocket::accept(
              *connection, request,
              {.onMessage = [holder](http::WebSocketMessage message) {
                 if (auto socket = holder->lock()) socket->send(message);
               },
               .onClose = [] {}});
          if (!socket) return;
          *holder = socket;
          auto guest = request.headers.find("x-varnel-guest-account");
          // The first message tells the test which guest account the node was given, so the mark
          // can be checked from the far end of the channel.
          socket->sendText(guest == request.headers.end() ? "no guest" : "guest " + guest->second);
          std::lock_guard guard(lock_);
          // Keeps the socket alive after this handler returns, as the callback holds only a weak
          // reference.
          nodeSockets_.push_back(socket);
        });
    const std::uint16_t nodePort = node_->start().value();
    relay_.emplace(RelayServer::Options{.serviceKey = service_.publicKey(), .log = [](std::string_view) {}});
    const std::uint16_t relayPort = relay_->start().value();
    // Signed with the service's key, whose public half the relay, the agent and the share client
    // all receive. The account "acct" and the node "n1" are the names that the passes from passFor
    // refer to.
    const std::string nodeCert = service_.issue({.typ = "node", .sub = "acct", .node = "n1",
                                                 .key = keyText(nodeKey_), .exp = currentUnixSeconds() + 3600});
    agent_.emplace(RelayAgent::Options{.plain = true,
                                       .relayHost = "127.0.0.1",
                                       .relayPort = relayPort,
                                       .identity = {verifyNode(nodeCert, service_.publicKey()).value(), nodeKey_},
                                       .serviceKey = service_.publicKey(),
                                       .nodeAddr = "127.0.0.1:" + std::to_string(nodePort),
                                       .secret = "secret-node"});
    agentLoop_ = std::thread([this] { agent_->run(); });
    shares_ = std::make_shared<ShareClient>(ShareClient::Options{.plain = true,
                                                                 .relayHost = "127.0.0.1",
                                                                 .relayPort = relayPort,
                                                                 .serviceKey = service_.publicKey(),
                                                                 .key = shareKey_,
                                                                 .clock = &clock_});
    shareLoop_ = std::thread([this] { shares_->run(); });
    LocalWindow window{.secret = "secret-a",
                       .status = []() -> base::Result<WindowStatus, std::string> {
                         return WindowStatus{.id = "id-a", .hostname = "pc-a"};
                       },
                       .shares = shares_,
                       .dial = [](const std::string& host, std::uint16_t port, double seconds) {
                         return dialTCP(host, port, seconds);
                       }};
    window_ = std::make_unique<HTTPServer>(HTTPServer::Options{}, window.handler());
    windowPort_ = window_->start().value();
  }
  void TearDown() override {
    // stop is what lets run return, so it comes before each join. Both loops are over before the
    // relay is taken down; a test that has already reset the relay is no problem, since resetting
    // an empty optional does nothing.
    shares_->stop();
    shareLoop_.join();
    agent_->stop();
    agentLoop_.join();
    window_.reset();
    relay_.reset();
    node_.reset();
  }
  static std::string keyText(const X25519PrivateKey& key) { return encodeBase64Url(bytesOf(key.publicKey())); }
  // Names the share client's public key, so the pass fits the client built in SetUp. It can be
  // issued for any node name, including "n9", for which no agent runs.
  std::string passFor(const std::string& node) {
    return service_.issue({.typ = "share", .sub = "guest-1", .owner = "acct", .node = node,
                           .key = keyText(shareKey_), .exp = currentUnixSeconds() + 600});
  }
  std::string exchange(const std::string& bytes) {
    auto socket = Socket::connect("127.0.0.1", windowPort_).value();
    EXPECT_TRUE(socket->write(bytes).isOk());
    std::string got = readUntil(*socket, "\x01never");
    socket->close();
    return got;
  }
  std::string putShares(const std::string& body) {
    return exchange("PUT /shares HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // False also stands for a node that is not listed, so a test may poll this before its pass has
  // been taken.
  bool online(const std::string& node) {
    for (const SharedNode& shared : shares_->shares()) {
      if (shared.node == node) return shared.online;
    }
    return false;
  }

  relay_testing::TestService service_;
  X25519PrivateKey nodeKey_ = X25519PrivateKey::generate();
  X25519PrivateKey shareKey_ = X25519PrivateKey::generate();
  // The share client takes its time from here, and neither test moves it. The expiry times of
  // passes and certificates come from the real clock instead.
  base::ManualClock clock_;
  std::mutex lock_;
  std::vector<std::shared_ptr<http::ServerWebSocket>> nodeSockets_;
  std::unique_ptr<HTTPServer> node_;
  std::optional<RelayServer> relay_;
  std::optional<RelayAgent> agent_;
  std::thread agentLoop_;
  std::shared_ptr<ShareClient> shares_;
  std::thread shareLoop_;
  std::unique_ptr<HTTPServer> window_;
  std::uint16_t windowPort_ = 0;
};

TEST_F(ShareWindow, SharesRoutesAndTheAnswersForASharedNode) {
  // Two passes with one difference: an agent runs for n1, and n9 has none. The answer is compared
  // only up to "online", because the link to n1 may or may not be up this early.
  const std::string taken = putShares(R"({"passes":[")" + passFor("n1") + R"(",")" + passFor("n9") + R"("]})");
  ASSERT_TRUE(taken.starts_with("HTTP/1.1 200")) << taken;
  EXPECT_NE(taken.find(R"({"shares":[{"node":"n1","owner":"acct","online":)"), std::string::npos) << taken;
  ASSERT_TRUE(test_support::eventually([&] { return online("n1"); }));
  struct Case {
    std::string request;
    int status;
    std::string answer;
  };
  // The upgrade is spelled unusually but validly: Upgrade is the second entry of a list, and
  // "WebSocket" has capitals. A comparison of the whole header value would take these requests for
  // plain ones.
  const std::string upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: abc\r\n";
  // The path must be exactly /ws, so a query is refused too, and "N1" counts as the shared node
  // despite its capital. Only then does the upgrade matter: the plain GET of /ws gets 400. n9 and
  // id-x differ in that n9 has a pass, so its PC is reported as off (502), while id-x is known
  // nowhere (404).
  const Case cases[] = {
      {"GET /shares HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", 200,
       R"({"key":")" + keyText(shareKey_) + R"(","shares":[{"node":"n1","owner":"acct","online":true,"exp":)"},
      {"PUT /shares HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\nContent-Length: 3\r\n\r\n{x}", 400,
       "통행증 목록을 읽지 못했어요: "},
      {"PUT /shares HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\nContent-Length: 18\r\n\r\n{\"passes\":[\"a.b\"]}", 400,
       "1번째 통행증"},
      {"DELETE /shares HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", 405, "허용되지 않는 메서드예요"},
      {"GET /peer/n1/ws?x=1 HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n" + upgrade + "\r\n", 403,
       "공유받은 세션은 화면 연결(/ws)만 열어요"},
      {"GET /peer/N1/screen HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n" + upgrade + "\r\n", 403,
       "공유받은 세션은 화면 연결(/ws)만 열어요"},
      {"GET /peer/n1/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n\r\n", 400, "공유받은 세션은 WebSocket으로만 열어요"},
      {"GET /peer/n9/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n" + upgrade + "\r\n", 502,
       "공유한 사람의 PC가 꺼져 있어요"},
      {"GET /peer/id-x/ws HTTP/1.1\r\nX-Varnel-Mesh: secret-a\r\n" + upgrade + "\r\n", 404,
       "기기 네트워크에 그런 기기가 없어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = exchange(c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
  // The refused lists changed nothing.
  EXPECT_EQ(shares_->shares().size(), 2u);
}

TEST_F(ShareWindow, APeerWebSocketOfASharedNodeIsPipedThroughAGuestChannel) {
  ASSERT_TRUE(putShares(R"({"passes":[")" + passFor("n1") + R"("]})").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(test_support::eventually([&] { return online("n1"); }));
  auto dialed = http::WebSocket::connect("127.0.0.1", windowPort_, "/peer/n1/ws", {{"X-Varnel-Mesh", "secret-a"}}, 20);
  ASSERT_TRUE(dialed.isOk()) << dialed.error().description();
  std::shared_ptr<http::WebSocket> local = dialed.value();
  auto first = receiveWithin(*local);
  ASSERT_TRUE(first.has_value());
  // "guest-1" is the `sub` of the pass. It travelled with the pass and not with a header from the
  // local client, which sent nothing but the window's secret.
  EXPECT_EQ(first->data, "guest guest-1");
  // One short text and one binary message of 2 << 20 bytes, that is 2 MiB. Comparing whole
  // messages checks the kind as well as the data, and that a large message comes back as one.
  for (const http::WebSocketMessage& sent :
       {http::WebSocketMessage::text("화면"), http::WebSocketMessage::binary(std::string(2 << 20, '\x03'))}) {
    local->send(sent);
    auto echoed = receiveWithin(*local);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, sent);
  }
  // The relay goes: the guest channel ends "offline" and the local WebSocket is closed with it.
  relay_.reset();
  EXPECT_FALSE(receiveWithin(*local).has_value());
  ASSERT_TRUE(local->peerClose().has_value());
  // 1001 is WebSocket's code for an endpoint that is going away. With the reason "offline" it lets
  // the local side tell a lost relay from an ordinary end.
  EXPECT_EQ(local->peerClose()->first, 1001);
  EXPECT_EQ(local->peerClose()->second, "offline");
  local->close();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
