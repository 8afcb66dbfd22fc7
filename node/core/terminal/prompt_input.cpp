/*
 * Takes the text out of the input box and sorts it into what is shown, what was typed and what is
 * merely offered. text() and draft() share boxText, which gets the full lines from one and lines
 * without their faint runs from the other; suggestion() works on the faint runs and rejoins
 * wrapped rows. Hints and example prompts are also matched by their words, since a screen may
 * carry no styles. Having no box gives nothing, which is not the same as the empty string of an
 * empty box.
 */
#include "node/core/terminal/prompt_input.h"

#include <array>

#include "base/text/character_properties.h"
#include "base/text/grapheme.h"
#include "base/text/utf8.h"
#include "base/text/whitespace.h"
#include "node/core/agent/claude_update.h"

namespace varnel::core::PromptInput {

namespace {

namespace btext = base::text;

// Texts Claude Code shows in an empty box that are neither typed text nor a
// suggestion. After an API error the box shows "Resend your message to try
// again"; newer CLIs show "Send a message to try again", or "Once fixed, send a
// message" when the error needs the user to mend something first (a bad key).
constexpr std::array<std::string_view, 6> kHints{
    "Press up to edit queued messages", "Press up to select a queued message",
    "Press Enter to edit the selected message", "Resend your message to try again",
    "Send a message to try again",      "Once fixed, send a message"};

// Works on bytes: C2 A0 is the no-break space in UTF-8, and C2 cannot be a continuation byte, so
// no other character is split.
std::string noBreakToSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += ' ';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool startsWithHint(std::string_view f) {
  for (std::string_view hint : kHints) {
    if (f.starts_with(hint)) return true;
  }
  return false;
}

// Matches Try, one white-space character and a quoted text. The size test keeps a lone quote from
// being both the opening and the closing one. Callers also ask for at least seven graphemes, so
// Try "" with its six is not taken for an example.
bool isExamplePrompt(std::string_view f) {
  if (!f.starts_with("Try")) return false;
  std::string_view rest = f.substr(3);
  if (rest.empty()) return false;
  const btext::Scalar blank = btext::decodeScalar(rest, 0);
  if (!btext::isWhitespace(blank.value)) return false;
  rest.remove_prefix(blank.length);
  return rest.size() >= 2 && rest.front() == '"' && f.back() == '"';
}

std::string linesToSpaces(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// The lines must have the same indexes as the screen's rows, because the box bounds come from the
// screen. Rows are trimmed singly and joined with line breaks, so a blank row inside the text
// survives while blank ones at its ends go.
std::optional<std::string> boxText(const TerminalScreen& screen,
                                   const std::vector<std::string>& lines) {
  const auto box = screen.promptBox();
  if (!box) return std::nullopt;
  std::string joined;
  for (std::size_t i = box->top + 1; i < box->bottom; ++i) {
    std::string_view row = lines[i];
    std::string first;
    if (i == box->top + 1) {
      while (!row.empty() && row.front() == ' ') row.remove_prefix(1);
      const bool marker = row.starts_with("\u276F") || row.starts_with(">") || row.starts_with("!");
      if (marker) {
        row.remove_prefix(row.starts_with("\u276F") ? 3 : 1);
        while (true) {
          if (row.starts_with(" ")) {
            row.remove_prefix(1);
          } else if (row.starts_with("\xC2\xA0")) {
            row.remove_prefix(2);
          } else {
            break;
          }
        }
      } else {
        // No marker: takes the row back whole, so an unknown first symbol stays part of the text.
        row = lines[i];
      }
    }
    const std::string replaced = noBreakToSpace(row);
    if (i > box->top + 1) joined += '\n';
    joined += btext::trimmingWhitespace(replaced);
  }
  return std::string(btext::trimmingWhitespaceAndNewlines(joined));
}

}  // namespace

std::optional<std::string> text(const TerminalScreen& screen) {
  return boxText(screen, screen.lines);
}

std::optional<std::string> text(const std::vector<std::string>& lines) {
  return text(TerminalScreen(lines));
}

std::optional<std::string> draft(const TerminalScreen& screen) {
  std::vector<std::string> plain;
  for (const StyledLine& line : screen.styledLines()) plain.push_back(line.withoutFaint());
  auto t = boxText(screen, plain);
  if (!t) return std::nullopt;
  // A wrapped hint holds a line break, so the match is made on a one-line copy while the caller
  // gets t with its breaks.
  const std::string f = linesToSpaces(*t);
  if (startsWithHint(f)) return std::string();
  if (isExamplePrompt(f) && btext::graphemeCount(f) >= 7) return std::string();
  return t;
}

std::optional<std::string> draft(const std::vector<StyledLine>& lines) {
  return draft(TerminalScreen::fromStyled(lines));
}

bool isEmptyDraft(const TerminalScreen& screen) {
  const auto d = draft(screen);
  return d && d->empty();
}

bool isEmptyDraft(const std::vector<StyledLine>& lines) {
  return isEmptyDraft(TerminalScreen::fromStyled(lines));
}

// Two passes over the box: the first refuses when anything but white space is left outside the
// faint runs after the marker, the second collects the faint text. Shell mode's ! is no marker
// here, so such a box offers nothing.
std::optional<std::string> suggestion(const TerminalScreen& screen) {
  const auto box = screen.promptBox();
  if (!box) return std::nullopt;
  const std::vector<StyledLine> styled = screen.styledLines();
  for (std::size_t i = box->top + 1; i < box->bottom; ++i) {
    std::string row = noBreakToSpace(styled[i].withoutFaint());
    std::string_view view = row;
    if (i == box->top + 1) {
      while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
      if (view.starts_with("\u276F")) {
        view.remove_prefix(3);
      } else if (view.starts_with(">")) {
        view.remove_prefix(1);
      } else {
        return std::nullopt;
      }
    }
    for (btext::Scalar scalar : btext::Utf8Scalars(view)) {
      if (!btext::isWhitespace(scalar.value)) return std::nullopt;
    }
  }
  struct Piece {
    std::int64_t column;
    std::string text;
  };
  std::vector<Piece> kept;
  for (std::size_t i = box->top + 1; i < box->bottom; ++i) {
    const std::string row = noBreakToSpace(styled[i].onlyFaint());
    // The leading spaces give the column where the faint text starts, which the wrap decision and
    // the cut-off test need.
    std::size_t spaces = 0;
    while (spaces < row.size() && row[spaces] == ' ') ++spaces;
    std::string t(btext::trimmingWhitespace(std::string_view(row).substr(spaces)));
    if (!t.empty()) kept.push_back(Piece{static_cast<std::int64_t>(spaces), std::move(t)});
  }
  if (kept.empty()) return std::nullopt;
  const std::int64_t w = TerminalScreen::width(screen.lines[box->bottom]);
  const std::int64_t c0 = kept.front().column;
  std::string joined = kept.front().text;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const Piece& p = kept[i - 1];
    // The glue restores what the wrap swallowed, judged from where the previous row ended, the
    // words on both sides of the break and the box width.
    joined += TerminalScreen::wrapGlue(p.column + TerminalScreen::width(p.text),
                                       TerminalScreen::lastWord(p.text),
                                       TerminalScreen::firstWord(kept[i].text), w, c0);
    joined += kept[i].text;
  }
  if (joined.empty()) return std::nullopt;
  const std::string f = linesToSpaces(joined);
  if (startsWithHint(f)) return std::nullopt;
  if (isExamplePrompt(f) && btext::graphemeCount(f) > 6) return std::nullopt;
  if (joined.starts_with("Message @") && joined.ends_with("\u2026")) return std::nullopt;
  if (ClaudeUpdate::containsNotice(joined)) return std::nullopt;
  const Piece& last = kept.back();
  // An ellipsis close to the right edge marks a text cut short: with w = 40, one that ends at
  // column 37 or later. Such a prompt is incomplete, so none is offered.
  if (last.text.ends_with("\u2026") && last.column + TerminalScreen::width(last.text) >= w - 3) {
    return std::nullopt;
  }
  return joined;
}

std::optional<std::string> suggestion(const std::vector<StyledLine>& lines) {
  return suggestion(TerminalScreen::fromStyled(lines));
}

// At least one token is needed, so blank text gives false. The text before a token must be blank
// and the part between # and ] all numbers: "[Image #1]" has its ] at 9, so 9 - 0 - 8 = 1 byte is
// checked.
bool showsOnlyImages(std::optional<std::string_view> t) {
  if (!t || t->find("[Image #") == std::string_view::npos) return false;
  auto blank = [](std::string_view s) { return btext::trimmingWhitespaceAndNewlines(s).empty(); };
  std::string_view rest = *t;
  while (true) {
    const std::size_t at = rest.find("[Image #");
    if (at == std::string_view::npos) return blank(rest);
    if (!blank(rest.substr(0, at))) return false;
    const std::size_t close = rest.find(']', at);
    if (close == std::string_view::npos) return false;
    const std::string_view digits = rest.substr(at + 8, close - at - 8);
    if (digits.empty()) return false;
    for (btext::Scalar scalar : btext::Utf8Scalars(digits)) {
      if (!btext::isNumber(scalar.value)) return false;
    }
    rest = rest.substr(close + 1);
  }
}

}  // namespace varnel::core::PromptInput
