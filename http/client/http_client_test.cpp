/*
 * Checks the client's head building and parsing directly, and the rest over real loopback
 * connections. `ScriptedPeer` runs a thread that accepts one connection, reads the request and
 * writes a fixed answer, then closes or stays silent. It accepts only once, so each `send` or
 * `stream` gets a peer of its own. Most tests are tables of answers run in a loop, with
 * `SCOPED_TRACE` naming the row that failed.
 */
#include "http/client/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/testing/eventually.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

// A one-connection peer that records the request and answers with canned bytes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string answer, bool closeAfter = true) {
    // Port 0 lets the system pick a free port. Listening starts before the thread does, so a
    // client can connect as soon as the constructor returns.
    listener_ = Socket::listen("127.0.0.1", 0, 4).releaseValue();
    port_ = listener_->localPort();
    thread_ = std::thread([this, answer = std::move(answer), closeAfter] {
      auto accepted = listener_->accept();
      if (accepted.isError()) return;
      auto socket = accepted.releaseValue();
      // Reads the complete request before answering. The head is tested first, so `bodyArrived`
      // runs only once the blank line is there.
      while (request_.find("\r\n\r\n") == std::string::npos || !bodyArrived()) {
        if (!socket->waitReadable(5)) break;
        auto bytes = socket->read(65536);
        if (bytes.isError() || !bytes.value()) break;
        request_ += *bytes.value();
      }
      (void)socket->write(answer);
      if (closeAfter) {
        // This close is the end of stream that answers without a length rely on, and the early end
        // that the `Closed` cases expect.
        socket->close();
      } else {
        (void)socket->waitReadable(10);  // until the client gives up and closes
      }
    });
  }
  ~ScriptedPeer() {
    listener_->close();
    // The thread uses the members through `this`, so it has to be finished before they are
    // destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Read after the exchange (the thread has written its answer).
  const std::string& request() const { return request_; }

 private:
  // Expects the blank line to be in `request_` already. A request without a length counts as
  // complete at its head.
  bool bodyArrived() const {
    const auto at = request_.find("Content-Length: ");
    if (at == std::string::npos) return true;
    // 16 is the length of "Content-Length: "; `std::stoul` stops at the line break after the
    // digits.
    const std::size_t length = std::stoul(request_.substr(at + 16));
    return request_.size() >= request_.find("\r\n\r\n") + 4 + length;
  }
  std::shared_ptr<Socket> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Filled by the thread without a lock. The thread stops adding to it before it writes the
  // answer, so it no longer changes once a client has that answer.
  std::string request_;
};

TEST(HTTPClient, RequestHead) {
  // The headers are given as B, A and come out sorted. The empty POST still carries a zero length.
  EXPECT_EQ(HTTPClient::requestHead("POST", "/x?y=1", "127.0.0.1:80", {{"B", "2"}, {"A", "one\r\ntwo"}}, ""),
            "POST /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nA: onetwo\r\nB: 2\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(HTTPClient::requestHead("GET", "/", "h:1", {}, ""), "GET / HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\n\r\n");
  // The lower-case spelling must also keep "Connection: close" from being added.
  EXPECT_EQ(HTTPClient::requestHead("HEAD", "/", "h:1", {{"connection", "Upgrade"}}, ""),
            "HEAD / HTTP/1.1\r\nHost: h:1\r\nconnection: Upgrade\r\n\r\n");
}

TEST(HTTPClient, ParseHead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool malformed;
    bool complete;
    // Compared only for a complete head; the other rows leave it 0.
    int status;
  };
  const Case cases[] = {
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", false, true, 204},
      {"reason with spaces", "HTTP/1.0 404 Not Found Here\r\n\r\n", false, true, 404},
      {"not HTTP", "ICY 200 OK\r\n\r\n", true, false, 0},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", true, false, 0},
      {"one piece", "HTTP/1.1\r\n\r\n", true, false, 0},
      {"unfinished", "HTTP/1.1 200 OK\r\n", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = HTTPClient::parseHead(c.bytes);
    EXPECT_EQ(parsed.isError(), c.malformed);
    // An unfinished head is a success holding nothing, so the outcome and the optional are checked
    // separately.
    if (parsed.isOk()) {
      EXPECT_EQ(parsed.value().has_value(), c.complete);
      if (parsed.value()) {
        EXPECT_EQ(parsed.value()->first.status, c.status);
      }
    }
  }
  // One input covers four rules: names are lower-cased, the later duplicate wins, values are
  // trimmed, and a line without a colon is skipped. The bytes after the blank line come back
  // untouched.
  auto headers = HTTPClient::parseHead("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a:  2 \r\nnoise\r\n\r\nrest");
  ASSERT_TRUE(headers.isOk() && headers.value());
  EXPECT_EQ(headers.value()->first.headers, (std::map<std::string, std::string>{{"x-a", "2"}}));
  EXPECT_EQ(headers.value()->second, "rest");
}

TEST(HTTPClient, Bodies) {
  struct Case {
    const char* name;
    std::string answer;
    std::string method;
    int status;
    std::string body;
  };
  // The rows cover each way a body can end. In "by length, rest dropped" the peer sends six bytes
  // for a declared three, and only "abc" may come back. "4;x" is a chunk size of 4 with an
  // extension, which must not reach the body.
  const Case cases[] = {
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", 204, ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", 200, ""},
      {"by length, rest dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "GET", 200, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x\r\nWiki\r\n0\r\n\r\n", "GET", 200, "Wiki"},
      {"length not decimal reads to close", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nall of it", "GET", 200,
       "all of it"},
      {"no length reads to close", "HTTP/1.1 500 Oops\r\n\r\nboom", "POST", 500, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.answer);
    auto response = HTTPClient::send("127.0.0.1", peer.port(), c.method, "/", {}, "", test_support::kPatienceSeconds);
    ASSERT_TRUE(response.isOk()) << response.error().description();
    EXPECT_EQ(response.value().status, c.status);
    EXPECT_EQ(response.value().body, c.body);
  }
}

TEST(HTTPClient, Failures) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;
    HTTPClientFailure expected;
  };
  // Each row breaks the exchange at a different point. "WikiXY0" has "XY" where the line break
  // after a four-byte chunk belongs; 67108865 is one byte over the default cap; "closed early"
  // delivers three of ten declared bytes.
  const Case cases[] = {
      {"malformed chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY0\r\n\r\n", true,
       HTTPClientFailure::malformed()},
      {"length over 64 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", true, HTTPClientFailure::malformed()},
      {"closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, HTTPClientFailure::closed()},
      {"closed before a head", "HTTP/1.1 200", true, HTTPClientFailure::closed()},
      // The head's end comes in the read after the limit was passed.
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(70000, 'x') + "\r\n\r\n", true,
       HTTPClientFailure::malformed()},
      {"silent peer", "", false, HTTPClientFailure::timeout(0.2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.answer, c.closeAfter);
    // The time-out must be the same 0.2 as in the "silent peer" row, because comparing failures
    // includes `seconds`.
    auto response = HTTPClient::send("127.0.0.1", peer.port(), "GET", "/", {}, "", 0.2);
    ASSERT_TRUE(response.isError());
    EXPECT_EQ(response.error(), c.expected);
  }
}

TEST(HTTPClient, ABodyPastTheCallersCapIsRefusedHoweverItComes) {
  const std::string eleven = "hello world";
  // The same eleven bytes in each framing; the chunk size "b" is 11 in hexadecimal.
  const std::pair<const char*, std::string> cases[] = {
      {"declared", "HTTP/1.1 206 Partial\r\nContent-Length: 11\r\n\r\n" + eleven},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n" + eleven + "\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + eleven},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer tooLong(answer);
    // A cap of 10 is one byte too small, and the 11 used below fits exactly, which pins the limit
    // as inclusive.
    auto refused = HTTPClient::send("127.0.0.1", tooLong.port(), "GET", "/", {}, "", test_support::kPatienceSeconds, 10);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error(), HTTPClientFailure::malformed());
    ScriptedPeer fits(answer);
    auto read = HTTPClient::send("127.0.0.1", fits.port(), "GET", "/", {}, "", test_support::kPatienceSeconds, 11);
    ASSERT_TRUE(read.isOk());
    EXPECT_EQ(read.value().body, eleven);
  }
}

// A large answer however it comes: the head before any byte, the body in parts of at most one
// read, all of it in order; a receiver that stops ends the reading there.
TEST(HTTPClient, AStreamHandsTheBodyOnAsItIsRead) {
  // 3145739 bytes: 48 full reads of 65536 and 11 bytes more, so the size is no multiple of a read.
  std::string big(3 * 1048576 + 11, '\0');
  // The letters repeat every 26 bytes, and the added block number shifts them at each 4096: index
  // 0 gives 'a', index 4096 gives 'v'. Neighbouring blocks therefore differ, which helps a lost or
  // misplaced part show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunks of 100000 bytes are larger than one read, so the decoder has to hand on pieces of a
  // chunk. The last of the 32 chunks holds 45739 bytes, written as "b2ab".
  for (std::size_t at = 0; at < big.size(); at += 100000) {
    const std::string part = big.substr(at, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"declared", "HTTP/1.1 206 Partial\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
                       "trailing bytes that are not the body's"},
      {"chunked", chunked},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer peer(answer);
    std::string body;
    std::size_t largest = 0;
    int status = 0;
    bool bytesBeforeHead = false;
    auto read = HTTPClient::stream(
        "127.0.0.1", peer.port(), "GET", "/big", {}, "", test_support::kPatienceSeconds,
        [&](const HTTPClient::Head& head) {
          status = head.status;
          return true;
        },
        [&](std::string_view part) {
          // `status` stays 0 until the head callback has run, so a 0 here means body bytes came
          // first.
          if (status == 0) bytesBeforeHead = true;
          largest = std::max(largest, part.size());
          body.append(part);
          return true;
        });
    ASSERT_TRUE(read.isOk()) << read.error().description();
    EXPECT_TRUE(read.value());
    EXPECT_FALSE(bytesBeforeHead);
    // Compared inside `EXPECT_TRUE` so that a failure prints the size and not two texts of 3 MiB.
    EXPECT_TRUE(body == big) << body.size();
    EXPECT_LE(largest, 65536u);

    ScriptedPeer stopped(answer);
    std::size_t parts = 0;
    std::size_t got = 0;
    auto cut = HTTPClient::stream(
        "127.0.0.1", stopped.port(), "GET", "/big", {}, "", test_support::kPatienceSeconds,
        [](const HTTPClient::Head&) { return true; },
        [&](std::string_view part) {
          got += part.size();
          // True for the first two parts and false for the third, so exactly three calls are
          // expected.
          return ++parts < 3;
        });
    // Stopping early is a success with the value false, not an error.
    ASSERT_TRUE(cut.isOk()) << cut.error().description();
    EXPECT_FALSE(cut.value());
    EXPECT_EQ(parts, 3u);
    // Three parts of at most 65536 bytes make 196608, far below the full size.
    EXPECT_LT(got, big.size());

    ScriptedPeer refused(answer);
    // Set by the body callback, which must not run once the head callback has returned false.
    bool anyBytes = false;
    auto headOnly = HTTPClient::stream(
        "127.0.0.1", refused.port(), "GET", "/big", {}, "", test_support::kPatienceSeconds,
        [](const HTTPClient::Head&) { return false; },
        [&](std::string_view) { return anyBytes = true; });
    ASSERT_TRUE(headOnly.isOk());
    EXPECT_FALSE(headOnly.value());
    EXPECT_FALSE(anyBytes);
  }
}

TEST(HTTPClient, AStreamFailsAsASendDoes) {
  // In the chunked row the first chunk of 6 bytes fits under the cap of 10 and the second brings
  // the total to 11, so the limit has to count across chunks.
  const std::pair<const char*, std::string> cases[] = {
      {"closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"declared past the cap", "HTTP/1.1 206 Partial\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"},
      {"past the cap until close", "HTTP/1.1 200 OK\r\n\r\nhello world"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer sent(answer);
    auto whole = HTTPClient::send("127.0.0.1", sent.port(), "GET", "/", {}, "", test_support::kPatienceSeconds, 10);
    ScriptedPeer streamed(answer);
    auto parts = HTTPClient::stream(
        "127.0.0.1", streamed.port(), "GET", "/", {}, "", test_support::kPatienceSeconds,
        [](const HTTPClient::Head&) { return true; }, [](std::string_view) { return true; }, 10);
    ASSERT_TRUE(whole.isError());
    ASSERT_TRUE(parts.isError());
    // Compares the two failures with each other, so this test holds `stream` to whatever `send`
    // reports.
    EXPECT_EQ(parts.error(), whole.error());
  }
}

TEST(HTTPClient, SendsTheRequestAndDescribesFailures) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto response = HTTPClient::send("127.0.0.1", peer.port(), "POST", "/api/x", {{"X-Token", "t"}}, "{}", test_support::kPatienceSeconds);
  ASSERT_TRUE(response.isOk());
  EXPECT_EQ(response.value().text(), "ok");
  // Compares every byte of the request, with the body directly after the blank line and the port
  // in the Host header.
  EXPECT_EQ(peer.request(), "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                "\r\nX-Token: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

  // Listening and closing again yields a port number that was just free, so the connection attempt
  // is expected to be refused.
  auto listener = Socket::listen("127.0.0.1", 0, 1).releaseValue();
  const auto port = listener->localPort();
  listener->close();
  auto refused = HTTPClient::send("127.0.0.1", port, "GET", "/", {}, "", 1);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().description(), "127.0.0.1:" + std::to_string(port) + "에 연결하지 못했어요");
  // The seconds are cut, not rounded: 5.9 gives 5.
  EXPECT_EQ(HTTPClientFailure::timeout(5.9).description(), "5초 동안 답이 없어요");
  EXPECT_EQ(HTTPClientFailure::closed().description(), "답 도중 연결이 끊겼어요");
  EXPECT_EQ(HTTPClientFailure::malformed().description(), "답을 읽지 못했어요");
}

}  // namespace
}  // namespace varnel::http
