#include "node/core/agent/text_diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnel::core {

using base::WireJSON;

std::optional<DiffLine> DiffLine::fromUnifiedLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  Kind kind;
  switch (line.front()) {
    case ' ':
      kind = Kind::Context;
      break;
    case '+':
      kind = Kind::Added;
      break;
    case '-':
      kind = Kind::Removed;
      break;
    default:
      return std::nullopt;
  }
  return DiffLine{.kind = kind, .text = std::string(line.substr(1))};
}

namespace {

// Splits a text into lines at every line break: LF, CR, CR LF (one break), VT,
// FF, NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029).
// Empty lines are kept, except the empty piece after a final LF or CR LF, so
// "a\nb" and "a\nb\n" both give two lines while "a\r" gives "a" and "".
// Working on bytes is exact for UTF-8: C2 and E2 are lead bytes, never
// continuation bytes, so a decoder restarts at them whatever came before.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (byte == '\n' || byte == '\v' || byte == '\f') {
      breakLength = 1;
    } else if (byte == '\r') {
      breakLength = (i + 1 < size && text[i + 1] == '\n') ? 2 : 1;
    } else if (byte == 0xC2 && i + 1 < size && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (byte == 0xE2 && i + 2 < size && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // The piece after the last break; dropped when it is empty and that break was
  // a line feed (alone or after a carriage return).
  if (start < size || text.back() != '\n') lines.push_back(text.substr(start));
  return lines;
}

// Which lines of the old list are removed and which of the new list are
// inserted, in a minimal line difference.
struct EditMarks {
  std::vector<char> removed;
  std::vector<char> inserted;
};

// Myers' difference algorithm in linear space: each call finds a point on an
// optimal path through the middle snake and solves both halves, so memory stays
// O(N + M) and time O((N + M) × D).
class MyersDiff {
 public:
  MyersDiff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
            EditMarks& marks)
      : a_(a), b_(b), marks_(marks) {}

  // Marks the difference of a[aLo, aHi) and b[bLo, bHi). With a limit, gives up
  // (returns false, marking nothing) when a minimal difference of the whole range
  // has more than `limit` removed plus added lines.
  bool solve(std::size_t aLo, std::size_t aHi, std::size_t bLo, std::size_t bHi,
             std::optional<std::uint64_t> limit) {
    while (aLo < aHi && bLo < bHi && a_[aLo] == b_[bLo]) {
      ++aLo;
      ++bLo;
    }
    while (aLo < aHi && bLo < bHi && a_[aHi - 1] == b_[bHi - 1]) {
      --aHi;
      --bHi;
    }
    if (aLo == aHi || bLo == bHi) {
      if (limit && (aHi - aLo) + (bHi - bLo) > *limit) return false;
      markAll(aLo, aHi, bLo, bHi);
      return true;
    }
    const Split split = bisect(aLo, aHi - aLo, bLo, bHi - bLo, limit);
    switch (split.outcome) {
      case Split::Outcome::TooLarge:
        return false;
      case Split::Outcome::NothingShared:
        markAll(aLo, aHi, bLo, bHi);
        return true;
      case Split::Outcome::At:
        solve(aLo, aLo + split.x, bLo, bLo + split.y, std::nullopt);
        solve(aLo + split.x, aHi, bLo + split.y, bHi, std::nullopt);
        return true;
    }
    return false;
  }

 private:
  struct Split {
    enum class Outcome { At, NothingShared, TooLarge };
    Outcome outcome = Outcome::NothingShared;
    std::int64_t x = 0;
    std::int64_t y = 0;
  };

  void markAll(std::size_t aLo, std::size_t aHi, std::size_t bLo, std::size_t bHi) {
    std::fill(marks_.removed.begin() + static_cast<std::ptrdiff_t>(aLo),
              marks_.removed.begin() + static_cast<std::ptrdiff_t>(aHi), 1);
    std::fill(marks_.inserted.begin() + static_cast<std::ptrdiff_t>(bLo),
              marks_.inserted.begin() + static_cast<std::ptrdiff_t>(bHi), 1);
  }

  // Walks forward from the top-left and backward from the bottom-right corner
  // of the edit graph, one edit at a time, until the two frontiers meet; the
  // meeting point lies on a shortest path. Both ranges are non-empty and differ
  // in their first and in their last line.
  Split bisect(std::size_t aLo, std::size_t n, std::size_t bLo, std::size_t m,
               std::optional<std::uint64_t> limit) {
    const auto N = static_cast<std::int64_t>(n);
    const auto M = static_cast<std::int64_t>(m);
    const std::int64_t maxD = (N + M + 1) / 2;
    const std::int64_t offset = maxD;
    const auto length = static_cast<std::size_t>(2 * maxD + 2);
    forward_.assign(length, -1);
    backward_.assign(length, -1);
    forward_[static_cast<std::size_t>(offset + 1)] = 0;
    backward_[static_cast<std::size_t>(offset + 1)] = 0;
    const std::int64_t delta = N - M;
    // With an odd delta the frontiers first meet during a forward step, with an
    // even one during a backward step.
    const bool checkForward = (delta % 2) != 0;
    std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    const std::uint32_t* a = a_.data() + aLo;
    const std::uint32_t* b = b_.data() + bLo;
    auto at = [offset](std::vector<std::int64_t>& v, std::int64_t k) -> std::int64_t& {
      return v[static_cast<std::size_t>(offset + k)];
    };
    // The shortest difference of this range is d1 + d2 edits once the forward
    // frontier with d1 edits meets the backward one with d2.
    auto beyondLimit = [&limit](std::int64_t distance) {
      return limit && distance > 0 && static_cast<std::uint64_t>(distance) > *limit;
    };

    for (std::int64_t d = 0; d < maxD; ++d) {
      // No meeting so far: at least 2d - 1 edits are needed.
      if (beyondLimit(2 * d - 1)) return Split{Split::Outcome::TooLarge};
      for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        std::int64_t x1;
        if (k1 == -d || (k1 != d && at(forward_, k1 - 1) < at(forward_, k1 + 1))) {
          x1 = at(forward_, k1 + 1);
        } else {
          x1 = at(forward_, k1 - 1) + 1;
        }
        std::int64_t y1 = x1 - k1;
        while (x1 < N && y1 < M && a[x1] == b[y1]) {
          ++x1;
          ++y1;
        }
        at(forward_, k1) = x1;
        if (x1 > N) {
          k1end += 2;  // ran off the right of the graph
        } else if (y1 > M) {
          k1start += 2;  // ran off the bottom of the graph
        } else if (checkForward) {
          const std::int64_t k2 = delta - k1;
          if (k2 >= -maxD && k2 <= maxD + 1 && at(backward_, k2) != -1) {
            const std::int64_t x2 = N - at(backward_, k2);
            if (x1 >= x2) {
              if (beyondLimit(2 * d - 1)) return Split{Split::Outcome::TooLarge};
              return Split{Split::Outcome::At, x1, y1};
            }
          }
        }
      }
      for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        // Backward coordinates: x2 counts lines from the end of the old range.
        std::int64_t x2;
        if (k2 == -d || (k2 != d && at(backward_, k2 - 1) < at(backward_, k2 + 1))) {
          x2 = at(backward_, k2 + 1);
        } else {
          x2 = at(backward_, k2 - 1) + 1;
        }
        std::int64_t y2 = x2 - k2;
        while (x2 < N && y2 < M && a[N - x2 - 1] == b[M - y2 - 1]) {
          ++x2;
          ++y2;
        }
        at(backward_, k2) = x2;
        if (x2 > N) {
          k2end += 2;
        } else if (y2 > M) {
          k2start += 2;
        } else if (!checkForward) {
          const std::int64_t k1 = delta - k2;
          if (k1 >= -maxD && k1 <= maxD + 1 && at(forward_, k1) != -1) {
            const std::int64_t x1 = at(forward_, k1);
            const std::int64_t y1 = x1 - k1;
            if (x1 >= N - x2) {
              if (beyondLimit(2 * d)) return Split{Split::Outcome::TooLarge};
              return Split{Split::Outcome::At, x1, y1};
            }
          }
        }
      }
    }
    // The frontiers never met: the ranges share no line at all.
    if (beyondLimit(N + M)) return Split{Split::Outcome::TooLarge};
    return Split{Split::Outcome::NothingShared};
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  EditMarks& marks_;
  // Furthest x reached on each diagonal, reused between calls.
  std::vector<std::int64_t> forward_;
  std::vector<std::int64_t> backward_;
};

// Gives every distinct line a small number so the difference compares numbers.
class LineNumbers {
 public:
  // The numbers of lines[from, to).
  std::vector<std::uint32_t> number(const std::vector<std::string_view>& lines, std::size_t from,
                                    std::size_t to) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      auto [it, inserted] = ids_.try_emplace(lines[i], static_cast<std::uint32_t>(ids_.size()));
      numbers.push_back(it->second);
    }
    return numbers;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// One line of the edit script: its kind and its index in the old list (context
// and removed lines) or in the new list (added lines).
struct ScriptLine {
  DiffLine::Kind kind;
  std::size_t index;
};

// The edit script: removals, insertions and the common lines, laid out so that
// at each point removals come before insertions and insertions before the
// common line that follows them.
std::vector<ScriptLine> editScript(const std::vector<std::string_view>& oldLines,
                                   const std::vector<std::string_view>& newLines) {
  const std::size_t n = oldLines.size();
  const std::size_t m = newLines.size();
  EditMarks marks{std::vector<char>(n, 0), std::vector<char>(m, 0)};

  // The shared start and end are common lines whatever the middle holds; the
  // work budget applies to the middle alone, and only its lines are numbered.
  std::size_t head = 0;
  while (head < n && head < m && oldLines[head] == newLines[head]) ++head;
  std::size_t tail = 0;
  while (tail < n - head && tail < m - head && oldLines[n - 1 - tail] == newLines[m - 1 - tail]) {
    ++tail;
  }
  const std::size_t oldMiddle = n - head - tail;
  const std::size_t newMiddle = m - head - tail;
  if (oldMiddle + newMiddle > 0) {
    LineNumbers numbering;
    const std::vector<std::uint32_t> a = numbering.number(oldLines, head, n - tail);
    const std::vector<std::uint32_t> b = numbering.number(newLines, head, m - tail);
    EditMarks middle{std::vector<char>(oldMiddle, 0), std::vector<char>(newMiddle, 0)};
    MyersDiff myers(a, b, middle);
    const std::uint64_t limit = TextDiff::kWorkBudget / (oldMiddle + newMiddle);
    if (!myers.solve(0, oldMiddle, 0, newMiddle, limit)) {
      // Past the budget: the middle goes as one removed and one added block.
      std::fill(middle.removed.begin(), middle.removed.end(), 1);
      std::fill(middle.inserted.begin(), middle.inserted.end(), 1);
    }
    std::copy(middle.removed.begin(), middle.removed.end(),
              marks.removed.begin() + static_cast<std::ptrdiff_t>(head));
    std::copy(middle.inserted.begin(), middle.inserted.end(),
              marks.inserted.begin() + static_cast<std::ptrdiff_t>(head));
  }

  std::vector<ScriptLine> script;
  script.reserve(std::max(n, m));
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < n && marks.removed[i]) script.push_back({DiffLine::Kind::Removed, i++});
    if (j < m && marks.inserted[j]) {
      script.push_back({DiffLine::Kind::Added, j++});
      continue;
    }
    if (i < n && j < m) {
      script.push_back({DiffLine::Kind::Context, i});
      ++i;
      ++j;
      continue;
    }
    break;
  }
  return script;
}

}  // namespace

namespace TextDiff {

std::vector<DiffHunk> forTool(std::string_view name, const WireJSON& input,
                              const std::vector<DiffHunk>& patch) {
  if (!patch.empty()) return patch;
  auto member = [&input](std::string_view key) -> std::string_view {
    const WireJSON* value = input[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
  };
  if (name == "Edit") return hunks(member("old_string"), member("new_string"), 3);
  if (name == "Write") return addition(member("content"));
  return {};
}

std::vector<DiffHunk> hunks(std::string_view oldText, std::string_view newText, int context) {
  const std::vector<std::string_view> oldLines = splitLines(oldText);
  const std::vector<std::string_view> newLines = splitLines(newText);
  const std::vector<ScriptLine> script = editScript(oldLines, newLines);
  const std::size_t around = context > 0 ? static_cast<std::size_t>(context) : 0;

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t position = 0; position < script.size(); ++position) {
    if (script[position].kind == DiffLine::Kind::Context) continue;
    if (ranges.empty() || position - ranges.back().second > 2 * around) {
      ranges.emplace_back(position, position);
    } else {
      ranges.back().second = position;
    }
  }

  std::vector<DiffHunk> result;
  result.reserve(ranges.size());
  for (const auto& [first, last] : ranges) {
    const std::size_t from = first > around ? first - around : 0;
    const std::size_t to = std::min(last + around, script.size() - 1);
    DiffHunk hunk;
    hunk.lines.reserve(to - from + 1);
    for (std::size_t position = from; position <= to; ++position) {
      const ScriptLine& line = script[position];
      const std::string_view text =
          line.kind == DiffLine::Kind::Added ? newLines[line.index] : oldLines[line.index];
      hunk.lines.push_back(DiffLine{line.kind, std::string(text)});
    }
    result.push_back(std::move(hunk));
  }
  return result;
}

std::vector<DiffHunk> addition(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  if (lines.empty()) return {};
  DiffHunk hunk{.newStart = 1, .lines = {}};
  hunk.lines.reserve(lines.size());
  for (std::string_view line : lines) {
    hunk.lines.push_back(DiffLine{DiffLine::Kind::Added, std::string(line)});
  }
  return {std::move(hunk)};
}

}  // namespace TextDiff

}  // namespace varnel::core
