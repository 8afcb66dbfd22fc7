// Fuzzes the markdown walk over chat texts: any text gives blocks and units
// without a crash or a deep recursion (nesting is flattened past a depth), every
// unit's path addresses a leaf block of the same text's blocks, its lines lie in
// the text, and a memo cut of the whole text succeeds whenever there are units.
//
//   markdown_fuzz fuzz/corpus/markdown -max_len=200000

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "node/core/markdown/auto_link.h"
#include "node/core/markdown/markdown_parser.h"
#include "node/core/transcript/memo_extract.h"

namespace {

using varnel::core::MarkdownBlock;

const MarkdownBlock* at(const std::vector<MarkdownBlock>& blocks, const std::vector<int>& path,
                        std::size_t from) {
  if (from >= path.size() || path[from] < 0 ||
      static_cast<std::size_t>(path[from]) >= blocks.size()) {
    return nullptr;
  }
  const MarkdownBlock& block = blocks[static_cast<std::size_t>(path[from])];
  if (from + 1 == path.size()) return &block;
  if (const auto* quote = block.as<MarkdownBlock::Quote>()) return at(quote->blocks, path, from + 1);
  if (const auto* list = block.as<MarkdownBlock::List>()) {
    if (from + 2 > path.size() || path[from + 1] < 0 ||
        static_cast<std::size_t>(path[from + 1]) >= list->items.size()) {
      return nullptr;
    }
    return at(list->items[static_cast<std::size_t>(path[from + 1])], path, from + 2);
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto blocks = varnel::core::MarkdownParser::blocks(text);
  const auto units = varnel::core::MarkdownParser::units(text);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' || c == '\r';
  for (const auto& unit : units) {
    const MarkdownBlock* block = at(blocks, unit.path, 0);
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(!block->is<MarkdownBlock::List>() && !block->is<MarkdownBlock::Quote>());
    FUZZ_CHECK(unit.lines.first >= 0 && unit.lines.first <= unit.lines.last);
    FUZZ_CHECK(static_cast<std::size_t>(unit.lines.last) < lines);
  }
  if (!units.empty()) {
    FUZZ_CHECK(varnel::core::MemoExtract::slice(text, std::nullopt, std::nullopt).has_value());
  }
  // Linking bare addresses never loses or adds text.
  const varnel::core::InlineRun run{.text = std::string(text), .style = {}, .link = {}};
  std::string joined;
  for (const auto& part : varnel::core::AutoLink::runs(run)) joined += part.text;
  FUZZ_CHECK(joined == text);
  return 0;
}
