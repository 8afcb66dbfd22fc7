#pragma once
// EscapeTokenizer: cuts a terminal byte stream into the pieces the emulator's parser sees,
// across feeds that end anywhere: text, escape sequences (ESC, intermediates, final),
// control sequences (ESC [, parameters, final) and control strings (OSC, DCS, APC, PM and
// SOS, up to BEL or ST). The feed filters of a HeadlessScreen each read their stream
// through one.
//
//   struct Printer final : EscapeTokenizer::Sink {
//     void token(const EscapeTokenizer::Token& t) override { ... t.kind, t.bytes ... }
//   } printer;
//   EscapeTokenizer tokens;
//   tokens.feed("a\x1b[1", printer);   // Text "a"; the sequence waits for its end
//   tokens.feed(";2m", printer);       // Csi "\x1b[1;2m", params "1;2", final 'm'
//
// The rules are the emulator's: a C0 control inside a sequence is executed and the sequence
// goes on; ESC inside one starts a new one, CAN and SUB end it; only BEL, ST or another
// escape end a control string. Every byte fed is in exactly one token, in order, so a
// filter that writes each token's bytes writes the stream as it came.
//
// Bounds: a sequence keeps at most kLongest bytes; a longer one goes out in Part tokens as
// it grows and ends as a token marked tooLong. A control string is never kept: its body
// goes out in StringData tokens as it arrives.
//
// Thread safety: none; its owner calls it under its own lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::kit::detail {

class EscapeTokenizer {
 public:
  static constexpr std::size_t kLongest = 128;

  enum class Kind : std::uint8_t {
    Text,         // bytes between sequences (C0 controls among them)
    Escape,       // ESC, intermediates (0x20-0x2F) and a final byte
    Csi,          // ESC [, parameter and intermediate bytes, a final byte (0x40-0x7E)
    Part,         // the first bytes of a sequence longer than kLongest
    Broken,       // an unfinished sequence given up: before an ESC, or with the CAN or SUB that ended it
    StringStart,  // ESC and the string's introducer
    StringData,   // bytes of a control string's body
    StringEnd,    // BEL or ST; empty when another escape ended the string
  };

  struct Token {
    Kind kind = Kind::Text;
    // The token's bytes as they came (valid during the call).
    std::string_view bytes;
    // Csi: the parameter and intermediate bytes; Escape: the intermediates. Without the C0
    // controls executed inside; for a tooLong sequence its first bytes.
    std::string_view params;
    char final = 0;        // Escape, Csi
    char introducer = 0;   // String...: ']' OSC, 'P' DCS, '_' APC, '^' PM, 'X' SOS
    bool controls = false; // Escape, Csi: C0 controls came inside it
    bool tooLong = false;  // Escape, Csi: longer than kLongest (Part tokens came before)
  };

  class Sink {
   public:
    virtual void token(const Token& token) = 0;

   protected:
    ~Sink() = default;
  };

  // Hands `sink` each token of `in`, in order; the bytes of a sequence that does not end
  // within `in` are kept and go out with the feed that ends it.
  void feed(std::string_view in, Sink& sink);

  // Between sequences and strings: the next byte is read as text (or starts a sequence).
  bool inGround() const { return state_ == State::Ground; }
  // How many of the last bytes fed are kept, not handed out yet: an unfinished sequence's,
  // or the ESC that may begin a control string's ST.
  std::size_t held() const {
    if (state_ == State::StringEscape) return 1;
    const bool sequence = state_ == State::Escape || state_ == State::Intermediate || state_ == State::Csi;
    return sequence ? carry_.size() : 0;
  }

 private:
  enum class State : std::uint8_t { Ground, Escape, Intermediate, Csi, String, StringEscape };

  void begin(std::size_t at);
  std::string_view sequence(std::string_view in, std::size_t end);
  void emitSequence(std::string_view in, std::size_t end, Kind kind, char final, Sink& sink);
  void emitRaw(std::string_view in, std::size_t end, Kind kind, Sink& sink);

  State state_ = State::Ground;
  char introducer_ = 0;
  bool controls_ = false;
  bool tooLong_ = false;
  // Where the sequence's bytes in the current feed begin, and its bytes from earlier feeds.
  std::size_t begin_ = 0;
  std::string carry_;
  std::size_t carried_ = 0;  // bytes of the sequence already out in Part tokens
  std::string params_;      // the parameters of a sequence with controls, or a long one's first
};

}  // namespace varnel::kit::detail
