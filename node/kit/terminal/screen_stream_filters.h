#pragma once
// The byte-stream filters a HeadlessScreen runs its feed through before the emulator sees
// it: SGR dim kept as a font the emulator stores (DimFilter), and control strings the
// emulator would print or ignore taken out (ControlStringFilter). Each keeps the unfinished
// sequence of one feed for the next.
//
// Thread safety: none; the screen calls them under its lock.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::kit::detail {

// The emulator drops SGR 2 (dim). The filter rewrites it, in the stream, into
// SGR 11 (alternative font 1), which the emulator keeps per cell and which the
// agent never uses; SGR 22 (normal intensity) also ends the font (SGR 10).
// Sequences may arrive split over several feeds, so the filter keeps the
// unfinished one.
class DimFilter {
 public:
  void apply(std::string_view in, std::string& out) {
    std::size_t at = 0;
    while (at < in.size()) {
      if (state_ == State::Normal) {
        at = passThrough(in, at, out);
        if (at >= in.size()) break;
      }
      const char c = in[at++];
      switch (state_) {
        case State::Normal:
          if (c == '\x1b') {
            pending_.assign(1, c);
            state_ = State::Escape;
          } else {
            out += c;
          }
          break;
        case State::Escape:
          if (c == '[') {
            pending_ += c;
            state_ = State::Csi;
          } else if (c == '\x1b') {
            out += pending_;
            pending_.assign(1, c);
          } else {
            out += pending_;
            out += c;
            pending_.clear();
            state_ = State::Normal;
          }
          break;
        case State::Csi: {
          pending_ += c;
          const auto byte = static_cast<unsigned char>(c);
          if (byte >= 0x40 && byte <= 0x7E) {
            if (c == 'm') {
              rewriteSgr(std::string_view(pending_).substr(2, pending_.size() - 3), out);
            } else {
              out += pending_;
            }
            pending_.clear();
            state_ = State::Normal;
          } else if (pending_.size() > 128) {
            out += pending_;
            pending_.clear();
            state_ = State::Normal;
          }
          break;
        }
      }
    }
  }

 private:
  enum class State : unsigned char { Normal, Escape, Csi };

  // From the normal state: everything up to the first escape that does not end within `in`
  // goes out in runs (SGRs rewritten on the way), never byte by byte; returns where that
  // escape is (or the end), for the state machine to take over.
  std::size_t passThrough(std::string_view in, std::size_t at, std::string& out) {
    std::size_t run = at;  // from here on, bytes go out as they are
    std::size_t scan = at;
    while (true) {
      const std::size_t escape = in.find('\x1b', scan);
      if (escape == std::string_view::npos) {
        out.append(in.substr(run));
        return in.size();
      }
      if (escape + 1 >= in.size()) return flush(in, run, escape, out);
      const char next = in[escape + 1];
      if (next != '[') {
        // Another escape, or ESC ESC (the first one goes out alone).
        scan = escape + (next == '\x1b' ? 1 : 2);
        continue;
      }
      // As the state machine: the final byte within 128 bytes of the ESC.
      const std::size_t limit = std::min(in.size(), escape + 129);
      std::size_t final = escape + 2;
      while (final < limit && !(in[final] >= 0x40 && in[final] <= 0x7e)) ++final;
      if (final == limit) return flush(in, run, escape, out);
      if (in[final] == 'm') {
        out.append(in.substr(run, escape - run));
        rewriteSgr(in.substr(escape + 2, final - escape - 2), out);
        run = final + 1;
      }
      scan = final + 1;
    }
  }

  static std::size_t flush(std::string_view in, std::size_t run, std::size_t escape,
                           std::string& out) {
    out.append(in.substr(run, escape - run));
    return escape;
  }

  void rewriteSgr(std::string_view params, std::string& out) {
    const auto asItIs = [&] {
      out += "\x1b[";
      out += params;
      out += 'm';
    };
    for (char c : params) {
      if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) {
        asItIs();  // a private or unusual form: leave it alone
        return;
      }
    }
    tokens_.clear();
    std::size_t at = 0;
    while (true) {
      const std::size_t semi = params.find(';', at);
      tokens_.push_back(
          params.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
      if (semi == std::string_view::npos) break;
      at = semi + 1;
    }
    // The colour forms 38, 48 and 58 take their parameters with them (a 2 there is no mark).
    const auto taken = [&](std::size_t i) -> std::size_t {
      const std::string_view token = tokens_[i];
      if ((token == "38" || token == "48" || token == "58") && i + 1 < tokens_.size()) {
        return tokens_[i + 1] == "5" ? 3 : tokens_[i + 1] == "2" ? 5 : 1;
      }
      return 1;
    };
    bool marks = false;
    for (std::size_t i = 0; i < tokens_.size() && !marks; i += taken(i)) {
      marks = tokens_[i] == "2" || tokens_[i] == "22";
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
    for (std::size_t i = 0; i < tokens_.size();) {
      const std::size_t take = taken(i);
      if (take > 1) {
        for (std::size_t k = 0; k < take && i < tokens_.size(); ++k, ++i) add(tokens_[i]);
        continue;
      }
      const std::string_view token = tokens_[i++];
      if (token == "2") {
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

  State state_ = State::Normal;
  std::string pending_;
  std::vector<std::string_view> tokens_;  // kept for its buffer
};

// Control strings the emulator would print as text are dropped before it:
// APC, PM and SOS (ESC _, ESC ^, ESC X up to ST or BEL; the agent sends an
// APC graphics query when the terminal answers like tmux). Requests for the
// default foreground and background colours (OSC 10 and 11) are taken out of
// the stream and handed back, since the emulator neither stores nor answers
// them. Both may arrive split over several feeds.
class ControlStringFilter {
 public:
  struct ColourRequest {
    int which = 0;           // 10: foreground, 11: background
    std::string spec;        // "?" for a query, else the colour
    std::string terminator;  // as the request ended: BEL or ST
  };

  void apply(std::string_view in, std::string& out, std::vector<ColourRequest>& requests) {
    for (std::size_t at = 0; at < in.size();) {
      if (state_ == State::Normal) {
        at = passThrough(in, at, out);
        if (at >= in.size()) break;
      }
      const char c = in[at++];
      switch (state_) {
        case State::Normal:
          state_ = State::Escape;
          break;
        case State::Escape:
          if (c == '_' || c == '^' || c == 'X') {
            state_ = State::Dropping;
          } else if (c == ']') {
            pending_ = "\x1b]";
            state_ = State::OscNumber;
          } else if (c == '\x1b') {
            out += '\x1b';
          } else {
            out += '\x1b';
            out += c;
            state_ = State::Normal;
          }
          break;
        case State::Dropping:
          if (c == '\a') {
            state_ = State::Normal;
          } else if (c == '\x1b') {
            state_ = State::DroppingEscape;
          }
          break;
        case State::DroppingEscape:
          // ST ends the string; any other escape ends it too and starts anew.
          state_ = State::Normal;
          if (c != '\\') {
            state_ = State::Escape;
            --at;
          }
          break;
        case State::OscNumber:
          pending_ += c;
          if (c >= '0' && c <= '9' && pending_.size() < 8) break;
          if (c == ';' && (pending_ == "\x1b]10;" || pending_ == "\x1b]11;")) {
            request_ = ColourRequest{pending_[3] == '0' ? 10 : 11, {}, {}};
            state_ = State::OscColour;
          } else {
            out += pending_;  // another command: the emulator's own
            state_ = State::Normal;
          }
          pending_.clear();
          break;
        case State::OscColour:
          if (c == '\a' || c == '\x1b') {
            request_.terminator.assign(1, c);
            state_ = c == '\a' ? State::Normal : State::OscColourEscape;
            if (c == '\a') requests.push_back(std::move(request_));
          } else if (request_.spec.size() < 64) {
            request_.spec += c;
          }
          break;
        case State::OscColourEscape:
          state_ = State::Normal;
          if (c == '\\') {
            request_.terminator = "\x1b\\";
            requests.push_back(std::move(request_));
          } else {
            state_ = State::Escape;
            --at;
          }
          break;
      }
    }
  }

 private:
  // From the normal state: everything up to the first escape that may start a control string
  // (or ends `in`) goes out in one run; returns where that escape is (or the end).
  static std::size_t passThrough(std::string_view in, std::size_t at, std::string& out) {
    std::size_t scan = at;
    while (true) {
      const std::size_t escape = in.find('\x1b', scan);
      if (escape == std::string_view::npos) {
        out.append(in.substr(at));
        return in.size();
      }
      if (escape + 1 < in.size()) {
        const char next = in[escape + 1];
        if (next != '_' && next != '^' && next != 'X' && next != ']' && next != '\x1b') {
          scan = escape + 2;
          continue;
        }
      }
      out.append(in.substr(at, escape - at));
      return escape;
    }
  }

  enum class State : unsigned char {
    Normal,
    Escape,
    Dropping,
    DroppingEscape,
    OscNumber,
    OscColour,
    OscColourEscape,
  };

  State state_ = State::Normal;
  std::string pending_;
  ColourRequest request_;
};

}  // namespace varnel::kit::detail
