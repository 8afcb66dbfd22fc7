#pragma once
// StyledLine: one rendered screen line as runs of cells that share two
// attributes, faint (drawn dim: hints, placeholders, suggestions) and inverse
// (the text cursor). Plain text loses that difference; the input-box readers
// need it to tell typed text from a dimmed placeholder in the same row.
//
//   StyledLine line;
//   line.append("T", StyledLine::Faint::No, StyledLine::Inverse::Yes);
//   line.append("ry it", StyledLine::Faint::Yes, StyledLine::Inverse::No);
//   line.withoutFaint();   // six spaces: the cursor cell belongs to the hint
//   line.onlyFaint();      // "Try it"
//
// Thread safety: plain values; the functions are pure.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

struct StyledLine {
  enum class Faint : bool { No, Yes };
  enum class Inverse : bool { No, Yes };

  struct Run {
    std::string text{};
    bool faint = false;
    bool inverse = false;
    bool operator==(const Run&) const = default;
  };

  // Never an empty run; two neighbours never share both flags (when built
  // through append).
  std::vector<Run> runs{};

  StyledLine() = default;
  explicit StyledLine(std::vector<Run> runs) : runs(std::move(runs)) {}
  // One plain run; no run for the empty text.
  static StyledLine plain(std::string_view text);

  std::string text() const;
  void append(std::string_view text, Faint faint, Inverse inverse);
  void append(std::string_view text, bool faint, bool inverse);
  // Drops the spaces (U+0020 only) at the end of the line, run by run.
  void trimTrailingSpaces();
  // The runs with a one-character inverse cursor cell that stands right before
  // a faint run counted as faint: a placeholder with the cursor on its first
  // letter is all hint.
  std::vector<Run> hintRuns() const;
  // The line with every faint character (grapheme cluster) replaced by a space.
  std::string withoutFaint() const;
  // The line with every character that is not faint replaced by a space.
  std::string onlyFaint() const;

  bool operator==(const StyledLine&) const = default;
};

}  // namespace varnel::core
