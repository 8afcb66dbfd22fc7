/*
 * Builds styled lines run by run and splits their text into faint and other characters. append()
 * merges neighbours with equal flags, and hintRuns() recolours a cursor cell that belongs to a
 * hint. withoutFaint() and onlyFaint() both blank the output of hintRuns(), so they agree on which
 * side the cursor falls.
 */
#include "node/core/terminal/styled_line.h"

#include "base/text/grapheme.h"

namespace varnel::core {

StyledLine StyledLine::plain(std::string_view text) {
  StyledLine line;
  if (!text.empty()) line.runs.push_back(Run{std::string(text), false, false});
  return line;
}

std::string StyledLine::text() const {
  std::string out;
  for (const Run& run : runs) out += run.text;
  return out;
}

void StyledLine::append(std::string_view text, Faint faint, Inverse inverse) {
  append(text, faint == Faint::Yes, inverse == Inverse::Yes);
}

void StyledLine::append(std::string_view text, bool faint, bool inverse) {
  if (text.empty()) return;
  if (!runs.empty() && runs.back().faint == faint && runs.back().inverse == inverse) {
    runs.back().text += text;
    return;
  }
  runs.push_back(Run{std::string(text), faint, inverse});
}

void StyledLine::trimTrailingSpaces() {
  while (!runs.empty()) {
    std::string& text = runs.back().text;
    // A run of nothing but spaces is removed whole, and the loop goes on with the run before it.
    const std::size_t end = text.find_last_not_of(' ');
    if (end != std::string::npos) {
      text.resize(end + 1);
      return;
    }
    runs.pop_back();
  }
}

std::vector<StyledLine::Run> StyledLine::hintRuns() const {
  bool anyInverse = false;
  for (const Run& run : runs) anyInverse = anyInverse || run.inverse;
  if (!anyInverse) return runs;
  std::vector<Run> copy = runs;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    const Run& run = runs[i];
    const Run& next = runs[i + 1];
    // In "T" inverse followed by "ry it" faint, the "T" becomes faint. Two inverse characters, or
    // a cursor in the last run, stay as they are.
    if (run.inverse && !run.faint && base::text::graphemeCount(run.text) == 1 && next.faint &&
        !next.inverse) {
      copy[i].faint = true;
    }
  }
  return copy;
}

namespace {

std::string blanked(const std::vector<StyledLine::Run>& runs, bool blankFaint) {
  std::string out;
  for (const StyledLine::Run& run : runs) {
    if (run.faint == blankFaint) {
      // Adds one space per grapheme cluster, not per byte, so a blanked "한" takes one space
      // although it is three bytes in UTF-8.
      out.append(base::text::graphemeCount(run.text), ' ');
    } else {
      out += run.text;
    }
  }
  return out;
}

}  // namespace

std::string StyledLine::withoutFaint() const { return blanked(hintRuns(), true); }
std::string StyledLine::onlyFaint() const { return blanked(hintRuns(), false); }

}  // namespace varnel::core
