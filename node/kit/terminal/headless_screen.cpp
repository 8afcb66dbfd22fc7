#include "node/kit/terminal/headless_screen.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text/utf8.h"

namespace varnel::kit {

namespace {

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

// "rgb:RR/GG/BB" (one to four hex digits a part) or "#RRGGBB".
std::optional<VTermColor> parseColour(std::string_view spec) {
  auto hex = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int value = 0;
    for (char d : digits) {
      const int v = d >= '0' && d <= '9'   ? d - '0'
                    : d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                           : -1;
      if (v < 0) return std::nullopt;
      value = value * 16 + v;
    }
    // Scale to eight bits whatever the number of digits.
    const int max = (1 << (4 * static_cast<int>(digits.size()))) - 1;
    return value * 255 / max;
  };
  std::optional<int> r;
  std::optional<int> g;
  std::optional<int> b;
  if (spec.starts_with("rgb:")) {
    spec.remove_prefix(4);
    const std::size_t first = spec.find('/');
    const std::size_t second = first == std::string_view::npos ? first : spec.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    r = hex(spec.substr(0, first));
    g = hex(spec.substr(first + 1, second - first - 1));
    b = hex(spec.substr(second + 1));
  } else if (spec.size() == 7 && spec.front() == '#') {
    r = hex(spec.substr(1, 2));
    g = hex(spec.substr(3, 2));
    b = hex(spec.substr(5, 2));
  }
  if (!r || !g || !b) return std::nullopt;
  VTermColor colour;
  vterm_color_rgb(&colour, static_cast<uint8_t>(*r), static_cast<uint8_t>(*g),
                  static_cast<uint8_t>(*b));
  return colour;
}

std::string colourReport(int which, const VTermColor& colour, std::string_view terminator) {
  char text[64];
  const auto wide = [](uint8_t v) { return static_cast<unsigned>(v) * 257u; };
  std::snprintf(text, sizeof text, "\x1b]%d;rgb:%04x/%04x/%04x", which, wide(colour.rgb.red),
                wide(colour.rgb.green), wide(colour.rgb.blue));
  std::string out = text;
  out += terminator;
  return out;
}

// Into `text` (cleared first), so that a reused string keeps its buffer.
void cellsText(int columns, const VTermScreenCell* cells, std::string& text) {
  text.clear();
  // Trailing blank cells are never written (they would be trimmed).
  while (columns > 0 && (cells[columns - 1].chars[0] == 0 ||
                         (cells[columns - 1].chars[0] == ' ' && cells[columns - 1].chars[1] == 0)))
    --columns;
  for (int col = 0; col < columns;) {
    const VTermScreenCell& cell = cells[col];
    if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
      text += ' ';
    } else {
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) {
        base::text::appendUtf8(text,
                               cell.chars[k] == 0 ? U' ' : static_cast<char32_t>(cell.chars[k]));
      }
    }
    col += cell.width > 1 ? cell.width : 1;
  }
  const std::size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
}

// The lines that scrolled off: a ring of at most historyLines whose strings are reused.
class ScrolledLines {
 public:
  // The string the next line is written into (by the caller, after clearing it).
  std::string& next() {
    if (lines_.size() < HeadlessScreen::historyLines) return lines_.emplace_back();
    std::string& reused = lines_[start_];
    start_ = (start_ + 1) % HeadlessScreen::historyLines;
    return reused;
  }

  // A line known as text, as if drawn on a blank row and scrolled off. The emulator keeps no
  // history for the alternate screen, so neither does this while that screen shows.
  void push(std::string_view text) {
    if (alternateScreen_) return;
    const std::size_t end = text.find_last_not_of(' ');
    next().assign(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }

  void setAlternateScreen(bool shows) { alternateScreen_ = shows; }

  std::vector<std::string> oldestFirst() const {
    std::vector<std::string> all(lines_.begin() + static_cast<std::ptrdiff_t>(start_),
                                 lines_.end());
    all.insert(all.end(), lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(start_));
    return all;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t start_ = 0;  // the oldest line, once the ring is full
  bool alternateScreen_ = false;
};

// libvterm moves every row of the screen for each line that scrolls (a copy of the whole
// cell buffer per line feed at the bottom), so a flood of short lines costs a screen copy
// per line. The coalescer hands a run of plain lines that starts on the bottom row to the
// emulator as one scroll of that many lines (SU) and draws the lines into the rows it
// opened: the screen, the lines pushed to the history (in the same order) and the cursor
// end as line-by-line scrolling leaves them. It keeps the little it must know of the
// emulator's parser to do that safely: whether it rests between sequences, and whether a
// scroll region or left and right margins may be set (then it stays out of the way).
class ScrollCoalescer {
 public:
  void write(VTerm* vt, std::string_view bytes, ScrolledLines& history) {
    if (!switchedCharsets_ && bytes.find('\x0e') != std::string_view::npos) {
      switchedCharsets_ = true;  // SO: conservatively, even inside a sequence or string
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (const std::size_t used = coalesce(vt, bytes.substr(at), history); used > 0) {
        at += used;
        continue;
      }
      const std::size_t lineFeed = bytes.find('\n', at);
      const std::size_t end = lineFeed == std::string_view::npos ? bytes.size() : lineFeed + 1;
      const std::string_view piece = bytes.substr(at, end - at);
      track(piece);
      vterm_input_write(vt, piece.data(), piece.size());
      at = end;
    }
  }

 private:
  enum class State : unsigned char { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

  // Bytes used from `rest` (0: nothing coalesced, write the next line as it is).
  std::size_t coalesce(VTerm* vt, std::string_view rest, ScrolledLines& history) {
    if (state_ != State::Ground || leftRightMargins_) return 0;
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt, &rows, &columns);
    if (rows < 3 || columns < 2 || regionTop_ != 1 || (regionBottom_ != -1 && regionBottom_ != rows))
      return 0;
    VTermPos cursor{0, 0};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    if (cursor.row != rows - 1) return 0;
    // The first line is drawn where the cursor is, as it would be; the lines after it land on
    // blank rows and must fit them (a wrap would scroll once more).
    starts_.clear();
    std::size_t at = 0;
    while (true) {
      std::size_t i = at;
      while (i < rest.size() && rest[i] >= 0x20 && rest[i] <= 0x7e) ++i;
      if (!starts_.empty() && i - at > static_cast<std::size_t>(columns)) break;
      if (i + 1 >= rest.size() || rest[i] != '\r' || rest[i + 1] != '\n') break;
      starts_.push_back(at);
      at = i + 2;
    }
    const std::size_t count = starts_.size();
    if (count < 2) return 0;
    starts_.push_back(at);  // the end of the last line's "\r\n"
    const auto line = [&](std::size_t n) {  // without its "\r\n"
      return rest.substr(starts_[n], starts_[n + 1] - starts_[n] - 2);
    };
    if (count >= static_cast<std::size_t>(rows) && !switchedCharsets_) {
      // Every row now on the screen scrolls off, and so does every line but the last rows - 1.
      // The emulator hands the rows to the history itself (SU rows - 1, then SU 1: a scroll of
      // the whole screen would only erase it); the lines between are ASCII drawn on blank rows,
      // so their text is what the history would read back, and they are never drawn; the last
      // rows - 1 lines are drawn from the top row, the cursor ending on the blank bottom row.
      const std::size_t first = count - static_cast<std::size_t>(rows) + 1;  // the first drawn
      batch_.assign(line(0));
      batch_ += "\r\x1b[";
      batch_ += std::to_string(rows - 1);
      batch_ += "S\x1b[S\x1b[";
      batch_ += std::to_string(rows - 1);
      batch_ += 'A';
      for (std::size_t n = first; n < count; ++n) {
        batch_.append(line(n));
        batch_ += "\r\n";
      }
      vterm_input_write(vt, batch_.data(), batch_.size());
      // After the rows, in order: drawing the last lines scrolled nothing more. Only the last
      // historyLines of them can still be in the history.
      const std::size_t from =
          first > HeadlessScreen::historyLines + 1 ? first - HeadlessScreen::historyLines : 1;
      for (std::size_t n = from; n < first; ++n) history.push(line(n));
      return at;
    }
    // Lines that would scroll through the history and out of it again are never seen: after
    // the first, keep the last rows + historyLines.
    const std::size_t keep = static_cast<std::size_t>(rows) + HeadlessScreen::historyLines;
    const std::size_t skip = count - 1 > keep ? count - 1 - keep : 0;
    batch_.clear();
    std::size_t n = 0;
    while (n < count) {
      // The chunk's first line is drawn on the bottom row, then the chunk scrolls up at once
      // and the cursor goes to the row after that line.
      const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(rows - 1),
                                                      count - n - (n == 0 ? skip : 0));
      batch_.append(line(n));
      batch_ += "\r\x1b[";
      batch_ += std::to_string(chunk);
      batch_ += 'S';
      if (chunk > 1) {
        batch_ += "\x1b[";
        batch_ += std::to_string(chunk - 1);
        batch_ += 'A';
      }
      if (n == 0) n += skip;
      for (std::size_t k = 1; k < chunk; ++k) {
        batch_.append(line(n + k));
        batch_ += "\r\n";
      }
      n += chunk;
    }
    vterm_input_write(vt, batch_.data(), batch_.size());
    return at;
  }

  void track(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      if (state_ == State::Ground) {
        at = bytes.find('\x1b', at);
        if (at == std::string_view::npos) return;
      }
      const auto c = static_cast<unsigned char>(bytes[at]);
      if ((c == 0x18 || c == 0x1a) && state_ != State::String && state_ != State::StringEscape) {
        state_ = State::Ground;  // CAN and SUB cancel a sequence
        continue;
      }
      switch (state_) {
        case State::Ground:
          state_ = State::Escape;
          break;
        case State::Escape:
          if (c == '[') {
            csi_.clear();
            state_ = State::Csi;
          } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            state_ = State::String;
          } else if (c >= 0x20 && c <= 0x2f) {
            intermediate_ = static_cast<char>(c);
            intermediates_ = 1;
            state_ = State::EscapeIntermediate;
          } else if (c >= 0x30) {
            if (c == 'c') resetMargins();  // a full reset
            // Locking and single shifts (LS2, LS3, SS2, SS3, LS1R to LS3R).
            if (c == 'n' || c == 'o' || c == 'N' || c == 'O' || c == '~' || c == '}' || c == '|')
              switchedCharsets_ = true;
            state_ = State::Ground;
          }
          break;  // ESC again, or a control executed inside the sequence
        case State::EscapeIntermediate:
          if (c == 0x1b) {
            state_ = State::Escape;
          } else if (c >= 0x20 && c <= 0x2f) {
            ++intermediates_;
          } else if (c >= 0x30) {
            designated(static_cast<char>(c));
            state_ = State::Ground;
          }
          break;
        case State::Csi:
          if (c == 0x1b) {
            state_ = State::Escape;
          } else if (c >= 0x40 && c <= 0x7e) {
            csiEnded(static_cast<char>(c));
            state_ = State::Ground;
          } else if (c >= 0x20) {
            if (csi_.size() < 32) {
              csi_ += static_cast<char>(c);
            } else {
              csiTooLong_ = true;
            }
          }
          break;
        case State::String:
          if (c == 0x07) {
            state_ = State::Ground;
          } else if (c == 0x1b) {
            state_ = State::StringEscape;
          }
          break;
        case State::StringEscape:
          // ST ends the string; another escape ends it too and starts anew.
          state_ = State::Ground;
          if (c != '\\') {
            state_ = State::Escape;
            --at;
          }
          break;
      }
    }
  }

  // Any character set but ASCII designated (ESC ( B keeps G0 plain) turns the text shortcut
  // off for good: the shifts and saved cursors that could bring such a set back are not
  // followed.
  void designated(char final) {
    const bool set = std::string_view("()*+-./").find(intermediate_) != std::string_view::npos;
    const bool ascii = intermediates_ == 1 && std::string_view("()*+").find(intermediate_) !=
                                                  std::string_view::npos && final == 'B';
    if (set && !ascii) switchedCharsets_ = true;
  }

  void csiEnded(char final) {
    const bool tooLong = std::exchange(csiTooLong_, false);
    const bool privateForm = !csi_.empty() && csi_[0] >= 0x3c && csi_[0] <= 0x3f;
    if (final == 'r' && !privateForm) {
      // DECSTBM: top and bottom, 1-based; a missing bottom is the last row.
      const std::size_t semi = csi_.find(';');
      const std::string_view top = std::string_view(csi_).substr(0, semi);
      const std::string_view bottom =
          semi == std::string::npos ? std::string_view() : std::string_view(csi_).substr(semi + 1);
      regionTop_ = top.empty() ? 1 : number(top);
      regionBottom_ = bottom.empty() ? -1 : number(bottom);
      if (tooLong) regionTop_ = -1;
    } else if ((final == 'h' || final == 'l') && !csi_.empty() && csi_[0] == '?') {
      // DECLRMM (mode 69) allows left and right margins.
      std::string_view modes = std::string_view(csi_).substr(1);
      bool margins = tooLong;
      while (!modes.empty()) {
        const std::size_t semi = modes.find(';');
        margins = margins || number(modes.substr(0, semi)) == 69;
        modes = semi == std::string_view::npos ? std::string_view() : modes.substr(semi + 1);
      }
      if (margins) leftRightMargins_ = final == 'h' || tooLong;
    }
  }

  // A decimal parameter; -1 for anything else (never taken for a full screen).
  static int number(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return -1;
    int value = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return -1;
      value = value * 10 + (d - '0');
    }
    return value;
  }

  void resetMargins() {
    regionTop_ = 1;
    regionBottom_ = -1;
    leftRightMargins_ = false;
  }

  State state_ = State::Ground;
  std::string csi_;
  bool csiTooLong_ = false;
  int regionTop_ = 1;
  int regionBottom_ = -1;
  bool leftRightMargins_ = false;
  // Whether printable ASCII may draw anything but itself (a character set other than ASCII was
  // designated or shifted in).
  bool switchedCharsets_ = false;
  char intermediate_ = 0;
  int intermediates_ = 0;
  std::vector<std::size_t> starts_;
  std::string batch_;
};

}  // namespace

bool HeadlessScreen::isFaintGrey(int index) {
  // The greys the agent draws hints, footers and the mode line in (dark theme).
  return index == 8 || (index >= 240 && index <= 248);
}

struct HeadlessScreen::Impl {
  mutable std::mutex mutex;
  VTerm* vt = nullptr;
  VTermScreen* vs = nullptr;
  std::uint64_t changes = 0;
  std::uint64_t fed = 0;
  ScrolledLines scrolled;
  ScrollCoalescer coalescer;
  Reply reply;
  ControlStringFilter strings;
  std::vector<ControlStringFilter::ColourRequest> colourRequests;
  std::string unstrung;
  // The first bytes of a character whose last bytes are still to come: libvterm shows a
  // character cut between two writes as replacement characters.
  std::string partial;
  std::string joined;
  DimFilter filter;
  std::string filtered;
  mutable std::optional<std::pair<std::uint64_t, std::vector<std::string>>> cachedLines;
  mutable std::optional<std::pair<std::uint64_t, std::vector<std::string>>> cachedHistory;
  mutable std::optional<std::pair<std::uint64_t, std::vector<core::StyledLine>>> cachedStyled;

  int rows() const {
    int r = 0;
    int c = 0;
    vterm_get_size(vt, &r, &c);
    return r;
  }
  int columns() const {
    int r = 0;
    int c = 0;
    vterm_get_size(vt, &r, &c);
    return c;
  }

  std::string rowText(int row) const {
    const int cols = columns();
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols));
    for (int col = 0; col < cols; ++col) {
      vterm_screen_get_cell(vs, VTermPos{row, col}, &cells[static_cast<std::size_t>(col)]);
    }
    std::string text;
    cellsText(cols, cells.data(), text);
    return text;
  }

  std::vector<std::string> visibleLines() const {
    std::vector<std::string> out;
    const int count = rows();
    out.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) out.push_back(rowText(row));
    return out;
  }

  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    cellsText(cols, cells, static_cast<Impl*>(user)->scrolled.next());
    return 1;
  }

  static int setTermProp(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_ALTSCREEN) static_cast<Impl*>(user)->scrolled.setAlternateScreen(value->boolean != 0);
    return 1;
  }

  static void output(const char* bytes, size_t length, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->reply) self->reply(std::string_view(bytes, length));
  }
};

namespace {

const VTermScreenCallbacks kCallbacks = [] {
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = &HeadlessScreen::Impl::pushLine;
  callbacks.settermprop = &HeadlessScreen::Impl::setTermProp;
  return callbacks;
}();

}  // namespace

HeadlessScreen::HeadlessScreen(int columns, int rows) : impl_(std::make_unique<Impl>()) {
  impl_->vt = vterm_new(rows, columns);
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::output, impl_.get());
  impl_->vs = vterm_obtain_screen(impl_->vt);
  vterm_screen_set_callbacks(impl_->vs, &kCallbacks, impl_.get());
  vterm_screen_enable_altscreen(impl_->vs, 1);
  vterm_screen_reset(impl_->vs, 1);
}

HeadlessScreen::~HeadlessScreen() { vterm_free(impl_->vt); }

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 character they do not finish.
std::size_t unfinishedCharacter(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    if (c < 0xc0) return 0;
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

void HeadlessScreen::feed(std::string_view bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->fed += bytes.size();
  // A pty read ends anywhere, also inside a character: its first bytes wait for the rest.
  if (!impl_->partial.empty()) {
    impl_->joined.assign(impl_->partial);
    impl_->joined.append(bytes);
    impl_->partial.clear();
    bytes = impl_->joined;
  }
  if (const std::size_t cut = unfinishedCharacter(bytes); cut > 0) {
    impl_->partial.assign(bytes.substr(bytes.size() - cut));
    bytes.remove_suffix(cut);
  }
  impl_->unstrung.clear();
  impl_->colourRequests.clear();
  impl_->strings.apply(bytes, impl_->unstrung, impl_->colourRequests);
  impl_->filtered.clear();
  impl_->filter.apply(impl_->unstrung, impl_->filtered);
  if (!impl_->filtered.empty()) {
    impl_->coalescer.write(impl_->vt, impl_->filtered, impl_->scrolled);
  }
  VTermState* state = vterm_obtain_state(impl_->vt);
  for (const auto& request : impl_->colourRequests) {
    VTermColor colours[2];
    vterm_state_get_default_colors(state, &colours[0], &colours[1]);
    VTermColor& colour = colours[request.which == 10 ? 0 : 1];
    if (request.spec == "?") {
      vterm_state_convert_color_to_rgb(state, &colour);
      if (impl_->reply) impl_->reply(colourReport(request.which, colour, request.terminator));
    } else if (const auto parsed = parseColour(request.spec)) {
      colour = *parsed;
      vterm_state_set_default_colors(state, &colours[0], &colours[1]);
    }
  }
  ++impl_->changes;
}

void HeadlessScreen::resize(int columns, int rows) {
  std::lock_guard lock(impl_->mutex);
  vterm_set_size(impl_->vt, rows, columns);
  ++impl_->changes;
}

void HeadlessScreen::setReply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

std::uint64_t HeadlessScreen::generation() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->changes;
}

HeadlessScreen::Size HeadlessScreen::size() const {
  std::lock_guard lock(impl_->mutex);
  return Size{impl_->columns(), impl_->rows()};
}

std::vector<std::string> HeadlessScreen::lines() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cachedLines || impl_->cachedLines->first != impl_->changes) {
    impl_->cachedLines.emplace(impl_->changes, impl_->visibleLines());
  }
  return impl_->cachedLines->second;
}

std::vector<std::string> HeadlessScreen::history() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cachedHistory || impl_->cachedHistory->first != impl_->changes) {
    std::vector<std::string> all = impl_->scrolled.oldestFirst();
    for (std::string& line : impl_->visibleLines()) all.push_back(std::move(line));
    impl_->cachedHistory.emplace(impl_->changes, std::move(all));
  }
  return impl_->cachedHistory->second;
}

std::vector<core::StyledLine> HeadlessScreen::styledLines() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cachedStyled || impl_->cachedStyled->first != impl_->changes) {
    std::vector<core::StyledLine> out;
    const int rows = impl_->rows();
    const int cols = impl_->columns();
    std::string text;
    for (int row = 0; row < rows; ++row) {
      core::StyledLine line;
      for (int col = 0; col < cols;) {
        VTermScreenCell cell;
        vterm_screen_get_cell(impl_->vs, VTermPos{row, col}, &cell);
        text.clear();
        if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
          text.push_back(' ');  // not operator=("..."): GCC 12 warns falsely (-Wrestrict) there
        } else {
          for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) {
            base::text::appendUtf8(text, static_cast<char32_t>(cell.chars[k]));
          }
        }
        const bool grey = VTERM_COLOR_IS_INDEXED(&cell.fg) && isFaintGrey(cell.fg.indexed.idx);
        line.append(text, cell.attrs.font == 1 || grey, cell.attrs.reverse != 0);
        col += cell.width > 1 ? cell.width : 1;
      }
      line.trimTrailingSpaces();
      out.push_back(std::move(line));
    }
    impl_->cachedStyled.emplace(impl_->changes, std::move(out));
  }
  return impl_->cachedStyled->second;
}

namespace {

void appendColour(std::string& sgr, const VTermColor& colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return;
  if (VTERM_COLOR_IS_INDEXED(&colour)) {
    sgr += foreground ? ";38;5;" : ";48;5;";
    sgr += std::to_string(colour.indexed.idx);
  } else if (VTERM_COLOR_IS_RGB(&colour)) {
    sgr += foreground ? ";38;2;" : ";48;2;";
    sgr += std::to_string(colour.rgb.red) + ";" + std::to_string(colour.rgb.green) + ";" +
           std::to_string(colour.rgb.blue);
  }
}

// The SGR sequence that sets exactly the cell's attributes (from a reset).
std::string cellStyle(const VTermScreenCell& cell) {
  std::string sgr = "\x1b[0";
  if (cell.attrs.bold) sgr += ";1";
  if (cell.attrs.font == 1) sgr += ";2";  // faint, as the dim filter marked it
  if (cell.attrs.italic) sgr += ";3";
  if (cell.attrs.underline) sgr += ";4";
  if (cell.attrs.blink) sgr += ";5";
  if (cell.attrs.reverse) sgr += ";7";
  if (cell.attrs.strike) sgr += ";9";
  appendColour(sgr, cell.fg, true);
  appendColour(sgr, cell.bg, false);
  sgr += 'm';
  return sgr;
}

}  // namespace

HeadlessScreen::Snapshot HeadlessScreen::snapshot() const {
  std::lock_guard lock(impl_->mutex);
  Snapshot snapshot{.bytes = "\x1b[0m\x1b[H\x1b[2J", .fed = impl_->fed};
  std::string& out = snapshot.bytes;
  const int rows = impl_->rows();
  const int cols = impl_->columns();
  std::string style = "\x1b[0m";
  for (int row = 0; row < rows; ++row) {
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int col = 0; col < cols;) {
      VTermScreenCell cell;
      vterm_screen_get_cell(impl_->vs, VTermPos{row, col}, &cell);
      std::string cellSgr = cellStyle(cell);
      if (cellSgr != style) {
        out += cellSgr;
        style = std::move(cellSgr);
      }
      if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
        out += ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k)
          base::text::appendUtf8(out, static_cast<char32_t>(cell.chars[k]));
      }
      col += cell.width > 1 ? cell.width : 1;
    }
  }
  VTermPos cursor{0, 0};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &cursor);
  out += "\x1b[0m\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  return snapshot;
}

std::uint64_t HeadlessScreen::fed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->fed;
}

core::TerminalScreen HeadlessScreen::screen() const {
  return core::TerminalScreen(lines(), styledLines());
}

}  // namespace varnel::kit
