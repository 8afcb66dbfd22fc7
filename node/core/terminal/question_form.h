#pragma once
// QuestionForm: Claude Code's multi-question form read off a TerminalScreen (a
// tab bar with one tab per question, one page of numbered choices per question
// whose last choice takes free text, and a review page with a numbered
// confirmation), and the keys that enter given answers into it.
//
// Two tab-bar layouts read: the arrowed bar with marks ("← ☐ Build  ☒ Test
// ✔ Submit →") and the bar of the current CLI ("Ask  Database ✔   Extras
// Submit", or "Ask · Format" for a single question), where an answered header
// carries a trailing "✔". The review page is found by its title "Review your
// answers" or, without a title, by its first option "Submit answers"; either
// way it reads as "Review your answers" (the tab bar above it is no title).
// With styles, the open tab is the one the bar draws inverted; a form of one
// question shows that question's page.
//
//   auto form = QuestionForm::parse(screen.rows);
//   form->keys("SQLite");   // the arrows to the choice, then Enter
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/terminal/terminal_screen.h"

namespace varnel::core {

struct QuestionForm {
  struct Tab {
    std::string header{};
    bool answered = false;
    bool operator==(const Tab&) const = default;
  };
  struct Choice {
    std::string label{};
    std::optional<std::string> description{};
    bool checked = false;
    bool operator==(const Choice&) const = default;
  };
  struct Page {
    std::string question{};
    bool multiSelect = false;
    std::vector<Choice> choices{};
    // What was typed into the free-text choice; nothing while it shows its
    // placeholder.
    std::optional<std::string> typed{};
    // The free-text choice (the row after the choices) as shown: its
    // placeholder, or the text typed into it.
    std::string freeText{};
    std::int64_t cursor = 0;
    bool operator==(const Page&) const = default;
  };
  struct Review {
    // "Review your answers", whether the CLI draws that heading or only the tab bar.
    std::string title{};
    std::vector<std::string> lines{};
    std::optional<std::string> question{};
    std::vector<std::string> options{};
    std::int64_t cursor = 0;
    bool operator==(const Review&) const = default;
  };
  struct Answer {
    std::vector<std::string> labels{};
    std::optional<std::string> text{};
    // One answer string on a page: choice labels (", "-separated on a
    // multi-select page) and the rest as free text.
    static Answer make(std::string_view answer, const Page& page);
    bool operator==(const Answer&) const = default;
  };

  std::vector<Tab> tabs{};
  std::optional<Page> page{};
  std::optional<Review> review{};
  // The tab drawn open: an index into `tabs`, or the number of tabs for the
  // submit tab (the review page); nothing when the bar does not show it.
  std::optional<std::int64_t> openTab{};

  static constexpr std::string_view previousTab = "\x1b[D";
  static constexpr std::string_view nextTab = "\x1b[C";
  static constexpr std::string_view reviewTitle = "Review your answers";
  static constexpr std::string_view submitTab = "Submit";

  // The form on the rows, or nothing. With the rows' styles (one per row), a
  // choice's label that wraps goes on in its own style; otherwise every row
  // under a choice describes it.
  static std::optional<QuestionForm> parse(const std::vector<TerminalScreen::Row>& rows,
                                           const std::vector<StyledLine>* styled = nullptr);
  // The tabs of one tab-bar line, or nothing when the line is no tab bar.
  static std::optional<std::vector<Tab>> tabBar(std::string_view line);
  // The keys that enter the answer on the page shown and move on; nothing
  // without a page or when the answer cannot be entered.
  std::optional<std::vector<std::string>> keys(std::string_view answer) const;
  std::optional<std::vector<std::string>> submitKeys() const;
  std::vector<std::string> keysToTab(std::int64_t index) const;

  bool operator==(const QuestionForm&) const = default;
};

// A numbered option row as the prompt readers take it: a number of one or two
// digits, the mark ".", a space and a non-empty label.
std::optional<TerminalScreen::Option> numberedOptionRow(const TerminalScreen::Row& row);

}  // namespace varnel::core
