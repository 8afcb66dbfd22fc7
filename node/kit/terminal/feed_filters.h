#pragma once
// The byte-stream filters a HeadlessScreen runs its feed through before the emulator sees
// it: SGR dim kept as a font the emulator stores (DimFilter), and control strings the
// emulator would print or ignore taken out (ControlStringFilter). Each reads its stream
// through an EscapeTokenizer of its own, which keeps the unfinished sequence of one feed
// for the next.
//
// Thread safety: none; the screen calls them under its lock.

#include <string>
#include <string_view>
#include <vector>

#include "node/kit/terminal/escape_tokenizer.h"

namespace varnel::kit::detail {

// The emulator drops SGR 2 (dim). The filter rewrites it, in the stream, into
// SGR 11 (alternative font 1), which the emulator keeps per cell and which the
// agent never uses; SGR 22 (normal intensity) also ends the font (SGR 10). Every
// other byte goes out as it came.
class DimFilter final : private EscapeTokenizer::Sink {
 public:
  void apply(std::string_view in, std::string& out);
  // The last bytes of `in` kept for the next apply.
  std::size_t held() const { return tokens_.held(); }

 private:
  void token(const EscapeTokenizer::Token& token) override;
  void rewriteSgr(std::string_view params, std::string& out);

  EscapeTokenizer tokens_;
  std::string* out_ = nullptr;
  std::vector<std::string_view> parts_;  // kept for its buffer
};

// Control strings the emulator would print as text are dropped before it:
// APC, PM and SOS (ESC _, ESC ^, ESC X up to ST or BEL; the agent sends an
// APC graphics query when the terminal answers like tmux). Requests for the
// default foreground and background colours (OSC 10 and 11) are taken out of
// the stream and handed back, since the emulator neither stores nor answers
// them. Every other byte goes out as it came.
class ControlStringFilter final : private EscapeTokenizer::Sink {
 public:
  struct ColourRequest {
    int which = 0;           // 10: foreground, 11: background
    std::string spec;        // "?" for a query, else the colour
    std::string terminator;  // as the request ended: BEL or ST
  };

  void apply(std::string_view in, std::string& out, std::vector<ColourRequest>& requests);
  // The last bytes of `in` kept for the next apply.
  std::size_t held() const { return tokens_.held(); }

 private:
  // What becomes of the control string under way.
  enum class Mode : unsigned char { Pass, Drop, OscNumber, OscColour };

  void token(const EscapeTokenizer::Token& token) override;
  // An OSC's first bytes, until its number tells whether it is a colour request.
  void oscNumber(std::string_view data);

  EscapeTokenizer tokens_;
  Mode mode_ = Mode::Pass;
  std::string number_;  // "ESC ] 1 1" so far
  ColourRequest request_;
  std::string* out_ = nullptr;
  std::vector<ColourRequest>* requests_ = nullptr;
};

}  // namespace varnel::kit::detail
