/*
 * Feeds screens to TerminalPrompt::detect and checks the prompt it reads from them, then tests the
 * wording rules on prompts and texts built in memory. The screens are written out row by row,
 * framed by permissionBox, given styles by styledScreen, or read from recordings. Layouts that
 * differ in one detail share a table of cases, and SCOPED_TRACE names the case that failed. The
 * tests share no mutable state, so their order does not matter.
 */
#include "node/core/terminal/terminal_prompt.h"

#include <gtest/gtest.h>
#include "node/core/testdata/prompt_rule.h"
#include "node/core/testdata/recordings.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Kind = TerminalPrompt::Kind;
using Lines = std::vector<std::string>;

using testdata::rule;

// The rows come in drawing order: old output above the rule, title, two body rows, question,
// options, footer. Options are passed with their own leading spaces because columns take part in
// detection, so a case can shift one row and leave the frame alone.
Lines permissionBox(const Lines& options) {
  Lines lines{"● Running", rule(),          " Bash command",
              "   ls -la", "   List files", " Do you want to proceed?"};
  lines.insert(lines.end(), options.begin(), options.end());
  lines.push_back(" esc to cancel");
  return lines;
}

// The pointer sits on option 1, so reaching option 0 takes one Up and then Enter. The signature
// joins title, body rows, question and labels with newlines and leaves the pointer out, so moving
// the pointer does not make another prompt.
TEST(TerminalPrompt, PermissionBox) {
  const auto prompt = TerminalPrompt::detect(
      permissionBox({"   1. Yes", " ❯ 2. Yes, and don't ask again", "   3. No"}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->kind, Kind::Permission);
  EXPECT_EQ(prompt->title, "Bash command");
  EXPECT_EQ(prompt->body, (Lines{"ls -la", "List files"}));
  EXPECT_EQ(prompt->question, "Do you want to proceed?");
  EXPECT_EQ(prompt->options.size(), 3u);
  EXPECT_EQ(prompt->selected, 1);
  EXPECT_EQ(prompt->keys(0), (std::vector<std::string>{"\x1b[A", "\r"}));
  EXPECT_EQ(prompt->signature(),
            "Bash command\nls -la\nList files\nDo you want to proceed?\nYes\nYes, and don't ask again\nNo");
}

TEST(TerminalPrompt, NumberingAndPointersDecideTheList) {
  struct Case {
    const char* name;
    Lines options;
    // An absent count means that detect must find no prompt; `selected` is then not looked at.
    std::optional<std::size_t> count;
    std::int64_t selected;
  };
  // In both gap cases the list ends at 2, because 4 does not follow it. With the pointer on 1 the
  // two remaining rows are still a prompt; with the pointer on 4 they have none, so nothing is
  // detected. One blank row may part two options, while two blank rows end the list, and a single
  // option is no choice.
  const Case cases[] = {
      {"no pointer", {"   1. Yes", "   2. No"}, std::nullopt, 0},
      {"two pointers", {" ❯ 1. Yes", " ❯ 2. No"}, std::nullopt, 0},
      {"gap after 2, pointer on 1", {" ❯ 1. Yes", "   2. No", "   4. Later"}, 2, 0},
      {"gap after 2, pointer on 4", {"   1. Yes", "   2. No", " ❯ 4. Later"}, std::nullopt, 0},
      {"one option", {" ❯ 1. Yes"}, std::nullopt, 0},
      {"one blank row inside", {" ❯ 1. Yes", "", "   2. No"}, 2, 0},
      {"two blank rows inside", {" ❯ 1. Yes", "", "", "   2. No"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prompt = TerminalPrompt::detect(permissionBox(c.options));
    if (!c.count) {
      EXPECT_FALSE(prompt);
      continue;
    }
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->options.size(), *c.count);
    EXPECT_EQ(prompt->selected, c.selected);
  }
}

// In "   2. Yes" the label starts at column 6 (three spaces, "2.", one space), and so does the row
// below it, which therefore belongs to option 2. In the second screen the extra row starts at
// column 2: it ends the list, option 3 is lost and two options remain.
TEST(TerminalPrompt, DescriptionRowsIndentedToTheLabelBecomeDetail) {
  auto prompt = TerminalPrompt::detect(permissionBox(
      {" ❯ 1. Yes", "   2. Yes, and allow access to", "      /tmp from this project", "   3. No"}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->options[1].detail, "/tmp from this project");
  EXPECT_TRUE(prompt->options[1].grantsStanding());
  prompt = TerminalPrompt::detect(
      permissionBox({" ❯ 1. Yes", "   2. Maybe", "  less indented", "   3. No"}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->options.size(), 2u);
}

TEST(TerminalPrompt, OptionsAboveTheInputBoxAreScrollBack) {
  Lines lines = permissionBox({" ❯ 1. Yes", "   2. No"});
  // The added rules enclose a pointer row and become the last pair on the screen, which is where
  // TerminalScreen::promptBox looks for the input box. With that box open, the list above it is
  // old output, even though its rows would pass as options on their own.
  lines.insert(lines.end(), {rule(), "❯ ", rule(), "  ⏸ manual mode on"});
  EXPECT_FALSE(TerminalPrompt::detect(lines));
}

TEST(TerminalPrompt, PlainListsAndEchoes) {
  // Without numbers, the label column holds the list together: "   Alpha" and " ❯ Beta" both start
  // their label at column 3.
  const auto plain = TerminalPrompt::detect(Lines{"Pick one", "   Alpha", " ❯ Beta", "   Gamma"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options.size(), 3u);
  EXPECT_EQ(plain->selected, 1);
  // These two rows share column 3 as well, but the pointer row stands directly under a rule, as
  // typed text does in an input box, so they must not pass for a list.
  EXPECT_FALSE(TerminalPrompt::detect(Lines{rule(), " ❯ typed", "   more"}));
  // The echo of a slash command and its answer, or of a prompt of several
  // lines, with no input box below it (a dialog took its place).
  EXPECT_FALSE(TerminalPrompt::detect(Lines{"❯ /model", "  ⎿  Kept model as Opus 5.5 (default)"}));
  // After "❯ " the first line starts at column 2, the same as the rows below it, so alignment
  // alone must not be enough to make a list.
  EXPECT_FALSE(TerminalPrompt::detect(Lines{"❯ first line", "  second line", "  third line"}));
}

TEST(TerminalPrompt, TextAboveTheOptions) {
  Lines many;
  for (int i = 0; i < 45; ++i) many.push_back("line " + std::to_string(i));
  many.insert(many.end(), {" ❯ 1. Yes", "   2. No"});
  const auto prompt = TerminalPrompt::detect(many);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->title, "line 33");
  EXPECT_EQ(prompt->body.size(), 11u);

  // Here a rule fixes the top, so the title is the row under it although it lies 36 rows above the
  // options. The body has its own limit: 30 of the 35 rows are kept.
  Lines longBody{rule(), "Title"};
  for (int i = 0; i < 35; ++i) longBody.push_back("body " + std::to_string(i));
  longBody.insert(longBody.end(), {" ❯ 1. Yes", "   2. No"});
  EXPECT_EQ(TerminalPrompt::detect(longBody)->body.size(), 30u);

  const auto plan =
      TerminalPrompt::detect(Lines{rule(), " Enter plan mode?", " ❯ 1. Yes", "   2. No"});
  // The title is itself the question here, and it is not reported a second time as `question`.
  EXPECT_EQ(plan->kind, Kind::EnterPlanMode);
  EXPECT_EQ(plan->question, std::nullopt);
}

TEST(TerminalPrompt, StandingGrants) {
  struct Case {
    const char* label;
    std::optional<std::string> detail;
    bool standing;
  };
  // The table covers the curly apostrophe, a phrase split between label and detail ("don't ask"
  // and "again for"), and a plain "Yes" that only its detail turns into a standing grant. The
  // words "for this session" do not decide by themselves: with accept edits the answer is a grant,
  // with manual approval it is not.
  const Case cases[] = {
      {"Yes, and don\u2019t ask again for: make *", std::nullopt, true},
      {"Yes, and don't ask", "again for example.org", true},
      {"Yes", "auto mode handles these", true},
      {"Yes, and always allow access to /tmp/w from this project", std::nullopt, true},
      {"Yes, and allow access to /tmp/w and xargs commands", std::nullopt, true},
      {"Yes, and switch to accept edits (auto-approve file edits) for this session", std::nullopt,
       true},
      {"Yes", std::nullopt, false},
      {"No, and tell Claude what to do differently", std::nullopt, false},
      {"Yes, manually approve edits", std::nullopt, false},
      {"Yes, and use auto mode", std::nullopt, true},
      {"Yes, and switch to auto mode", "auto mode handles these prompts for you", true},
      {"Yes, and bypass permissions", std::nullopt, true},
      // Switching to a mode that goes on asking grants nothing.
      {"Yes, and switch to default mode (ask each time)", std::nullopt, false},
      {"Yes, and switch to manual mode for this session", std::nullopt, false},
      {"Yes, manually approve edits for this session", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The inner parentheses are needed: the preprocessor would otherwise split the braced
    // initializer at its comma and pass the macro three arguments.
    EXPECT_EQ((TerminalPrompt::Option{c.label, c.detail}.grantsStanding()), c.standing);
  }
}

// Rows with styles: text in braces is drawn faint or grey.
TerminalScreen styledScreen(const Lines& lines) {
  std::vector<StyledLine> styled;
  for (const std::string& line : lines) {
    StyledLine row;
    std::size_t at = 0;
    while (at < line.size()) {
      // A row such as " ❯ {1.} Yes" becomes three runs: " ❯ " plain, "1." faint and " Yes" plain.
      // The braces are dropped, so columns count as if they were not there.
      const std::size_t open = line.find('{', at);
      row.append(line.substr(at, open == std::string::npos ? std::string::npos : open - at), false,
                 false);
      if (open == std::string::npos) break;
      // Braces must come in pairs within one row and cannot nest, since the first closing brace
      // ends the run.
      const std::size_t close = line.find('}', open);
      row.append(line.substr(open + 1, close - open - 1), true, false);
      at = close + 1;
    }
    styled.push_back(std::move(row));
  }
  // fromStyled takes the plain rows from these same runs, so text and style cannot disagree.
  return TerminalScreen::fromStyled(std::move(styled));
}

TEST(TerminalPrompt, LabelsAndDescriptionsByStyle) {
  struct Case {
    const char* name;
    Lines options;
    std::vector<TerminalPrompt::Option> want;
  };
  // Style decides what a row at the label column is. Rows in the label's plain style continue the
  // label, though without styles the same layout is read as detail; faint rows are detail. Under a
  // label that is faint itself, a faint row is still detail and not more label. The middle dot
  // that opens a description and the check mark of the current model end up in neither text.
  const Case cases[] = {
      {"a wrapped label goes on in its own style",
       {" ❯ {1.} Yes", "   {2.} Yes, and always allow access to", "      /tmp/a-long-folder from",
        "      this project", "   {3.} No"},
       {{"Yes", {}},
        {"Yes, and always allow access to /tmp/a-long-folder from this project", {}},
        {"No", {}}}},
      {"grey rows describe",
       {" ❯ {1.} Yes", "   {2.} Later", "      {asks again tomorrow}", "   {3.} No"},
       {{"Yes", {}}, {"Later", "asks again tomorrow"}, {"No", {}}}},
      {"grey text after a middle dot, wrapped",
       {" ❯ {1.} Yes", "   {2.} Yes, and switch to auto mode{ · auto mode handles these}",
        "      {prompts for you}", "   {3.} No"},
       {{"Yes", {}},
        {"Yes, and switch to auto mode", "auto mode handles these prompts for you"},
        {"No", {}}}},
      {"a greyed option keeps its grey rows as description",
       {" ❯ {1.} Yes", "   {2.} No", "   {3. Tell Claude what to change}",
        "      {shift+tab to approve}"},
       {{"Yes", {}}, {"No", {}}, {"Tell Claude what to change", "shift+tab to approve"}}},
      {"check mark and column of the current model",
       {" ❯ {1.} Default (recommended) ✔  {Use the default model · $4/$20}",
        "   {2.} Opus                   {Opus 5.5 · For complex work}"},
       {{"Default (recommended)", "Use the default model · $4/$20"},
        {"Opus", "Opus 5.5 · For complex work"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines{"● Running", rule(), " Bash command", " Do you want to proceed?"};
    lines.insert(lines.end(), c.options.begin(), c.options.end());
    lines.push_back(" {esc to cancel}");
    const auto prompt = TerminalPrompt::detect(styledScreen(lines));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->options, c.want);
  }
}

TEST(TerminalPrompt, TitleOfATallDialogIsFoundAtItsTopEdge) {
  // The top edge is drawn with ▔, which TerminalScreen::isBorder accepts and isRule does not.
  Lines lines{"▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔", "   Ready to code?", "   Here is Claude's plan:"};
  // Sixty rows put the title far beyond the 30 body rows that a prompt keeps. The steps "1)" to
  // "60)" also have the shape of numbered options, since TerminalScreen::option accepts ")" as
  // well as ".", yet the list must be the two rows at the bottom.
  for (int i = 0; i < 60; ++i)
    lines.push_back("   " + std::to_string(i + 1) + ") a step of the plan");
  // This indented rule lies inside the dialog. Taken for the top edge, it would make the question
  // below it the title.
  lines.push_back("  " + rule());
  lines.push_back("   Would you like to proceed?");
  lines.push_back("   ❯ 1. Yes, and use auto mode");
  lines.push_back("     2. Yes, manually approve edits");
  const auto prompt = TerminalPrompt::detect(lines);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->kind, Kind::PlanApproval);
  EXPECT_EQ(prompt->title, "Ready to code?");
}

TEST(TerminalPrompt, EffortSliderIsADialogWithSidewaysKeys) {
  const Lines lines{"▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔",
                    "  Effort",
                    "",
                    "      Faster           Smarter",
                    "      ──────▲──────────────────      Ultracode  off",
                    "      low  medium  high  xhigh  max  tab to toggle",
                    "",
                    "  ←/→ to adjust · enter to save · esc to cancel"};
  // The ▲ stands at column 12 and "medium" covers columns 11 to 16, so option 1 is selected. The
  // hint "tab to toggle" on the label row must not become a sixth option.
  const auto prompt = TerminalPrompt::detect(lines);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->title, "Effort");
  ASSERT_EQ(prompt->options.size(), 5u);
  EXPECT_EQ(prompt->options[4].label, "max");
  EXPECT_EQ(prompt->selected, 1);
  // From 1 to 3 is two Rights, and from 1 to 0 one Left, with Enter last in both.
  EXPECT_EQ(prompt->keys(3), (std::vector<std::string>{"\x1b[C", "\x1b[C", "\r"}));
  EXPECT_EQ(prompt->keys(0), (std::vector<std::string>{"\x1b[D", "\r"}));
}

TEST(TerminalPrompt, ListWithGreyRowsBetweenEntries) {
  const Lines lines{"▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔▔",
                    "  Rewind",
                    "",
                    "  Restore the code and/or conversation to the point before…",
                    "",
                    "    Say hello",
                    "    {No code changes}",
                    "",
                    "  ❯ Say goodbye",
                    "    {No code changes}",
                    "",
                    "    (current)",
                    "",
                    "  {↑/↓ to navigate · enter to continue · esc to cancel}"};
  // Blank rows part the entries and there are no numbers; what joins them is label column 4, which
  // the pointer row reaches with its pointer at column 2. The explanation above and the faint
  // footer below start at column 2 and stay outside the list.
  const auto prompt = TerminalPrompt::detect(styledScreen(lines));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->title, "Rewind");
  // "(current)" has no row under it, so its detail is absent and not an empty string.
  EXPECT_EQ(prompt->options,
            (std::vector<TerminalPrompt::Option>{{"Say hello", "No code changes"},
                                                 {"Say goodbye", "No code changes"},
                                                 {"(current)", {}}}));
  EXPECT_EQ(prompt->selected, 1);
}

TEST(TerminalPrompt, GuestsAnswerOnlyOneShotChoicesOfKnownPrompts) {
  // Designated initializers must follow the declaration order of the members; title and body are
  // skipped here and keep their empty defaults.
  TerminalPrompt permission{
      .kind = Kind::Permission,
      .question = "Do you want to proceed?",
      .options = {{"Yes", {}},
                  {"Yes, and always allow access to /w from this project", {}},
                  {"Retry later", {}},
                  {"No", {}}}};
  EXPECT_TRUE(permission.guestAnswerable());
  EXPECT_TRUE(permission.guestMayChoose(0));
  EXPECT_FALSE(permission.guestMayChoose(1));
  EXPECT_FALSE(permission.guestMayChoose(2));  // unknown wording: refused
  EXPECT_TRUE(permission.guestMayChoose(3));
  // An index past the last option is refused.
  EXPECT_FALSE(permission.guestMayChoose(9));

  // One option about payment closes the whole prompt to guests, the unchanged "Yes" included.
  TerminalPrompt paid = permission;
  paid.options.push_back({"Upgrade to MAX", {}});
  EXPECT_FALSE(paid.guestAnswerable());
  TerminalPrompt limit = permission;
  // The newline falls inside "usage limit", so a phrase wrapped over two rows must still be found.
  limit.question = "You hit your usage\nlimit. Do you want to wait?";
  EXPECT_FALSE(limit.guestAnswerable());
  // The wording stays the same and the kind alone changes, so even a plain "Yes" is refused for
  // these kinds.
  for (Kind kind : {Kind::HeldMessage, Kind::McpInput, Kind::Other}) {
    TerminalPrompt other = permission;
    other.kind = kind;
    EXPECT_FALSE(other.guestAnswerable());
    EXPECT_FALSE(other.guestMayChoose(0));
  }
}

// What a card answers is the prompt as shown, its command or file among it: two requests of
// one tool with the same title, question and options are two prompts, while one prompt read
// again later is the same one.
TEST(TerminalPrompt, TheSignatureHoldsWhatThePromptShows) {
  const auto screen = [](const std::string& name) {
    return recordings::readLines(recordings::sharedCorpus() / "screens" / (name + ".txt"));
  };
  const std::vector<std::string> bash = screen("08-interactive/11-bash-permission-prompt");
  // If the command text were not found in the recording, both screens would be equal and the case
  // that expects two signatures would fail, so the edit cannot miss unnoticed.
  std::vector<std::string> otherCommand = bash;
  for (std::string& line : otherCommand)
    if (const auto at = line.find("touch fx-marker-A.txt && ls -l fx-marker-A.txt"); at != std::string::npos)
      line = line.substr(0, at) + "rm -rf fx-marker-A.txt";
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    bool same;
  } cases[] = {
      {"one create-file prompt read 7 s apart", screen("09-edit-write-prompts/02-write-prompt"),
       screen("09-edit-write-prompts/03-write-prompt-after-7s"), true},
      {"a Bash request replaced by one of another command", bash, otherCommand, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = TerminalPrompt::detect(c.first);
    const auto second = TerminalPrompt::detect(c.second);
    ASSERT_TRUE(first && second);
    // With the options equal, a difference between the signatures has to come from the text around
    // them.
    EXPECT_EQ(first->options, second->options);
    EXPECT_EQ(first->signature() == second->signature(), c.same);
  }
}

TEST(TerminalPrompt, Notifications) {
  EXPECT_FALSE(TerminalPrompt::isPromptNotification("idle_prompt"));
  EXPECT_TRUE(TerminalPrompt::isPromptNotification("permission_prompt"));
  EXPECT_TRUE(TerminalPrompt::isPromptNotification(std::nullopt));
  EXPECT_EQ(TerminalPrompt::kindFromRawValue("planApproval"), Kind::PlanApproval);
  // Raw names must match in full; an unknown one gives nullopt and not Kind::Other.
  EXPECT_EQ(TerminalPrompt::kindFromRawValue("Plan"), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
