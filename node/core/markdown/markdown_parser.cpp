/*
 * Turns markdown text into a tree of blocks or a flat list of units tied to source lines, with
 * cmark-gfm doing the parsing. blocks() and units() run the same Walk over the tree; a null unit
 * pointer selects block building, a vector selects unit collection. The walk keeps a path of
 * positions, pushed before a block or list item is entered and popped after it, so both modes
 * number blocks alike. Text inside a block goes through childRuns, merge and AutoLink::runs, in
 * that order, and isSafeLink decides which targets become links.
 */
#include "node/core/markdown/markdown_parser.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "node/core/markdown/auto_link.h"

namespace varnel::core {

namespace {

using Style = InlineRun::Style;
using Link = std::optional<std::string>;

// ---- cmark-gfm access ----

struct DocumentFree {
  // Freeing the root frees the whole tree, so no node pointer may be used after its Document is
  // gone.
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using Document = std::unique_ptr<cmark_node, DocumentFree>;

// The caller owns the returned tree. A null result is possible, and blocks() and units() answer it
// with an empty list.
Document parse(std::string_view text) {
  static std::once_flag registered;
  // Registration changes state shared by the whole process, while parse may run on several
  // threads. call_once makes the others wait until it is done, so the lookups below find the
  // extensions.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Smart punctuation rewrites text ("--" becomes an en dash), so the text of a run can differ
  // from the source; units point at source lines instead.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART);
  // Extensions are attached before any text is fed, since they take part in the parsing. The
  // autolink extension is not among them: bare addresses are linked later, in containerRuns.
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, extension);
    }
  }
  cmark_parser_feed(parser, text.data(), text.size());
  // The tree is taken over before the parser is freed and does not depend on it afterwards.
  Document document(cmark_parser_finish(parser));
  cmark_parser_free(parser);
  return document;
}

// Node types that come from extensions get their numbers at run time and cannot be case labels in
// a switch, so they are recognised by name.
bool typeIs(cmark_node* node, const char* name) {
  const char* type = cmark_node_get_type_string(node);
  return type && std::strcmp(type, name) == 0;
}

// A node without a literal gives a null pointer, which must not reach the std::string constructor;
// it becomes an empty string.
std::string literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string(text) : std::string();
}

// Removes one newline at most: "x\n\n" becomes "x\n", so a blank last line inside a code block
// survives.
std::string withoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The block kinds that become blocks, in the order they are tested.
enum class MarkdownKind { Heading, Paragraph, Code, BulletList, OrderedList, Quote, Table, Rule, Html, None };

MarkdownKind kindOf(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING: return MarkdownKind::Heading;
    case CMARK_NODE_PARAGRAPH: return MarkdownKind::Paragraph;
    case CMARK_NODE_CODE_BLOCK: return MarkdownKind::Code;
    case CMARK_NODE_LIST:
      return cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? MarkdownKind::OrderedList
                                                                  : MarkdownKind::BulletList;
    case CMARK_NODE_BLOCK_QUOTE: return MarkdownKind::Quote;
    case CMARK_NODE_THEMATIC_BREAK: return MarkdownKind::Rule;
    case CMARK_NODE_HTML_BLOCK: return MarkdownKind::Html;
    // None makes Walk::children pass over the node without using up a path position.
    default: return typeIs(node, "table") ? MarkdownKind::Table : MarkdownKind::None;
  }
}

// Converts cmark's 1-based lines to 0-based ones with an inclusive end. A node without a position
// gives nothing, and its caller then adds no unit.
std::optional<MarkdownUnit::Lines> sourceLines(cmark_node* node) {
  const int start = cmark_node_get_start_line(node);
  if (start <= 0) return std::nullopt;
  const int end = cmark_node_get_end_line(node);
  const int first = std::max(start - 1, 0);
  // An end column of 0 means the block ended before that line had any content, so the line is not
  // counted: start 3, end 6, column 0 gives first 2 and last 4, while a non-zero column gives last
  // 5.
  int last = cmark_node_get_end_column(node) == 0 && end > start ? end - 2 : end - 1;
  last = std::max(last, first);
  return MarkdownUnit::Lines{.first = first, .last = last};
}

// ---- inline runs ----

// All the text below a node as one string, walked without recursion (used past
// the depth limit).
std::string flatText(cmark_node* root) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    // Container nodes are also reported on exit; handling only the entry keeps the separators
    // below from being added twice.
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: out += literal(node); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += '\n'; break;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        // Starts each paragraph or heading on a new line, but adds nothing at the very start or
        // after an existing line break.
        if (!out.empty() && out.back() != '\n') out += '\n';
        break;
      default: break;
    }
  }
  cmark_iter_free(iter);
  return out;
}

Link safeTarget(const char* target, const Link& outer) {
  if (!target || !*target) return outer;
  if (!MarkdownParser::isSafeLink(target)) return outer;
  return std::string(target);
}

// Declared ahead because childRuns and inlineRuns call each other.
void inlineRuns(cmark_node* node, Style style, const Link& link, int depth,
                std::vector<InlineRun>& out);

void childRuns(cmark_node* parent, Style style, const Link& link, int depth,
               std::vector<InlineRun>& out) {
  for (cmark_node* child = cmark_node_first_child(parent); child;
       child = cmark_node_next(child)) {
    inlineRuns(child, style, link, depth, out);
  }
}

// Appends the runs of one node to out. Style and link are handed down and added to on the way, so
// a leaf carries everything its ancestors set: "b" in "*a **b***" arrives with italic and bold.
void inlineRuns(cmark_node* node, Style style, const Link& link, int depth,
                std::vector<InlineRun>& out) {
  // Bounds the recursion, since deeply nested emphasis could otherwise exhaust the stack. The run
  // keeps the style and link gathered so far; styles set at or below this node are lost.
  if (depth >= MarkdownParser::maxDepth) {
    out.push_back(InlineRun{.text = flatText(node), .style = style, .link = link});
    return;
  }
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
      out.push_back(InlineRun{.text = literal(node), .style = style, .link = link});
      return;
    case CMARK_NODE_CODE:
      out.push_back(InlineRun{.text = literal(node), .style = style.with(Style::code), .link = link});
      return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
      out.push_back(InlineRun{.text = "\n", .style = style, .link = link});
      return;
    case CMARK_NODE_EMPH: childRuns(node, style.with(Style::italic), link, depth + 1, out); return;
    case CMARK_NODE_STRONG: childRuns(node, style.with(Style::bold), link, depth + 1, out); return;
    case CMARK_NODE_LINK:
      childRuns(node, style, safeTarget(cmark_node_get_url(node), link), depth + 1, out);
      return;
    case CMARK_NODE_IMAGE: {
      const char* source = cmark_node_get_url(node);
      const Link target = safeTarget(source, link);
      // The count before the walk tells whether the alt text produced a run; out may already hold
      // runs of earlier nodes, so testing for empty would not do.
      const std::size_t before = out.size();
      childRuns(node, style, target, depth + 1, out);
      if (out.size() == before) {
        // No alt text: the source is the text; a script target stays text only.
        const bool safe = source && *source && MarkdownParser::isSafeLink(source);
        // An empty source gives an empty run here, which merge drops later.
        out.push_back(InlineRun{.text = source ? source : "",
                                .style = style,
                                .link = safe ? Link(source) : Link()});
      }
      return;
    }
    default:
      if (typeIs(node, "strikethrough")) {
        childRuns(node, style.with(Style::strikethrough), link, depth + 1, out);
      } else {
        // A node kind without a case of its own adds no style, but its children are still walked
        // so their text is kept.
        childRuns(node, style, link, depth + 1, out);
      }
  }
}

// Drops empty runs and joins neighbours that agree in both style and link. "a\nb" arrives as text,
// line break and text, and leaves as one run.
std::vector<InlineRun> merge(std::vector<InlineRun> runs) {
  std::vector<InlineRun> out;
  for (InlineRun& run : runs) {
    if (run.text.empty()) continue;
    // The test looks at the last run kept, not the last one read, so two equal runs with an empty
    // run between them are joined as well.
    if (!out.empty() && out.back().style == run.style && out.back().link == run.link) {
      out.back().text += run.text;
    } else {
      out.push_back(std::move(run));
    }
  }
  return out;
}

std::vector<InlineRun> containerRuns(cmark_node* container) {
  std::vector<InlineRun> raw;
  childRuns(container, Style{}, Link(), 0, raw);
  std::vector<InlineRun> out;
  // Merging comes before AutoLink so that an address is judged together with the text next to it
  // in the same run. The split results are not merged again.
  for (const InlineRun& run : merge(std::move(raw))) {
    std::vector<InlineRun> split = AutoLink::runs(run);
    out.insert(out.end(), std::make_move_iterator(split.begin()),
               std::make_move_iterator(split.end()));
  }
  return out;
}

// ---- the block walk shared by blocks() and units() ----

class Walk {
 public:
  // The vector belongs to the caller and must outlive the walk. Null means that blocks are built
  // and no units are recorded.
  explicit Walk(std::vector<MarkdownUnit>* units) : units_(units) {}

  // The blocks of a container's children; units appended on the way.
  std::vector<MarkdownBlock> children(cmark_node* parent, std::vector<int>& path, int depth) {
    std::vector<MarkdownBlock> out;
    int index = 0;
    for (cmark_node* child = cmark_node_first_child(parent); child;
         child = cmark_node_next(child)) {
      const MarkdownKind kind = kindOf(child);
      if (kind == MarkdownKind::None) continue;
      // The position advances only for nodes that become blocks. When blocks are built, each of
      // these yields one, so a path entry equals the index in the returned vector.
      path.push_back(index++);
      std::optional<MarkdownBlock> made = block(child, kind, path, depth);
      path.pop_back();
      // In unit mode block() returns nothing, so the result stays empty and the output is in
      // units_.
      if (made) out.push_back(std::move(*made));
    }
    return out;
  }

 private:
  bool wantBlocks() const { return units_ == nullptr; }

  // Records a block that is addressed as a whole, which is what an empty part means; code lines
  // and table rows carry a number instead.
  void wholeUnit(cmark_node* node, const std::vector<int>& path) {
    if (!units_) return;
    if (auto lines = sourceLines(node)) {
      units_->push_back(MarkdownUnit{.path = path, .part = std::nullopt, .lines = *lines,
                                     .wrap = {}});
    }
  }

  std::optional<MarkdownBlock> block(cmark_node* node, MarkdownKind kind, std::vector<int>& path,
                                     int depth) {
    // Only lists and quotes nest further blocks, so other kinds are handled normally even at the
    // depth limit.
    const bool nests = kind == MarkdownKind::BulletList || kind == MarkdownKind::OrderedList || kind == MarkdownKind::Quote;
    if (nests && depth >= MarkdownParser::maxDepth) {
      // Too deep to walk on: the rest is one paragraph of its text.
      wholeUnit(node, path);
      // The cut is made at the same depth in both modes, so the unit's path leads to the paragraph
      // returned below.
      if (!wantBlocks()) return std::nullopt;
      return MarkdownBlock::Paragraph{
          .runs = merge({InlineRun{.text = flatText(node), .style = {}, .link = {}}})};
    }
    switch (kind) {
      case MarkdownKind::Heading:
        wholeUnit(node, path);
        if (!wantBlocks()) return std::nullopt;
        return MarkdownBlock::Heading{.level = cmark_node_get_heading_level(node),
                                      .runs = containerRuns(node)};
      case MarkdownKind::Paragraph:
        wholeUnit(node, path);
        if (!wantBlocks()) return std::nullopt;
        return MarkdownBlock::Paragraph{.runs = containerRuns(node)};
      case MarkdownKind::Code: {
        codeUnits(node, path);
        if (!wantBlocks()) return std::nullopt;
        const char* info = cmark_node_get_fence_info(node);
        // The language is the whole info string, not just its first word. An empty one, as with
        // indented code, counts as no language.
        return MarkdownBlock::Code{
            .language = info && *info ? std::optional<std::string>(info) : std::nullopt,
            .text = withoutFinalNewline(literal(node))};
      }
      case MarkdownKind::BulletList:
      case MarkdownKind::OrderedList: {
        MarkdownBlock::List list{.ordered = kind == MarkdownKind::OrderedList,
                                 .start = kind == MarkdownKind::OrderedList
                                              ? cmark_node_get_list_start(node)
                                              : 1,
                                 .items = {}};
        // Items are counted separately and add their own path entry. In "- a\n- b" the second
        // paragraph has the path {0, 1, 0}: list, item, block.
        int index = 0;
        for (cmark_node* item = cmark_node_first_child(node); item;
             item = cmark_node_next(item)) {
          path.push_back(index++);
          list.items.push_back(itemBlocks(item, path, depth + 1));
          path.pop_back();
        }
        // The check follows the loop because walking the items is what records their units;
        // returning earlier would lose them.
        if (!wantBlocks()) return std::nullopt;
        return list;
      }
      case MarkdownKind::Quote: {
        // Runs in both modes, since the units of the quoted blocks are added during this call. The
        // quote gets no unit of its own.
        std::vector<MarkdownBlock> inner = children(node, path, depth + 1);
        if (!wantBlocks()) return std::nullopt;
        return MarkdownBlock::Quote{.blocks = std::move(inner)};
      }
      case MarkdownKind::Table: return table(node, path);
      case MarkdownKind::Rule:
        wholeUnit(node, path);
        if (!wantBlocks()) return std::nullopt;
        return MarkdownBlock::Rule{};
      case MarkdownKind::Html:
        wholeUnit(node, path);
        if (!wantBlocks()) return std::nullopt;
        // Raw HTML is kept as literal text and does not pass through containerRuns, so addresses
        // in it are not linked.
        return MarkdownBlock::Paragraph{
            .runs = {InlineRun{.text = withoutFinalNewline(literal(node)), .style = {}, .link = {}}}};
      case MarkdownKind::None: break;
    }
    return std::nullopt;
  }

  // The task mark becomes part of the first paragraph's text instead of a block of its own, so the
  // paths of the item's blocks do not shift.
  std::vector<MarkdownBlock> itemBlocks(cmark_node* item, std::vector<int>& path, int depth) {
    std::vector<MarkdownBlock> blocks = children(item, path, depth);
    if (!wantBlocks() || !typeIs(item, "tasklist") || blocks.empty()) return blocks;
    auto* paragraph = blocks.front().as<MarkdownBlock::Paragraph>();
    // An item that begins with another kind of block, such as code, is returned without a mark.
    if (!paragraph) return blocks;
    const bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
    std::vector<InlineRun> runs{InlineRun{.text = checked ? "☑ " : "☐ ", .style = {}, .link = {}}};
    runs.insert(runs.end(), paragraph->runs.begin(), paragraph->runs.end());
    // The mark joins a plain first run, giving "☐ later" as one run; before a styled or linked run
    // it stays separate.
    paragraph->runs = merge(std::move(runs));
    return blocks;
  }

  // Adds one unit per line of code, numbered from 0, with the fence lines in its wrap. An empty
  // block adds none.
  void codeUnits(cmark_node* node, const std::vector<int>& path) {
    if (!units_) return;
    const std::optional<MarkdownUnit::Lines> lines = sourceLines(node);
    if (!lines) return;
    const int first = lines->first;
    const int close = std::max(first, lines->last);
    const int span = close - first + 1;
    const std::string content = withoutFinalNewline(literal(node));
    // The final newline is already gone, so n lines hold n - 1 newlines, hence the added one.
    const int count =
        content.empty() ? 0 : static_cast<int>(std::count(content.begin(), content.end(), '\n')) + 1;
    int fenceLength = 0, fenceOffset = 0;
    char fenceChar = 0;
    // Only the parser knows whether a block is fenced: an indented block that
    // ends in blank lines spans as many lines as an unclosed fence would.
    const bool fenced = cmark_node_get_fenced(node, &fenceLength, &fenceOffset, &fenceChar) != 0;
    MarkdownUnit::Wrap wrap;
    int contentStart = first;
    if (fenced) {
      wrap.value = MarkdownUnit::Wrap::Code{
          .open = first, .close = span >= count + 2 ? std::optional<int>(close) : std::nullopt};
      // The content starts below the opening fence; an indented block has none and starts on its
      // first line.
      contentStart = first + 1;
    }
    for (int i = 0; i < count; ++i) {
      units_->push_back(MarkdownUnit{.path = path,
                                     .part = i,
                                     .lines = {.first = contentStart + i, .last = contentStart + i},
                                     .wrap = wrap});
    }
  }

  std::optional<MarkdownBlock> table(cmark_node* node, const std::vector<int>& path) {
    cmark_node* header = nullptr;
    std::vector<cmark_node*> rows;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      if (!header && cmark_gfm_extensions_get_table_row_is_header(row)) {
        header = row;
      } else {
        rows.push_back(row);
      }
    }
    if (units_ && header) {
      if (const auto headerLines = sourceLines(header)) {
        // The header and delimiter lines go into the wrap of each row's unit. In a GFM table the
        // delimiter is the line right after the header.
        const MarkdownUnit::Wrap wrap{
            .value = MarkdownUnit::Wrap::Table{.header = headerLines->first,
                                               .delimiter = headerLines->first + 1}};
        units_->push_back(MarkdownUnit{.path = path, .part = 0, .lines = *headerLines, .wrap = wrap});
        for (std::size_t j = 0; j < rows.size(); ++j) {
          if (const auto lines = sourceLines(rows[j])) {
            units_->push_back(MarkdownUnit{
                .path = path, .part = static_cast<int>(j) + 1, .lines = *lines, .wrap = wrap});
          }
        }
      }
    }
    if (!wantBlocks()) return std::nullopt;
    MarkdownBlock::Table out;
    const std::uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
    const std::uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
    for (std::uint16_t i = 0; i < columns; ++i) {
      // cmark-gfm gives one letter per column, or 0 where the delimiter row sets no alignment,
      // which becomes an empty optional.
      const std::uint8_t a = alignments ? alignments[i] : 0;
      out.alignments.push_back(a == 'l'   ? std::optional(TableAlignment::Left)
                               : a == 'c' ? std::optional(TableAlignment::Center)
                               : a == 'r' ? std::optional(TableAlignment::Right)
                                          : std::nullopt);
    }
    auto cells = [](cmark_node* row) {
      std::vector<MarkdownBlock::Cell> result;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        result.push_back(containerRuns(cell));
      }
      return result;
    };
    if (header) out.header = cells(header);
    for (cmark_node* row : rows) out.rows.push_back(cells(row));
    return out;
  }

  std::vector<MarkdownUnit>* units_;
};

}  // namespace

namespace MarkdownParser {

std::vector<MarkdownBlock> blocks(std::string_view text) {
  Document document = parse(text);
  if (!document) return {};
  std::vector<int> path;
  return Walk(nullptr).children(document.get(), path, 0);
}

std::vector<MarkdownUnit> units(std::string_view text) {
  Document document = parse(text);
  std::vector<MarkdownUnit> out;
  if (!document) return out;
  std::vector<int> path;
  Walk(&out).children(document.get(), path, 0);
  return out;
}

bool isSafeLink(std::string_view target) {
  // Browsers skip leading blanks and controls and ignore tabs and line breaks
  // inside a scheme, so "java\tscript:" is still a script.
  std::string scheme;
  // Collects the part before the first colon in lower case, leaving out blanks and controls
  // wherever they stand: " JavaScript:x" gives "javascript".
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20) {
      continue;
    }
    if (c == ':') break;
    scheme += static_cast<char>(std::tolower(byte));
    // The names tested below have at most 10 characters, so a longer scheme cannot match and a
    // long target need not be read to its end.
    if (scheme.size() > 16) return true;
  }
  // Without a colon there is no scheme. This comes before the name tests, so a relative target
  // that is just "javascript" is accepted.
  if (target.find(':') == std::string_view::npos) return true;
  if (scheme == "javascript" || scheme == "vbscript" || scheme == "livescript") return false;
  if (scheme == "data") {
    std::string rest;
    for (char c : target.substr(target.find(':') + 1)) {
      if (static_cast<unsigned char>(c) > 0x20) rest += static_cast<char>(std::tolower(c));
      // Fourteen characters are enough to tell "image/svg" from other image types, so a large data
      // target is not copied. "data:image/png;base64,AA" is accepted and "data:image/svg+xml,x" is
      // refused.
      if (rest.size() >= 14) break;
    }
    return rest.starts_with("image/") && !rest.starts_with("image/svg");
  }
  return true;
}

}  // namespace MarkdownParser

MarkdownUnitIndex::MarkdownUnitIndex(const std::vector<MarkdownUnit>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    // emplace leaves an existing key alone, so of several units with the same path and part the
    // first one counts.
    positions_.emplace(std::pair{units[i].path, units[i].part}, i);
  }
}

// The result is a position in the vector given to the constructor and means nothing for another
// one. An empty part is a key of its own and does not match part 0.
std::optional<std::size_t> MarkdownUnitIndex::index(const std::vector<int>& path,
                                                    std::optional<int> part) const {
  const auto found = positions_.find(std::pair{path, part});
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

}  // namespace varnel::core
