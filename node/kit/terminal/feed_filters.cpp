/*
 * Rewrites a terminal stream through two filters that are the sinks of their own tokenizers.
 * apply() stores where the output goes and feeds the tokenizer, which calls token() back before
 * apply() returns, so the stored pointers matter only during that call. Both append to the output
 * and leave clearing it to the caller. DimFilter decides on each sequence alone, while
 * ControlStringFilter carries a mode from a string's start to its end.
 */
#include "node/kit/terminal/feed_filters.h"

#include <algorithm>
#include <utility>

namespace varnel::kit::detail {

using TokenKind = EscapeTokenizer::Kind;

void DimFilter::apply(std::string_view in, std::string& out) {
  out_ = &out;
  tokens_.feed(in, *this);
}

void DimFilter::token(const EscapeTokenizer::Token& token) {
  // A sequence with controls inside, or too long to keep, is not the agent's SGR: as it is.
  if (token.kind == TokenKind::Csi && token.final == 'm' && !token.controls && !token.tooLong) {
    rewriteSgr(token.params, *out_);
  } else {
    out_->append(token.bytes);
  }
}

void DimFilter::rewriteSgr(std::string_view params, std::string& out) {
  const auto asItIs = [&] {
    out += "\x1b[";
    out += params;
    out += 'm';
  };
  for (char c : params) {
    // Digits, ';' and ':' are the plain form; the '>' of ESC [ > 4 ; 2 m is enough to leave the 2
    // untouched.
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) {
      asItIs();  // a private or unusual form: leave it alone
      return;
    }
  }
  // The parts are views into params, good only for this call. Empty parameters give one empty
  // part, and a colon form such as 38:2 stays a single part.
  parts_.clear();
  std::size_t at = 0;
  while (true) {
    const std::size_t semi = params.find(';', at);
    parts_.push_back(
        params.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  // The colour forms 38, 48 and 58 take their parameters with them (a 2 there is no mark).
  const auto taken = [&](std::size_t i) -> std::size_t {
    const std::string_view token = parts_[i];
    if ((token == "38" || token == "48" || token == "58") && i + 1 < parts_.size()) {
      // 38;5;n is three parts and 38;2;r;g;b is five; anything else after the 38 counts as one.
      return parts_[i + 1] == "5" ? 3 : parts_[i + 1] == "2" ? 5 : 1;
    }
    return 1;
  };
  bool marks = false;
  // Steps over whole colour forms, so the 2s in 38;2;2;2;2 do not count as dim.
  for (std::size_t i = 0; i < parts_.size() && !marks; i += taken(i)) {
    marks = parts_[i] == "2" || parts_[i] == "22";
  }
  if (!marks) {
    asItIs();
    return;
  }
  out += "\x1b[";
  bool first = true;
  const auto add = [&](std::string_view token) {
    if (!first) out += ';';
    first = false;
    out += token;
  };
  for (std::size_t i = 0; i < parts_.size();) {
    const std::size_t take = taken(i);
    if (take > 1) {
      // Bounded by the list as well, since a colour form may be cut short: 38;2 claims five parts
      // but has two.
      for (std::size_t k = 0; k < take && i < parts_.size(); ++k, ++i) add(parts_[i]);
      continue;
    }
    const std::string_view token = parts_[i++];
    if (token == "2") {
      // For example 1;2;38;5;2 becomes 1;11;38;5;2: the first 2 is dim, the last a colour number.
      add("11");
    } else if (token == "22") {
      add("22");
      add("10");
    } else {
      add(token);
    }
  }
  out += 'm';
}

void ControlStringFilter::apply(std::string_view in, std::string& out,
                                std::vector<ColourRequest>& requests) {
  out_ = &out;
  requests_ = &requests;
  tokens_.feed(in, *this);
}

void ControlStringFilter::token(const EscapeTokenizer::Token& token) {
  switch (token.kind) {
    case TokenKind::StringStart:
      if (token.introducer == ']') {
        // Held back until the number is known; ESC ] can't be taken out of the output again once
        // written.
        number_.assign(token.bytes);
        mode_ = Mode::OscNumber;
      } else if (token.introducer == 'P') {
        out_->append(token.bytes);  // DCS: the emulator's own
        mode_ = Mode::Pass;
      } else {
        mode_ = Mode::Drop;
      }
      return;
    case TokenKind::StringData:
      if (mode_ == Mode::Pass) {
        out_->append(token.bytes);
      } else if (mode_ == Mode::OscNumber) {
        oscNumber(token.bytes);
      } else if (mode_ == Mode::OscColour) {
        // The spec keeps 64 bytes at most over all pieces; what comes after is dropped, so an
        // endless string can't grow it.
        request_.spec.append(token.bytes.substr(0, 64 - std::min<std::size_t>(64, request_.spec.size())));
      }
      return;
    case TokenKind::StringEnd:
      if (mode_ == Mode::OscColour) {
        // A request ended by another escape is no request.
        if (!token.bytes.empty()) {
          request_.terminator.assign(token.bytes);
          requests_->push_back(std::move(request_));
        }
      } else if (mode_ == Mode::OscNumber) {
        // The string ended while its number was still being read, as in ESC ] 110 BEL: no colour
        // request, so the held bytes go out now.
        out_->append(number_);
        out_->append(token.bytes);
      } else if (mode_ == Mode::Pass) {
        out_->append(token.bytes);
      }
      mode_ = Mode::Pass;
      return;
    default:
      out_->append(token.bytes);
      return;
  }
}

void ControlStringFilter::oscNumber(std::string_view data) {
  for (std::size_t at = 0; at < data.size(); ++at) {
    const char c = data[at];
    number_ += c;
    // Goes on for up to five digits after ESC ]; a sixth makes eight bytes and gives up waiting,
    // which bounds number_.
    if (c >= '0' && c <= '9' && number_.size() < 8) continue;
    const std::string_view rest = data.substr(at + 1);
    if (c == ';' && (number_ == "\x1b]10;" || number_ == "\x1b]11;")) {
      // Index 3 is the second digit, behind ESC, ] and 1.
      request_ = ColourRequest{number_[3] == '0' ? 10 : 11, {}, {}};
      mode_ = Mode::OscColour;
      request_.spec.assign(rest.substr(0, 64));
    } else {
      out_->append(number_);  // another command: the emulator's own
      out_->append(rest);
      mode_ = Mode::Pass;
    }
    return;
  }
}

}  // namespace varnel::kit::detail
