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
  const std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", Status::Complete},
      {"head unfinished", "GET / HTTP/1.1\r\n", Status::Incomplete},
      {"16384 bytes without end", std::string(16384, 'a'), Status::Incomplete},
      {"16385 bytes without end", std::string(16385, 'a'), Status::Invalid},
      {"long head arriving whole", longHead, Status::Complete},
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
  const auto result = HTTPRequestParser::parse(
      "POST /a?b=1 HTTP/1.1\r\nHost: a\r\nhost: b\r\nX-Test:   value  \r\nno colon line\r\n"
      "Content-Length: 3\r\n\r\nabcEXTRA");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.method, "POST");
  EXPECT_EQ(result.request.path, "/a?b=1");
  EXPECT_EQ(result.request.body, "abc");  // bytes after the body are ignored
  const std::map<std::string, std::string> headers = {
      {"host", "b"}, {"x-test", "value"}, {"content-length", "3"}};
  EXPECT_EQ(result.request.headers, headers);
}

TEST(HTTPRequestParser, SplitAcrossReads) {
  const std::string whole = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(HTTPRequestParser::parse(whole.substr(0, 10)).status, Status::Incomplete);
  const auto result = HTTPRequestParser::parse(whole);
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_TRUE(result.request.headers.empty());
  EXPECT_TRUE(result.request.body.empty());
}

// A chunked PUT must never read as an empty body: it would empty the file it targets.
TEST(HTTPRequestParser, ChunkedBodyIsDecoded) {
  const auto result = HTTPRequestParser::parse(
      "PUT /file HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: x\r\n\r\n");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.body, "Wikipedia");
}

TEST(HTTPRequestParser, ChunkedWinsOverContentLength) {
  const auto result = HTTPRequestParser::parse(
      "PUT / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  ASSERT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.request.body, "x");
}

TEST(HTTPRequestParser, HeadReportsFraming) {
  const auto head = HTTPRequestParser::parseHead("POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nabc");
  ASSERT_EQ(head.status, Status::Complete);
  EXPECT_EQ(head.head.framing, HTTPRequestParser::BodyFraming::Length);
  EXPECT_EQ(head.head.contentLength, 7u);
  EXPECT_EQ(head.head.headBytes, 38u);
}

}  // namespace
}  // namespace varnel::http
