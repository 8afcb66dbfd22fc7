#pragma once
// Text diffs: the short line diffs that clients show for a tool call that edits or
// writes a file.
//
// The hunks come from the transcript's own patch when it reported one, otherwise
// from a line difference computed here from the call's input:
//
//   TextDiff::hunks("a\nb\nc\n", "a\nB\nc\n", 3)
//   // one hunk, no newStart: context "a", removed "b", added "B", context "c"
//   TextDiff::addition("x\ny")
//   // one hunk, newStart 1: added "x", added "y"
//
// Lines are whole lines (never characters). The difference is minimal (as few
// removed plus added lines as possible) while the work stays within
// TextDiff::kWorkBudget; past it the differing middle of the two texts is shown
// as one removed block followed by one added block (see hunks()).
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core {

// One line of a displayed diff: its kind and its text, without the marker
// character and without a line break.
struct DiffLine {
  enum class Kind : std::uint8_t { Context, Added, Removed };

  Kind kind = Kind::Context;
  std::string text;

  // Reads one line of a unified diff: " " gives Context, "+" Added, "-" Removed,
  // the text being the rest of the line. Nothing for an empty line or any other
  // first character (hunk headers, "\ No newline at end of file").
  static std::optional<DiffLine> fromUnifiedLine(std::string_view line);

  bool operator==(const DiffLine&) const = default;
};

// A run of diff lines. `newStart` is the 1-based line of the new file where the
// hunk begins, when known: the transcript reports it; computed hunks have none,
// except the single hunk of an addition, which starts at line 1.
struct DiffHunk {
  std::optional<std::int64_t> newStart;
  std::vector<DiffLine> lines;

  bool operator==(const DiffHunk&) const = default;
};

namespace TextDiff {

// The most edit-graph work one exact difference may take, counted as D × (N + M):
// N and M are the old and new line counts once the lines the two texts share at
// their start and at their end are set aside, D the number of removed plus added
// lines of a minimal difference of that middle. Myers' algorithm costs about that
// many steps, in memory linear in N + M. At 2^24 (about 16.8 million) a worst case
// takes some tens of milliseconds.
inline constexpr std::uint64_t kWorkBudget = std::uint64_t{1} << 24;

// The hunks to show for a tool call: `patch` unchanged when it is not empty;
// otherwise for "Edit" the difference of the input's "old_string" and
// "new_string" (each the empty text unless a JSON string) with 3 lines of
// context, for "Write" the addition of its "content"; no hunks for any other
// name. Names compare exactly.
std::vector<DiffHunk> forTool(std::string_view name, const base::WireJSON& input,
                              const std::vector<DiffHunk>& patch);

// The hunks of the line difference of two texts, each with up to `context`
// unchanged lines around its changes; changes fewer than 2 × context lines apart
// share a hunk. No hunks when the texts have the same lines. Within a hunk
// removals come before insertions, and insertions before the unchanged line
// that follows them. When the exact difference would exceed kWorkBudget, the
// lines between the shared start and the shared end are all removed and then
// all added instead (still a correct diff, just not a minimal one).
std::vector<DiffHunk> hunks(std::string_view oldText, std::string_view newText, int context);

// One hunk with newStart 1 in which every line of the text is added; no hunk for
// the empty text.
std::vector<DiffHunk> addition(std::string_view text);

}  // namespace TextDiff

}  // namespace varnel::core
