/*
 * Reads the rows of a terminal screen, decides which model or effort question they show, and gives
 * the keystrokes that answer it. detect() first gathers the rows that read as known options, then
 * tries the dialogs in a fixed order: the yes/no pair, the question without options, the
 * usage-credits list and last the working line. The first shape that fits is returned, so the
 * order decides when a screen could match two. The indexes it stores in selected, confirm and
 * cancel point into options, and keys() and confirmKeys() turn them into key presses.
 */
#include "node/core/terminal/switch_prompt.h"

#include <array>

#include "base/text/whitespace.h"

namespace varnel::core {

namespace {

namespace text = base::text;

// One option found on the screen. The line is its index among the screen's rows, which lets
// detect() tell options on neighbouring rows from ones with a gap between them.
struct Entry {
  std::size_t line;
  std::string label;
  bool chosen;
};

// Gives a row's label and whether it is marked as chosen, or nothing when the label is not one of
// the known answers. Ordinary text therefore never becomes an entry unless it begins like one of
// them.
std::optional<std::pair<std::string, bool>> optionOf(const std::string& row,
                                                     std::string_view domain) {
  std::string label;
  bool chosen = false;
  if (const auto option = TerminalScreen::option(row)) {
    // A row that parses as an option has to be written like "1. Label". One such as "1) Yes,
    // switch to Opus" is dropped here and does not get a second chance as plain text.
    if (!option->numbered() || option->mark != '.' || !option->spaced) return std::nullopt;
    label = option->label;
    chosen = option->chosen();
  } else {
    label = std::string(text::trimmingWhitespace(row));
  }
  static constexpr std::array<std::string_view, 10> kPlain{"Yes, switch to ",
                                                           "No, go back",
                                                           "No, keep my current model",
                                                           "Continue with ",
                                                           "Yes, buy usage credits",
                                                           "Buy usage credits",
                                                           "Yes, re-enable and continue",
                                                           "Request usage credits from your admin",
                                                           "Request more from your admin",
                                                           "Upgrade to Max"};
  bool known = false;
  // Labels are compared by their beginning, since some end in a model name: "Continue with Sonnet"
  // is known through "Continue with ". The whole label is kept for the caller to cut the name
  // from.
  for (std::string_view prefix : kPlain) known = known || label.starts_with(prefix);
  for (std::string_view prefix : {"Set up usage credits on ", "Manage usage credits on "}) {
    known = known || label.starts_with(std::string(prefix) + std::string(domain));
  }
  if (!known) return std::nullopt;
  return std::make_pair(std::move(label), chosen);
}

bool anyContains(const std::vector<TerminalScreen::Row>& rows, std::string_view needle) {
  for (const auto& row : rows) {
    if (row.inner.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Joins the non-empty rows between the first row containing `after` and the row `before`, both
// left out, with single spaces. Rows "Reason:", "costs" and "" give "Reason: costs". Nothing comes
// back when the marker is missing, stands at or below `before`, or has no text after it.
std::optional<std::string> switchBody(const std::vector<TerminalScreen::Row>& rows, std::size_t before,
                                std::string_view after) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].inner.find(after) == std::string::npos) continue;
    if (k >= before) return std::nullopt;
    std::string joined;
    for (std::size_t i = k + 1; i < before; ++i) {
      if (rows[i].inner.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += rows[i].inner;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SwitchPrompt> SwitchPrompt::detect(const std::vector<std::string>& lines,
                                                 std::string_view domain) {
  return detect(TerminalScreen(lines), domain);
}

std::optional<SwitchPrompt> SwitchPrompt::detect(const TerminalScreen& screen,
                                                 std::string_view domain) {
  const auto& rows = screen.rows;
  SwitchPrompt result;
  for (const auto& row : rows) {
    if (row.inner.starts_with("Enter y/n:")) result.typesYesNo = true;
  }
  std::vector<Entry> entries;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (auto option = optionOf(rows[j].inner, domain)) {
      entries.push_back(Entry{j, std::move(option->first), option->second});
    }
  }
  std::optional<std::size_t> yes;
  std::optional<std::size_t> no;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!yes && entries[i].label.starts_with("Yes, switch to ")) yes = i;
    if (!no && entries[i].label == "No, go back") no = i;
  }
  // The two answers must follow each other among the entries, not among the rows, so a label that
  // wraps onto an unrecognised row still leaves them a pair.
  if (yes && no && *no == *yes + 1) {
    const Entry& y = entries[*yes];
    const Entry& n = entries[*no];
    result.options = {y.label, n.label};
    result.confirm = 0;
    result.cancel = 1;
    // With "Enter y/n:" on the screen the answer is typed and no cursor is moved, so selected
    // stays empty. Otherwise an unmarked pair counts as having the first option selected.
    if (!result.typesYesNo) result.selected = y.chosen ? 0 : (n.chosen ? 1 : 0);
    // 15 is the length of "Yes, switch to ", so "Yes, switch to Opus" leaves "Opus".
    result.target = y.label.substr(15);
    if (anyContains(rows, "PreModelSwitch hook asked you to confirm")) {
      result.kind = Kind::HookConfirm;
      result.detail = switchBody(rows, y.line, "PreModelSwitch hook");
    } else {
      result.kind = Kind::CacheMiss;
      result.effort = anyContains(rows, "Change effort level?");
    }
    return result;
  }
  // A title and both halves of the footer are required together, because either may appear alone
  // in chat text or in another dialog.
  if ((anyContains(rows, "Switch model?") || anyContains(rows, "Change effort level?")) &&
      anyContains(rows, "enter to confirm") && anyContains(rows, "esc to cancel")) {
    result.kind = Kind::CacheMiss;
    result.effort = anyContains(rows, "Change effort level?");
    result.confirmsWithEnter = true;
    result.typesYesNo = false;
    result.options = {"enter to confirm", "esc to cancel"};
    result.confirm = 0;
    result.cancel = 1;
    result.selected = 0;
    constexpr std::string_view kBefore = "Switching to ", kAfter = " means the full history gets re-read";
    for (const auto& row : rows) {
      const std::string_view line = row.inner;
      const auto from = line.find(kBefore);
      if (from == std::string_view::npos) continue;
      const auto begin = from + kBefore.size();
      const auto end = line.find(kAfter, begin);
      // Both phrases must be on the same row with a name between them; otherwise the search goes
      // on, and target may stay empty without making the dialog unrecognised.
      if (end == std::string_view::npos || end == begin) continue;
      result.target = std::string(line.substr(begin, end - begin));
      break;
    }
    return result;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].label != "No, keep my current model") continue;
    // Takes in the options directly below, row by row. Entries on rows 1, 2 and 4 give a list of
    // two, as row 3 breaks the run.
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].line == entries[end - 1].line + 1) ++end;
    result.kind = Kind::UsageCredits;
    result.typesYesNo = false;
    result.cancel = 0;
    result.selected = 0;
    bool chosenSeen = false;
    std::optional<std::size_t> continueWith;
    for (std::size_t k = i; k < end; ++k) {
      result.options.push_back(entries[k].label);
      if (entries[k].chosen && !chosenSeen) {
        chosenSeen = true;
        result.selected = static_cast<std::int64_t>(k - i);
      }
      if (!continueWith && entries[k].label.starts_with("Continue with ")) continueWith = k - i;
    }
    if (continueWith) {
      result.target = result.options[*continueWith].substr(14);
      result.confirm = static_cast<std::int64_t>(*continueWith);
    } else {
      for (const auto& row : rows) {
        if (row.inner.starts_with("Switch to ") && row.inner.ends_with("?")) {
          // 10 is the length of "Switch to " and 11 adds the question mark: "Switch to Opus?" has
          // 15 characters, leaving 4 for "Opus". The prefix ends in a space, so a row passing both
          // tests has at least 11 characters and the subtraction cannot wrap.
          result.target = row.inner.substr(10, row.inner.size() - 11);
          break;
        }
      }
    }
    for (const auto& row : rows) {
      // The detail is the first row on credits that is neither the title nor an option; without
      // the last test "Buy usage credits" could be taken for it.
      if (row.inner.find("usage credits") != std::string::npos &&
          !row.inner.starts_with("Switch to ") && !optionOf(row.inner, domain)) {
        result.detail = row.inner;
        break;
      }
    }
    return result;
  }
  if (anyContains(rows, "Checking usage credits") ||
      anyContains(rows, "Running PreModelSwitch hooks")) {
    return SwitchPrompt{};
  }
  return std::nullopt;
}

// In the two forms without a cursor, any index other than confirm counts as a refusal. In the rest
// the keys start from the selected option, or from the first when none is known.
std::vector<std::string> SwitchPrompt::keys(std::int64_t index) const {
  if (confirmsWithEnter) return {index == confirm ? "\r" : std::string(cancelKey)};
  if (typesYesNo) return {index == confirm ? "y" : "n", "\r"};
  return TerminalKeys::choose(selected.value_or(0), index);
}

std::optional<std::vector<std::string>> SwitchPrompt::confirmKeys() const {
  // Empty when no option confirms, as for the working line or a credits list without a "Continue
  // with " entry.
  if (!confirm) return std::nullopt;
  if (confirmsWithEnter) return std::vector<std::string>{"\r"};
  if (typesYesNo) return std::vector<std::string>{"y", "\r"};
  return TerminalKeys::choose(selected.value_or(0), *confirm);
}

}  // namespace varnel::core
