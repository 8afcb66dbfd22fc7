/*
 * Checks the relay from end to end in one process: a client request reaches a real HTTPServer,
 * passes through FileRelay on the executor and arrives at a TestWindow that plays the other PC.
 * The window records what it saw and replies through the answer member, which a test replaces to
 * script a reply. windowOpen and windowPort change what the relay finds when it looks for the
 * window. The tests cover what is forwarded, what is refused, what comes back, unreachable windows
 * and memory use.
 */
#include "node/kit/net/file_relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "base/async/serial_executor.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"
#include "base/testing/process_probe.h"
#include "http/client/http_client.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/test_window.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using http::HTTPClient;
using Headers = std::map<std::string, std::string>;
using testing::TestWindow;

// Shared by the relay's mark and the window, so a forwarded request is expected to carry it.
constexpr const char* kSecret = "the-run-secret";

// A real server whose file routes go through FileRelay to a stand-in window that lists
// one machine, "nodekey:b" named "B"; the paired device's token is "good".
class FileRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<http::HTTPServer>(
        http::HTTPServer::Options{},
        http::HTTPServer::onExecutor(executor, [this](std::shared_ptr<http::HTTPConnection> connection,
                                                      http::HTTPServer::Request request) {
          // A missing machine becomes an empty name, which is left to the relay to answer.
          std::string machine = request.query.contains("machine") ? request.query.at("machine") : "";
          return FileRelay::relay(services(), std::move(connection), std::move(request), std::move(machine));
        }));
    port = server->start().value();
  }
  // Ends the server while the executor, pool and window that its handlers use still exist.
  void TearDown() override { server.reset(); }

  // Built anew for each request. The window callback reads windowOpen and windowPort when it is
  // called, so a test can change them between requests without a new server.
  FileRelay::Services services() {
    return {.pool = pool,
            .mark = mark,
            .authenticate = [](const std::string& token) { return token == "good"; },
            .network = [] { return testing::joinedNetwork({{"nodekey:b", "B"}}); },
            .window = [this]() -> std::optional<NetWindow> {
              if (!windowOpen) return std::nullopt;
              // A windowPort other than 0 takes the place of the test window's own port.
              return NetWindow{"127.0.0.1", windowPort ? windowPort : window.port()};
            }};
  }

  // A failed exchange is recorded and gives an empty response, so the caller's checks fail and the
  // remaining cases still run.
  HTTPClient::Response send(const std::string& method, const std::string& target, Headers headers = {},
                            const std::string& body = "") {
    auto response = HTTPClient::send("127.0.0.1", port, method, target, headers, body, test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk()) << method << " " << target;
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }

  base::SystemClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"relay", clock};
  const MeshMark mark{kSecret};
  // Declared before the window, so it outlives the window that calls it. The window's handler goes
  // through this member on each request, and a new function takes effect from the next one.
  std::function<void(const TestWindow::Seen&, http::Socket&)> answer = [](const TestWindow::Seen&, http::Socket& socket) {
    TestWindow::answer(socket, 200, {{"Content-Type", "text/plain; charset=utf-8"}}, "from B");
  };
  TestWindow window{kSecret, [this](const TestWindow::Seen& seen, http::Socket& socket) { answer(seen, socket); }};
  bool windowOpen = true;
  std::uint16_t windowPort = 0;
  std::unique_ptr<http::HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(FileRelayTest, ForwardsTheQueryTheBodyAndTwoHeadersButNeverTheToken) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string seenTarget;
    Headers seenHeaders;  // besides x-varnel-mesh and host
  };
  // In the first case the keys come out as length, offset, path, and "/a%20b" is decoded and
  // encoded again as "%2Fa%20b". The machine moves from the query into the path, where "nodekey:b"
  // becomes "nodekey%3Ab". The Cookie of the second case is absent from its expected headers.
  const std::vector<Case> cases = {
      {"query token, keys sorted, machine token and scope dropped", "GET",
       "/api/files/content?path=/a%20b&machine=nodekey:b&token=good&scope=all&offset=0&length=9", {}, "",
       "/peer/nodekey%3Ab/api/files/content?length=9&offset=0&path=%2Fa%20b", {}},
      {"bearer token and a range", "GET", "/api/files/content?machine=nodekey:b&path=x",
       {{"Authorization", "Bearer good"}, {"Range", "bytes=5-"}, {"Cookie", "c=1"}}, "",
       "/peer/nodekey%3Ab/api/files/content?path=x", {{"range", "bytes=5-"}}},
      {"another scheme falls back to the query token", "GET", "/api/files/tree?machine=nodekey:b&token=good&all=1",
       {{"Authorization", "Basic Z29vZA=="}}, "", "/peer/nodekey%3Ab/api/files/tree?all=1", {}},
      {"a body with its type", "PUT", "/api/files/content?machine=nodekey:b&path=n.txt",
       {{"Authorization", "Bearer good"}, {"Content-Type", "application/octet-stream"}}, "new text",
       "/peer/nodekey%3Ab/api/files/content?path=n.txt", {{"content-type", "application/octet-stream"}}},
      {"an action segment encoded anew", "GET", "/api/files/a%20b?machine=nodekey:b&token=good", {}, "",
       "/peer/nodekey%3Ab/api/files/a%20b", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto got = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "from B");
    // One more request seen per case: the relay sends exactly one and does not repeat it.
    ASSERT_EQ(window.seen().size(), i + 1);
    const TestWindow::Seen seen = window.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.seenTarget);
    EXPECT_EQ(seen.body, c.body);
    // A copy, since the known headers are erased from it. Reading with [] adds an empty value for
    // an absent header, so a missing one fails the comparison instead of throwing.
    Headers rest = seen.headers;
    EXPECT_EQ(rest["x-varnel-mesh"], kSecret);
    EXPECT_EQ(rest["host"], "127.0.0.1:" + std::to_string(window.port()));
    for (const char* known : {"x-varnel-mesh", "host", "connection", "content-length"}) rest.erase(known);
    // Equality, not a search for the expected ones: an Authorization or a Cookie that got through
    // would be left over here and fail the case.
    EXPECT_EQ(rest, c.seenHeaders);
  }
}

TEST_F(FileRelayTest, RefusedRequestsNeverReachTheWindow) {
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    bool open;
    int status;
    std::string body;
  };
  // Carries a good token too, so the mark alone can explain the 400.
  const Headers fromMesh = {{"X-Varnel-Mesh", kSecret}, {"Authorization", "Bearer good"}};
  // Apart from the deliberate mark, every case with a path, window or machine problem has a good
  // token, so the refusal comes from the part its name tells. The dot cases use literal dots,
  // escaped dots and escaped slashes in both letter cases. The last machine decodes to
  // "../logout?" and is looked up as a name, giving 404, not joined into a path.
  const std::vector<Case> cases = {
      {"came through the device network", "/api/files/content?machine=nodekey:b&path=x", fromMesh, true, 400,
       "기기 네트워크 요청은 다른 기기로 잇지 않아요"},
      {"no token", "/api/files/content?machine=nodekey:b&path=x", {}, true, 401, "짝지은 기기만 파일을 볼 수 있어요"},
      {"unknown token", "/api/files/content?machine=nodekey:b&token=bad", {}, true, 401,
       "짝지은 기기만 파일을 볼 수 있어요"},
      {"a wrong bearer beats a right query token", "/api/files/content?machine=nodekey:b&token=good",
       {{"Authorization", "Bearer bad"}}, true, 401, "짝지은 기기만 파일을 볼 수 있어요"},
      {"dot dot", "/api/files/..?machine=nodekey:b&token=good", {}, true, 400, FileRelay::kBadAction},
      {"up to the window's logout", "/api/files/../../logout?machine=nodekey:b&token=good", {}, true, 400,
       FileRelay::kBadAction},
      {"encoded dots", "/api/files/%2e%2E/%2E%2e/logout?machine=nodekey:b&token=good", {}, true, 400,
       FileRelay::kBadAction},
      {"encoded slash", "/api/files/..%2F..%2Flogout?machine=nodekey:b&token=good", {}, true, 400,
       FileRelay::kBadAction},
      {"encoded slash, lower case", "/api/files/content%2f..%2f..%2flogout?machine=nodekey:b&token=good", {}, true,
       400, FileRelay::kBadAction},
      {"a dot", "/api/files/./content?machine=nodekey:b&token=good", {}, true, 400, FileRelay::kBadAction},
      {"an escaped prefix", "/api/%66iles/content?machine=nodekey:b&token=good", {}, true, 400,
       FileRelay::kBadAction},
      {"not in the device network", "/api/files/content?machine=nodekey:b&token=good", {}, false, 502,
       "기기 네트워크에 들어가 있지 않아요"},
      {"a machine the network does not list", "/api/files/content?machine=nodekey:x&token=good", {}, true, 404,
       std::string(Gateway::kUnknownMachine)},
      {"a path for a machine", "/api/files/content?machine=..%2Flogout%3F&token=good", {}, true, 404,
       std::string(Gateway::kUnknownMachine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, so the closed window of one does not carry over to the next.
    windowOpen = c.open;
    auto got = send("GET", c.target, c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // Checked once after the loop, which covers all the cases: a single forwarded request would
  // leave an entry.
  EXPECT_TRUE(window.seen().empty());
}

TEST_F(FileRelayTest, AnswersComeBackWithFiveHeadersAndPlainFailuresNameTheMachine) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::string body;
    int wantStatus;
    std::string wantBody;
    Headers wantHeaders;
  };
  const Headers plain = {{"Content-Type", "text/plain; charset=utf-8"}};
  // The first case has a header for each of the five that pass and two that must not, Set-Cookie
  // and X-Other. The others separate the rewording rule: plain text with 404 or 502 is reworded,
  // while a JSON 404 and a plain 403 keep their bodies. A 404 with a sentence loses its line end,
  // and an empty 502 gets a sentence with the machine's name.
  const std::vector<Case> cases = {
      {"a ranged piece with every passed header", 206,
       {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment"},
        {"Cache-Control", "no-store"}, {"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"},
        {"Set-Cookie", "s=1"}, {"X-Other", "o"}},
       "0123", 206, "0123",
       {{"content-type", "application/octet-stream"}, {"content-disposition", "attachment"},
        {"cache-control", "no-store"}, {"content-range", "bytes 0-3/10"}, {"accept-ranges", "bytes"}}},
      {"a plain 404 keeps its sentence", 404, plain, "없는 파일이에요\n", 404, "없는 파일이에요",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {"an empty plain 502 names the machine", 502, plain, "", 502, "B에 닿지 못했어요 (HTTP 502)",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {"a JSON 404 passes through", 404, {{"Content-Type", "application/json"}}, "{\"error\":\"x\"}", 404,
       "{\"error\":\"x\"}", {{"content-type", "application/json"}}},
      {"a plain 403 passes through", 403, plain, "권한이 없어요", 403, "권한이 없어요",
       {{"content-type", "text/plain; charset=utf-8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refers to the loop's case, which is still there when the window replies, because send()
    // below waits for the answer.
    answer = [&c](const TestWindow::Seen&, http::Socket& socket) {
      TestWindow::answer(socket, c.status, c.headers, c.body);
    };
    auto got = send("GET", "/api/files/content?machine=nodekey:b&token=good&path=x");
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(got.body, c.wantBody);
    Headers headers = got.headers;
    // The length and the connection header belong to the exchange with this server and are not
    // among the passed headers, so they are set aside before the exact comparison.
    headers.erase("content-length");
    headers.erase("connection");
    EXPECT_EQ(headers, c.wantHeaders);
  }
}

TEST_F(FileRelayTest, AWindowThatCannotBeReachedIsA502NamingTheMachine) {
  struct Case {
    const char* name;
    std::string written;  // the window's whole answer, then it closes
    std::string want;
  };
  // One window closes without a byte; the other sends a head whose padding alone fills the limit,
  // so the header names and line ends take it over. Each has its own sentence, and both are a 502.
  const std::vector<Case> cases = {
      {"closed before a head", "", "B에 닿지 못했어요: 답 도중 연결이 끊겼어요"},
      // Its end comes in the same read as the bytes past the limit.
      {"a head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(HTTPClient::kMaxHeadBytes, 'x') +
                                 "\r\nContent-Length: 2\r\n\r\nok",
       "B에 닿지 못했어요: 답을 읽지 못했어요"},
  };
  // Atomic because the window's handler adds to it while the test thread reads it.
  std::atomic<int> answered{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = [&c, &answered](const TestWindow::Seen&, http::Socket& socket) {
      // The result is ignored, since the relay may close its end before the long head is fully
      // written.
      if (!c.written.empty()) (void)socket.write(c.written, 30);
      socket.close();
      // Counted last, after the final use of the case, so the wait below knows that the handler no
      // longer reads it.
      ++answered;
    };
    const int before = answered;
    auto got = send("GET", "/api/files/content?machine=nodekey:b&token=good&path=x");
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, c.want);
    // The relay gives up before the window has written all (a head past the limit): the
    // window's answer, which reads this case, is let finish before the next case replaces it.
    ASSERT_TRUE(test_support::eventually([&] { return answered == before + 1; }));
  }

  // Port 0 lets the system choose a free port. It is read before the listener closes; after that
  // nothing listens there, and a connection to it is refused.
  auto listener = http::Socket::listen("127.0.0.1", 0, 1).value();
  windowPort = listener->localPort();
  listener->close();
  auto refused = send("GET", "/api/files/content?machine=nodekey:b&token=good&path=x");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "B에 닿지 못했어요: 127.0.0.1:" + std::to_string(windowPort) + "에 연결하지 못했어요");
}

// 256 MiB from the other PC reach the client whole while the relay holds a few pieces.
TEST_F(FileRelayTest, ALargeBodyIsStreamedWithBoundedMemory) {
  // 256 MiB is four times the growth allowed at the end, so a relay that gathered the whole body
  // would fail the memory check.
  constexpr std::uint64_t kSize = 256ull << 20;
  answer = [](const TestWindow::Seen&, http::Socket& socket) {
    http::HTTPServer::Response head{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = {}};
    // Sends a head that declares the full length and no body; the pieces follow by hand.
    if (socket.write(head.head(kSize), 30).isError()) return;
    std::string piece(1 << 20, '\0');
    for (std::uint64_t sent = 0; sent < kSize; sent += piece.size()) {
      // Marks the first byte of each 4096-byte block with its block number modulo 251. A piece
      // holds 256 blocks, so the marks shift from piece to piece: the first piece starts with 0,
      // the second with 256 % 251 = 5. A lost, repeated or swapped piece therefore shows up in the
      // marks.
      for (std::size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>((sent + i) / 4096 % 251);
      if (socket.write(piece, 30).isError()) return;
    }
  };
  // Taken before the request. Relay, window and client share this process, so the growth measured
  // later includes all three.
  const std::size_t before = test_support::residentBytes();
  // A raw socket lets the test count and drop the bytes. HTTPClient::send returns the whole body,
  // which would itself fill the memory being measured.
  const int fd = test_support::connectLoopback(port, 1 << 20);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/files/content?machine=nodekey:b&token=good&path=big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Limits each recv to 60 s, so a stalled relay ends the loop and fails the size check instead of
  // hanging the test.
  timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string buffer;
  std::vector<char> chunk(1 << 20);
  std::uint64_t body = 0;
  bool inBody = false, pattern = true;
  // Starts at the baseline and only grows, so it holds the highest sample.
  std::size_t most = before;
  std::uint64_t pieces = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    // An end, an error and a timeout all stop the loop; the byte count below tells whether the
    // body was complete.
    if (got <= 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
    // The head may arrive in several reads, so bytes are gathered until the blank line. What
    // follows the 4 characters of that line is already body and goes through the check below.
    if (!inBody) {
      buffer.append(bytes);
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      ASSERT_TRUE(buffer.starts_with("HTTP/1.1 200")) << buffer.substr(0, 200);
      inBody = true;
      bytes = std::string_view(buffer).substr(end + 4);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The byte's offset in the whole body, not in this read, so the marks are found wherever the
      // reads happen to split.
      const std::uint64_t at = body + i;
      if (at % 4096 == 0 && bytes[i] != static_cast<char>(at / 4096 % 251)) pattern = false;
    }
    body += bytes.size();
    // Memory is sampled on every 16th read, while the transfer is under way; a sample after the
    // loop would miss a buffer already freed.
    if (++pieces % 16 == 0) most = std::max(most, test_support::residentBytes());
    // Cleared only now, because on the read that completes the head, bytes is a view into this
    // buffer.
    if (!buffer.empty() && inBody) buffer.clear();
  }
  ::close(fd);
  // The exact size matters beside the marks: a body cut at the end would still have right marks up
  // to the cut.
  EXPECT_EQ(body, kSize);
  EXPECT_TRUE(pattern);
  // Allows 64 MiB of growth. Taking the smaller value keeps the unsigned subtraction from wrapping
  // around.
  EXPECT_LT(most - std::min(most, before), std::size_t{64} << 20);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
