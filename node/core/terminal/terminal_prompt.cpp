#include "node/core/terminal/terminal_prompt.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/claude_update.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/session_defaults.h"

namespace varnel::core {

namespace {

namespace text = base::text;
using PromptRow = TerminalScreen::Row;

constexpr std::array<std::string_view, 8> kKindNames{
    "permission",   "sandboxNetwork", "mcpInput", "enterPlanMode",
    "planApproval", "heldMessage",    "question", "other"};

std::int64_t graphemesOf(std::string_view s) { return static_cast<std::int64_t>(text::graphemeCount(s)); }

struct Block {
  std::vector<TerminalPrompt::Option> options;
  std::int64_t selected = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  bool sideways = false;
};

// The styled runs of row i, when the screen carries them.
const StyledLine* styledRow(const TerminalScreen& screen, std::size_t i) {
  return screen.styled && i < screen.styled->size() ? &(*screen.styled)[i] : nullptr;
}

// The faint text at the end of the row, trimmed.
std::string trailingFaint(const StyledLine& line) {
  std::string tail;
  for (auto run = line.runs.rbegin(); run != line.runs.rend(); ++run) {
    if (!run->faint && !text::trimmingWhitespace(run->text).empty()) break;
    tail.insert(0, run->text);
  }
  return std::string(text::trimmingWhitespace(tail));
}

constexpr std::string_view kMiddleDot = "\u00B7";

std::string trimmedCopy(std::string_view s) { return std::string(text::trimmingWhitespace(s)); }

// An option row's label, without what stands beside it on the row: grey
// description text after " · " or a column gap, and the check mark of the
// current choice.
TerminalPrompt::Option splitOptionRow(std::string_view label, const StyledLine* styled) {
  TerminalPrompt::Option option{std::string(label), std::nullopt};
  // How the description taken from the grey tail joins what stands before it.
  std::string joiner = " ";
  const std::string tail = styled ? trailingFaint(*styled) : std::string();
  if (!tail.empty() && label.size() > tail.size() && label.ends_with(tail)) {
    std::string_view head = label.substr(0, label.size() - tail.size());
    std::string_view rest = tail;
    const std::string_view trimmedHead = text::trimmingWhitespace(head);
    bool separated = head.ends_with("  ");
    if (rest.starts_with(kMiddleDot)) {
      rest.remove_prefix(kMiddleDot.size());
      separated = true;
      joiner = " \u00B7 ";
    } else if (trimmedHead.ends_with(kMiddleDot)) {
      head = trimmedHead.substr(0, trimmedHead.size() - kMiddleDot.size());
      separated = true;
      joiner = " \u00B7 ";
    }
    if (separated && !text::trimmingWhitespace(head).empty() &&
        !text::trimmingWhitespace(rest).empty()) {
      option.label = trimmedCopy(head);
      option.detail = trimmedCopy(rest);
    }
  } else if (!styled) {
    // Without styles, the middle dot alone tells the description apart.
    const std::string dot = " " + std::string(kMiddleDot) + " ";
    const std::size_t at = label.find(dot);
    if (at != std::string_view::npos && at > 0 && at + dot.size() < label.size()) {
      option.label = trimmedCopy(label.substr(0, at));
      option.detail = trimmedCopy(label.substr(at + dot.size()));
      joiner = dot;
    }
  }
  // Columns (the model list) stand apart by a gap of two or more spaces; a
  // column in another colour ("Fable 5.2") leads the grey description.
  const std::size_t gap = option.label.find("  ");
  if (gap != std::string::npos) {
    std::string detail = trimmedCopy(std::string_view(option.label).substr(gap));
    option.label.resize(gap);
    if (!detail.empty()) {
      option.detail = option.detail ? detail + joiner + *option.detail : detail;
    }
  }
  for (std::string_view mark : {"\u2714", "\u2713"}) {
    if (option.label.ends_with(mark) && option.label.size() > mark.size()) {
      option.label =
          trimmedCopy(std::string_view(option.label).substr(0, option.label.size() - mark.size()));
    }
  }
  return option;
}

void addDetail(TerminalPrompt::Option& option, std::string_view more) {
  option.detail = option.detail ? *option.detail + " " + std::string(more) : std::string(more);
}

// The screen's width as its rules show it (they run from edge to edge); 0 when
// it shows none.
std::int64_t ruledWidth(const TerminalScreen& screen) {
  std::int64_t widest = 0;
  for (std::size_t r : screen.rules) {
    if (r < screen.rows.size())
      widest = std::max(widest, screen.rows[r].indent + TerminalScreen::width(screen.rows[r].text));
  }
  return widest;
}

// The row above was filled up to the edge: the first word of `row` did not fit
// after it, so `row` carries on the same text rather than starting a line of
// its own. A short row whose next line would not fit either (a narrow screen)
// proves nothing: the row above must also reach the last tenth of the width.
bool wrapsOnto(const PromptRow& above, const PromptRow& row, std::int64_t columns) {
  if (columns <= 0) return false;
  const std::int64_t room = columns - above.indent - TerminalScreen::width(above.text);
  return room < 1 + TerminalScreen::width(TerminalScreen::firstWord(row.text)) &&
         room * 10 <= columns;
}

std::optional<Block> numberedBlock(const TerminalScreen& screen) {
  const std::vector<PromptRow>& rows = screen.rows;
  const std::int64_t columns = ruledWidth(screen);
  std::optional<Block> candidate;
  std::optional<Block> open;
  std::int64_t pointerCount = 0;
  std::int64_t labelColumn = 0;
  bool previousBlank = false;
  bool previousInList = false;  // the row before was an option or continuation
  auto close = [&] {
    if (open && open->options.size() >= 2 && pointerCount == 1) candidate = std::move(open);
    open.reset();
    previousBlank = false;
    previousInList = false;
  };
  // Whether the last option's label is drawn in a plain style (not grey).
  bool labelPlain = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PromptRow& row = rows[i];
    const StyledLine* styled = styledRow(screen, i);
    const auto option = numberedOptionRow(row);
    if (option) labelPlain = styled && TerminalScreen::showsPlainText(*styled);
    if (option && option->number == 1) {
      close();
      open = Block{{splitOptionRow(option->label, styled)}, 0, i, i};
      pointerCount = option->chosen() ? 1 : 0;
      labelColumn = row.innerIndent + graphemesOf(row.inner) - graphemesOf(option->label);
      previousInList = true;
      continue;
    }
    if (!open) continue;
    if (option && *option->number == static_cast<std::int64_t>(open->options.size()) + 1) {
      open->options.push_back(splitOptionRow(option->label, styled));
      if (option->chosen()) {
        ++pointerCount;
        open->selected = *option->number - 1;
      }
      open->last = i;
      labelColumn = row.innerIndent + graphemesOf(row.inner) - graphemesOf(option->label);
      previousBlank = false;
      previousInList = true;
      continue;
    }
    if (option) {
      close();
      continue;
    }
    if (row.inner.empty()) {
      if (previousBlank) {
        close();
        continue;
      }
      previousBlank = true;
      previousInList = false;
      continue;
    }
    if (previousBlank || !previousInList) {
      close();
      continue;
    }
    if (row.innerIndent >= labelColumn && !row.isRule && !row.isBorder) {
      if (ClaudeUpdate::containsNotice(row.raw)) {
        close();
        continue;
      }
      // A label that wraps goes on in its own style; grey rows describe it. A
      // greyed label (or one without styles) looks like its description: it
      // goes on only where the row above it ran out of room.
      TerminalPrompt::Option& last = open->options.back();
      const bool plainRow = styled && TerminalScreen::showsPlainText(*styled);
      if (!last.detail && (labelPlain ? plainRow
                                      : !plainRow && wrapsOnto(rows[i - 1], row, columns))) {
        last.label += " " + row.inner;
      } else {
        addDetail(last, row.inner);
      }
      open->last = i;
      continue;
    }
    close();
  }
  close();
  return candidate;
}

bool startsWithPointer(std::string_view s) { return s.starts_with("\u276F"); }

std::optional<Block> plainBlock(const TerminalScreen& screen) {
  const std::vector<PromptRow>& rows = screen.rows;
  for (std::size_t p = rows.size(); p-- > 0;) {
    const PromptRow& row = rows[p];
    if (!row.inner.starts_with("\u276F ")) continue;
    if (numberedOptionRow(row)) continue;
    // The echo of a submitted prompt ("❯ /model", a prompt of several lines)
    // stands at the left edge; lists of choices are indented.
    if (row.indent == 0 && row.raw.starts_with("\u276F")) continue;
    if (p > 0 && rows[p - 1].isRule) return std::nullopt;
    const std::string label(text::trimmingWhitespace(std::string_view(row.inner).substr(3)));
    if (label.empty()) return std::nullopt;
    const std::int64_t column = row.innerIndent + graphemesOf(row.inner) - graphemesOf(label);
    auto fits = [&](const PromptRow& r) {
      return !r.inner.empty() && r.innerIndent == column && !startsWithPointer(r.inner) &&
             !r.inner.starts_with("\u23BF") && !r.isRule && !r.isBorder &&
             !ClaudeUpdate::containsNotice(r.raw);
    };
    // With styles known, a list may set its entries apart with single blank
    // rows and grey rows under each entry (the rewind list); those rows
    // describe the entry above and are no choices of their own.
    const bool styled = screen.styled.has_value();
    auto faint = [&](std::size_t i) {
      const StyledLine* line = styledRow(screen, i);
      return line && !TerminalScreen::showsPlainText(*line);
    };
    auto reach = [&](std::size_t from, int step) {
      std::size_t end = from;
      for (std::size_t i = from;;) {
        const std::size_t next = i + static_cast<std::size_t>(step);
        if (step < 0 ? i == 0 : next >= rows.size()) break;
        if (fits(rows[next])) {
          end = i = next;
          continue;
        }
        const std::size_t after = next + static_cast<std::size_t>(step);
        if (styled && rows[next].inner.empty() && (step < 0 ? next > 0 : after < rows.size()) &&
            fits(rows[after])) {
          end = i = after;
          continue;
        }
        break;
      }
      return end;
    };
    const std::size_t first = reach(p, -1);
    const std::size_t last = reach(p, 1);
    Block block;
    for (std::size_t i = first; i <= last; ++i) {
      if (i != p && !fits(rows[i])) continue;
      if (i != p && faint(i) && !block.options.empty()) {
        addDetail(block.options.back(), rows[i].inner);
        continue;
      }
      if (i == p) block.selected = static_cast<std::int64_t>(block.options.size());
      block.options.push_back(TerminalPrompt::Option{i == p ? label : rows[i].inner, std::nullopt});
    }
    if (block.options.size() < 2) return std::nullopt;
    block.first = first;
    block.last = last;
    return block;
  }
  return std::nullopt;
}

// A word of a row and the column it starts at.
struct PlacedWord {
  std::string_view word;
  std::int64_t column = 0;
};

std::vector<PlacedWord> placedWords(std::string_view line) {
  std::vector<PlacedWord> words;
  std::int64_t column = 0;
  std::size_t start = std::string_view::npos;
  std::int64_t startColumn = 0;
  std::size_t at = 0;
  for (std::string_view cluster : text::graphemes(line)) {
    if (cluster == " ") {
      if (start != std::string_view::npos)
        words.push_back({line.substr(start, at - start), startColumn});
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
      startColumn = column;
    }
    at += cluster.size();
    column += TerminalScreen::width(cluster);
  }
  if (start != std::string_view::npos) words.push_back({line.substr(start), startColumn});
  return words;
}

// The effort dialog's slider: a track of "─" with a "▲" on it above a row of
// level names. The level under the mark is the selected one; Left and Right
// move it.
std::optional<Block> sliderBlock(const std::vector<PromptRow>& rows) {
  constexpr std::string_view kMark = "\u25B2";
  for (std::size_t r = rows.size(); r-- > 0;) {
    if (r + 1 >= rows.size()) continue;
    const std::vector<PlacedWord> track = placedWords(rows[r].raw);
    if (track.empty() || track.front().word.find(kMark) == std::string_view::npos) continue;
    std::int64_t markColumn = track.front().column;
    bool onlyTrack = true;
    for (std::string_view cluster : text::graphemes(track.front().word)) {
      if (cluster == kMark) break;
      onlyTrack = onlyTrack && cluster == "\u2500";
      ++markColumn;
    }
    if (!onlyTrack) continue;
    Block block;
    std::int64_t best = -1;
    for (const PlacedWord& level : placedWords(rows[r + 1].raw)) {
      if (!EffortLevels::fromRawValue(level.word)) break;
      const std::int64_t length = static_cast<std::int64_t>(level.word.size());
      const std::int64_t distance = std::abs(2 * (level.column - markColumn) + length - 1);
      if (best < 0 || distance < best) {
        best = distance;
        block.selected = static_cast<std::int64_t>(block.options.size());
      }
      block.options.push_back(TerminalPrompt::Option{std::string(level.word), std::nullopt});
    }
    if (block.options.size() < 2) return std::nullopt;
    // The row of end labels ("Faster … Smarter") belongs to the slider.
    block.first = r > 0 && !rows[r - 1].inner.empty() && !rows[r - 1].isBorder ? r - 1 : r;
    block.last = r + 1;
    block.sideways = true;
    return block;
  }
  return std::nullopt;
}

// Rows of "╌" frame previews of files and commands; they carry no text.
bool isDashedSeparator(std::string_view s) {
  if (s.empty()) return false;
  for (text::Scalar scalar : text::Utf8Scalars(s)) {
    if (scalar.value != U'\u254C') return false;
  }
  return true;
}

TerminalPrompt::Kind promptKindOf(const std::optional<std::string>& title,
                            const std::optional<std::string>& question,
                            const std::vector<std::string>& body) {
  using Kind = TerminalPrompt::Kind;
  if (title) {
    if (*title == "Network request outside of sandbox") return Kind::SandboxNetwork;
    if (*title == "Enter plan mode?") return Kind::EnterPlanMode;
    if (*title == "Ready to code?" || *title == "Exit plan mode?") return Kind::PlanApproval;
    if (*title == "Held message from another session") return Kind::HeldMessage;
    if (title->find("MCP server") != std::string::npos) return Kind::McpInput;
  }
  for (const std::string& line : body) {
    if (line.find("MCP server") != std::string::npos) return Kind::McpInput;
  }
  if (question && question->starts_with("Do you want to")) return Kind::Permission;
  return Kind::Other;
}

void readText(TerminalPrompt& prompt, const std::vector<PromptRow>& rows, std::size_t from,
              std::size_t to) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < to; ++i) {
    const PromptRow& row = rows[i];
    if (row.inner.empty() || ClaudeUpdate::containsNotice(row.inner)) continue;
    if (row.isRule || row.isBorder || isDashedSeparator(row.inner)) continue;
    lines.push_back(row.inner);
  }
  prompt.title.reset();
  prompt.question.reset();
  prompt.body.clear();
  if (!lines.empty()) {
    prompt.title = lines.front();
    lines.erase(lines.begin());
  }
  if (!lines.empty() && lines.back().ends_with("?")) {
    prompt.question = lines.back();
    lines.pop_back();
  }
  if (lines.size() > 30) lines.resize(30);
  prompt.body = std::move(lines);
  prompt.kind = promptKindOf(prompt.title, prompt.question, prompt.body);
}

// The folder-trust dialog asks inside a paragraph ("Quick safety check: Is
// this a project you created or one you trust? (Like your own code, …"): its
// question is that sentence, without the lead-in before a colon.
std::optional<std::string> trustQuestion(const TerminalPrompt& prompt) {
  std::vector<std::string_view> lines;
  if (prompt.title) lines.emplace_back(*prompt.title);
  lines.insert(lines.end(), prompt.body.begin(), prompt.body.end());
  for (std::string_view line : lines) {
    const std::size_t mark = line.find('?');
    if (mark == std::string_view::npos) continue;
    std::string_view sentence = line.substr(0, mark + 1);
    const std::size_t colon = sentence.rfind(": ");
    if (colon != std::string_view::npos) sentence.remove_prefix(colon + 2);
    return trimmedCopy(sentence);
  }
  return std::nullopt;
}

std::string normalisedForStanding(std::string_view s) {
  std::string lower = text::lowercased(s);
  std::string out;
  out.reserve(lower.size());
  for (text::Scalar scalar : text::Utf8Scalars(lower)) {
    if (text::isWhitespace(scalar.value)) continue;
    text::appendUtf8(out, scalar.value == U'\u2019' ? U'\'' : scalar.value);
  }
  return out;
}

// The phrases by which an option grants a standing permission, normalised.
// Beside the classic wordings, the current CLI offers "Yes, and always allow
// access to <dir> from this project", "Yes, and allow access to <dir> and
// <cmd> commands" and "Yes, and allow all edits during this session".
// Trusting the folder of the folder-trust dialog lets the agent run what the
// folder holds without asking, now and in every later session there.
constexpr std::array<std::string_view, 8> kStandingPhrases{
    "don'taskagain", "don'task",       "duringthissession", "allowall",
    "alwaysallow",   "allowaccessto",  "forthissession",    "itrustthisfolder"};

// Modes that accept on their own: switching to one is a standing grant.
constexpr std::array<std::string_view, 4> kAcceptingModes{"automode", "acceptedits", "auto-accept",
                                                          "bypasspermissions"};

// Modes that go on asking: switching to one grants nothing, however the
// option goes on ("Yes, manually approve edits for this session").
constexpr std::array<std::string_view, 4> kAskingModes{"defaultmode", "askeachtime",
                                                       "manuallyapprove", "manualmode"};

bool mentionsAny(std::string_view normalised, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return normalised.find(p) != std::string::npos; });
}

constexpr std::array<std::string_view, 16> kPaidPhrases{
    "usage limit",  "plan limit",     "rate limit",     "extra usage",
    "usage credit", "buy usage",      "buy more",       "upgrade your plan",
    "upgrade plan", "upgrade to max", "upgrade to pro", "upgrade to team",
    "billing",      "purchase",       "subscription",   "pay-as-you-go"};

std::string squeezedLower(std::string_view s) {
  const std::string lower = text::lowercased(s);
  std::string out;
  bool pendingSpace = false;
  for (text::Scalar scalar : text::Utf8Scalars(lower)) {
    if (text::isWhitespace(scalar.value)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    text::appendUtf8(out, scalar.value);
  }
  return out;
}

bool asksForPayment(const TerminalPrompt& prompt) {
  std::vector<std::string_view> texts;
  if (prompt.title) texts.push_back(*prompt.title);
  if (prompt.question) texts.push_back(*prompt.question);
  for (const auto& option : prompt.options) {
    texts.push_back(option.label);
    if (option.detail) texts.push_back(*option.detail);
  }
  for (std::string_view t : texts) {
    const std::string squeezed = squeezedLower(t);
    for (std::string_view phrase : kPaidPhrases) {
      if (squeezed.find(phrase) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view TerminalPrompt::rawValue(Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<TerminalPrompt::Kind> TerminalPrompt::kindFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == raw) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::optional<TerminalPrompt> TerminalPrompt::detect(const std::vector<std::string>& lines) {
  return detect(TerminalScreen(lines));
}

std::optional<TerminalPrompt> TerminalPrompt::detect(const TerminalScreen& screen) {
  const std::vector<PromptRow>& rows = screen.rows;
  if (auto form = QuestionForm::parse(rows, screen.styled ? &*screen.styled : nullptr)) {
    return fromForm(*form);
  }
  std::optional<Block> block = numberedBlock(screen);
  if (!block) block = plainBlock(screen);
  if (!block) block = sliderBlock(rows);
  if (!block) return std::nullopt;
  std::size_t rulesBelow = 0;
  for (std::size_t rule : screen.rules) rulesBelow += rule > block->last ? 1 : 0;
  if (rulesBelow >= 2) return std::nullopt;

  // The dialog's text runs from its top edge down to the options, however
  // tall a preview (a diff, a long plan) makes it.
  const std::size_t f = block->first;
  std::optional<std::size_t> border;
  for (std::size_t i = f; i-- > 0;) {
    if (rows[i].isBorder) {
      border = i;
      break;
    }
  }
  TerminalPrompt prompt;
  readText(prompt, rows, border ? *border + 1 : (f >= 12 ? f - 12 : 0), f);
  if (prompt.kind == Kind::Other) {
    // "Ready to code?" puts its options under an indented rule of its own, so
    // the text above that rule is only the closing question. Its title stands
    // higher up, under the dialog's top edge.
    for (std::size_t i = f; i-- > 0;) {
      if (rows[i].inner == "Ready to code?" || rows[i].inner == "Exit plan mode?") {
        readText(prompt, rows, i, f);
        break;
      }
      if (rows[i].isBorder && !rows[i].isRule) break;
    }
  }
  if (!prompt.question && FolderTrustPrompt::detect(screen)) prompt.question = trustQuestion(prompt);
  prompt.options = std::move(block->options);
  prompt.selected = block->selected;
  prompt.sideways = block->sideways;
  return prompt;
}

TerminalPrompt TerminalPrompt::fromForm(const QuestionForm& form) {
  TerminalPrompt prompt;
  prompt.kind = Kind::Question;
  prompt.form = form;
  if (form.page) {
    prompt.question = form.page->question;
    for (const auto& choice : form.page->choices) {
      prompt.options.push_back(Option{choice.label, choice.description});
    }
    // The free-text row is a choice of its own: the keys to any option start
    // from the cursor's row, wherever it stands (also on a multi-select
    // page's "Next" row below the options).
    prompt.options.push_back(Option{form.page->freeText, std::nullopt});
    prompt.selected = form.page->cursor;
  } else if (form.review) {
    prompt.title = form.review->title;
    prompt.question = form.review->question;
    prompt.body = form.review->lines;
    for (const auto& label : form.review->options) prompt.options.push_back(Option{label, {}});
    prompt.selected = form.review->cursor;
  }
  return prompt;
}

std::string TerminalPrompt::signature() const {
  std::string out;
  if (form) {
    out = "question form";
    for (const auto& tab : form->tabs) out += "\n" + tab.header;
    return out;
  }
  // The body (the command, the file, the edit) is part of what an answer answers: another
  // request of the same tool asks the same question with the same options.
  out = title.value_or("");
  for (const auto& line : body) out += "\n" + line;
  out += "\n" + question.value_or("");
  for (const auto& option : options) out += "\n" + option.label;
  return out;
}

std::vector<std::string> TerminalPrompt::keys(std::int64_t index) const {
  if (!sideways) return TerminalKeys::choose(selected, index);
  std::vector<std::string> keys;
  const std::string_view key = selected < index ? TerminalKeys::right : TerminalKeys::left;
  for (std::int64_t i = std::min(selected, index); i < std::max(selected, index); ++i) {
    keys.emplace_back(key);
  }
  keys.emplace_back(TerminalKeys::enter);
  return keys;
}

bool TerminalPrompt::isPromptNotification(std::optional<std::string_view> type) {
  static constexpr std::array<std::string_view, 13> kInformational{"idle_prompt",
                                                                   "auth_success",
                                                                   "agent_completed",
                                                                   "push_notification",
                                                                   "computer_use_enter",
                                                                   "computer_use_exit",
                                                                   "quota_auto_resume_fired",
                                                                   "quota_auto_resume_stale",
                                                                   "quota_auto_resume_disabled",
                                                                   "model_refusal_fallback",
                                                                   "auth_storage_failure",
                                                                   "elicitation_complete",
                                                                   "elicitation_response"};
  if (!type) return true;
  return std::find(kInformational.begin(), kInformational.end(), *type) == kInformational.end();
}

bool TerminalPrompt::grantsStanding(std::string_view t) {
  const std::string normalised = normalisedForStanding(t);
  if (mentionsAny(normalised, kAcceptingModes)) return true;
  if (mentionsAny(normalised, kAskingModes)) return false;
  return mentionsAny(normalised, kStandingPhrases);
}

bool TerminalPrompt::grantsStanding(std::string_view label,
                                    std::optional<std::string_view> detail) {
  if (!detail) return grantsStanding(label);
  std::string joined(label);
  joined += ' ';
  joined += *detail;
  return grantsStanding(joined);
}

bool TerminalPrompt::Option::grantsStanding() const {
  return TerminalPrompt::grantsStanding(
      label, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
}

bool TerminalPrompt::guestAnswerable() const {
  switch (kind) {
    case Kind::Permission:
    case Kind::SandboxNetwork:
    case Kind::EnterPlanMode:
    case Kind::PlanApproval:
    case Kind::Question:
      return !asksForPayment(*this);
    case Kind::McpInput:
    case Kind::HeldMessage:
    case Kind::Other:
      return false;
  }
  return false;
}

bool TerminalPrompt::guestMayChoose(std::int64_t index) const {
  if (!guestAnswerable() || index < 0 || index >= static_cast<std::int64_t>(options.size())) {
    return false;
  }
  const Option& option = options[static_cast<std::size_t>(index)];
  if (option.grantsStanding()) return false;
  if (kind == Kind::Question) return true;  // a form's choices answer the question once
  const std::string_view label = option.label;
  if (label == "Yes" || label == "No") return true;
  // A refusal never grants anything: "No, and tell Claude what to do differently".
  return label.starts_with("No,") || label.starts_with("No ");
}

}  // namespace varnel::core
