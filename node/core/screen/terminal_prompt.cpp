/*
 * Finds the dialog that the CLI shows on a terminal screen and turns it into a TerminalPrompt.
 * detect tries a question form first, then a numbered list, then a list marked just by the
 * pointer; the rows above a list give title, body and question, and from these the kind is chosen.
 * Later methods judge the result: whether a guest may answer, and with which options. These
 * judgements rest on phrases found in the text, so a new wording in the dialogs means a change to
 * the tables and comparisons here.
 */
#include "node/core/screen/terminal_prompt.h"

#include <algorithm>
#include <array>

#include "base/text/case_mapping.h"
#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/launch/claude_update.h"

namespace varnel::core {

namespace {

namespace text = base::text;
using PromptRow = TerminalScreen::Row;

// rawValue uses the Kind as index into this table and kindFromRawValue casts the index back, so
// the order must be that of the enum, and a new Kind needs its name at the same place.
constexpr std::array<std::string_view, 8> kKindNames{
    "permission",   "sandboxNetwork", "mcpInput", "enterPlanMode",
    "planApproval", "heldMessage",    "question", "other"};

std::int64_t graphemesOf(std::string_view s) { return static_cast<std::int64_t>(text::graphemeCount(s)); }

// A list found on the screen. first and last are row indexes, both inclusive; selected counts
// options from 0.
struct Block {
  std::vector<TerminalPrompt::Option> options;
  std::int64_t selected = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

// Walks the rows once from the top. A row numbered 1 starts a new list, the next number extends
// it, and rows that don't fit end it. A finished list replaces the candidate found before, so the
// lowest valid one on the screen wins.
std::optional<Block> numberedBlock(const std::vector<PromptRow>& rows) {
  std::optional<Block> candidate;
  std::optional<Block> open;
  std::int64_t pointerCount = 0;
  std::int64_t labelColumn = 0;
  bool previousBlank = false;
  bool previousInList = false;  // the row before was an option or continuation
  auto close = [&] {
    // A lone numbered line, or a list without exactly one pointer, is taken as plain text, such as
    // numbered steps in a reply.
    if (open && open->options.size() >= 2 && pointerCount == 1) candidate = std::move(open);
    open.reset();
    previousBlank = false;
    previousInList = false;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PromptRow& row = rows[i];
    const auto option = numberedOptionRow(row);
    if (option && option->number == 1) {
      close();
      open = Block{{TerminalPrompt::Option{option->label, std::nullopt}}, 0, i, i};
      pointerCount = option->chosen() ? 1 : 0;
      // The column where the label begins. With inner text "❯ 1. Yes" at indent 1 and label "Yes",
      // this is 1 + 8 - 3 = 6; a row that starts at column 6 or further right can continue the
      // option.
      labelColumn = row.innerIndent + graphemesOf(row.inner) - graphemesOf(option->label);
      previousInList = true;
      continue;
    }
    if (!open) continue;
    if (option && *option->number == static_cast<std::int64_t>(open->options.size()) + 1) {
      open->options.push_back(TerminalPrompt::Option{option->label, std::nullopt});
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
      // One blank row may stand between options; two in a row end the list.
      if (previousBlank) {
        close();
        continue;
      }
      previousBlank = true;
      previousInList = false;
      continue;
    }
    // After a blank row just an option may follow, so text below the list is not taken as a
    // detail.
    if (previousBlank || !previousInList) {
      close();
      continue;
    }
    if (row.innerIndent >= labelColumn && !row.isRule && !row.isBorder) {
      if (ClaudeUpdate::containsNotice(row.raw)) {
        close();
        continue;
      }
      auto& detail = open->options.back().detail;
      // Details of several rows join with a space: "Saves the" and "file" give "Saves the file".
      detail = detail ? *detail + " " + row.inner : row.inner;
      open->last = i;
      continue;
    }
    close();
  }
  close();
  return candidate;
}

bool startsWithPointer(std::string_view s) { return s.starts_with("\u276F"); }

// Starts at the bottom and takes the lowest indented pointer row, then widens up and down over
// rows whose text begins in the label's column. Options in such a list carry no number, so
// alignment is what holds them together.
std::optional<Block> plainBlock(const std::vector<PromptRow>& rows) {
  for (std::size_t p = rows.size(); p-- > 0;) {
    const PromptRow& row = rows[p];
    if (!row.inner.starts_with("\u276F ")) continue;
    if (numberedOptionRow(row)) continue;
    // The echo of a submitted prompt ("❯ /model", a prompt of several lines)
    // stands at the left edge; lists of choices are indented.
    if (row.indent == 0 && row.raw.starts_with("\u276F")) continue;
    // A rule right above means the pointer belongs to the input box, so there is no list to
    // answer.
    if (p > 0 && rows[p - 1].isRule) return std::nullopt;
    const std::string label(text::trimmingWhitespace(std::string_view(row.inner).substr(3)));
    if (label.empty()) return std::nullopt;
    const std::int64_t column = row.innerIndent + graphemesOf(row.inner) - graphemesOf(label);
    auto fits = [&](const PromptRow& r) {
      return !r.inner.empty() && r.innerIndent == column && !startsWithPointer(r.inner) &&
             !r.inner.starts_with("\u23BF") && !r.isRule && !r.isBorder &&
             !ClaudeUpdate::containsNotice(r.raw);
    };
    std::size_t first = p;
    while (first > 0 && fits(rows[first - 1])) --first;
    std::size_t last = p;
    while (last + 1 < rows.size() && fits(rows[last + 1])) ++last;
    if (last - first + 1 < 2) return std::nullopt;
    Block block;
    for (std::size_t i = first; i <= last; ++i) {
      block.options.push_back(TerminalPrompt::Option{i == p ? label : rows[i].inner, std::nullopt});
    }
    block.selected = static_cast<std::int64_t>(p - first);
    block.first = first;
    block.last = last;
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

// The title is looked at first, then the body, then the question. An MCP server named in the body
// thus wins over a question that starts with "Do you want to", and text that matches nothing gives
// Other, which a guest can't answer.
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

// Takes the rows from from up to but not including to. The first line left becomes the title, and
// a last line ending in ? the question. A single line "Do you want to proceed?" is therefore a
// title, and the question stays unset.
void readText(TerminalPrompt& prompt, const std::vector<PromptRow>& rows, std::size_t from,
              std::size_t to) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < to; ++i) {
    const PromptRow& row = rows[i];
    if (row.inner.empty() || ClaudeUpdate::containsNotice(row.inner)) continue;
    if (row.isRule || row.isBorder || isDashedSeparator(row.inner)) continue;
    lines.push_back(row.inner);
  }
  // detect may call this twice on the same prompt, so what the first reading left must go.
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

// Drops white space altogether and makes the curly apostrophe straight, so spacing and line breaks
// don't hide a phrase: "Don’t ask  again" becomes don'taskagain.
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
// <cmd> commands" and "Yes, and switch to accept edits ... for this session".
constexpr std::array<std::string_view, 11> kStandingPhrases{
    "don'taskagain", "don'task",          "duringthissession", "auto-accept",
    "automode",      "bypasspermissions", "allowall",          "alwaysallow",
    "allowaccessto", "forthissession",    "andswitchto"};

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
      // A space is noted here and written before the next character, so leading and trailing white
      // space is dropped: "  Buy   more " gives "buy more".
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
  if (auto form = QuestionForm::parse(rows)) return fromForm(*form);
  std::optional<Block> block = numberedBlock(rows);
  if (!block) block = plainBlock(rows);
  if (!block) return std::nullopt;
  // Two rules below the list are the frame of the input box: the list is then part of the text
  // above it and waits for no answer.
  std::size_t rulesBelow = 0;
  for (std::size_t rule : screen.rules) rulesBelow += rule > block->last ? 1 : 0;
  if (rulesBelow >= 2) return std::nullopt;

  const std::size_t f = block->first;
  // The search goes up at most 40 rows: for f = 50 it covers rows 49 to 10, for f = 30 rows 29 to
  // 0.
  const std::size_t lowest = f >= 40 ? f - 40 : 0;
  std::optional<std::size_t> border;
  for (std::size_t i = f; i-- > lowest;) {
    if (rows[i].isBorder) {
      border = i;
      break;
    }
  }
  TerminalPrompt prompt;
  // The text begins below the nearest border. Without one, up to 12 rows above the list are taken.
  readText(prompt, rows, border ? *border + 1 : (f >= 12 ? f - 12 : 0), f);
  if (prompt.kind == Kind::Other) {
    // "Ready to code?" puts its options under an indented rule of its own, so
    // the text above that rule is only the closing question. Its title stands
    // higher up, under the dialog's top edge.
    for (std::size_t i = f; i-- > lowest;) {
      if (rows[i].inner == "Ready to code?" || rows[i].inner == "Exit plan mode?") {
        readText(prompt, rows, i, f);
        break;
      }
      if (rows[i].isBorder && !rows[i].isRule) break;
    }
  }
  prompt.options = std::move(block->options);
  prompt.selected = block->selected;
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
    const auto n = static_cast<std::int64_t>(form.page->choices.size());
    // A cursor beyond the choices is pulled back to the last one: 3 choices and cursor 3 give 2,
    // and no choices with cursor 0 give 0.
    prompt.selected = std::min(form.page->cursor, n > 0 ? n - 1 : 0);
  } else if (form.review) {
    prompt.title = std::string(QuestionForm::reviewTitle);
    prompt.question = form.review->question;
    prompt.body = form.review->lines;
    for (const auto& label : form.review->options) prompt.options.push_back(Option{label, {}});
    prompt.selected = form.review->cursor;
  }
  return prompt;
}

// For a form just the tab headers count, so moving to another choice keeps the signature.
// Otherwise it is title, question and labels; the selected row, details and body may change
// without a new signature.
std::string TerminalPrompt::signature() const {
  std::string out;
  if (form) {
    out = "question form";
    for (const auto& tab : form->tabs) out += "\n" + tab.header;
    return out;
  }
  out = title.value_or("");
  out += "\n" + question.value_or("");
  for (const auto& option : options) out += "\n" + option.label;
  return out;
}

std::vector<std::string> TerminalPrompt::keys(std::int64_t index) const {
  return TerminalKeys::choose(selected, index);
}

// Lists the types that need no answer, so an unknown or missing type counts as a prompt and is not
// overlooked.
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
  return std::any_of(kStandingPhrases.begin(), kStandingPhrases.end(),
                     [&](std::string_view p) { return normalised.find(p) != std::string::npos; });
}

// Label and detail are searched as one text, so a phrase that begins in one and ends in the other
// is found.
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

// Refuses first and allows last. A standing grant is turned away even in a question form. Outside
// forms, an exact Yes, an exact No and labels starting with "No," or "No " pass; "Yes, and switch
// to accept edits" does not, nor does "Not now".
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
