#include "http/server/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/async/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/io/io_reactor.h"
#include "http/server/response_stream.h"
#include "http/io/socket_testing.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Response = HTTPServer::Response;
using namespace std::chrono_literals;


std::shared_ptr<Socket> connectTo(std::uint16_t port) {
  return Socket::connect("127.0.0.1", port).releaseValue();
}


// One TCP connection's row of /proc/net/tcp: the bytes sent but not yet acknowledged and
// the bytes received but not yet read by the program.
struct TcpQueues {
  unsigned long unacknowledged = 0;
  unsigned long unread = 0;
};

std::optional<TcpQueues> tcpQueues(std::uint16_t localPort, std::uint16_t remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", localPort);
  std::snprintf(remote, sizeof remote, ":%04X", remotePort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues;
    if (!localAddress.ends_with(local) || !remoteAddress.ends_with(remote)) continue;
    const auto colon = queues.find(':');
    return TcpQueues{std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

// Waits until the server has read every byte the client wrote: the client's side has them
// acknowledged (they reached the server's kernel) and the server's side holds none unread.
// A deadline test must not advance its clock before the bytes are counted.
bool serverReadEverything(std::uint16_t serverPort, Socket& client) {
  const std::uint16_t clientPort = client.localPort();
  return test_support::eventually([&] {
    const auto sent = tcpQueues(clientPort, serverPort);
    const auto received = tcpQueues(serverPort, clientPort);
    return sent && received && sent->unacknowledged == 0 && received->unread == 0;
  });
}

// Whether the server closed the connection without sending anything.
bool closedSilently(Socket& socket) { return test_support::readToEnd(socket).empty() && socket.peerClosed(); }

struct Served {
  std::mutex lock;
  std::vector<HTTPServer::Request> requests;
  std::vector<std::shared_ptr<HTTPConnection>> parked;
  std::condition_variable changed;

  void add(std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request, bool park) {
    std::lock_guard guard(lock);
    requests.push_back(std::move(request));
    if (park) parked.push_back(std::move(connection));
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, test_support::kPatience, [&] { return requests.size() >= count; });
  }
  // The first parked connection, once its request has come (null when it never does).
  std::shared_ptr<HTTPConnection> firstParked() {
    if (!waitFor(1)) return nullptr;
    std::lock_guard guard(lock);
    return parked.empty() ? nullptr : parked.front();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void start(HTTPServer::Handler handler, HTTPServer::Options options = {}) {
    options.clock = &clock;
    server = std::make_unique<HTTPServer>(std::move(options), std::move(handler));
    auto port = server->start();
    ASSERT_TRUE(port.isOk()) << port.error().description();
    this->port = port.value();
  }
  // Answers "ok" to everything and records the request.
  void startEcho(HTTPServer::Options options = {}) {
    start(
        [this](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
          const std::string body = request.body;
          served.add(connection, std::move(request), false);
          connection->respond(Response::text("got " + body, 200));
        },
        std::move(options));
  }
  void startParking(HTTPServer::Options options = {}) {
    start([this](std::shared_ptr<HTTPConnection> connection,
                 HTTPServer::Request request) { served.add(connection, std::move(request), true); },
          std::move(options));
  }

  base::ManualClock clock;
  void advance(double seconds) {
    clock.advance(std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds)));
  }
  Served served;
  std::unique_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, AnswersARequest) {
  startEcho();
  auto response = HTTPClient::send("127.0.0.1", port, "POST", "/x", {}, "hello", test_support::kPatienceSeconds);
  ASSERT_TRUE(response.isOk()) << response.error().description();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, "got hello");
  EXPECT_EQ(response.value().headers.at("connection"), "close");
  EXPECT_EQ(response.value().headers.at("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ResponseBytesOnTheWire) {
  start([](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    Response response = Response::text("ok", 404);
    response.headers["Content-Length"] = "999";
    connection->respond(response);
    connection->respond(Response::text("second", 200));  // ignored
  });
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  EXPECT_EQ(test_support::readToEnd(*socket),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok");
}

TEST_F(ServerTest, HeadThatNeverEndsGets400) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write(std::string(16385, 'a')).isOk());
  EXPECT_EQ(test_support::readToEnd(*socket),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n잘못된 요청");
}

// A head is measured up to its end whatever read brought it, and framing a proxy on the way
// could read otherwise is refused before any handler sees it.
TEST_F(ServerTest, HeadsOthersCouldFrameOtherwiseGet400) {
  startEcho();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a head of 20000 bytes in one write", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"a space before the colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nab"},
      {"a folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n Content-Length: 2\r\n\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connectTo(port);
    ASSERT_TRUE(socket->write(c.bytes).isOk());
    const std::string answer = test_support::readToEnd(*socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 64);
  }
  std::lock_guard guard(served.lock);
  EXPECT_TRUE(served.requests.empty());
}

TEST_F(ServerTest, OtherTransferCodingGets411) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("PUT /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n").isOk());
  EXPECT_TRUE(test_support::readToEnd(*socket).starts_with("HTTP/1.1 411 Error\r\n"));
}

TEST_F(ServerTest, ChunkedUploadIsDecoded) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n").isOk());
  ASSERT_TRUE(socket->write("1\r\n!\r\n0\r\n\r\n").isOk());
  EXPECT_TRUE(test_support::readToEnd(*socket).ends_with("\r\n\r\ngot hello!"));
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n").isOk());
  ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
  EXPECT_EQ(socket->read(65536).value(), std::optional<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(socket->write("hi").isOk());
  EXPECT_TRUE(test_support::readToEnd(*socket).ends_with("got hi"));
}

// A route's own cap on bodies: a declared length past it is answered from the head (the
// body is never sent here, and an "Expect: 100-continue" gets no go-ahead), a chunked body
// past it is malformed; at the cap, or on a route without one, the body is read.
TEST_F(ServerTest, ARoutesBodyCapIsAppliedFromTheHead) {
  HTTPServer::Options options;
  static const HTTPServer::BodyCap small{4, Response::text("too big", 413)};
  options.bodyCap = [](std::string_view, std::string_view path) -> const HTTPServer::BodyCap* {
    return path == "/small" ? &small : nullptr;
  };
  startEcho(std::move(options));
  struct Case {
    const char* name;
    std::string request;
    std::string answerStart;
    std::string answerEnd;
  } cases[] = {
      {"declared past the cap", "POST /small HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 ", "\r\n\r\ntoo big"},
      {"at the cap", "POST /small HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 200 ", "got abcd"},
      {"chunked past the cap", "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", "잘못된 요청"},
      {"another route", "POST /big HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 ", "got hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connectTo(port);
    ASSERT_TRUE(socket->write(c.request).isOk());
    const std::string answer = test_support::readToEnd(*socket);
    EXPECT_TRUE(answer.starts_with(c.answerStart)) << answer;
    EXPECT_TRUE(answer.ends_with(c.answerEnd)) << answer;
  }
}

TEST_F(ServerTest, DroppedUnansweredGets500) {
  start([](std::shared_ptr<HTTPConnection>, HTTPServer::Request) {});
  auto response = HTTPClient::send("127.0.0.1", port, "GET", "/", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().status, 500);
  EXPECT_EQ(response.value().text(), "응답 없음");
}

TEST_F(ServerTest, AnswerFromAnotherThreadLater) {
  startParking();
  auto pending = std::async(std::launch::async, [&] { return HTTPClient::send("127.0.0.1", port, "GET", "/held", {}, "", test_support::kPatienceSeconds); });
  std::shared_ptr<HTTPConnection> connection = served.firstParked();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->isFinished());
  EXPECT_TRUE(connection->isLoopback());
  EXPECT_EQ(connection->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  std::thread([connection] { connection->respond(Response::text("later", 200)); }).join();
  EXPECT_TRUE(connection->isFinished());
  auto response = pending.get();
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().body, "later");
}

// On the reactor thread the answer is on the wire before the follow-up runs: the client has
// it while the follow-up still holds the reactor.
TEST_F(ServerTest, RespondThenOnTheReactorWritesTheAnswerBeforeItsFollowUp) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> onReactor{false};
  start([&, opened](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    connection->respondThen(Response::text("answered", 200), [&, opened] {
      onReactor = server->reactor()->isReactorThread();
      opened.wait_for(test_support::kPatience);
      ++ran;
    });
  });
  // Opened on every path, so that the reactor is free again before the server goes.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> opener(
      &open, [](std::promise<void>* p) { p->set_value(); });
  auto answer = std::async(std::launch::async, [&] {
    return HTTPClient::send("127.0.0.1", port, "GET", "/", {}, "", test_support::kPatienceSeconds);
  });
  const bool answered = answer.wait_for(test_support::kPatience) == std::future_status::ready;
  const int ranWhileHeld = ran.load();
  opener.reset();
  EXPECT_TRUE(answered);
  EXPECT_EQ(ranWhileHeld, 0);
  auto response = answer.get();
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().body, "answered");
  EXPECT_TRUE(test_support::eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(onReactor.load());
}

// Off the reactor the follow-up runs in the call, once, whatever became of the connection:
// nothing keeps it for later.
TEST_F(ServerTest, RespondThenRunsItsFollowUpOnceWhateverBecameOfTheConnection) {
  startParking();
  enum class Before { Nothing, Answered, HungUp, ServerGone };
  const struct Case {
    const char* name;
    Before before;
    const char* body;  // what the client reads, when it still reads
  } cases[] = {
      {"open", Before::Nothing, "then"},
      {"answered before", Before::Answered, "first"},
      {"the peer hung up", Before::HungUp, nullptr},
      {"the server is gone", Before::ServerGone, nullptr},  // last: it ends the server
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connectTo(port);
    ASSERT_TRUE(socket->write("GET /held HTTP/1.1\r\n\r\n").isOk());
    ASSERT_TRUE(served.waitFor(++count));
    std::shared_ptr<HTTPConnection> connection;
    {
      std::lock_guard guard(served.lock);
      ASSERT_EQ(served.parked.size(), count);
      connection = served.parked.back();
    }
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::Answered:
        connection->respond(Response::text("first", 200));
        break;
      case Before::HungUp:
        socket->close();
        ASSERT_TRUE(connection->waitUntilClosed(test_support::kPatienceSeconds));
        break;
      case Before::ServerGone:
        server.reset();
        break;
    }
    int ran = 0;
    connection->respondThen(Response::text("then", 200), [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    if (c.body) {
      const std::string all = test_support::readToEnd(*socket);
      EXPECT_TRUE(all.starts_with("HTTP/1.1 200") && all.ends_with(c.body)) << all;
    }
  }
}

TEST_F(ServerTest, ParkedRequestSeesTheHangUp) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET /held HTTP/1.1\r\n\r\n").isOk());
  std::shared_ptr<HTTPConnection> connection = served.firstParked();
  ASSERT_TRUE(connection);
  std::promise<void> noticed;
  connection->onHangUp([&] { noticed.set_value(); });
  EXPECT_FALSE(connection->hasHungUp());
  EXPECT_FALSE(connection->waitUntilClosed(0.01));
  socket->close();
  EXPECT_EQ(noticed.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(connection->hasHungUp());
  EXPECT_TRUE(connection->waitUntilClosed(5));
}

// A parked request stops reading at its input cap (the rest stays in the kernel); the
// caller hanging up behind those bytes must still be seen.
TEST_F(ServerTest, ParkedRequestSeesTheHangUpBehindMoreThanItsInputCap) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("POST /held HTTP/1.1\r\nContent-Length: 0\r\n\r\n").isOk());
  std::shared_ptr<HTTPConnection> connection = served.firstParked();
  ASSERT_TRUE(connection);
  std::promise<void> noticed;
  connection->onHangUp([&] { noticed.set_value(); });
  // The cap (1 MiB) and 4 KiB more: the server reads up to the cap exactly, so 4 KiB stay
  // unread before the close, which the kernel's buffers hold at their smallest (a loaded
  // machine does not grow them), so the close follows the bytes. (Stopping anywhere within
  // a read of the cap left up to 64 KiB unread, more than a receive window that was never
  // grown takes: the close stayed behind them.) Written from a thread all the same, should
  // the kernel take less.
  std::thread writer([&] {
    (void)socket->write(std::string((1 << 20) + (4 << 10), 'x'));
    socket->close();
  });
  const bool seen = noticed.get_future().wait_for(test_support::kPatience) == std::future_status::ready;
  // Whatever happened, the writer must end: answering frees the server to read on.
  connection->respond(Response::text("done", 200));
  writer.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(connection->hasHungUp());
}

TEST_F(ServerTest, TakeSocketHandsOverTheConnection) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("CONNECT x HTTP/1.1\r\n\r\nearly").isOk());
  std::shared_ptr<HTTPConnection> connection = served.firstParked();
  ASSERT_TRUE(connection);
  // "early" came in the request's own write: it is in the server's buffer or the kernel's,
  // and the taken socket reads both.
  auto taken = connection->takeSocket();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(connection->takeSocket());
  connection->respond(Response::text("ignored", 200));  // nothing written
  std::string received;
  while (received.size() < 5 && taken->waitReadable(test_support::kPatienceSeconds)) received += *taken->read(65536).value();
  EXPECT_EQ(received, "early");
  ASSERT_TRUE(taken->write("pipe").isOk());
  ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
  EXPECT_EQ(socket->read(64).value(), std::optional<std::string>("pipe"));
}

// The options are set once on the listener: the connection it accepts must still carry them,
// or short answers wait for Nagle and a slow client's bytes pile up in the kernel.
TEST_F(ServerTest, AcceptedConnectionsCarryNoDelayAndTheSendBuffer) {
  startParking({.limits = {.sendBuffer = 4096}});
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("CONNECT x HTTP/1.1\r\n\r\n").isOk());
  std::shared_ptr<HTTPConnection> connection = served.firstParked();
  ASSERT_TRUE(connection);
  auto taken = connection->takeSocket();
  ASSERT_TRUE(taken);
  const int fd = taken->releaseDescriptor();
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  int sendBuffer = 0;
  socklen_t length = sizeof noDelay;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  length = sizeof sendBuffer;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
  ::close(fd);
  EXPECT_NE(noDelay, 0);
  EXPECT_EQ(sendBuffer, 2 * 4096);  // Linux reports twice what was asked (its bookkeeping)
}

TEST_F(ServerTest, HeadDeadline) {
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30}});
  auto silent = connectTo(port);
  auto partial = connectTo(port);
  ASSERT_TRUE(partial->write("GET / HTTP/1.1\r\n").isOk());
  // Accepted on the server's reactor: a connect returns before that.
  ASSERT_TRUE(test_support::eventually([&] { return server->openConnections() == 2u; }));
  advance(9.9);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 2u);
  advance(0.2);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_TRUE(closedSilently(*silent));
  EXPECT_TRUE(closedSilently(*partial));
}

TEST_F(ServerTest, BodyIdleAndMinimumRate) {
  // At least 4 bytes per 10 s, measured over windows as long as the idle limit (30 s): 12.
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30},
             .limits = {.minBodyBytesPerWindow = 4, .bodyRateWindow = 10}});
  auto steady = connectTo(port);
  ASSERT_TRUE(steady->write("POST / HTTP/1.1\r\nContent-Length: 24\r\n\r\n").isOk());
  auto slow = connectTo(port);
  ASSERT_TRUE(slow->write("POST / HTTP/1.1\r\nContent-Length: 24\r\n\r\n").isOk());
  // Accepted on the server's reactor: a connect returns before that.
  ASSERT_TRUE(test_support::eventually([&] { return server->openConnections() == 2u; }));
  // Both write now and 20 s later, so neither pauses as long as the idle limit: the steady
  // client brings the window's 12 bytes, the slow one 2.
  ASSERT_TRUE(steady->write("abcdefgh").isOk());
  ASSERT_TRUE(slow->write("a").isOk());
  ASSERT_TRUE(serverReadEverything(port, *steady));
  ASSERT_TRUE(serverReadEverything(port, *slow));
  advance(20);
  server->checkDeadlines();
  ASSERT_TRUE(steady->write("ijkl").isOk());
  ASSERT_TRUE(slow->write("b").isOk());
  ASSERT_TRUE(serverReadEverything(port, *steady));
  ASSERT_TRUE(serverReadEverything(port, *slow));
  advance(9);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 2u);
  // The window ends at 30 s: the slow client brought 2 of 12 bytes.
  advance(1.5);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 1u);
  EXPECT_TRUE(closedSilently(*slow));
  ASSERT_TRUE(steady->write("mnopqrstuvwx").isOk());
  EXPECT_TRUE(test_support::readToEnd(*steady).ends_with("got abcdefghijklmnopqrstuvwx"));
}

// A body may pause for as long as the idle limit allows, anywhere, with the default rate
// rules: a pause is not a slow body.
TEST_F(ServerTest, ABodyMayPauseAsLongAsTheIdleLimit) {
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30}});
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("POST / HTTP/1.1\r\nContent-Length: 8192\r\n\r\n").isOk());
  ASSERT_TRUE(socket->write(std::string(4096, 'a')).isOk());
  ASSERT_TRUE(serverReadEverything(port, *socket));
  // 29 s of silence, walked through in steps so every deadline on the way is applied.
  for (int second = 0; second < 29; ++second) {
    advance(1);
    server->checkDeadlines();
  }
  ASSERT_EQ(server->openConnections(), 1u);
  ASSERT_TRUE(socket->write(std::string(4096, 'b')).isOk());
  const std::string answer = test_support::readToEnd(*socket);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 64);
  EXPECT_TRUE(answer.ends_with(std::string(4096, 'b')));
}

// A body that keeps the rate and never pauses still ends at the total deadline (600 s by
// default): else 1-byte chunks with long extensions hold a connection for ever.
TEST_F(ServerTest, ABodyKeepingItsRateEndsAtTheTotalDeadline) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").isOk());
  const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  for (int step = 1; step <= 29; ++step) {  // 580 s, a chunk every 20 s
    ASSERT_TRUE(socket->write(chunk).isOk());
    ASSERT_TRUE(serverReadEverything(port, *socket));
    advance(20);
    server->checkDeadlines();
    ASSERT_EQ(server->openConnections(), 1u) << "at " << step * 20 << " s";
  }
  ASSERT_TRUE(socket->write(chunk).isOk());
  ASSERT_TRUE(serverReadEverything(port, *socket));
  advance(20.5);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_TRUE(closedSilently(*socket));
}

TEST_F(ServerTest, BodyIdleGapOver30Seconds) {
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30}, .limits = {.minBodyBytesPerWindow = 0}});
  auto socket = connectTo(port);
  // The 100 Continue answer shows the head has been read (the idle clock has started).
  ASSERT_TRUE(socket->write("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n").isOk());
  ASSERT_TRUE(socket->waitReadable(test_support::kPatienceSeconds));
  ASSERT_EQ(socket->read(65536).value(), std::optional<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
  advance(29);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 1u);
  advance(1.5);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 0u);
  EXPECT_TRUE(closedSilently(*socket));
}

TEST_F(ServerTest, ConnectionCap) {
  startParking({.limits = {.maxConnections = 2}});
  auto a = connectTo(port);
  auto b = connectTo(port);
  // Accepted on the server's reactor: a connect returns before that.
  ASSERT_TRUE(test_support::eventually([&] { return server->openConnections() == 2u; }));
  auto c = connectTo(port);
  EXPECT_TRUE(closedSilently(*c));
  EXPECT_EQ(server->openConnections(), 2u);
}

// A burst of silent connections far past the cap, opened faster than they are accepted:
// every one is accepted, those past the cap closed at once and the others at the head
// deadline, so none stays open on the client's side with nothing behind it on the server's.
TEST_F(ServerTest, ABurstPastTheCapIsAcceptedAndClosedToTheLastConnection) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  constexpr std::size_t kCap = 50;
  const std::size_t count = std::min<std::size_t>(2000, files.rlim_cur / 2);
  startParking({.limits = {.maxConnections = kCap}});
  std::vector<int> clients;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients.push_back(fd);
  }
  // The clients the server closed see the end of their stream (or a reset).
  const auto closedCount = [&] {
    std::size_t closed = 0;
    for (const int fd : clients) {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(test_support::eventually([&] { return closedCount() >= count - kCap; }))
      << closedCount() << " of " << count << " closed";
  EXPECT_EQ(server->openConnections(), kCap);
  advance(11);
  server->checkDeadlines();
  EXPECT_TRUE(test_support::eventually([&] { return closedCount() == count; }))
      << closedCount() << " of " << count << " closed";
  EXPECT_EQ(server->openConnections(), 0u);
  for (const int fd : clients) ::close(fd);
}

TEST_F(ServerTest, WriteDeadlineCutsAReaderThatNeverReads) {
  const std::string big(16 << 20, 'x');
  start([&big](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    connection->respond(Response::text(big, 200));
  }, {.limits = {.writeIdle = 30}});
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  ASSERT_EQ(server->openConnections(), 1u);
  // The kernel keeps taking bytes for a while as its buffers grow, and each byte taken is
  // progress; once the buffers are full, 31 s without progress cut the connection.
  EXPECT_TRUE(test_support::eventually([&] {
    advance(31);
    server->checkDeadlines();
    return server->openConnections() == 0;
  }));
}

TEST_F(ServerTest, StopKeepsServingOpenConnections) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  ASSERT_TRUE(served.waitFor(1));
  server->stop();
  EXPECT_TRUE(Socket::connect("127.0.0.1", port).isError());
  {
    std::lock_guard guard(served.lock);
    served.parked.at(0)->respond(Response::text("still here", 200));
  }
  EXPECT_TRUE(test_support::readToEnd(*socket).ends_with("still here"));
}

TEST_F(ServerTest, PortTaken) {
  startEcho();
  HTTPServer second({.host = "127.0.0.1", .port = port}, [](auto, auto) {});
  auto result = second.start();
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().operation, "bind");
}

TEST(HTTPServerValues, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {{101, "Switching Protocols"}, {200, "OK"}, {204, "No Content"},
                                               {206, "Partial Content"}, {304, "Not Modified"}, {400, "Bad Request"},
                                               {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
                                               {405, "Method Not Allowed"}, {409, "Conflict"},
                                               {413, "Payload Too Large"}, {429, "Too Many Requests"},
                                               {302, "Error"}, {410, "Error"}, {500, "Server Error"},
                                               {503, "Server Error"}};
  for (const auto& [status, phrase] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(Response::reason(status), phrase);
  }
}

TEST(HTTPServerValues, RequestFromTarget) {
  struct Case {
    std::string target;
    std::string path;
    std::map<std::string, std::string> query;
  };
  const Case cases[] = {
      {"/api/files?path=a%20b&x=1+2&x=3&flag", "/api/files", {{"path", "a b"}, {"x", "3"}, {"flag", ""}}},
      {"/q?bad=%FF+x&ok=%41", "/q", {{"bad", "%FF x"}, {"ok", "A"}}},
      {"/a%2Fb?", "/a/b", {}},
      {"/%ED%95%9C", "/한", {}},
      {"/space here", "/space here", {}},
      {"/bad%zz", "/bad%zz", {}},
      {"http://127.0.0.1:8/p?q=1", "/p", {{"q", "1"}}},
      {"/frag#x?y=1", "/frag", {}},
      {"/a&&b?&&k=v&&", "/a&&b", {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto request = HTTPServer::Request::from(HTTPRequest{"GET", c.target, {}, ""});
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.target, c.target);
  }
  EXPECT_TRUE(HTTPServer::Request::formQuery(std::nullopt).empty());
  EXPECT_TRUE(HTTPServer::Request::formQuery("").empty());
}

TEST(HTTPServerValues, JsonResponse) {
  auto response = Response::json(base::WireJSON::parse("{\"b\":1,\"a\":\"x/y\"}").value(), 201);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(response.body, "{\"b\":1,\"a\":\"x\\/y\"}");
}

}  // namespace
}  // namespace varnel::http

namespace varnel::http {
namespace VARNEL_UNITY_ID {

// Handlers as coroutines on an actor: they answer, forget to answer, or hold a request
// until its caller hangs up.
TEST(HTTPServerTasks, CoroutineHandlersOnAnExecutor) {
  base::SystemClock clock;
  base::SerialExecutor actor("actor", clock);
  std::promise<bool> heldEnded;
  HTTPServer server({}, HTTPServer::onExecutor(actor, [&](std::shared_ptr<HTTPConnection> connection,
                                                         HTTPServer::Request request) -> base::Task<void> {
    EXPECT_TRUE(actor.isCurrent());
    if (request.path == "/answer") {
      connection->respond(Response::text("from a task", 200));
    } else if (request.path == "/held") {
      const bool hungUp = co_await connection->closed(std::chrono::seconds(30));
      EXPECT_TRUE(actor.isCurrent());  // resumed on its own executor
      heldEnded.set_value(hungUp);
    }
    co_return;
  }));
  const auto port = server.start().value();

  auto answered = HTTPClient::send("127.0.0.1", port, "GET", "/answer", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(answered.isOk());
  EXPECT_EQ(answered.value().body, "from a task");

  auto forgotten = HTTPClient::send("127.0.0.1", port, "GET", "/forgot", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(forgotten.isOk());
  EXPECT_EQ(forgotten.value().status, 500);

  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET /held HTTP/1.1\r\n\r\n").isOk());
  // Whether the handler is already waiting or not, the hang-up ends its wait.
  socket->close();
  auto ended = heldEnded.get_future();
  ASSERT_EQ(ended.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// A streamed body goes on with the buffers of pieces already sent: after the first two
// pieces every piece is read into one that came back, so a long body costs two buffers,
// not an allocation per piece; the bytes arrive whole and in order.
TEST(HTTPServerTasks, AStreamedBodyReusesTheBuffersOfSentPieces) {
  base::SystemClock clock;
  base::SerialExecutor actor("actor", clock);
  constexpr std::size_t kPiece = 256 << 10;
  constexpr int kPieces = 24;
  std::mutex lock;
  std::set<const char*> buffers;
  int reused = 0;
  HTTPServer server({}, HTTPServer::onExecutor(actor, [&](std::shared_ptr<HTTPConnection> connection,
                                                         HTTPServer::Request) -> base::Task<void> {
    auto out = connection->respondStream(Response::text("", 200), kPiece * kPieces,
                                         HTTPConnection::BodyFollows::Yes);
    for (int i = 0; i < kPieces; ++i) {
      std::string piece = out->takeSpare();
      {
        std::lock_guard guard(lock);
        if (piece.capacity() >= kPiece) ++reused;
      }
      piece.assign(kPiece, static_cast<char>('a' + i % 26));
      {
        std::lock_guard guard(lock);
        buffers.insert(piece.data());
      }
      if (!co_await out->write(std::move(piece))) co_return;
    }
    out->end();
  }));
  const auto port = server.start().value();
  auto answered = HTTPClient::send("127.0.0.1", port, "GET", "/long", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(answered.isOk());
  ASSERT_EQ(answered.value().body.size(), kPiece * kPieces);
  for (int i = 0; i < kPieces; ++i)
    ASSERT_EQ(answered.value().body[static_cast<std::size_t>(i) * kPiece], static_cast<char>('a' + i % 26)) << i;
  std::lock_guard guard(lock);
  EXPECT_GE(reused, kPieces - 3);
  EXPECT_LE(buffers.size(), 3u);
}

// A handler that throws has not answered: the client gets 500 "응답 없음", the failure is
// reported with the request's name, and the server goes on serving.
TEST(HTTPServerTasks, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  base::SystemClock clock;
  base::SerialExecutor actor("actor", clock);
  std::mutex lock;
  std::vector<std::string> lines;
  actor.setFailureLog([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  HTTPServer::Options options;
  options.failureLog = [&](std::string_view line) { actor.reportFailure(line); };
  HTTPServer onReactor(options, [](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    if (request.path == "/throw") throw std::runtime_error("reactor handler broke");
    connection->respond(Response::text("fine", 200));
  });
  HTTPServer onActor({}, HTTPServer::onExecutor(actor, [](std::shared_ptr<HTTPConnection> connection,
                                                          HTTPServer::Request request) -> base::Task<void> {
    if (request.path == "/throw") throw std::runtime_error("task handler broke");
    connection->respond(Response::text("fine", 200));
    co_return;
  }));
  for (HTTPServer* server : {&onReactor, &onActor}) {
    const auto port = server->start().value();
    auto failed = HTTPClient::send("127.0.0.1", port, "GET", "/throw", {}, "", 5);
    ASSERT_TRUE(failed.isOk());
    EXPECT_EQ(failed.value().status, 500);
    EXPECT_EQ(failed.value().text(), "응답 없음");
    auto next = HTTPClient::send("127.0.0.1", port, "GET", "/ok", {}, "", 5);
    ASSERT_TRUE(next.isOk());
    EXPECT_EQ(next.value().body, "fine");
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HTTP handler \"GET /throw\" ended by an exception: reactor handler broke",
                       "HTTP handler \"GET /throw\" ended by an exception: task handler broke"}));
}

}  // namespace
}  // namespace varnel::http

namespace varnel::http {
namespace VARNEL_UNITY_ID {

// Write system calls this thread has made so far (the kernel's per-thread I/O accounting).
std::optional<long> writeCallsOfThisThread() {
  std::ifstream io("/proc/thread-self/io");
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("syscw:")) return std::stol(line.substr(6));
  return std::nullopt;
}

// Jobs posted from another thread while the reactor is busy run in one batch, and only the
// first of them wakes the loop: a terminal posts a flush for each client of each frame, and
// a wake-up (a system call) per post was a cost per client.
TEST(IoReactorPosts, JobsPostedWhileTheReactorIsBusyWakeItOnce) {
  if (!writeCallsOfThisThread()) GTEST_SKIP() << "no per-thread I/O accounting here";
  const auto patience = std::chrono::duration<double>(test_support::kPatienceSeconds);
  auto reactor = IoReactor::create().releaseValue();
  std::promise<void> running;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(reactor->post([&running, released] {
    running.set_value();
    released.wait();
  }));
  ASSERT_EQ(running.get_future().wait_for(patience), std::future_status::ready);

  constexpr int kJobs = 100;
  std::atomic<int> ran{0};
  bool posted = true;
  const long before = *writeCallsOfThisThread();
  for (int i = 0; i < kJobs; ++i) posted = reactor->post([&ran] { ++ran; }) && posted;
  const long wakes = *writeCallsOfThisThread() - before;
  release.set_value();
  EXPECT_TRUE(posted);
  EXPECT_LE(wakes, 1);
  std::promise<void> done;
  EXPECT_TRUE(reactor->post([&done] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
  EXPECT_EQ(ran.load(), kJobs);
  reactor->stop();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::http
