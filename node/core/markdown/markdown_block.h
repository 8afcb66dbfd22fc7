#pragma once
// MarkdownBlock and InlineRun: one message's markdown as a small value tree:
// blocks (headings, paragraphs, code, lists, quotes, tables, rules) holding runs
// of text with their styles and link targets. MarkdownParser::blocks builds it.
//
//   MarkdownParser::blocks("**a** b")
//   // {Paragraph{{InlineRun{"a", Bold}, InlineRun{" b", {}}}}}
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/one_of.h"

namespace varnel::core {

struct InlineRun {
  // An option set of styles that apply to the whole run.
  struct Style {
    static constexpr std::uint8_t bold = 1;
    static constexpr std::uint8_t italic = 2;
    static constexpr std::uint8_t code = 4;
    static constexpr std::uint8_t strikethrough = 8;
    std::uint8_t rawValue = 0;
    bool contains(std::uint8_t flag) const { return (rawValue & flag) != 0; }
    Style with(std::uint8_t flag) const { return Style{static_cast<std::uint8_t>(rawValue | flag)}; }
    bool operator==(const Style&) const = default;
  };

  std::string text;                 // line breaks as "\n"
  Style style{};
  std::optional<std::string> link{};  // the target when the run is (part of) a link or image
  bool operator==(const InlineRun&) const = default;
};

enum class TableAlignment { Left, Center, Right };

struct MarkdownBlock : base::OneOf<MarkdownBlock> {
  using Cell = std::vector<InlineRun>;
  struct Heading {
    int level = 1;
    std::vector<InlineRun> runs;
    bool operator==(const Heading&) const = default;
  };
  struct Paragraph {
    std::vector<InlineRun> runs;
    bool operator==(const Paragraph&) const = default;
  };
  struct Code {
    std::optional<std::string> language;
    std::string text;
    bool operator==(const Code&) const = default;
  };
  struct List {
    bool ordered = false;
    int start = 1;
    std::vector<std::vector<MarkdownBlock>> items;  // one array of blocks per item
    bool operator==(const List&) const;
  };
  struct Quote {
    std::vector<MarkdownBlock> blocks;
    bool operator==(const Quote&) const;
  };
  struct Table {
    std::vector<std::optional<TableAlignment>> alignments;
    std::vector<Cell> header;
    std::vector<std::vector<Cell>> rows;
    bool operator==(const Table&) const = default;
  };
  struct Rule {
    bool operator==(const Rule&) const = default;
  };

  using Value = std::variant<Heading, Paragraph, Code, List, Quote, Table, Rule>;
  Value value;

  template <class Case>
  requires std::is_constructible_v<Value, Case&&> MarkdownBlock(Case&& block)  // NOLINT
      : value(std::forward<Case>(block)) {}

  bool operator==(const MarkdownBlock&) const = default;
};

inline bool MarkdownBlock::List::operator==(const List& other) const {
  return ordered == other.ordered && start == other.start && items == other.items;
}
inline bool MarkdownBlock::Quote::operator==(const Quote& other) const {
  return blocks == other.blocks;
}

}  // namespace varnel::core
