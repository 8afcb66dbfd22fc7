/*
 * Runs a real HTTPServer on a local port and checks it from the client's side, through raw sockets
 * where exact bytes or a close matter and through HTTPClient where the parsed answer is enough.
 * Fixture handlers pass requests to the test thread through Served, which also keeps connections
 * alive for tests that answer late. Deadline tests use a clock moved by hand: they advance it,
 * call checkDeadlines(), then read openConnections() for the outcome. The value tests check reason
 * phrases, target parsing and JSON answers with no server running. The last tests use handlers
 * written as coroutines on a SerialExecutor, and handlers that throw.
 */
#include "http/http_server.h"

#include <gtest/gtest.h>

#include "base/async/clock.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/async/serial_executor.h"
#include "http/http_client.h"
#include "http/http_connection.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Response = HTTPServer::Response;
using namespace std::chrono_literals;


// Usable only after the fixture or the test has started a server, as the port is known only then.
std::shared_ptr<Socket> connectTo(std::uint16_t port) {
  return Socket::connect("127.0.0.1", port).releaseValue();
}

// Everything the server sends until it closes (or 5 s of silence).
std::string readAll(Socket& socket) {
  std::string all;
  // The 5 s start again after each read, so a long answer may take longer in total. An empty
  // optional or an error from read ends the loop and keeps what has come so far.
  while (socket.waitReadable(5)) {
    auto bytes = socket.read(65536);
    if (bytes.isError() || !bytes.value()) break;
    all += *bytes.value();
  }
  return all;
}

// Whether the server closed the connection without sending anything.
bool closedSilently(Socket& socket) { return readAll(socket).empty() && socket.peerClosed(); }

// Meeting point between handlers and the test thread. `lock` guards both vectors, so a test takes
// it before reaching into `parked`.
struct Served {
  std::mutex lock;
  std::vector<HTTPServer::Request> requests;
  std::vector<std::shared_ptr<HTTPConnection>> parked;
  std::condition_variable changed;

  void add(std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request, bool park) {
    std::lock_guard guard(lock);
    requests.push_back(std::move(request));
    // The stored pointer keeps the connection from being dropped when the handler returns, which
    // would make the server answer 500 by itself. It is stored under the same lock as the request,
    // so once waitFor(1) returns true in a parking test, parked.at(0) exists.
    if (park) parked.push_back(std::move(connection));
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock guard(lock);
    // The predicate is checked before sleeping, so requests that arrived before the call count
    // too. Gives false if fewer than `count` have come after 5 s.
    return changed.wait_for(guard, 5s, [&] { return requests.size() >= count; });
  }
};

// Owns the server under test and what its handlers touch. Members are destroyed in reverse order,
// so `server` goes before `served`, which the handlers write to, and before `clock`, which its
// options point to.
class ServerTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this function, not the calling test; after a failed start `port` is
  // still 0.
  void start(HTTPServer::Handler handler, HTTPServer::Options options = {}) {
    // Replaces any clock the caller put in the options, so in these tests time moves only through
    // advance().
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
          // Copied before the request is moved into `served`; after the move the body could no
          // longer be relied on.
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
  // Only moves the time; a test calls checkDeadlines() afterwards to have the limits applied. The
  // cast cuts fractions finer than one clock tick.
  void advance(double seconds) {
    clock.advance(std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds)));
  }
  Served served;
  std::unique_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, AnswersARequest) {
  startEcho();
  auto response = HTTPClient::send("127.0.0.1", port, "POST", "/x", {}, "hello", 5);
  ASSERT_TRUE(response.isOk()) << response.error().description();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().body, "got hello");
  // Header names are looked up in lower case on the client's side, although the server writes
  // "Connection" and "Content-Type" on the wire.
  EXPECT_EQ(response.value().headers.at("connection"), "close");
  EXPECT_EQ(response.value().headers.at("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ResponseBytesOnTheWire) {
  start([](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    Response response = Response::text("ok", 404);
    // A length set by the handler must not reach the client: the expected bytes carry 2, the size
    // of "ok", and not 999.
    response.headers["Content-Length"] = "999";
    connection->respond(response);
    connection->respond(Response::text("second", 200));  // ignored
  });
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  EXPECT_EQ(readAll(*socket),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok");
}

TEST_F(ServerTest, HeadThatNeverEndsGets400) {
  startEcho();
  auto socket = connectTo(port);
  // One byte more than 16 KiB (16 * 1024 = 16384) and no line end among them. The clock stands
  // still here, so it is the size and not the head deadline that brings the answer.
  ASSERT_TRUE(socket->write(std::string(16385, 'a')).isOk());
  // Content-Length counts UTF-8 bytes, not characters: five Hangul syllables of 3 bytes each plus
  // one space make 16.
  EXPECT_EQ(readAll(*socket),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n잘못된 요청");
}

TEST_F(ServerTest, OtherTransferCodingGets411) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("PUT /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n").isOk());
  // 411 has no phrase of its own, so the status line carries the general "Error".
  EXPECT_TRUE(readAll(*socket).starts_with("HTTP/1.1 411 Error\r\n"));
}

TEST_F(ServerTest, ChunkedUploadIsDecoded) {
  startEcho();
  auto socket = connectTo(port);
  // The first write holds the head and one whole chunk, the second a 1-byte chunk and the closing
  // 0 chunk. The decoder has to keep its state between reads and join "hello" and "!" into one
  // body.
  ASSERT_TRUE(socket->write("PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n").isOk());
  ASSERT_TRUE(socket->write("1\r\n!\r\n0\r\n\r\n").isOk());
  EXPECT_TRUE(readAll(*socket).ends_with("\r\n\r\ngot hello!"));
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  startEcho();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n").isOk());
  ASSERT_TRUE(socket->waitReadable(5));
  // The body is held back until this read, so the interim answer must come from the head alone and
  // nothing of the final answer can be mixed into it.
  EXPECT_EQ(socket->read(65536).value(), std::optional<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(socket->write("hi").isOk());
  EXPECT_TRUE(readAll(*socket).ends_with("got hi"));
}

TEST_F(ServerTest, DroppedUnansweredGets500) {
  // Returning releases the handler's reference without respond() having been called; the server
  // then answers for it.
  start([](std::shared_ptr<HTTPConnection>, HTTPServer::Request) {});
  auto response = HTTPClient::send("127.0.0.1", port, "GET", "/", {}, "", 5);
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().status, 500);
  EXPECT_EQ(response.value().text(), "응답 없음");
}

TEST_F(ServerTest, AnswerFromAnotherThreadLater) {
  startParking();
  // send blocks until the answer arrives, and this test gives the answer itself further down, so
  // the request needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return HTTPClient::send("127.0.0.1", port, "GET", "/held", {}, "", 5); });
  ASSERT_TRUE(served.waitFor(1));
  std::shared_ptr<HTTPConnection> connection;
  {
    std::lock_guard guard(served.lock);
    connection = served.parked.at(0);
  }
  EXPECT_FALSE(connection->isFinished());
  EXPECT_TRUE(connection->isLoopback());
  EXPECT_EQ(connection->remoteAddress(), std::optional<std::string>("127.0.0.1"));
  // The join makes sure respond() has returned before isFinished() is checked.
  std::thread([connection] { connection->respond(Response::text("later", 200)); }).join();
  EXPECT_TRUE(connection->isFinished());
  auto response = pending.get();
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().body, "later");
}

TEST_F(ServerTest, ParkedRequestSeesTheHangUp) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET /held HTTP/1.1\r\n\r\n").isOk());
  ASSERT_TRUE(served.waitFor(1));
  std::shared_ptr<HTTPConnection> connection;
  {
    std::lock_guard guard(served.lock);
    connection = served.parked.at(0);
  }
  std::promise<void> noticed;
  // Registered before the client closes, while hasHungUp() is still false, so the callback reports
  // the later hang-up.
  connection->onHangUp([&] { noticed.set_value(); });
  EXPECT_FALSE(connection->hasHungUp());
  // The peer is still there, so the short wait runs out and gives false; the same call after the
  // hang-up gives true.
  EXPECT_FALSE(connection->waitUntilClosed(0.01));
  socket->close();
  // The server learns of the close on its own thread. Waiting for the callback first keeps the
  // checks below from running too early.
  EXPECT_EQ(noticed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(connection->hasHungUp());
  EXPECT_TRUE(connection->waitUntilClosed(5));
}

TEST_F(ServerTest, TakeSocketHandsOverTheConnection) {
  startParking();
  auto socket = connectTo(port);
  // "early" follows the head in the same write, so the server may already have read it together
  // with the head. Whoever takes the socket must still get those bytes.
  ASSERT_TRUE(socket->write("CONNECT x HTTP/1.1\r\n\r\nearly").isOk());
  ASSERT_TRUE(served.waitFor(1));
  std::shared_ptr<HTTPConnection> connection;
  {
    std::lock_guard guard(served.lock);
    connection = served.parked.at(0);
  }
  std::this_thread::sleep_for(50ms);  // let "early" reach the server's buffer or the kernel
  auto taken = connection->takeSocket();
  ASSERT_TRUE(taken);
  // The socket can be taken once; a second call gives a null pointer.
  EXPECT_FALSE(connection->takeSocket());
  connection->respond(Response::text("ignored", 200));  // nothing written
  std::string received;
  while (received.size() < 5 && taken->waitReadable(5)) received += *taken->read(65536).value();
  EXPECT_EQ(received, "early");
  ASSERT_TRUE(taken->write("pipe").isOk());
  ASSERT_TRUE(socket->waitReadable(5));
  // "pipe" being the first bytes the client sees also proves that the respond() after the takeover
  // wrote nothing.
  EXPECT_EQ(socket->read(64).value(), std::optional<std::string>("pipe"));
}

TEST_F(ServerTest, HeadDeadline) {
  // The head limit is 10 s. At 9.9 s both connections stay; 0.2 s more makes 10.1 s and both go.
  // Half a head earns no extra time, and neither client is sent an error answer.
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30}});
  auto silent = connectTo(port);
  auto partial = connectTo(port);
  ASSERT_TRUE(partial->write("GET / HTTP/1.1\r\n").isOk());
  ASSERT_EQ(server->openConnections(), 2u);  // both accepted by now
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
  // The rate rule asks for 4 body bytes in each 10 s window. After one window the steady client
  // has brought 4 and stays, while the slow one has brought 1 and is cut. Only 10 s have passed,
  // so the idle limit of 30 s plays no part.
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30},
             .limits = {.minBodyBytesPerWindow = 4, .bodyRateWindow = 10}});
  auto steady = connectTo(port);
  ASSERT_TRUE(steady->write("POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n").isOk());
  auto slow = connectTo(port);
  ASSERT_TRUE(slow->write("POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n").isOk());
  ASSERT_EQ(server->openConnections(), 2u);
  // Window one: the steady client brings 4 bytes, the slow one a single byte.
  ASSERT_TRUE(steady->write("abcd").isOk());
  ASSERT_TRUE(slow->write("a").isOk());
  // No observable marks the bytes as read; give a loaded machine time to deliver them.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(server->openConnections(), 2u);
  advance(10);
  server->checkDeadlines();
  EXPECT_EQ(server->openConnections(), 1u);
  EXPECT_TRUE(closedSilently(*slow));
  // Completes the 8 bytes announced, so the surviving connection is shown to work still and to
  // have kept "abcd" from the first window.
  ASSERT_TRUE(steady->write("efgh").isOk());
  EXPECT_TRUE(readAll(*steady).ends_with("got abcdefgh"));
}

TEST_F(ServerTest, BodyIdleGapOver30Seconds) {
  // A minimum of 0 bytes is met by any window, which leaves the idle limit as the only rule that
  // can cut this connection.
  startEcho({.timeouts = {.head = 10, .bodyIdle = 30}, .limits = {.minBodyBytesPerWindow = 0}});
  auto socket = connectTo(port);
  // The 100 Continue answer shows the head has been read (the idle clock has started).
  ASSERT_TRUE(socket->write("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n").isOk());
  ASSERT_TRUE(socket->waitReadable(5));
  ASSERT_EQ(socket->read(65536).value(), std::optional<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
  // 29 s is under the idle limit of 30 and the connection stays, though it is far past the head
  // limit of 10, which no longer counts once the head is read. Another 1.5 s makes 30.5 and cuts
  // it.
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
  // Makes sure both places are taken before the third client comes; otherwise the server could
  // turn away a different one.
  ASSERT_EQ(server->openConnections(), 2u);
  auto c = connectTo(port);
  // The connection over the cap is closed without an answer and is not counted as open.
  EXPECT_TRUE(closedSilently(*c));
  EXPECT_EQ(server->openConnections(), 2u);
}

TEST_F(ServerTest, WriteDeadlineCutsAReaderThatNeverReads) {
  // 16 MiB, meant to be more than the socket buffers hold, so that part of the answer stays unsent
  // while the client never reads.
  const std::string big(16 << 20, 'x');
  start([&big](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request) {
    connection->respond(Response::text(big, 200));
  }, {.limits = {.writeIdle = 30}});
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  ASSERT_EQ(server->openConnections(), 1u);
  // The kernel keeps taking bytes for a while as its buffers grow, and each byte taken is
  // progress; once the buffers are full, 31 s without progress cut the connection.
  bool cut = false;
  // At most 50 rounds, about 5 s of real time. The real sleep lets the kernel and the server move
  // bytes; the 31 s on the manual clock then exceed the 30 s write limit if nothing moved.
  for (int attempt = 0; attempt < 50 && !cut; ++attempt) {
    std::this_thread::sleep_for(100ms);
    advance(31);
    server->checkDeadlines();
    cut = server->openConnections() == 0;
  }
  EXPECT_TRUE(cut);
}

TEST_F(ServerTest, StopKeepsServingOpenConnections) {
  startParking();
  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET / HTTP/1.1\r\n\r\n").isOk());
  ASSERT_TRUE(served.waitFor(1));
  server->stop();
  // The listening socket is already gone when stop() returns, so new clients fail to connect while
  // the parked request can still be answered.
  EXPECT_TRUE(Socket::connect("127.0.0.1", port).isError());
  {
    std::lock_guard guard(served.lock);
    served.parked.at(0)->respond(Response::text("still here", 200));
  }
  EXPECT_TRUE(readAll(*socket).ends_with("still here"));
}

TEST_F(ServerTest, PortTaken) {
  startEcho();
  // Asks for the very port the fixture's server is listening on. The failure comes back as a
  // result naming the operation, not as an exception.
  HTTPServer second({.host = "127.0.0.1", .port = port}, [](auto, auto) {});
  auto result = second.start();
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.error().operation, "bind");
}

TEST(HTTPServerValues, ReasonPhrases) {
  // Codes without a phrase of their own fall back by class: 302 and 410 give "Error", 500 and 503
  // give "Server Error".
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
  // The query is a map, so each name has one value; in the first case x comes twice ("1+2", then
  // "3") and the last one wins.
  struct Case {
    std::string target;
    std::string path;
    std::map<std::string, std::string> query;
  };
  // The fragment goes first, so in "/frag#x?y=1" the "?" starts no query. The query is split
  // before decoding, empty pieces between "&" are skipped and a name without "=" gets an empty
  // value. "+" means a space only in the query. Escapes that are malformed (%zz) or do not form
  // valid UTF-8 (%FF) stay as written, while the rest of that value is still decoded: "%FF+x"
  // becomes "%FF x". A full URL is reduced to its path and query.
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
  }
  // A missing query and an empty one both give an empty map, so callers need not tell them apart.
  EXPECT_TRUE(HTTPServer::Request::formQuery(std::nullopt).empty());
  EXPECT_TRUE(HTTPServer::Request::formQuery("").empty());
}

TEST(HTTPServerValues, JsonResponse) {
  auto response = Response::json(base::WireJSON::parse("{\"b\":1,\"a\":\"x/y\"}").value(), 201);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.at("Content-Type"), "application/json");
  // Members keep the order of the input, b before a, and the slash is written escaped as "\/".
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
  // Declared before the server, and so destroyed after it, because the handler captures it by
  // reference.
  std::promise<bool> heldEnded;
  HTTPServer server({}, HTTPServer::onExecutor(actor, [&](std::shared_ptr<HTTPConnection> connection,
                                                         HTTPServer::Request request) -> base::Task<void> {
    EXPECT_TRUE(actor.isCurrent());
    if (request.path == "/answer") {
      connection->respond(Response::text("from a task", 200));
    } else if (request.path == "/held") {
      // The coroutine holds its own reference to the connection, so waiting here does not count as
      // dropping it. The 30 s limit is longer than the 5 s the test waits for the result, so only
      // the hang-up can end the wait in time.
      const bool hungUp = co_await connection->closed(std::chrono::seconds(30));
      EXPECT_TRUE(actor.isCurrent());  // resumed on its own executor
      heldEnded.set_value(hungUp);
    }
    // Reached without an answer for paths such as "/forgot": the coroutine ends, its reference
    // goes and the client gets 500.
    co_return;
  }));
  const auto port = server.start().value();

  auto answered = HTTPClient::send("127.0.0.1", port, "GET", "/answer", {}, "", 5);
  ASSERT_TRUE(answered.isOk());
  EXPECT_EQ(answered.value().body, "from a task");

  auto forgotten = HTTPClient::send("127.0.0.1", port, "GET", "/forgot", {}, "", 5);
  ASSERT_TRUE(forgotten.isOk());
  EXPECT_EQ(forgotten.value().status, 500);

  auto socket = connectTo(port);
  ASSERT_TRUE(socket->write("GET /held HTTP/1.1\r\n\r\n").isOk());
  std::this_thread::sleep_for(50ms);  // let the handler start waiting
  socket->close();
  auto ended = heldEnded.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// A handler that throws has not answered: the client gets 500 "응답 없음", the failure is
// reported with the request's name, and the server goes on serving.
TEST(HTTPServerTasks, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  base::SystemClock clock;
  base::SerialExecutor actor("actor", clock);
  // Guards `lines`, which the failure log fills away from the test thread.
  std::mutex lock;
  std::vector<std::string> lines;
  actor.setFailureLog([&](std::string_view line) {
    std::lock_guard guard(lock);
    // The view is copied into a string, since the text need not outlive the call.
    lines.emplace_back(line);
  });
  HTTPServer::Options options;
  // Sends this server's failures into the actor's log. The second server needs no such option, as
  // its handler runs on the actor, and so both end up in `lines`.
  options.failureLog = [&](std::string_view line) { actor.reportFailure(line); };
  HTTPServer onReactor(options, [](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    if (request.path == "/throw") throw std::runtime_error("reactor handler broke");
    connection->respond(Response::text("fine", 200));
  });
  HTTPServer onActor({}, HTTPServer::onExecutor(actor, [](std::shared_ptr<HTTPConnection> connection,
                                                          HTTPServer::Request request) -> base::Task<void> {
    // Thrown inside a coroutine, so the exception travels through the task, unlike the plain
    // handler above, which throws straight into its caller.
    if (request.path == "/throw") throw std::runtime_error("task handler broke");
    connection->respond(Response::text("fine", 200));
    co_return;
  }));
  // The servers are tried one after the other, which fixes the order of the two log lines compared
  // at the end.
  for (HTTPServer* server : {&onReactor, &onActor}) {
    const auto port = server->start().value();
    auto failed = HTTPClient::send("127.0.0.1", port, "GET", "/throw", {}, "", 5);
    ASSERT_TRUE(failed.isOk());
    EXPECT_EQ(failed.value().status, 500);
    EXPECT_EQ(failed.value().text(), "응답 없음");
    // A second request to the same server shows that the exception ended one handler and not the
    // thread serving the others.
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
