#pragma once
// The scrolled-off lines of a HeadlessScreen (ScrolledLines) and the coalescer that hands a
// run of plain lines at the bottom row to libvterm as one scroll (ScrollCoalescer).
//
// Thread safety: none; the screen calls them under its lock.

#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/kit/terminal/escape_tokenizer.h"
#include "node/kit/terminal/headless_screen.h"

namespace varnel::kit::detail {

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
// end as line-by-line scrolling leaves them. It reads what it writes through an
// EscapeTokenizer to know the little it must of the emulator's parser to do that safely:
// whether it rests between sequences, and whether a scroll region or left and right
// margins may be set (then it stays out of the way).
//
// Reading a row back from the emulator costs a cell read per column (libvterm reads every
// cell of a row it hands to the history), which on a flood was a fifth of the feed. So the
// coalescer also keeps the text of each row while it knows it (`rows_`): after a scroll of
// the whole screen the rows hold the lines it drew; plain text and line feeds on the bottom
// row keep that; anything else (a sequence, a control, text that is not ASCII, a cursor
// away from the bottom row, a resize) forgets it until the next such scroll. While it knows
// every row, the rows that scroll off are handed to the history as that text, the emulator's
// own push (and its cell reads) switched off for the scroll.
class ScrollCoalescer final : private EscapeTokenizer::Sink {
 public:
  // The screen's callbacks with and without the history push, to switch between.
  struct Pushes {
    VTermScreen* screen = nullptr;
    const VTermScreenCallbacks* reading = nullptr;
    const VTermScreenCallbacks* quiet = nullptr;
    void* user = nullptr;
  };

  void setPushes(Pushes pushes) { pushes_ = pushes; }
  // The screen changed under the coalescer (a resize): the rows are read again.
  void forgetRows() { rowsKnown_ = false; }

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
      const std::optional<std::size_t> text = rowsKnown_ ? plainText(vt, piece) : std::nullopt;
      track(piece);
      vterm_input_write(vt, piece.data(), piece.size());
      if (text) {
        rows_.back().append(piece.substr(0, *text));
        if (piece.back() == '\n') {
          // The bottom row's line feed scrolled the screen by one (the emulator read the top
          // row for the history itself).
          std::rotate(rows_.begin(), rows_.begin() + 1, rows_.end());
          rows_.back().clear();
        }
      } else {
        rowsKnown_ = false;
      }
      at = end;
    }
  }

 private:
  // Bytes used from `rest` (0: nothing coalesced, write the next line as it is).
  std::size_t coalesce(VTerm* vt, std::string_view rest, ScrolledLines& history) {
    if (!tokens_.inGround() || leftRightMargins_) return 0;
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
      // The rows now on the screen, the bottom one with the first line drawn on it, as text:
      // known when every row is and that line lands at the end of the bottom row's text
      // without wrapping.
      const bool known = rowsKnown_ && pushes_.screen != nullptr &&
                         rows_.size() == static_cast<std::size_t>(rows) &&
                         (line(0).empty() || static_cast<std::size_t>(cursor.col) == rows_.back().size()) &&
                         rows_.back().size() + line(0).size() <= static_cast<std::size_t>(columns);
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
      if (known) {
        vterm_screen_set_callbacks(pushes_.screen, pushes_.quiet, pushes_.user);
        vterm_input_write(vt, batch_.data(), batch_.size());
        vterm_screen_set_callbacks(pushes_.screen, pushes_.reading, pushes_.user);
        // What the emulator would have pushed: the rows from the top, the bottom one with
        // the first line on it.
        rows_.back().append(line(0));
        for (const std::string& row : rows_) history.push(row);
      } else {
        vterm_input_write(vt, batch_.data(), batch_.size());
      }
      // After the rows, in order: drawing the last lines scrolled nothing more. Only the last
      // historyLines of them can still be in the history.
      const std::size_t from =
          first > HeadlessScreen::historyLines + 1 ? first - HeadlessScreen::historyLines : 1;
      for (std::size_t n = from; n < first; ++n) history.push(line(n));
      // The screen now: the last lines from the top row, the bottom row blank.
      rows_.resize(static_cast<std::size_t>(rows));
      for (std::size_t n = first; n < count; ++n) rows_[n - first].assign(line(n));
      rows_.back().clear();
      rowsKnown_ = true;
      return at;
    }
    rowsKnown_ = false;  // the chunks below scroll the rows through the emulator's push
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

  void track(std::string_view bytes) { tokens_.feed(bytes, *this); }

  // Of a piece about to be written as it is, the length of its text when the rows stay known
  // after it: printable ASCII that lands at the end of the bottom row's text and fits it,
  // then at most a carriage return and a line feed, with the parser between sequences and
  // the plain character set, scroll region and margins that make that text what the row
  // reads back.
  std::optional<std::size_t> plainText(VTerm* vt, std::string_view piece) const {
    if (!tokens_.inGround() || switchedCharsets_ || leftRightMargins_) return std::nullopt;
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt, &rows, &columns);
    if (rows_.size() != static_cast<std::size_t>(rows) || regionTop_ != 1 ||
        (regionBottom_ != -1 && regionBottom_ != rows))
      return std::nullopt;
    VTermPos cursor{0, 0};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    if (cursor.row != rows - 1) return std::nullopt;
    std::size_t text = 0;
    while (text < piece.size() && piece[text] >= 0x20 && piece[text] <= 0x7e) ++text;
    std::string_view rest = piece.substr(text);
    if (rest.starts_with('\r')) rest.remove_prefix(1);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    if (!rest.empty()) return std::nullopt;
    if (text > 0 && (static_cast<std::size_t>(cursor.col) != rows_.back().size() ||
                     rows_.back().size() + text > static_cast<std::size_t>(columns)))
      return std::nullopt;
    return text;
  }

  void token(const EscapeTokenizer::Token& token) override {
    if (token.kind == EscapeTokenizer::Kind::Csi) {
      // The parameters are kept up to 32 bytes; a longer sequence is judged as unknown.
      csiEnded(token.final, token.params.substr(0, 32), token.tooLong || token.params.size() > 32);
    } else if (token.kind == EscapeTokenizer::Kind::Escape) {
      if (token.tooLong) {
        switchedCharsets_ = true;  // conservatively
      } else if (!token.params.empty()) {
        designated(token.params, token.final);
      } else {
        const char c = token.final;
        if (c == 'c') resetMargins();  // a full reset
        // Locking and single shifts (LS2, LS3, SS2, SS3, LS1R to LS3R).
        if (c == 'n' || c == 'o' || c == 'N' || c == 'O' || c == '~' || c == '}' || c == '|')
          switchedCharsets_ = true;
      }
    }
  }

  // Any character set but ASCII designated (ESC ( B keeps G0 plain) turns the text shortcut
  // off for good: the shifts and saved cursors that could bring such a set back are not
  // followed.
  void designated(std::string_view intermediates, char final) {
    const char intermediate = intermediates.front();
    const bool set = std::string_view("()*+-./").find(intermediate) != std::string_view::npos;
    const bool ascii = intermediates.size() == 1 &&
                       std::string_view("()*+").find(intermediate) != std::string_view::npos &&
                       final == 'B';
    if (set && !ascii) switchedCharsets_ = true;
  }

  void csiEnded(char final, std::string_view csi, bool tooLong) {
    const bool privateForm = !csi.empty() && csi[0] >= 0x3c && csi[0] <= 0x3f;
    if (final == 'r' && !privateForm) {
      // DECSTBM: top and bottom, 1-based; a missing bottom is the last row.
      const std::size_t semi = csi.find(';');
      const std::string_view top = std::string_view(csi).substr(0, semi);
      const std::string_view bottom =
          semi == std::string::npos ? std::string_view() : std::string_view(csi).substr(semi + 1);
      regionTop_ = top.empty() ? 1 : number(top);
      regionBottom_ = bottom.empty() ? -1 : number(bottom);
      if (tooLong) regionTop_ = -1;
    } else if ((final == 'h' || final == 'l') && !csi.empty() && csi[0] == '?') {
      // DECLRMM (mode 69) allows left and right margins.
      std::string_view modes = std::string_view(csi).substr(1);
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

  EscapeTokenizer tokens_;
  int regionTop_ = 1;
  int regionBottom_ = -1;
  bool leftRightMargins_ = false;
  // Whether printable ASCII may draw anything but itself (a character set other than ASCII was
  // designated or shifted in).
  bool switchedCharsets_ = false;
  std::vector<std::size_t> starts_;
  std::string batch_;
  Pushes pushes_;
  // The text of each row, from the top, while rowsKnown_ (untrimmed: the bottom row's ends
  // where the cursor stands).
  std::vector<std::string> rows_;
  bool rowsKnown_ = false;
};

}  // namespace varnel::kit::detail
