#include "http/parse/chunked_decoder.h"

#include <gtest/gtest.h>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

struct Outcome {
  bool malformed = false;
  bool done = false;
  std::string body;
};

Outcome decodeInPieces(const std::string& input, std::size_t piece, std::size_t limit = 1 << 20) {
  ChunkedDecoder decoder(limit);
  Outcome out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (decoder.feed(std::string_view(input).substr(at, piece)).isError()) {
      out.malformed = true;
      return out;
    }
  }
  out.done = decoder.done();
  out.body = decoder.body();
  return out;
}

TEST(ChunkedDecoder, Bodies) {
  struct Case {
    const char* name;
    std::string input;
    bool malformed;
    bool done;
    std::string body;
  };
  const Case cases[] = {
      {"one chunk with an extension", "4;name=value\r\nabcd\r\n0\r\n\r\n", false, true, "abcd"},
      {"two chunks, hex sizes", "A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", false, true, "0123456789x"},
      {"trailers ignored", "1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n", false, true, "a"},
      {"size with spaces", " 2 \r\nab\r\n0\r\n\r\n", false, true, "ab"},
      {"no CR LF after data", "4\r\nabcdXY0\r\n\r\n", true, false, ""},
      {"size not hex", "g\r\n", true, false, ""},
      {"negative size", "-1\r\n", true, false, ""},
      {"waiting for the end", "1\r\na\r\n0\r\n", false, false, "a"},
      {"empty", "", false, false, ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const Outcome out = decodeInPieces(c.input, piece);
      EXPECT_EQ(out.malformed, c.malformed);
      if (!c.malformed) {
        EXPECT_EQ(out.done, c.done);
        EXPECT_EQ(out.body, c.body);
      }
    }
  }
}

TEST(ChunkedDecoder, LongSizeLineIsMalformedOnlyPast4096Bytes) {
  ChunkedDecoder decoder(1 << 20);
  EXPECT_TRUE(decoder.feed(std::string(4096, '1')).isOk());
  EXPECT_TRUE(decoder.feed(std::string(904, '1')).isError());
}

TEST(ChunkedDecoder, LimitCountsTheWholeBody) {
  EXPECT_TRUE(decodeInPieces("4\r\nabcd\r\n0\r\n\r\n", 100, 4).done);
  EXPECT_TRUE(decodeInPieces("2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 100, 4).malformed);
  EXPECT_TRUE(decodeInPieces("FFFFFFFFFFFFFF\r\n", 100, 4).malformed);
}

TEST(ChunkedDecoder, KeepsBytesAfterTheEnd) {
  ChunkedDecoder decoder(100);
  ASSERT_TRUE(decoder.feed("1\r\na\r\n0\r\n\r\nNEXT").isOk());
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(decoder.leftover(), "NEXT");
}

}  // namespace
}  // namespace varnel::http
