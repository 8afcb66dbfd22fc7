// Streamed answers whose body is partly a file's bytes, sent with sendfile by the reactor:
// real sockets, a real file in a temporary folder, the handler a task on an executor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/async/serial_executor.h"
#include "base/files/unique_fd.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"
#include "base/testing/process_probe.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/server/response_stream.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Response = HTTPServer::Response;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 24 << 20;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Reads what the server sends until it closes, or until the deadline.
std::string readToClose(int fd) {
  timeval wait{static_cast<long>(test_support::kPatienceSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

class FileBodyTest : public ::testing::Test {
 protected:
  using Body = std::function<base::Task<void>(std::shared_ptr<HTTPConnection>, const HTTPServer::Request&)>;

  FileBodyTest() {
    content.resize(kFileSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4093);
    path = folder.path() / "body.bin";
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    file = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ~FileBodyTest() override {
    if (server) server->stop();
    server.reset();
  }

  void serve(Body body) {
    server = std::make_unique<HTTPServer>(
        HTTPServer::Options{},
        HTTPServer::onExecutor(actor, [body = std::move(body)](std::shared_ptr<HTTPConnection> connection,
                                                               HTTPServer::Request request) -> base::Task<void> {
          auto answering = body(std::move(connection), request);
          co_await answering;
        }));
    auto started = server->start();
    ASSERT_TRUE(started.isOk());
    port = started.value();
  }

  // A raw client that sends a request and reads nothing yet.
  int request(const std::string& target, int receiveBuffer = 4096) {
    const int fd = test_support::connectLoopback(port, receiveBuffer);
    const std::string text = "GET " + target + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    return fd;
  }

  test_support::TempFolder folder{"varnel-file-body"};
  fs::path path;
  std::string content;
  std::shared_ptr<const base::UniqueFd> file;
  base::SystemClock clock;
  base::SerialExecutor actor{"actor", clock};
  std::unique_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

// Byte pieces and file segments come out in the order they were written, each whole, at any
// offset, the body cut at its Content-Length when more is written than it announced; a first
// segment given with the head is the body's start, and the stream goes on after it.
TEST_F(FileBodyTest, FileSegmentsAndBytePiecesArriveWholeAndInOrder) {
  struct Segment {
    std::uint64_t offset, count;
  };
  using Part = std::variant<std::string, Segment>;
  // Static: a case's handler may still run once its client has the whole answer (all of it
  // went with the head), after this body has moved on or ended.
  static const struct Case {
    const char* name;
    std::vector<Part> parts;
    std::size_t announced;  // 0: the parts' length
    bool firstWithHead = false;  // the first part, a segment, goes with the head
  } cases[] = {
      {"the whole file", {Segment{0, kFileSize}}, 0},
      {"pieces around segments",
       {std::string("head-"), Segment{5, 100000}, std::string("-mid-"), Segment{4096 * 3 + 1, 3 << 20},
        std::string("-tail")},
       0},
      {"segments back to back", {Segment{0, 1}, Segment{1 << 20, 7 << 20}, Segment{kFileSize - 9, 9}}, 0},
      {"more than announced", {std::string("ab"), Segment{0, 1000}, std::string("never")}, 500},
      {"the whole file with the head", {Segment{0, kFileSize}}, 0, true},
      {"a segment with the head, then pieces and segments",
       {Segment{7, 5 << 20}, std::string("-mid-"), Segment{1 << 20, 2 << 20}, std::string("-tail")}, 0, true},
      {"a segment with the head past what is announced", {Segment{3, 1 << 20}, std::string("never")}, 70000, true},
  };
  serve([this](std::shared_ptr<HTTPConnection> connection, const HTTPServer::Request& request) -> base::Task<void> {
    const Case& c = cases[std::stoul(request.path.substr(1))];
    std::size_t length = 0;
    for (const Part& part : c.parts)
      length += std::holds_alternative<std::string>(part) ? std::get<std::string>(part).size() : std::get<Segment>(part).count;
    const std::size_t announced = c.announced ? c.announced : length;
    std::size_t from = 0;
    std::shared_ptr<ResponseStream> out;
    if (c.firstWithHead) {
      const Segment first = std::get<Segment>(c.parts.front());
      out = connection->respondStream(Response::text("", 200), announced,
                                      FileSegment{.file = file, .offset = first.offset, .count = first.count});
      from = 1;
    } else {
      out = connection->respondStream(Response::text("", 200), announced, HTTPConnection::BodyFollows::Yes);
    }
    for (const Part& part : std::vector<Part>(c.parts.begin() + static_cast<std::ptrdiff_t>(from), c.parts.end())) {
      if (const auto* bytes = std::get_if<std::string>(&part)) {
        if (!co_await out->write(*bytes)) co_return;
      } else {
        const Segment segment = std::get<Segment>(part);
        auto sending = out->writeFile(file, segment.offset, segment.count);
        if (!co_await sending) co_return;
      }
    }
    out->end();
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string expected;
    for (const Part& part : c.parts) {
      if (const auto* bytes = std::get_if<std::string>(&part)) expected += *bytes;
      else expected += content.substr(std::get<Segment>(part).offset, std::get<Segment>(part).count);
    }
    if (c.announced) expected.resize(c.announced);
    auto answer = HTTPClient::send("127.0.0.1", port, "GET", "/" + std::to_string(i), {}, "",
                                   test_support::kPatienceSeconds);
    ASSERT_TRUE(answer.isOk());
    EXPECT_EQ(answer.value().status, 200);
    EXPECT_EQ(answer.value().headers["content-length"], std::to_string(expected.size()));
    ASSERT_EQ(answer.value().body.size(), expected.size());
    EXPECT_TRUE(answer.value().body == expected);
  }
}

// Clients that never read hold the stream at the writer's bound (each task waits in its
// write, a few segments in), and the node's memory does not grow with the files; hanging up
// mid-file then ends each connection and its stream, closes the sockets once, and leaves the
// shared file open.
TEST_F(FileBodyTest, ClientsThatStopReadingHoldTheStreamAtItsBoundAndMayHangUpMidFile) {
  constexpr int kClients = 6;
  constexpr std::uint64_t kSegment = 1 << 20;
  std::atomic<int> waiting{0}, ended{0};
  std::atomic<std::uint64_t> mostQueued{0};
  serve([&, this](std::shared_ptr<HTTPConnection> connection, const HTTPServer::Request&) -> base::Task<void> {
    auto out = connection->respondStream(Response::text("", 200), kFileSize, HTTPConnection::BodyFollows::Yes);
    std::uint64_t queued = 0;
    bool more = true;
    while (more && queued < kFileSize) {
      ++waiting;
      auto sending = out->writeFile(file, queued, kSegment);
      more = co_await sending;
      --waiting;
      queued += kSegment;
      std::uint64_t most = mostQueued.load();
      while (queued > most && !mostQueued.compare_exchange_weak(most, queued)) {
      }
    }
    if (!more) ++ended;
    out->end();
  });
  const std::size_t descriptors = openDescriptors();
  const std::size_t before = test_support::residentBytes();
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(request("/"));
  ASSERT_TRUE(test_support::eventually([&] { return waiting.load() == kClients; }));
  EXPECT_LT(mostQueued.load(), kFileSize / 2);
  const std::size_t during = test_support::residentBytes();
  EXPECT_LT(during - std::min(before, during), std::size_t{16} << 20);
  // Each client reads a little of its body, then hangs up with the rest unread (a reset).
  for (int fd : clients) {
    char some[65536];
    EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
    ::close(fd);
  }
  EXPECT_TRUE(test_support::eventually([&] { return ended.load() == kClients && server->openConnections() == 0; }));
  EXPECT_TRUE(test_support::eventually([&] { return openDescriptors() == descriptors; }));
  EXPECT_EQ(::fcntl(file->get(), F_GETFD), FD_CLOEXEC);
  // The server serves on.
  auto answer = HTTPClient::send("127.0.0.1", port, "GET", "/", {}, "", test_support::kPatienceSeconds);
  ASSERT_TRUE(answer.isOk());
  EXPECT_TRUE(answer.value().body == content);
}

// An answer whose file bytes went with its head, then ended: with the whole body queued it
// arrives whole and the connection closes as any answer's; short of its length the client
// sees the connection cut after the bytes that were queued. What its writer kept with the
// stream goes once the connection has closed.
TEST_F(FileBodyTest, AnAnswerWhoseFileWentWithItsHeadEndsWholeOrCut) {
  // Static, as above: the handler may outlive its client's answer.
  static const struct Case {
    const char* name;
    std::uint64_t queued;  // with the head
    std::uint64_t announced;
  } cases[] = {{"all of it with the head", 3 << 20, 3 << 20}, {"ended short", 1 << 20, 3 << 20}};
  // What the writer kept with the stream, which must go once the connection has closed.
  std::mutex keptLock;
  std::weak_ptr<int> kept;
  serve([this, &keptLock, &kept](std::shared_ptr<HTTPConnection> connection,
                                 const HTTPServer::Request& request) -> base::Task<void> {
    const Case& c = cases[std::stoul(request.path.substr(1))];
    auto held = std::make_shared<int>(0);
    {
      std::lock_guard guard(keptLock);
      kept = held;
    }
    auto out = connection->respondStream(Response::text("", 200), c.announced,
                                         FileSegment{.file = file, .offset = 0, .count = c.queued});
    out->keep(std::move(held));
    out->end();
    co_return;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int fd = request("/" + std::to_string(i), 65536);
    const std::string all = readToClose(fd);
    ::close(fd);
    const auto bodyAt = all.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(all.find("Content-Length: " + std::to_string(c.announced)), std::string::npos);
    const std::string body = all.substr(bodyAt + 4);
    ASSERT_EQ(body.size(), c.queued);
    EXPECT_TRUE(body.compare(0, body.size(), content, 0, c.queued) == 0);
    EXPECT_TRUE(test_support::eventually([&] { return server->openConnections() == 0; }));
    EXPECT_TRUE(test_support::eventually([&] {
      std::lock_guard guard(keptLock);
      return kept.expired();
    }));
  }
}

// A file that shrinks before its bytes go out ends the body short of its Content-Length: the
// client sees the connection cut, after the file's bytes up to its new end. (What the socket
// already held past that end are the file's pages, not a copy, and may show the shrink.)
TEST_F(FileBodyTest, AFileThatShrinksCutsTheBodyShort) {
  const struct Case {
    const char* name;
    bool beforeQueued;  // shrinks before the segment is written, or while the client waits
  } cases[] = {{"before the segment is queued", true}, {"while the client is not reading", false}};
  std::atomic<bool> shrinkFirst{false};
  std::atomic<bool> queued{false};
  serve([&, this](std::shared_ptr<HTTPConnection> connection, const HTTPServer::Request&) -> base::Task<void> {
    if (shrinkFirst) fs::resize_file(path, 1 << 20);
    auto out = connection->respondStream(Response::text("", 200), kFileSize, HTTPConnection::BodyFollows::Yes);
    auto sending = out->writeFile(file, 0, kFileSize);
    queued = true;
    if (co_await sending) out->end();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    shrinkFirst = c.beforeQueued;
    queued = false;
    const int fd = request("/", 65536);
    ASSERT_TRUE(test_support::eventually([&] { return queued.load(); }));
    if (!c.beforeQueued) fs::resize_file(path, 1 << 20);
    const std::string all = readToClose(fd);
    ::close(fd);
    const auto bodyAt = all.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(all.find("Content-Length: " + std::to_string(kFileSize)), std::string::npos);
    const std::string body = all.substr(bodyAt + 4);
    EXPECT_LT(body.size(), kFileSize);
    ASSERT_GE(body.size(), std::size_t{1} << 20);
    EXPECT_TRUE(body.compare(0, 1 << 20, content, 0, 1 << 20) == 0);
    EXPECT_TRUE(test_support::eventually([&] { return server->openConnections() == 0; }));
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::http
