#pragma once
// MarkdownUnit: the smallest piece of a message a user can pick when copying
// part of a reply into a memo: a whole heading, paragraph, rule or HTML block,
// one content line of a code block, the header or one body row of a table.
// Each unit knows its place in the block tree of MarkdownParser::blocks, the
// source lines it covers, and what a cut through it must add around itself
// (the code block's fences, the table's header and delimiter rows).
// MarkdownUnitIndex finds a unit by its path and part.
//
//   MarkdownParser::units("Hello")   // {path {0}, no part, lines 0...0, wrap None}
//
// Thread safety: plain values.

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/one_of.h"

namespace varnel::core {

struct MarkdownUnit {
  // A closed range of 0-based lines of the message text.
  struct Lines {
    int first = 0;
    int last = 0;
    bool operator==(const Lines&) const = default;
  };
  struct Wrap : base::OneOf<Wrap> {
    // A line of a fenced code block: the opening fence's line and the closing
    // fence's line (absent when the block is never closed).
    struct Code {
      int open = 0;
      std::optional<int> close;
      bool operator==(const Code&) const = default;
    };
    // A row of a table with its header and delimiter lines.
    struct Table {
      int header = 0;
      int delimiter = 0;
      bool operator==(const Table&) const = default;
    };
    struct None {
      bool operator==(const None&) const = default;
    };
    using Value = std::variant<Code, Table, None>;
    Value value = None{};
    bool operator==(const Wrap&) const = default;
  };

  // Indexes down the block tree: the top-level block, then inside a list the
  // item and the block in the item, inside a quote the block in the quote.
  std::vector<int> path;
  // Absent for a whole block; the content line of a code block; 0 for a
  // table's header row, 1, 2, ... for its body rows.
  std::optional<int> part;
  Lines lines;
  Wrap wrap;
  bool operator==(const MarkdownUnit&) const = default;
};

class MarkdownUnitIndex {
 public:
  // Records the position of the first unit of each (path, part).
  explicit MarkdownUnitIndex(const std::vector<MarkdownUnit>& units);
  std::optional<std::size_t> index(const std::vector<int>& path, std::optional<int> part) const;

 private:
  std::map<std::pair<std::vector<int>, std::optional<int>>, std::size_t> positions_;
};

}  // namespace varnel::core
