/*
 * Checks the tokenizer alone and then the two feed filters built on it, from tables of streams and
 * expected results. Each stream is fed whole and again in small pieces, and both ways must give
 * the same result, which exercises the state kept between feeds. Recorder turns tokens into
 * readable lines, and shown() makes control bytes visible in them and in failure messages.
 */
#include "node/kit/terminal/escape_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "node/kit/terminal/feed_filters.h"

namespace VARNEL_UNITY_ID {

using varnel::kit::detail::ControlStringFilter;
using varnel::kit::detail::DimFilter;
using varnel::kit::detail::EscapeTokenizer;
using Kind = EscapeTokenizer::Kind;

// Bytes as a reader writes them: ESC as "^", other controls as "\xNN".
std::string shown(std::string_view bytes) {
  // The ESC mark is not unique: a real '^' in the stream prints the same, so the start of a PM
  // string reads "^^".
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\x1b') {
      out += '^';
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: 0x0d gives "0d".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Every token as "kind:bytes" (with the parameters and final of a sequence), text and
// string bodies merged across the pieces a split feed gives.
struct Recorder final : EscapeTokenizer::Sink {
  // Lines are built during the call, because a token's views end with it.
  std::vector<std::string> tokens;
  void token(const EscapeTokenizer::Token& t) override {
    // Indexed by the value of Kind, so the names must stay in the order of that enum.
    static constexpr const char* kNames[] = {"text",  "esc",   "csi",  "part",
                                             "broken", "start", "data", "end"};
    const std::string name = kNames[static_cast<int>(t.kind)];
    // A split feed cuts text and string bodies at its ends, while sequences come out whole.
    // Joining neighbours of the same kind makes "ab" fed as "a" and "b" read "text:ab" either way,
    // so one expectation serves all piece sizes.
    if ((t.kind == Kind::Text || t.kind == Kind::StringData) && !tokens.empty() &&
        tokens.back().starts_with(name + ":")) {
      tokens.back() += shown(t.bytes);
      return;
    }
    std::string line = name + ":" + shown(t.bytes);
    if (t.kind == Kind::Csi || t.kind == Kind::Escape) {
      // The final byte stands after the brackets, so ESC [ 1 ; 2 m reads "csi:^[1;2m [1;2] m".
      line += " [" + shown(t.params) + "] " + std::string(1, t.final);
      if (t.controls) line += " controls";
      if (t.tooLong) line += " long";
    }
    if (t.kind == Kind::StringStart) line += std::string(" ") + t.introducer;
    tokens.push_back(line);
  }
};

// The tokens of `stream` fed in pieces of `piece` bytes (0: whole).
std::vector<std::string> tokensOf(std::string_view stream, std::size_t piece) {
  EscapeTokenizer tokenizer;
  Recorder recorder;
  // One more than the length gives a single feed, and keeps the step above zero for an empty
  // stream, which is then not fed at all.
  if (piece == 0) piece = stream.size() + 1;
  // substr shortens the last piece when the length is no multiple of `piece`.
  for (std::size_t at = 0; at < stream.size(); at += piece) tokenizer.feed(stream.substr(at, piece), recorder);
  return recorder.tokens;
}

// The expected tokens cover plain cuts, controls executed inside a sequence, sequences given up,
// strings with each kind of ending, and a sequence too long to keep.
TEST(EscapeTokenizer, CutsTheStreamAsTheEmulatorReadsItWhereverTheFeedsEnd) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> tokens;
  };
  // With ESC [ these make 132 bytes before the final. The Part goes out at 129 bytes, holding 127
  // of the digits; the other three and the 'm' follow in the token marked long.
  const std::string longParameters(130, '1');
  const std::vector<Case> cases = {
      {"text and controls", "ab\r\ncd", {"text:ab\\x0d\\x0acd"}},
      {"an SGR between text", "a\x1b[1;2mb", {"text:a", "csi:^[1;2m [1;2] m", "text:b"}},
      {"private parameters and an intermediate", "\x1b[?25h\x1b[2 q",
       {"csi:^[?25h [?25] h", "csi:^[2 q [2 ] q"}},
      {"escape sequences: a reset, a charset, a shift", "\x1b" "c\x1b(B\x1bn",
       {"esc:^c [] c", "esc:^(B [(] B", "esc:^n [] n"}},
      {"a control inside a sequence is executed and the sequence goes on", "\x1b[1\n;2m",
       {"csi:^[1\\x0a;2m [1;2] m controls"}},
      {"ESC inside a sequence starts a new one", "\x1b[12\x1b[3m",
       {"broken:^[12", "csi:^[3m [3] m"}},
      {"ESC ESC", "\x1b\x1b[m", {"broken:^", "csi:^[m [] m"}},
      {"CAN and SUB end a sequence", "\x1b[1\x18x\x1b(\x1ay", {"broken:^[1\\x18", "text:x", "broken:^(\\x1a", "text:y"}},
      {"an OSC ended by BEL", "\x1b]0;title\a.", {"start:^] ]", "data:0;title", "end:\\x07", "text:."}},
      {"an APC ended by ST", "\x1b_Gq=1\x1b\\.", {"start:^_ _", "data:Gq=1", "end:^\\", "text:."}},
      {"CAN does not end a string", "\x1bPq\x18r\x1b\\", {"start:^P P", "data:q\\x18r", "end:^\\"}},
      {"another escape ends a string and starts its own sequence", "\x1b^pm\x1b[1m",
       {"start:^^ ^", "data:pm", "end:", "csi:^[1m [1] m"}},
      {"a sequence longer than the tokenizer keeps", "\x1b[" + longParameters + "mz",
       {"part:^[" + std::string(127, '1'), "csi:111m [" + std::string(127, '1') + "] m long", "text:z"}},
      {"an unfinished sequence at the end waits", "x\x1b[3", {"text:x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A piece of one byte puts a feed boundary between every two bytes, so also between the ESC
    // and the backslash of an ST; 2, 3 and 7 shift the boundaries about.
    EXPECT_EQ(tokensOf(c.stream, 0), c.tokens);
    // Fed in pieces, the same tokens.
    for (std::size_t piece : {1, 2, 3, 7}) EXPECT_EQ(tokensOf(c.stream, piece), c.tokens) << piece;
  }
}

// Both filters read the same original stream here, each on its own, not one behind the other as in
// the screen. So the dimmed text still has its control strings and the unstrung text still has its
// SGR 2.
TEST(EscapeTokenizer, FeedFiltersWriteEveryOtherByteAsItCame) {
  struct Case {
    const char* name;
    std::string stream;
    std::string dimmed;       // what DimFilter writes
    std::string unstrung;     // what ControlStringFilter writes
    std::vector<std::string> requests;  // its colour requests: which, spec, terminator
  };
  const std::vector<Case> cases = {
      {"dim becomes font 1 and normal intensity ends it", "\x1b[2mdim\x1b[22mx",
       "\x1b[11mdim\x1b[22;10mx", "\x1b[2mdim\x1b[22mx", {}},
      {"colour forms keep their 2", "\x1b[38;2;2;2;2m\x1b[1;2;38;5;2m",
       "\x1b[38;2;2;2;2m\x1b[1;11;38;5;2m", "\x1b[38;2;2;2;2m\x1b[1;2;38;5;2m", {}},
      {"private and controlled forms are left alone", "\x1b[>4;2m\x1b[2\nm",
       "\x1b[>4;2m\x1b[2\nm", "\x1b[>4;2m\x1b[2\nm", {}},
      {"APC, PM and SOS are dropped", "a\x1b_Gq\x1b\\b\x1b^x\ac\x1bXy\x1b\\d",
       "a\x1b_Gq\x1b\\b\x1b^x\ac\x1bXy\x1b\\d", "abcd", {}},
      {"colour requests are taken out", "\x1b]10;?\a\x1b]11;#102030\x1b\\z",
       "\x1b]10;?\a\x1b]11;#102030\x1b\\z", "z", {"10 ? BEL", "11 #102030 ST"}},
      {"other OSCs and DCS stay", "\x1b]0;t\a\x1b]110\a\x1bPq\x1b\\", "\x1b]0;t\a\x1b]110\a\x1bPq\x1b\\",
       "\x1b]0;t\a\x1b]110\a\x1bPq\x1b\\", {}},
      {"a request cut by another escape is none", "\x1b]11;?\x1b[2m", "\x1b]11;?\x1b[11m", "\x1b[2m",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(piece);
      // The streams in the table are not empty, so the step for a whole feed is never zero.
      const std::size_t step = piece == 0 ? c.stream.size() : piece;
      // New filters for each piece size, so nothing held from one run can reach the next.
      DimFilter dim;
      ControlStringFilter strings;
      std::string dimmed, unstrung;
      std::vector<ControlStringFilter::ColourRequest> requests;
      for (std::size_t at = 0; at < c.stream.size(); at += step) {
        const std::string_view part = std::string_view(c.stream).substr(at, step);
        // Both append to their output, which lets the pieces add up to the full result over the
        // loop.
        dim.apply(part, dimmed);
        strings.apply(part, unstrung, requests);
      }
      EXPECT_EQ(shown(dimmed), shown(c.dimmed));
      EXPECT_EQ(shown(unstrung), shown(c.unstrung));
      std::vector<std::string> seen;
      for (const auto& r : requests) {
        // The three fields in one string, so a failed comparison shows the whole request.
        seen.push_back(std::to_string(r.which) + " " + r.spec + " " + (r.terminator == "\a" ? "BEL" : "ST"));
      }
      EXPECT_EQ(seen, c.requests);
    }
  }
}

}  // namespace VARNEL_UNITY_ID
