/*
 * Checks how a TerminalPrompt is recognised in the rows of a terminal screen and what may then be
 * done with it. The detection tests pass whole screens to detect; several build them with
 * permissionBox, which puts the same frame around different option rows, so a changed result comes
 * from those rows alone. Later tests build options and prompts by hand and ask who may answer
 * them, with no screen text involved.
 */
#include "node/core/screen/terminal_prompt.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Kind = TerminalPrompt::Kind;
using Lines = std::vector<std::string>;

std::string rule() {
  std::string out;
  // Appends a string because this character takes three bytes in UTF-8 and does not fit in one
  // char; 40 columns come to 120 bytes.
  for (int i = 0; i < 40; ++i) out += "─";
  return out;
}

// The rule under "● Running" parts earlier output from the box, so the title is expected to be the
// first row below the rule.
Lines permissionBox(const Lines& options) {
  Lines lines{"● Running", rule(),          " Bash command",
              "   ls -la", "   List files", " Do you want to proceed?"};
  lines.insert(lines.end(), options.begin(), options.end());
  lines.push_back(" esc to cancel");
  return lines;
}

TEST(TerminalPrompt, PermissionBox) {
  const auto prompt = TerminalPrompt::detect(
      permissionBox({"   1. Yes", " ❯ 2. Yes, and don't ask again", "   3. No"}));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->kind, Kind::Permission);
  EXPECT_EQ(prompt->title, "Bash command");
  EXPECT_EQ(prompt->body, (Lines{"ls -la", "List files"}));
  EXPECT_EQ(prompt->question, "Do you want to proceed?");
  EXPECT_EQ(prompt->options.size(), 3u);
  // Counts from zero, so the pointer on "2." gives 1. Option 0 is then one row up, which is why
  // keys(0) is one up arrow followed by Enter.
  EXPECT_EQ(prompt->selected, 1);
  EXPECT_EQ(prompt->keys(0), (std::vector<std::string>{"\x1b[A", "\r"}));
  EXPECT_EQ(prompt->signature(),
            "Bash command\nDo you want to proceed?\nYes\nYes, and don't ask again\nNo");
}

TEST(TerminalPrompt, NumberingAndPointersDecideTheList) {
  struct Case {
    const char* name;
    Lines options;
    std::optional<std::size_t> count;
    std::int64_t selected;
  };
  // A list needs exactly one pointer and at least two options. In the gap cases the run 1, 2 ends
  // before 4: a pointer on 1 leaves a list of two, while a pointer on 4 lies outside the run and
  // nothing is found. Two blank rows also end the list, which leaves one option, too few.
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

// In "   2. Yes" the label starts at column 6, so a row with six leading spaces joins it as
// detail. A row with two spaces ends the list instead: "3. No" is dropped and two options remain.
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
  // Two rules around a pointer row make an input box, so the terminal is back at its input and the
  // options above it can no longer be answered.
  lines.insert(lines.end(), {rule(), "❯ ", rule(), "  ⏸ manual mode on"});
  EXPECT_FALSE(TerminalPrompt::detect(lines));
}

TEST(TerminalPrompt, PlainListsAndEchoes) {
  const auto plain = TerminalPrompt::detect(Lines{"Pick one", "   Alpha", " ❯ Beta", "   Gamma"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options.size(), 3u);
  EXPECT_EQ(plain->selected, 1);
  EXPECT_FALSE(TerminalPrompt::detect(Lines{rule(), " ❯ typed", "   more"}));
  // The echo of a slash command and its answer, or of a prompt of several
  // lines, with no input box below it (a dialog took its place).
  EXPECT_FALSE(TerminalPrompt::detect(Lines{"❯ /model", "  ⎿  Kept model as Opus 5.5 (default)"}));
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

  Lines longBody{rule(), "Title"};
  for (int i = 0; i < 35; ++i) longBody.push_back("body " + std::to_string(i));
  longBody.insert(longBody.end(), {" ❯ 1. Yes", "   2. No"});
  EXPECT_EQ(TerminalPrompt::detect(longBody)->body.size(), 30u);

  const auto plan =
      TerminalPrompt::detect(Lines{rule(), " Enter plan mode?", " ❯ 1. Yes", "   2. No"});
  EXPECT_EQ(plan->kind, Kind::EnterPlanMode);
  // The question mark in the title does not make it the question as well.
  EXPECT_EQ(plan->question, std::nullopt);
}

TEST(TerminalPrompt, StandingGrants) {
  struct Case {
    const char* label;
    std::optional<std::string> detail;
    bool standing;
  };
  // The wording may use either apostrophe, and it may run on from label to detail, as in "don't
  // ask" and "again for", so both have to be read together.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ((TerminalPrompt::Option{c.label, c.detail}.grantsStanding()), c.standing);
  }
}

TEST(TerminalPrompt, GuestsAnswerOnlyOneShotChoicesOfKnownPrompts) {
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
  // An index past the last option is refused, not read.
  EXPECT_FALSE(permission.guestMayChoose(9));

  TerminalPrompt paid = permission;
  paid.options.push_back({"Upgrade to MAX", {}});
  EXPECT_FALSE(paid.guestAnswerable());
  TerminalPrompt limit = permission;
  // The line break falls inside "usage limit", so the wording must be found across wrapped rows.
  limit.question = "You hit your usage\nlimit. Do you want to wait?";
  EXPECT_FALSE(limit.guestAnswerable());
  // The options stay the same, so the kind alone turns the plain "Yes" accepted above into a
  // refusal.
  for (Kind kind : {Kind::HeldMessage, Kind::McpInput, Kind::Other}) {
    TerminalPrompt other = permission;
    other.kind = kind;
    EXPECT_FALSE(other.guestAnswerable());
    EXPECT_FALSE(other.guestMayChoose(0));
  }
}

TEST(TerminalPrompt, Notifications) {
  EXPECT_FALSE(TerminalPrompt::isPromptNotification("idle_prompt"));
  EXPECT_TRUE(TerminalPrompt::isPromptNotification("permission_prompt"));
  EXPECT_TRUE(TerminalPrompt::isPromptNotification(std::nullopt));
  EXPECT_EQ(TerminalPrompt::kindFromRawValue("planApproval"), Kind::PlanApproval);
  EXPECT_EQ(TerminalPrompt::kindFromRawValue("Plan"), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
