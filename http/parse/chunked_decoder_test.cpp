/*
 * Cuts chunked bodies into pieces of several sizes and checks that ChunkedDecoder gives the same
 * verdict and bytes wherever the cuts fall. The table tests go through decodeInPieces, which makes
 * a new decoder for each run, so no state passes between cases; tests of single feeds and of
 * leftover bytes drive a decoder directly.
 */
#include "http/parse/chunked_decoder.h"

#include <gtest/gtest.h>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

struct Outcome {
  bool malformed = false;
  bool done = false;
  std::string body;
};

// `piece` must be above 0, or a non-empty input would never advance. On malformed it returns at
// once, leaving `done` false and `body` empty.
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
  // The "empty" input never reaches feed. The row waiting for the end has its zero-size chunk but
  // not the blank line that sets done.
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
    // 1 cuts every CR LF in two; 1000 is longer than each input, so it gives a single feed.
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
  // 4096 digits with no CR LF still wait; 904 more make 5000, past 4096 + 1, so the line is
  // refused before any end arrives.
  EXPECT_TRUE(decoder.feed(std::string(4096, '1')).isOk());
  EXPECT_TRUE(decoder.feed(std::string(904, '1')).isError());
}

// The line and trailer limits hold however the bytes were split, the read with a line's end
// in it included; extensions and trailers count toward the body's limit.
TEST(ChunkedDecoder, LimitsHoldWhateverTheSplit) {
  const auto trailers = [](std::size_t lines) {
    std::string all;
    for (std::size_t i = 0; i < lines; ++i) all += "X-T: " + std::string(93, 'v') + "\r\n";  // 100 bytes
    return all;
  };
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    bool malformed;
  };
  // An extension counts from its semicolon: "1;ab" uses 3 + 1 data byte = 4, exactly the limit,
  // while the second ";abcd" needs 5 with 6 of 8 used. Trailers count with their CR LF: 163 lines
  // are 16300 bytes, 164 are 16400, over 16384.
  const Case cases[] = {
      {"size line of 4096 bytes", "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", 1 << 20, false},
      {"size line of 4097 bytes", "1;" + std::string(4095, 'e') + "\r\nx\r\n0\r\n\r\n", 1 << 20, true},
      {"80 KiB extension", "1;" + std::string(80 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n", 1 << 20, true},
      {"trailer line of 4097 bytes", "0\r\nX: " + std::string(4094, 'v') + "\r\n\r\n", 1 << 20, true},
      {"16 KiB of trailers", "0\r\n" + trailers(163) + "\r\n", 1 << 20, false},
      {"trailers past 16 KiB", "0\r\n" + trailers(164) + "\r\n", 1 << 20, true},
      {"extensions within the limit", "1;ab\r\nx\r\n0\r\n\r\n", 4, false},
      {"extensions past the limit", "1;abcd\r\nx\r\n1;abcd\r\ny\r\n0\r\n\r\n", 8, true},
      {"trailers past the limit", "4\r\nabcd\r\n0\r\nX: 1\r\n\r\n", 8, true},
  };
  for (const Case& c : cases) {
    // 4097 cuts the 4096-byte line between its CR and LF, the one extra byte the decoder waits
    // for.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const Outcome out = decodeInPieces(c.input, piece, c.limit);
      EXPECT_EQ(out.malformed, c.malformed);
      if (!c.malformed) {
        EXPECT_TRUE(out.done);
      }
    }
  }
}

TEST(ChunkedDecoder, LimitCountsTheWholeBody) {
  EXPECT_TRUE(decodeInPieces("4\r\nabcd\r\n0\r\n\r\n", 100, 4).done);
  EXPECT_TRUE(decodeInPieces("2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 100, 4).malformed);
  // 14 digits still parse (2^56 - 1), so it is the limit that refuses the size, before any data is
  // fed.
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
