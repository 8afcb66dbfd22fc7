/*
 * Runs a state machine over each feed and hands the finished pieces to a Sink. Text and string
 * bodies go out at once as views into the feed. A sequence that meets the end of a feed waits in
 * carry_, while begin_ marks where its bytes in the current feed start. The emit methods join both
 * through sequence() and clear carry_ after the sink returns, so a sink must copy what it keeps.
 */
#include "node/kit/terminal/escape_tokenizer.h"

namespace varnel::kit::detail {

namespace {

constexpr std::string_view kStringTerminator = "\x1b\\";

bool isStringIntroducer(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

// The bytes of `inner` but the C0 controls executed inside a sequence.
void withoutControls(std::string_view inner, std::string& out) {
  out.clear();
  for (char c : inner) {
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
}

}  // namespace

// params_ is not cleared here: it is filled again before a token reads it, by emitSequence or when
// the sequence grows too long.
void EscapeTokenizer::begin(std::size_t at) {
  carry_.clear();
  begin_ = at;
  controls_ = false;
  tooLong_ = false;
}

// A sequence that lies whole in this feed costs no copy; one with carried bytes is completed in
// carry_. Either view holds only until carry_ or the feed's buffer changes.
std::string_view EscapeTokenizer::sequence(std::string_view in, std::size_t end) {
  if (carry_.empty()) return in.substr(begin_, end - begin_);
  carry_.append(in.substr(begin_, end - begin_));
  begin_ = end;
  return carry_;
}

void EscapeTokenizer::emitSequence(std::string_view in, std::size_t end, Kind kind, char final,
                                   Sink& sink) {
  const std::string_view bytes = sequence(in, end);
  std::string_view params = params_;
  // After a Part the remaining bytes no longer start with ESC and may be the final byte alone, so
  // cutting off a lead would go wrong; params_ already holds the first bytes then.
  if (!tooLong_) {
    const std::size_t lead = kind == Kind::Csi ? 2 : 1;  // ESC [ or ESC
    const std::string_view inner = bytes.substr(lead, bytes.size() - lead - 1);
    if (controls_) {
      withoutControls(inner, params_);
      params = params_;
    } else {
      params = inner;
    }
  }
  sink.token(Token{.kind = kind,
                   .bytes = bytes,
                   .params = params,
                   .final = final,
                   .controls = controls_,
                   .tooLong = tooLong_});
  carry_.clear();
}

// For pieces without parameters or a final byte: a string's start, and a sequence given up.
void EscapeTokenizer::emitRaw(std::string_view in, std::size_t end, Kind kind, Sink& sink) {
  const std::string_view bytes = sequence(in, end);
  sink.token(Token{.kind = kind, .bytes = bytes, .introducer = introducer_});
  carry_.clear();
}

void EscapeTokenizer::feed(std::string_view in, Sink& sink) {
  begin_ = 0;  // a sequence carried from the last feed goes on at this feed's first byte
  std::size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::Ground: {
        const std::size_t escape = in.find('\x1b', at);
        if (escape == std::string_view::npos) {
          sink.token(Token{.kind = Kind::Text, .bytes = in.substr(at)});
          return;
        }
        if (escape > at) sink.token(Token{.kind = Kind::Text, .bytes = in.substr(at, escape - at)});
        begin(escape);
        at = escape + 1;
        state_ = State::Escape;
        break;
      }
      case State::String: {
        const std::size_t stop = in.find_first_of("\a\x1b", at);
        if (stop == std::string_view::npos) {
          sink.token(Token{.kind = Kind::StringData, .bytes = in.substr(at), .introducer = introducer_});
          return;
        }
        if (stop > at) {
          sink.token(Token{.kind = Kind::StringData,
                           .bytes = in.substr(at, stop - at),
                           .introducer = introducer_});
        }
        if (in[stop] == '\a') {
          sink.token(Token{.kind = Kind::StringEnd, .bytes = in.substr(stop, 1), .introducer = introducer_});
          state_ = State::Ground;
        } else {
          state_ = State::StringEscape;
        }
        at = stop + 1;
        break;
      }
      case State::StringEscape:
        if (in[at] == '\\') {
          // The ESC of this ST may have come in the feed before, so the token points at a constant
          // instead of at the input.
          sink.token(Token{.kind = Kind::StringEnd, .bytes = kStringTerminator, .introducer = introducer_});
          state_ = State::Ground;
          ++at;
        } else {
          // Another escape ends the string and is the start of the next sequence.
          sink.token(Token{.kind = Kind::StringEnd, .introducer = introducer_});
          begin(at);
          // That ESC was consumed earlier, perhaps in another feed, so it is put back by hand;
          // `at` stays, and the current byte is read next as the one after ESC.
          carry_.assign(1, '\x1b');
          state_ = State::Escape;
        }
        break;
      case State::Escape:
      case State::Intermediate:
      case State::Csi: {
        const char c = in[at];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\x1b') {
          // The new ESC is left out of the broken piece: ESC [ 1 2 ESC gives Broken with four
          // bytes, and the fifth starts afresh.
          emitRaw(in, at, Kind::Broken, sink);
          begin(at);
          state_ = State::Escape;
          ++at;
          break;
        }
        ++at;
        if (byte == 0x18 || byte == 0x1a) {  // CAN and SUB cancel the sequence
          emitRaw(in, at, Kind::Broken, sink);
          state_ = State::Ground;
          break;
        }
        if (byte < 0x20) {
          controls_ = true;  // executed inside the sequence, which goes on
        } else if (state_ == State::Csi) {
          if (byte >= 0x40 && byte <= 0x7e) {
            emitSequence(in, at, Kind::Csi, c, sink);
            state_ = State::Ground;
            break;
          }
        } else if (state_ == State::Escape && c == '[') {
          // Only straight after ESC: behind an intermediate, as in ESC ( [, the same byte is a
          // final.
          state_ = State::Csi;
        } else if (state_ == State::Escape && isStringIntroducer(c)) {
          introducer_ = c;
          emitRaw(in, at, Kind::StringStart, sink);
          state_ = State::String;
          break;
        } else if (byte <= 0x2f) {
          state_ = State::Intermediate;
        } else {
          emitSequence(in, at, Kind::Escape, c, sink);
          state_ = State::Ground;
          break;
        }
        // Checked after each byte that does not end the sequence, so the first Part is 129 bytes
        // long: one more than kLongest.
        if (carry_.size() + (at - begin_) > kLongest) {
          const std::string_view part = sequence(in, at);
          if (!tooLong_) {
            // Only the first Part sets params_. For a control sequence without controls that is
            // 127 bytes, the 129 less ESC [.
            withoutControls(part.substr(state_ == State::Csi ? 2 : 1), params_);
            tooLong_ = true;
          }
          sink.token(Token{.kind = Kind::Part, .bytes = part});
          carry_.clear();
          begin_ = at;
        }
        break;
      }
    }
  }
  // The feed's buffer is the caller's, so the unfinished bytes are copied before returning. After
  // a Part begin_ may equal the feed's size, which appends nothing.
  if (state_ == State::Escape || state_ == State::Intermediate || state_ == State::Csi) {
    carry_.append(in.substr(begin_));
  }
}

}  // namespace varnel::kit::detail
