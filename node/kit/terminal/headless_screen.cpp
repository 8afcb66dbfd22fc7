/*
 * Keeps a terminal screen in memory with libvterm and reads it back as text, styled lines or a
 * byte snapshot. A feed passes through a fixed chain: whole characters, control strings taken out,
 * dim rewritten, then the coalescer, which writes to libvterm and the scrolled lines. Callbacks
 * from libvterm record scrolled rows and modes in Impl and pass on its replies. One mutex guards
 * all of it, and a change counter tells the readers when their cached results are out of date.
 */
#include "node/kit/terminal/headless_screen.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text/utf8.h"
#include "node/kit/terminal/scroll_coalescer.h"
#include "node/kit/terminal/feed_filters.h"

namespace varnel::kit {

using detail::ControlStringFilter;
using detail::DimFilter;
using detail::ScrollCoalescer;
using detail::ScrolledLines;

namespace {

// "rgb:RR/GG/BB" (one to four hex digits a part) or "#RRGGBB".
std::optional<VTermColor> parseColour(std::string_view spec) {
  auto hex = [](std::string_view digits) -> std::optional<int> {
    // Four digits at most also keep the scaling below within an int: 65535 * 255 fits.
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
    // One digit f is 15 * 255 / 15 = 255, and 8 gives 136; two digits come out as they are.
    return value * 255 / max;
  };
  std::optional<int> r;
  std::optional<int> g;
  std::optional<int> b;
  if (spec.starts_with("rgb:")) {
    spec.remove_prefix(4);
    const std::size_t first = spec.find('/');
    // Without a first slash the second is missing too, so one test covers both.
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
  // Also reached when neither form matched, as the three parts are then still unset.
  if (!r || !g || !b) return std::nullopt;
  VTermColor colour;
  vterm_color_rgb(&colour, static_cast<uint8_t>(*r), static_cast<uint8_t>(*g),
                  static_cast<uint8_t>(*b));
  return colour;
}

std::string colourReport(int which, const VTermColor& colour, std::string_view terminator) {
  char text[64];
  // Times 257 repeats the byte in both halves of 16 bits: 0x1e becomes 0x1e1e, so ff reports as
  // ffff.
  const auto wide = [](uint8_t v) { return static_cast<unsigned>(v) * 257u; };
  std::snprintf(text, sizeof text, "\x1b]%d;rgb:%04x/%04x/%04x", which, wide(colour.rgb.red),
                wide(colour.rgb.green), wide(colour.rgb.blue));
  std::string out = text;
  out += terminator;
  return out;
}

// Into `text` (cleared first), so that a reused string keeps its buffer.
void cellsText(int columns, const VTermScreenCell* cells, std::string& text) {
  // The caller's buffer is reused from row to row, so its old text has to go first.
  text.clear();
  // Trailing blank cells are never written (they would be trimmed).
  while (columns > 0 && (cells[columns - 1].chars[0] == 0 ||
                         (cells[columns - 1].chars[0] == ' ' && cells[columns - 1].chars[1] == 0)))
    --columns;
  for (int col = 0; col < columns;) {
    const VTermScreenCell& cell = cells[col];
    // libvterm marks the cell behind a wide character with -1 and leaves an unwritten cell at 0.
    // The step by width below normally skips the first kind; a stray one reads as a space.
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
  // The blank cells were cut by column above; this catches spaces that came out of the conversion
  // itself.
  const std::size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
}


}  // namespace

// Takes a palette index: 8, or 240 to 248 with both ends included.
bool HeadlessScreen::isFaintGrey(int index) {
  // The greys the agent draws hints, footers and the mode line in (dark theme).
  return index == 8 || (index >= 240 && index <= 248);
}

// All state behind the screen. Its helper methods take no lock: the public methods hold the mutex
// when they call them, and it can't be locked twice by one thread.
struct HeadlessScreen::Impl {
  mutable std::mutex mutex;
  VTerm* vt = nullptr;
  VTermScreen* vs = nullptr;
  // Goes up by one with each feed and resize; a cached result is good while the number stored
  // beside it equals this one.
  std::uint64_t changes = 0;
  // Counts bytes as they were given to feed, before the filters drop or lengthen anything.
  std::uint64_t fed = 0;
  // The modes a snapshot sets on the client's terminal.
  bool alternate = false;
  bool cursorVisible = true;
  ScrolledLines scrolled;
  ScrollCoalescer coalescer;
  Reply reply;
  // The filters stay with the screen from feed to feed, as each holds the unfinished sequence or
  // string of the last one. The strings beside them are work buffers, kept to save allocations.
  ControlStringFilter strings;
  std::vector<ControlStringFilter::ColourRequest> colourRequests;
  std::string unstrung;
  // The first bytes of a character whose last bytes are still to come: libvterm shows a
  // character cut between two writes as replacement characters.
  std::string partial;
  std::string joined;
  DimFilter filter;
  std::string filtered;
  // Each cache pairs the change count it was built at with the result. They are mutable because
  // the const readers fill them under the lock.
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

  // libvterm calls this with the cells of a row leaving the top of the screen; they are turned
  // into text at once, in a string the history provides. The 1 tells libvterm the row was taken.
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    cellsText(cols, cells, static_cast<Impl*>(user)->scrolled.next());
    return 1;
  }

  static int setTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      self->alternate = value->boolean != 0;
      // The scrolled lines must know the screen in use as well, so the flag is passed on at the
      // moment of the switch.
      self->scrolled.setAlternateScreen(self->alternate);
    } else if (prop == VTERM_PROP_CURSORVISIBLE) {
      self->cursorVisible = value->boolean != 0;
    }
    return 1;
  }

  // Replies go out while feed holds the mutex, so the receiver must not call back into this
  // screen.
  static void output(const char* bytes, size_t length, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->reply) self->reply(std::string_view(bytes, length));
  }
};

namespace {

// libvterm keeps a pointer to the table, not a copy, so both tables are static and outlive the
// screens.
const VTermScreenCallbacks kCallbacks = [] {
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = &HeadlessScreen::Impl::pushLine;
  callbacks.settermprop = &HeadlessScreen::Impl::setTermProp;
  return callbacks;
}();

// While the coalescer hands rows it knows to the history itself.
const VTermScreenCallbacks kCallbacksWithoutPush = [] {
  // Copied from the table above, which is therefore defined first; the mode callback stays, so
  // mode changes are still seen without the pushes.
  VTermScreenCallbacks callbacks = kCallbacks;
  callbacks.sb_pushline = nullptr;
  return callbacks;
}();

}  // namespace

HeadlessScreen::HeadlessScreen(int columns, int rows) : impl_(std::make_unique<Impl>()) {
  // libvterm takes rows before columns, the other way round from this class.
  impl_->vt = vterm_new(rows, columns);
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::output, impl_.get());
  impl_->vs = vterm_obtain_screen(impl_->vt);
  // Set before the reset below, so that the modes the reset announces already reach setTermProp.
  vterm_screen_set_callbacks(impl_->vs, &kCallbacks, impl_.get());
  impl_->coalescer.setPushes({.screen = impl_->vs,
                              .reading = &kCallbacks,
                              .quiet = &kCallbacksWithoutPush,
                              .user = impl_.get()});
  // Without this libvterm has no second buffer, and a program's switch to the alternate screen
  // would draw over the main one.
  vterm_screen_enable_altscreen(impl_->vs, 1);
  vterm_screen_reset(impl_->vs, 1);
}

// Frees the screen and state layers too, as the terminal owns them.
HeadlessScreen::~HeadlessScreen() { vterm_free(impl_->vt); }

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 character they do not finish.
std::size_t unfinishedCharacter(std::string_view bytes) {
  // Three bytes back are enough: a character has four at most, and one that lacks its last has
  // three at most. E2 82 finds E2 two back, needs three bytes and gives 2; with AC added it gives
  // 0.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    // An ASCII byte ends the search: nothing is unfinished behind it.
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
    // Joined in a buffer of its own, because partial may be filled again below while `bytes` still
    // points at the joined text.
    impl_->joined.assign(impl_->partial);
    impl_->joined.append(bytes);
    impl_->partial.clear();
    bytes = impl_->joined;
  }
  if (const std::size_t cut = unfinishedCharacter(bytes); cut > 0) {
    // The cut comes before the filters, so they and libvterm see whole characters; a feed of
    // nothing but a first byte draws nothing.
    impl_->partial.assign(bytes.substr(bytes.size() - cut));
    bytes.remove_suffix(cut);
  }
  impl_->unstrung.clear();
  impl_->colourRequests.clear();
  // Control strings go first, so the dim filter does not have to deal with the ones dropped here.
  impl_->strings.apply(bytes, impl_->unstrung, impl_->colourRequests);
  impl_->filtered.clear();
  impl_->filter.apply(impl_->unstrung, impl_->filtered);
  if (!impl_->filtered.empty()) {
    impl_->coalescer.write(impl_->vt, impl_->filtered, impl_->scrolled);
  }
  VTermState* state = vterm_obtain_state(impl_->vt);
  // Handled in order after the feed's other bytes are drawn. The defaults are read anew for each
  // request, so a query behind a change in the same feed reports the new colour.
  for (const auto& request : impl_->colourRequests) {
    VTermColor colours[2];
    // Both are read even for one request, since the setter takes the pair and the other one must
    // keep its value.
    vterm_state_get_default_colors(state, &colours[0], &colours[1]);
    VTermColor& colour = colours[request.which == 10 ? 0 : 1];
    if (request.spec == "?") {
      // The default may be stored as a palette index, while the report reads its red, green and
      // blue.
      vterm_state_convert_color_to_rgb(state, &colour);
      if (impl_->reply) impl_->reply(colourReport(request.which, colour, request.terminator));
    } else if (const auto parsed = parseColour(request.spec)) {
      colour = *parsed;
      vterm_state_set_default_colors(state, &colours[0], &colours[1]);
    }
  }
  // Counted even when the feed drew nothing, which costs a reader one needless rebuild at most.
  ++impl_->changes;
}

void HeadlessScreen::resize(int columns, int rows) {
  std::lock_guard lock(impl_->mutex);
  vterm_set_size(impl_->vt, rows, columns);
  // What the coalescer knew of the rows was for the old size, so it starts again.
  impl_->coalescer.forgetRows();
  ++impl_->changes;
}

void HeadlessScreen::setReply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

// The same number twice means no feed or resize came between, so a caller can skip reading the
// screen again.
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
  // Rebuilt only when the count moved on. The caller gets a copy, so a later feed can't change
  // what it holds.
  if (!impl_->cachedLines || impl_->cachedLines->first != impl_->changes) {
    impl_->cachedLines.emplace(impl_->changes, impl_->visibleLines());
  }
  return impl_->cachedLines->second;
}

std::vector<std::string> HeadlessScreen::history() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->cachedHistory || impl_->cachedHistory->first != impl_->changes) {
    // The scrolled rows come first and the visible ones after them, so the result reads from
    // oldest to newest, with blank rows at the bottom of the screen included.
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
        // The index is read only after the kind of colour is known, since it shares storage with
        // the RGB values. A grey given as RGB does not count.
        const bool grey = VTERM_COLOR_IS_INDEXED(&cell.fg) && isFaintGrey(cell.fg.indexed.idx);
        // Faint is either font 1, the mark DimFilter leaves in place of SGR 2, or one of the
        // greys.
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
  // Tested first, because a default colour also carries an index or RGB value. Nothing is written
  // for it: the reset at the front of the sequence has already set it.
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
  // Starting from a reset, the string depends on this cell alone, so two cells look the same
  // exactly when their strings are equal. A faint cell in colour 8 gives ESC [0;2;38;5;8m.
  std::string sgr = "\x1b[0";
  if (cell.attrs.bold) sgr += ";1";
  if (cell.attrs.font == 1) sgr += ";2";  // faint, as the dim filter marked it
  if (cell.attrs.italic) sgr += ";3";
  // Any underline style comes out as the plain one.
  if (cell.attrs.underline) sgr += ";4";
  if (cell.attrs.blink) sgr += ";5";
  if (cell.attrs.reverse) sgr += ";7";
  if (cell.attrs.strike) sgr += ";9";
  appendColour(sgr, cell.fg, true);
  appendColour(sgr, cell.bg, false);
  sgr += 'm';
  return sgr;
}

// The pen the program writes with next, as the SGR that sets it.
std::string penStyle(VTermState* state) {
  // Fills a cell with the pen's attributes, so that cellStyle serves for both.
  VTermScreenCell pen{};
  VTermValue value{};
  const auto read = [&](VTermAttr attr) {
    vterm_state_get_penattr(state, attr, &value);
    return value;
  };
  pen.attrs.bold = read(VTERM_ATTR_BOLD).boolean ? 1 : 0;
  // The masks fit the values to the width of the cell's bit fields: two bits here, four for the
  // font.
  pen.attrs.underline = static_cast<unsigned>(read(VTERM_ATTR_UNDERLINE).number) & 3u;
  pen.attrs.italic = read(VTERM_ATTR_ITALIC).boolean ? 1 : 0;
  pen.attrs.blink = read(VTERM_ATTR_BLINK).boolean ? 1 : 0;
  pen.attrs.reverse = read(VTERM_ATTR_REVERSE).boolean ? 1 : 0;
  pen.attrs.strike = read(VTERM_ATTR_STRIKE).boolean ? 1 : 0;
  pen.attrs.font = static_cast<unsigned>(read(VTERM_ATTR_FONT).number) & 15u;
  pen.fg = read(VTERM_ATTR_FOREGROUND).color;
  pen.bg = read(VTERM_ATTR_BACKGROUND).color;
  return cellStyle(pen);
}

}  // namespace

// Builds bytes that draw this screen on another terminal, with the stream position from which the
// client goes on. After feeding "a" and ESC [ 3, three of the four bytes are held, so fed is 1 and
// the client gets the sequence from its ESC.
HeadlessScreen::Snapshot HeadlessScreen::snapshot() const {
  std::lock_guard lock(impl_->mutex);
  // The bytes the screen still holds undrawn (the start of a character, of a sequence) are
  // the first the client gets after the snapshot: they are not in it.
  const std::size_t held = impl_->partial.size() + impl_->strings.held() + impl_->filter.held();
  // The buffer is chosen before anything is drawn, or the clear and the rows would land in the
  // wrong one.
  Snapshot snapshot{.bytes = impl_->alternate ? "\x1b[?1049h" : "\x1b[?1049l", .fed = impl_->fed - held};
  std::string& out = snapshot.bytes;
  out += "\x1b[0m\x1b[H\x1b[2J";
  const int rows = impl_->rows();
  const int cols = impl_->columns();
  // Matches the reset just written, so plain cells at the start add no sequence; later ones add
  // one only where the style changes.
  std::string style = "\x1b[0m";
  for (int row = 0; row < rows; ++row) {
    // Each row is addressed by itself, so a full row before it can't shift it, however the client
    // wraps.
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
        // Blanks are written too, as they may carry a background colour or reverse.
        out += ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k)
          base::text::appendUtf8(out, static_cast<char32_t>(cell.chars[k]));
      }
      // A wide character moves the client's cursor by two columns, so the cell behind it must not
      // be written.
      col += cell.width > 1 ? cell.width : 1;
    }
  }
  VTermPos cursor{0, 0};
  VTermState* state = vterm_obtain_state(impl_->vt);
  vterm_state_get_cursorpos(state, &cursor);
  // The pen last: what the output after the snapshot writes is styled as on the screen.
  out += penStyle(state) + "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  // The cursor's visibility is set either way, as the client may come with another setting.
  out += impl_->cursorVisible ? "\x1b[?25h" : "\x1b[?25l";
  return snapshot;
}

// Includes bytes still held, so it can be ahead of the position in a snapshot taken at the same
// moment.
std::uint64_t HeadlessScreen::fed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->fed;
}

core::TerminalScreen HeadlessScreen::screen() const {
  // Takes no lock here, since both calls lock the mutex themselves.
  return core::TerminalScreen(lines(), styledLines());
}

}  // namespace varnel::kit
