/*
 * Reads a question form off the terminal screen and works out the key presses that answer it.
 * parse() finds the lowest tab bar under a rule or border and takes the rows below it as a review
 * page or a question page, with the cursor, the choices and any text already typed. keys() counts
 * its moves from that state, so its result fits the screen that was parsed and goes stale once the
 * cursor moves. submitKeys() and keysToTab() serve the review page.
 */
#include "node/core/terminal/question_form.h"

#include <algorithm>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/claude_update.h"
#include "node/core/terminal/input_encoder.h"

namespace varnel::core {

namespace {

namespace text = base::text;

using Row = TerminalScreen::Row;

// In the arrowed bar a mark opens a tab's entry, and the check mark there belongs to the submit
// tab; as a suffix after a blank the same sign means answered.
constexpr std::string_view kTabOpen = "\u2610";
constexpr std::string_view kTabAnswered = "\u2612";
constexpr std::string_view kTabSubmit = "\u2714";
// The current CLI marks an answered tab, and the chosen answer of a page seen
// again, with a trailing check mark.
constexpr std::string_view kAnsweredSuffix = " \u2714";

// The free-text row's label while nothing is typed in it. A different label there is taken as text
// already typed.
bool isPlaceholder(std::string_view label) {
  return label == "Type something." || label == "Type something" || label == "Type something else";
}

std::int64_t count(std::string_view s) { return static_cast<std::int64_t>(text::graphemeCount(s)); }

std::string withoutAnsweredMark(std::string_view label) {
  if (label.ends_with(kAnsweredSuffix)) label.remove_suffix(kAnsweredSuffix.size());
  return std::string(text::trimmingWhitespace(label));
}

struct CheckBox {
  std::string_view prefix;
  bool checked;
};
constexpr CheckBox kCheckBoxes[] = {
    {"[ ] ", false}, {"[\u2714] ", true}, {"[\u2713] ", true}, {"[x] ", true}, {"[X] ", true}};

// The arrowed bar with marks.
std::optional<std::vector<QuestionForm::Tab>> markedTabBar(std::string_view line) {
  bool arrowed = false;
  if (line.starts_with("\u2190") && line.ends_with("\u2192")) {
    arrowed = true;
    line = line.substr(3, line.size() - 6);
  }
  struct Entry {
    std::string_view mark;
    std::string text;
  };
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < line.size()) {
    const text::Scalar scalar = text::decodeScalar(line, at);
    const std::string_view piece = line.substr(at, scalar.length);
    at += scalar.length;
    if (piece == kTabOpen || piece == kTabAnswered || piece == kTabSubmit) {
      entries.push_back(Entry{piece, {}});
    } else if (!entries.empty()) {
      entries.back().text += piece;
    } else if (piece != " ") {
      // Text ahead of the first mark means an ordinary line that happens to hold a mark, not a
      // bar.
      return std::nullopt;
    }
  }
  // The submit entry is dropped only from the end of an arrowed bar; a submit mark left elsewhere
  // refuses the line below. "← ☐ Color ☒ Size ✔ Submit →" gives Color, open, and Size, answered.
  if (arrowed && !entries.empty() && entries.back().mark == kTabSubmit) entries.pop_back();
  if (entries.empty()) return std::nullopt;
  std::vector<QuestionForm::Tab> tabs;
  for (const Entry& entry : entries) {
    if (entry.mark == kTabSubmit) return std::nullopt;
    QuestionForm::Tab tab{std::string(text::trimmingWhitespace(entry.text)),
                          entry.mark == kTabAnswered};
    if (tab.header.empty()) return std::nullopt;
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// The bar of the current CLI: "Ask", then the headers separated by runs of
// two or more spaces and a final "Submit"; or "Ask · Header" for one question.
std::optional<std::vector<QuestionForm::Tab>> labelledTabBar(std::string_view line) {
  const std::string_view trimmed = text::trimmingWhitespace(line);
  if (!trimmed.starts_with("Ask ")) return std::nullopt;
  // Keeps the blank after Ask, since what follows it tells the two layouts apart.
  std::string_view rest = trimmed.substr(3);
  auto makeTab = [](std::string_view header) {
    QuestionForm::Tab tab;
    tab.answered = header.ends_with(kAnsweredSuffix);
    tab.header = withoutAnsweredMark(header);
    return tab;
  };
  if (rest.starts_with(" \u00B7 ")) {
    QuestionForm::Tab tab = makeTab(text::trimmingWhitespace(rest.substr(4)));
    if (tab.header.empty()) return std::nullopt;
    return std::vector<QuestionForm::Tab>{tab};
  }
  if (!rest.starts_with("  ")) return std::nullopt;
  std::vector<std::string_view> entries;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // A single blank stays inside a header: "Ask  Shirt size ✔  Color  Submit" splits into "Shirt
    // size ✔", "Color" and "Submit".
    const std::size_t gap = rest.find("  ");
    entries.push_back(rest.substr(0, gap));
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap);
  }
  // The closing submit entry sets a bar apart from spaced text that starts with Ask; at least one
  // header must precede it.
  if (entries.size() < 2 || entries.back() != QuestionForm::submitTab) return std::nullopt;
  entries.pop_back();
  std::vector<QuestionForm::Tab> tabs;
  for (std::string_view entry : entries) {
    QuestionForm::Tab tab = makeTab(entry);
    if (tab.header.empty()) return std::nullopt;
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// One numbered row while the page is being read. checked comes from its box and chosen from the
// pointer; the last such row becomes the free-text row, the others the choices.
struct PageLine {
  std::string label;
  std::optional<std::string> description;
  bool checked = false;
  bool chosen = false;
  // The label is drawn in a plain style (known only with styles).
  bool plain = false;
};

// Reads the question up to a blank or numbered row, then the numbered rows with their
// descriptions, and settles the cursor at the end. Row s must not be blank, or no question is
// found. styled, when given, is looked up with the same indexes as rows.
std::optional<QuestionForm::Page> readPage(const std::vector<Row>& rows, std::size_t s,
                                           const std::vector<StyledLine>* styled) {
  auto plain = [&](std::size_t i) {
    return styled && i < styled->size() && TerminalScreen::showsPlainText((*styled)[i]);
  };
  std::vector<std::string> questionLines;
  std::size_t i = s;
  for (; i < rows.size(); ++i) {
    if (rows[i].inner.empty() || numberedOptionRow(rows[i])) break;
    questionLines.push_back(rows[i].inner);
  }
  if (questionLines.empty()) return std::nullopt;

  QuestionForm::Page page;
  std::vector<PageLine> lines;
  bool sawBlank = false;
  bool sawCheckBox = false;
  std::int64_t lastLabelColumn = 0;
  bool passedOverCarriedPointer = false;
  for (; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.isRule || row.isBorder || ClaudeUpdate::containsNotice(row.raw)) break;
    if (row.inner.empty()) {
      // Blank rows before the first option are passed over; after it, two in a row end the page.
      if (!lines.empty() && sawBlank) break;
      sawBlank = true;
      continue;
    }
    sawBlank = false;
    if (const auto option = numberedOptionRow(row)) {
      // The numbers must run 1, 2, 3. With a gap, a line's index would no longer be its place in
      // the list, and keys counted from it would land on the wrong row.
      if (*option->number != static_cast<std::int64_t>(lines.size()) + 1) return std::nullopt;
      PageLine line;
      std::string_view label = option->label;
      for (const CheckBox& box : kCheckBoxes) {
        if (label.starts_with(box.prefix)) {
          label.remove_prefix(box.prefix.size());
          line.checked = box.checked;
          page.multiSelect = true;
          sawCheckBox = true;
          break;
        }
      }
      line.label = withoutAnsweredMark(label);
      line.chosen = option->chosen();
      line.plain = plain(i);
      // Counts what precedes the label: "❯ 1. [ ] Red" is 12 long and its label with the box 7, so
      // the label starts at the indent + 5. The label's own length cancels out.
      lastLabelColumn = row.innerIndent + count(row.inner) - count(option->label);
      lines.push_back(std::move(line));
      continue;
    }
    if (lines.empty()) return std::nullopt;
    std::string_view rowText = row.inner;
    bool pointer = false;
    const text::Scalar first = text::decodeScalar(rowText, 0);
    const auto& pointers = TerminalScreen::pointers();
    if (std::find(pointers.begin(), pointers.end(), first.value) != pointers.end()) {
      pointer = true;
      rowText.remove_prefix(first.length);
      while (!rowText.empty() && rowText.front() == ' ') rowText.remove_prefix(1);
    }
    const std::int64_t column = row.innerIndent + count(row.inner) - count(rowText);
    // A box and its blank take 4 columns, so with the label at column 5 a row starting at 9 is
    // read as a description and one starting at 5 is not.
    if (sawCheckBox && column < lastLabelColumn + 4) {
      // The pointer may stand on the "Next" row of a multi-select page, which
      // the hint row below it follows.
      passedOverCarriedPointer = passedOverCarriedPointer || pointer;
      continue;
    }
    PageLine& last = lines.back();
    // Two plain rows in succession are a label that wrapped; without styles the second is read as
    // a description.
    if (last.plain && !last.description && plain(i)) {
      last.label = withoutAnsweredMark(last.label + " " + std::string(rowText));
      continue;
    }
    auto& description = last.description;
    description = description ? *description + " " + std::string(rowText) : std::string(rowText);
  }
  if (lines.empty()) return std::nullopt;
  const PageLine& last = lines.back();
  // The last numbered row is the free-text row and stays out of the choices: three rows make
  // choices 0 and 1, with free text at 2.
  for (std::size_t j = 0; j + 1 < lines.size(); ++j) {
    page.choices.push_back(
        QuestionForm::Choice{lines[j].label, lines[j].description, lines[j].checked});
  }
  if (!isPlaceholder(last.label)) page.typed = last.label;
  page.freeText = last.label;
  const auto n = static_cast<std::int64_t>(page.choices.size());
  std::optional<std::int64_t> cursor;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (lines[j].chosen) {
      cursor = static_cast<std::int64_t>(j);
      break;
    }
  }
  // No numbered row has the pointer. With n = 2, free text is position 2 and the Next row of a
  // multi-select page 3; if the pointer was not seen there either, the cursor is put at 4, and on
  // a single-select page at 3.
  if (!cursor) {
    if (page.multiSelect && passedOverCarriedPointer) {
      cursor = n + 1;
    } else {
      cursor = n + 1 + (page.multiSelect ? 1 : 0);
    }
  }
  page.cursor = *cursor;
  std::string question;
  for (const std::string& line : questionLines) {
    if (!question.empty()) question += ' ';
    question += line;
  }
  page.question = std::move(question);
  return page;
}

// Text rows before the first option are the review's lines, and the options must run on from 1
// with no blank or other row between them. Fewer than two options means this is no review page.
std::optional<QuestionForm::Review> readReview(const std::vector<Row>& rows, std::size_t start) {
  QuestionForm::Review review;
  for (std::size_t i = start; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (const auto option = numberedOptionRow(row)) {
      if (*option->number != static_cast<std::int64_t>(review.options.size()) + 1) break;
      if (option->chosen()) review.cursor = static_cast<std::int64_t>(review.options.size());
      review.options.push_back(option->label);
      continue;
    }
    if (!review.options.empty()) break;
    if (!row.inner.empty()) review.lines.push_back(row.inner);
  }
  if (review.options.size() < 2) return std::nullopt;
  if (!review.lines.empty() && review.lines.back().ends_with("?")) {
    review.question = review.lines.back();
    review.lines.pop_back();
  }
  return review;
}

// The tab the bar draws inverted: its index among the tabs, the number of
// tabs for the submit tab; nothing when no inverted run names one.
std::optional<std::int64_t> invertedTab(const StyledLine& bar,
                                        const std::vector<QuestionForm::Tab>& tabs) {
  for (const StyledLine::Run& run : bar.runs) {
    if (!run.inverse) continue;
    std::string_view name = text::trimmingWhitespace(run.text);
    for (std::string_view mark : {kTabOpen, kTabAnswered, kTabSubmit}) {
      if (name.starts_with(mark)) name = text::trimmingWhitespace(name.substr(mark.size()));
    }
    const std::string header = withoutAnsweredMark(name);
    if (header.empty()) continue;
    if (header == QuestionForm::submitTab) return static_cast<std::int64_t>(tabs.size());
    // The whole header must match; of two tabs with the same header the first is returned.
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i].header == header) return static_cast<std::int64_t>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts one or two digits, a dot, a blank and a label that is not empty: "12. Blue" passes, "1)
// Blue" and "123. Blue" do not. Callers read *number without a test because a result from here has
// one.
std::optional<TerminalScreen::Option> numberedOptionRow(const Row& row) {
  auto option = TerminalScreen::option(row.inner);
  if (!option || !option->number || option->digits < 1 || option->digits > 2 ||
      option->mark != '.' || !option->spaced || option->label.empty()) {
    return std::nullopt;
  }
  return option;
}

std::optional<std::vector<QuestionForm::Tab>> QuestionForm::tabBar(std::string_view line) {
  if (auto tabs = markedTabBar(line)) return tabs;
  return labelledTabBar(line);
}

std::optional<QuestionForm> QuestionForm::parse(const std::vector<Row>& rows,
                                                const std::vector<StyledLine>* styled) {
  // Styles are looked up by row index, so a list of another length is ignored as a whole.
  if (styled && styled->size() != rows.size()) styled = nullptr;
  // Goes from the bottom up, so an older form higher on the screen loses to the latest one. Row 0
  // is left out because a bar needs a rule or border above it.
  for (std::size_t k = rows.size(); k-- > 1;) {
    if (!rows[k - 1].isRule && !rows[k - 1].isBorder) continue;
    auto tabs = tabBar(rows[k].inner);
    if (!tabs) continue;
    std::size_t rulesBelow = 0;
    for (std::size_t i = k + 1; i < rows.size(); ++i) rulesBelow += rows[i].isRule ? 1 : 0;
    // Two rules below the bar are taken as those of an input box: the form is no longer the open
    // one.
    if (rulesBelow >= 2) return std::nullopt;
    std::size_t first = k + 1;
    while (first < rows.size() && rows[first].inner.empty()) ++first;
    if (first >= rows.size()) return std::nullopt;
    QuestionForm form;
    form.tabs = std::move(*tabs);
    if (styled) form.openTab = invertedTab((*styled)[k], form.tabs);
    // The review page is the submit tab's page, whatever the bar shows.
    auto withReview = [&](QuestionForm::Review review, std::string_view title) {
      review.title = std::string(title);
      form.review = std::move(review);
      form.openTab = static_cast<std::int64_t>(form.tabs.size());
      return form;
    };
    if (rows[first].inner == reviewTitle) {
      auto review = readReview(rows, first + 1);
      if (!review) return std::nullopt;
      return withReview(std::move(*review), reviewTitle);
    }
    // The current CLI's review page has no title: its first option submits.
    for (std::size_t i = first; i < rows.size() && !rows[i].isRule; ++i) {
      if (const auto option = numberedOptionRow(rows[i])) {
        if (option->number == 1 && option->label == "Submit answers") {
          auto review = readReview(rows, first);
          if (!review) return std::nullopt;
          return withReview(std::move(*review), reviewTitle);
        }
        // The first numbered row alone decides; another label there means a question page.
        break;
      }
    }
    auto page = readPage(rows, first, styled);
    if (!page) return std::nullopt;
    form.page = std::move(page);
    // A form of one question has no submit tab: the page shown is that question's, also
    // where the bar draws no tab inverted ("Ask · Queue").
    if (!form.openTab && form.tabs.size() == 1) form.openTab = 0;
    return form;
  }
  return std::nullopt;
}

// Splits an answer into choice labels and free text. Single-select takes it whole, as a label or
// else as text; multi-select cuts it at ", " and rejoins the unknown parts in order. With choices
// Red and Blue, "Red, pale green, Red, grey" gives the label Red once and the text "pale green,
// grey". An empty answer gives neither.
QuestionForm::Answer QuestionForm::Answer::make(std::string_view answer, const Page& page) {
  Answer result;
  auto isChoice = [&](std::string_view label) {
    return std::any_of(page.choices.begin(), page.choices.end(),
                       [&](const Choice& c) { return c.label == label; });
  };
  if (!page.multiSelect) {
    if (isChoice(answer)) {
      result.labels.emplace_back(answer);
    } else if (!answer.empty()) {
      result.text = std::string(answer);
    }
    return result;
  }
  std::vector<std::string> free;
  std::size_t at = 0;
  while (true) {
    const std::size_t cut = answer.find(", ", at);
    const std::string_view part =
        answer.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    if (isChoice(part)) {
      if (std::find(result.labels.begin(), result.labels.end(), part) == result.labels.end()) {
        result.labels.emplace_back(part);
      }
    } else if (!part.empty()) {
      free.emplace_back(part);
    }
    if (cut == std::string_view::npos) break;
    at = cut + 2;
  }
  if (!free.empty()) {
    std::string joined;
    for (const std::string& part : free) {
      if (!joined.empty()) joined += ", ";
      joined += part;
    }
    result.text = std::move(joined);
  }
  return result;
}

namespace {

// Turns a text of several lines into one line with a space per break. A carriage return followed
// by a line feed counts as one break, so it leaves one space and not two.
std::string spacedLines(std::string_view s) {
  std::string out;
  bool first = true;
  std::size_t at = 0;
  while (true) {
    std::size_t cut = at;
    while (cut < s.size() && s[cut] != '\n' && s[cut] != '\r') ++cut;
    if (!first) out += ' ';
    first = false;
    out.append(s.substr(at, cut - at));
    if (cut >= s.size()) break;
    at = cut + 1;
    if (s[cut] == '\r' && at < s.size() && s[at] == '\n') ++at;
  }
  return out;
}

void appendAll(std::vector<std::string>& keys, std::vector<std::string> more) {
  for (std::string& key : more) keys.push_back(std::move(key));
}

constexpr std::size_t kMaxDeletes = 500;

}  // namespace

// Works from the page's cursor, with p as the position reached by the keys so far. Positions 0 to
// n - 1 are the choices, n is the free-text row and n + 1 the row that finishes a multi-select
// page. Nothing is returned without a question page or for an empty single-select answer.
std::optional<std::vector<std::string>> QuestionForm::keys(std::string_view answerText) const {
  if (!page) return std::nullopt;
  const Answer answer = Answer::make(answerText, *page);
  std::optional<std::string> d;
  // A guest may type the answer: it must not become keystrokes.
  if (answer.text) d = spacedLines(InputEncoder::withoutControls(*answer.text));
  const auto n = static_cast<std::int64_t>(page->choices.size());
  std::int64_t p = page->cursor;
  std::vector<std::string> keys;
  auto erase = [&] {
    // One delete per grapheme rather than per byte, and no more than 500 of them.
    const std::size_t typed = page->typed ? text::graphemeCount(*page->typed) : 0;
    for (std::size_t i = 0; i < std::min(typed, kMaxDeletes); ++i) keys.emplace_back("\x7f");
  };
  if (!page->multiSelect) {
    if (!answer.labels.empty()) {
      for (std::int64_t i = 0; i < n; ++i) {
        if (page->choices[static_cast<std::size_t>(i)].label == answer.labels.front()) {
          appendAll(keys, TerminalKeys::choose(p, i));
          return keys;
        }
      }
    }
    if (!d) return std::nullopt;
    appendAll(keys, TerminalKeys::moves(p, n));
    // Text already on the page is confirmed as it stands. With "red" typed and "blue" wanted,
    // three deletes come first, then the word.
    if (page->typed != d) {
      erase();
      keys.push_back(*d);
    }
    keys.emplace_back(TerminalKeys::enter);
    return keys;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const Choice& choice = page->choices[static_cast<std::size_t>(i)];
    const bool wanted =
        std::find(answer.labels.begin(), answer.labels.end(), choice.label) != answer.labels.end();
    // Choosing a box flips it, so boxes already in the wanted state are left alone. p must follow,
    // as the next move starts there.
    if (choice.checked != wanted) {
      appendAll(keys, TerminalKeys::choose(p, i));
      p = i;
    }
  }
  // Also true when text is typed but none is wanted: it is erased and nothing takes its place.
  if (d != page->typed) {
    appendAll(keys, TerminalKeys::moves(p, n));
    erase();
    if (d) keys.push_back(*d);
    p = n;
  }
  appendAll(keys, TerminalKeys::choose(p, n + 1));
  return keys;
}

// Moves up by the cursor's own index to reach the first option, which submits: a cursor of 1 gives
// one up and then enter.
std::optional<std::vector<std::string>> QuestionForm::submitKeys() const {
  if (!review) return std::nullopt;
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < review->cursor; ++i) keys.emplace_back(TerminalKeys::up);
  keys.emplace_back(TerminalKeys::enter);
  return keys;
}

// The review page stands after the last tab, at position tabCount: with 3 tabs, reaching tab 1
// takes 3 - 1 = 2 steps back. Off the review page, or with an index out of range, the list is
// empty.
std::vector<std::string> QuestionForm::keysToTab(std::int64_t index) const {
  std::vector<std::string> keys;
  const auto tabCount = static_cast<std::int64_t>(tabs.size());
  if (!review || index < 0 || index >= tabCount) return keys;
  for (std::int64_t i = 0; i < tabCount - index; ++i) keys.emplace_back(previousTab);
  return keys;
}

}  // namespace varnel::core
