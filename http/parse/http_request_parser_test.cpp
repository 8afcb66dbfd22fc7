/*
 * Checks the parser's verdicts on whole buffers with parse, and on growing ones with HeadBuffer
 * and parseHead. Most tests are tables of raw bytes and the status they must give; a few look at
 * the fields, the body or the framing of an accepted request. The parser keeps no state between
 * calls, so each case stands alone, while a HeadBuffer remembers how far it has searched, and the
 * split tests exercise that memory.
 */
#include "http/parse/http_request_parser.h"

#include <gtest/gtest.h>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Status = HTTPRequestParser::Status;

TEST(HTTPRequestParser, Outcomes) {
  struct Case {
    const char* name;
    std::string input;
    Status status;
  };
  // Without CR LF CR LF the verdict rests on the buffer's size alone: 16384 bytes may wait, 16385
  // may not. A length over the cap is refused from the head, with no body byte needed, while
  // 33554432 is accepted and waits for its body. The coding list gives LengthRequired because the
  // whole value is compared with "chunked", not its last item.
  const Case cases[] = {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", Status::Complete},
      {"head unfinished", "GET / HTTP/1.1\r\n", Status::Incomplete},
      {"16384 bytes without end", std::string(16384, 'a'), Status::Incomplete},
      {"16385 bytes without end", std::string(16385, 'a'), Status::Invalid},
      {"LF-only lines never end", "GET / HTTP/1.1\n\n", Status::Incomplete},
      {"two pieces", "GET /\r\n\r\n", Status::Invalid},
      {"four pieces", "GET / HTTP/1.1 x\r\n\r\n", Status::Invalid},
      {"runs of spaces", "GET  /   HTTP/1.1\r\n\r\n", Status::Complete},
      {"length at the cap waits", "POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n", Status::Incomplete},
      {"length over the cap", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", Status::Invalid},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Status::Invalid},
      {"word length", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", Status::Invalid},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Status::Invalid},
      {"body short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", Status::Incomplete},
      {"invalid UTF-8 in head", "GET /\xff HTTP/1.1\r\n\r\n", Status::Invalid},
      {"chunked unfinished", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", Status::Incomplete},
      {"chunked malformed", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Status::Invalid},
      {"other transfer coding", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Status::LengthRequired},
      {"coding list", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Status::LengthRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPRequestParser::parse(c.input).status, c.status);
  }
}

TEST(HTTPRequestParser, FieldsOfACompleteRequest) {
  // "Host" and "host" lower-case to the same key, so the later value, "b", replaces the first. The
  // declared length of 3 cuts the body before "EXTRA".
  const auto result = HTTPRequestParser::parse(
      "POST /a?b=1 HTTP/1.1\r\nHost: a\r\nhost: b\r\nX-Test:   value  \r\n"
      "Content-Length: 3\r\n\r\nabcEXTRA");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.method, "POST");
  EXPECT_EQ(result.request.path, "/a?b=1");
  EXPECT_EQ(result.request.body, "abc");  // bytes after the body are ignored
  // The whole map is compared, so a header too many fails the test as well as a missing one.
  const std::map<std::string, std::string> headers = {
      {"host", "b"}, {"x-test", "value"}, {"content-length", "3"}};
  EXPECT_EQ(result.request.headers, headers);
}

// A head's limit is its length up to the end found, so it holds whether the end came in the
// read that crossed the limit or later, and the scan resumed over the pieces agrees with
// the whole buffer.
TEST(HTTPRequestParser, HeadLimitHoldsWhateverTheSplit) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const auto headOf = [&](std::size_t total) {
    // The request line takes 16 bytes and the rest around the filler 7, so a total of 16384 needs
    // 16361 filler bytes. `total` must be at least 23, or the unsigned subtraction wraps.
    const std::size_t fill = total - line.size() - std::string("X: \r\n\r\n").size();
    return line + "X: " + std::string(fill, 'a') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    Status status;
  };
  const Case cases[] = {
      {"16384 bytes with its end", headOf(16384), Status::Complete},
      {"16385 bytes with its end", headOf(16385), Status::Invalid},
      {"80 KiB arriving whole", headOf(80 * 1024), Status::Invalid},
  };
  for (const Case& c : cases) {
    // Pieces of 16380 stop the first read of the 16384-byte head just before its final CR LF CR
    // LF. Pieces of 3 leave only the last LF for the final read, so the resumed search must step
    // back to see the whole terminator.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16380}, c.head.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      HeadBuffer buffer;
      Status status = Status::Incomplete;
      // parseHead leaves the bytes in the buffer, so the pieces add up. The loop ends at the first
      // final verdict: 80 KiB fed a byte at a time is refused at byte 16385, long before its end
      // arrives.
      for (std::size_t at = 0; at < c.head.size() && status == Status::Incomplete; at += piece) {
        buffer.append(c.head.substr(at, piece));
        status = HTTPRequestParser::parseHead(buffer).status;
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(HTTPRequestParser::parseHead(c.head).status, c.status);
    }
  }
}

// A head taken away (an interim answer passed on) leaves bytes whose search starts over: the
// next head's end is found however the bytes after the first head were split, also when it
// lies before the point the search had reached in the longer buffer.
TEST(HeadBuffer, TheHeadAfterOneTakenAwayIsFoundWhereverItsEndFalls) {
  // The padding makes this head 78 bytes, longer than all that follows it (24). Its end is found
  // at offset 74, while the next head's lies at 15: a search position kept after take would start
  // past it and never find it.
  const std::string interim = "HTTP/1.1 100 Continue\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "after";
  const std::string rest = next + body;
  for (std::size_t split = 0; split <= rest.size(); ++split) {
    SCOPED_TRACE("split after " + std::to_string(split) + " bytes of the next answer");
    HeadBuffer buffer;
    // Holding back the last LF makes the first search fail and record its position, so the second
    // has to find a terminator that straddles two appends.
    buffer.append(interim.substr(0, interim.size() - 1));
    EXPECT_EQ(buffer.headEnd(), std::string::npos);
    buffer.append(interim.substr(interim.size() - 1));
    buffer.append(rest.substr(0, split));
    ASSERT_EQ(buffer.headEnd(), interim.size());
    EXPECT_EQ(buffer.take(interim.size()), interim);
    std::size_t end = buffer.headEnd();
    // The next head is 19 bytes long. A shorter split has cut it, so the search must report npos
    // and then succeed once the remaining bytes are appended.
    if (split < next.size()) {
      EXPECT_EQ(end, std::string::npos);
      buffer.append(rest.substr(split));
      end = buffer.headEnd();
    }
    EXPECT_EQ(end, next.size());
    // From a split of 19 on, the remaining bytes were never appended, so only the first `split`
    // bytes can come back.
    EXPECT_EQ(buffer.release(), split < next.size() ? rest : rest.substr(0, split));
    EXPECT_EQ(buffer.size(), 0u);
  }
}

// Each of these could be framed otherwise by a proxy or front-end in the way; what the
// browsers, curl and our own clients send stays a request.
TEST(HTTPRequestParser, FramingOthersReadDifferentlyIsInvalid) {
  struct Case {
    const char* name;
    std::string head;
    Status status;
  };
  const std::string start = "POST /a HTTP/1.1\r\nHost: h\r\n";
  // A folded line fails because it has no colon of its own, and a space before the colon because a
  // space is no token character. Two lengths are refused even when equal, and in either case since
  // names are lower-cased first. In "bare LF ending a line" only CR LF cuts lines, so the second
  // header would be part of the value of X-A. The explicit length of 12 keeps the NUL in that
  // value; a plain literal would stop there.
  const Case cases[] = {
      {"folded line", start + "X-A: 1\r\n 2\r\n\r\n", Status::Invalid},
      {"folded with a tab", start + "X-A: 1\r\n\t2\r\n\r\n", Status::Invalid},
      {"space before the colon", start + "Content-Length : 5\r\n\r\nabcde", Status::Invalid},
      {"empty name", start + ": 5\r\n\r\n", Status::Invalid},
      {"two lengths", start + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", Status::Invalid},
      {"two lengths, either case", start + "content-length: 1\r\nContent-Length: 2\r\n\r\nab", Status::Invalid},
      {"length with a plus", start + "Content-Length: +1\r\n\r\na", Status::Invalid},
      {"length list", start + "Content-Length: 1, 1\r\n\r\na", Status::Invalid},
      {"bare CR in a value", start + "X-A: 1\r2\r\n\r\n", Status::Invalid},
      {"bare LF in a value", start + "X-A: 1\n2\r\n\r\n", Status::Invalid},
      {"NUL in a value", start + std::string("X-A: 1\0" "2\r\n\r\n", 12), Status::Invalid},
      {"bare LF ending a line", start + "X-A: 1\nContent-Length: 1\r\n\r\na", Status::Invalid},
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\n\r\n", Status::Invalid},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), Status::Invalid},
      {"line with no colon", start + "no colon line\r\n\r\n", Status::Invalid},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Status::Invalid},
      {"HTTP/1", "GET / HTTP/1\r\n\r\n", Status::Invalid},
      {"lower-case version", "GET / http/1.1\r\n\r\n", Status::Invalid},
      {"no version word", "GET / FOO/1.1\r\n\r\n", Status::Invalid},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Status::Complete},
      {"curl", "GET /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
       Status::Complete},
      {"browser upgrade",
       "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nConnection: Upgrade\r\nPragma: no-cache\r\n"
       "Cache-Control: no-cache\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\r\n"
       "Upgrade: websocket\r\nOrigin: http://localhost:8080\r\nSec-WebSocket-Version: 13\r\n"
       "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: ko-KR,ko;q=0.9\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
       Status::Complete},
      {"tab around a value", start + "X-A:\t1\t\r\nContent-Length: 0\r\n\r\n", Status::Complete},
      {"empty value", start + "X-A:\r\n\r\n", Status::Complete},
      {"UTF-8 in a value", start + "X-Name: \xed\x95\x9c\r\n\r\n", Status::Complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // parse needs the body too, so rows with a length carry the bytes it declares: were the header
    // accepted, the status would be Complete, and Invalid can only come from the head.
    EXPECT_EQ(HTTPRequestParser::parse(c.head).status, c.status);
  }
}

TEST(HTTPRequestParser, SplitAcrossReads) {
  const std::string whole = "GET / HTTP/1.1\r\n\r\n";
  // The first 10 bytes are "GET / HTTP". Nothing is remembered from this call, so the next one
  // gets the whole buffer again from its first byte.
  EXPECT_EQ(HTTPRequestParser::parse(whole.substr(0, 10)).status, Status::Incomplete);
  const auto result = HTTPRequestParser::parse(whole);
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_TRUE(result.request.headers.empty());
  EXPECT_TRUE(result.request.body.empty());
}

// A chunked PUT must never read as an empty body: it would empty the file it targets.
TEST(HTTPRequestParser, ChunkedBodyIsDecoded) {
  // The capital in "Chunked" checks that the coding's value is compared without case. The
  // extension and the trailer "T: x" must leave no trace in the body, which joins "Wiki" and
  // "pedia".
  const auto result = HTTPRequestParser::parse(
      "PUT /file HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: x\r\n\r\n");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.body, "Wikipedia");
}

TEST(HTTPRequestParser, ChunkedWinsOverContentLength) {
  // Transfer-Encoding is looked at first and the length is then not read. Were the 0 obeyed, the
  // body would come out empty and the chunk would pass for ignored bytes after it.
  const auto result = HTTPRequestParser::parse(
      "PUT / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.body, "x");
}

TEST(HTTPRequestParser, HeadReportsFraming) {
  const auto head = HTTPRequestParser::parseHead("POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nabc");
  // Complete speaks of the head alone: 3 of the 7 body bytes are here, and parse would answer
  // Incomplete.
  ASSERT_EQ(head.status, Status::Complete);
  EXPECT_EQ(head.head.framing, HTTPRequestParser::BodyFraming::Length);
  EXPECT_EQ(head.head.contentLength, 7u);
  // 17 bytes of request line with its CR LF, 17 of header and 4 of terminator make 38, the offset
  // where the body starts.
  EXPECT_EQ(head.head.headBytes, 38u);
}

}  // namespace
}  // namespace varnel::http
