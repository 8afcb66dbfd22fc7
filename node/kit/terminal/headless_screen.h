#pragma once
// HeadlessScreen: the off-screen terminal of one pseudo-terminal process. A
// terminal emulator (libvterm) renders everything the agent writes; the node
// reads the visible rows as text, the rows as styled runs (faint and inverse
// marked, for the input-box readers), and the retained history (500 lines that
// scrolled off the top), each computed once per change of the screen.
//
// Faint: the emulator has no dim attribute, so the screen keeps it itself: it
// rewrites SGR 2 (dim) into an alternative-font mark the emulator does keep,
// and also counts the greys of the 256-colour palette in which the agent draws
// hints as faint (one table, faintGreys).
//
// Answers the emulator owes the program (cursor position, device attributes)
// go to the reply callback, which session hosting points at the pty's writer.
//
//   HeadlessScreen screen(120, 40);
//   screen.feed(bytesFromThePty);
//   core::TerminalScreen view = screen.screen();   // lines with styled runs
//
// Thread safety: thread-safe; one lock per screen, held while feeding,
// resizing and reading. The reply callback runs under that lock: it must not
// call back into the screen (queue the bytes and return).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/styled_line.h"
#include "node/core/terminal/terminal_screen.h"

namespace varnel::kit {

class HeadlessScreen {
 public:
  struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
  };
  using Reply = std::function<void(std::string_view)>;

  static constexpr std::size_t historyLines = 500;

  HeadlessScreen(int columns, int rows);
  ~HeadlessScreen();
  HeadlessScreen(const HeadlessScreen&) = delete;
  HeadlessScreen& operator=(const HeadlessScreen&) = delete;

  // Renders `bytes` under the screen's lock: callers feed large output in slices so that
  // readers never wait long.
  void feed(std::string_view bytes);
  void resize(int columns, int rows);
  void setReply(Reply reply);

  // +1 on every feed and every resize.
  std::uint64_t generation() const;
  Size size() const;
  // One per visible row, trailing spaces removed.
  std::vector<std::string> lines() const;
  // The lines that scrolled off (at most historyLines), oldest first, then the
  // visible rows.
  std::vector<std::string> history() const;
  std::vector<core::StyledLine> styledLines() const;
  // The visible rows with their styled runs.
  core::TerminalScreen screen() const;

  // What redraws the visible screen from scratch on a terminal (the alternate screen or the
  // main one, cleared, each row with its colours and attributes, the cursor placed, shown or
  // hidden), and the offset of the first byte fed that it does not draw (the screen holds
  // the start of a character or of a sequence until the rest comes): a client that skipped
  // output gets this, then the output from `fed` on, and then shows what the screen shows.
  struct Snapshot {
    std::string bytes;
    std::uint64_t fed = 0;
  };
  Snapshot snapshot() const;
  // Bytes fed so far.
  std::uint64_t fed() const;

  // Foreground palette indexes read as faint.
  static bool isFaintGrey(int paletteIndex);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::kit
