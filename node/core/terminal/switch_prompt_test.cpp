/*
 * Checks SwitchPrompt on small hand-written screens, passing rows to detect() and comparing the
 * fields and the keys it yields. The yes/no pair is covered with the cursor on either option, with
 * a hook's reason above it and in its typed form. The other tests cover the question answered by
 * Enter or Escape, the credits list and the working line. Near misses that must give nothing stand
 * beside the matches.
 */
#include "node/core/terminal/switch_prompt.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;
using Keys = std::vector<std::string>;
using Kind = SwitchPrompt::Kind;

TEST(SwitchPrompt, YesNoDialogs) {
  auto d = SwitchPrompt::detect(
      Lines{" Switch model?", " ❯ 1. Yes, switch to Opus", "   2. No, go back"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Kind::CacheMiss);
  EXPECT_FALSE(d->effort);
  EXPECT_EQ(d->target, "Opus");
  EXPECT_EQ(d->selected, 0);
  EXPECT_EQ(d->confirmKeys(), Keys{"\r"});
  EXPECT_FALSE(d->needsDecision());

  d = SwitchPrompt::detect(
      Lines{"Change effort level?", "   1. Yes, switch to high", " ❯ 2. No, go back"});
  EXPECT_TRUE(d->effort);
  // The cursor stands on option 1 and confirm is 0, so the keys go one up before Enter.
  EXPECT_EQ(d->confirmKeys(), (Keys{"\x1b[A", "\r"}));

  d = SwitchPrompt::detect(Lines{"PreModelSwitch hook asked you to confirm", "Reason:", "costs", "",
                                 " ❯ 1. Yes, switch to Opus", "   2. No, go back"});
  EXPECT_EQ(d->kind, Kind::HookConfirm);
  // The two rows between the hook's line and the first option are joined by a space, and the blank
  // row adds nothing.
  EXPECT_EQ(d->detail, "Reason: costs");
  EXPECT_TRUE(d->needsDecision());

  d = SwitchPrompt::detect(Lines{"1. Yes, switch to Opus", "2. No, go back", "Enter y/n: "});
  EXPECT_EQ(d->selected, std::nullopt);
  EXPECT_EQ(d->confirmKeys(), (Keys{"y", "\r"}));
  // Index 1 is not confirm, so "n" is typed; no arrow keys appear because this form has no cursor.
  EXPECT_EQ(d->keys(1), (Keys{"n", "\r"}));

  // The ")" keeps the first row from becoming an entry, and "No, go back" alone is no pair.
  EXPECT_EQ(SwitchPrompt::detect(Lines{"1) Yes, switch to Opus", "2. No, go back"}), std::nullopt);
}

// The newer CLI asks the same question with no options: Enter confirms, Escape cancels.
TEST(SwitchPrompt, EnterOrEscapeDialog) {
  const Lines screen{"❯ 보낸 글이 대화에 나와요", "", "  Switch model?",
                     "  Your next response will be slower and use more tokens",
                     "  This conversation is cached for the current model. Switching to Haiku 5.5 means the "
                     "full history gets re-read.",
                     "  enter to confirm · esc to cancel"};
  auto d = SwitchPrompt::detect(screen);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Kind::CacheMiss);
  EXPECT_FALSE(d->effort);
  EXPECT_FALSE(d->needsDecision());
  // The name is cut from between "Switching to " and " means the full history gets re-read", so
  // the dot inside it does no harm.
  EXPECT_EQ(d->target, "Haiku 5.5");
  EXPECT_EQ(d->confirmKeys(), Keys{"\r"});
  EXPECT_EQ(d->keys(*d->cancel), Keys{"\x1b"});

  // Without its footer the title alone is not the question (it may be chat text).
  EXPECT_EQ(SwitchPrompt::detect(Lines(screen.begin(), screen.end() - 1)), std::nullopt);
  // The footer alone belongs to other dialogs.
  EXPECT_EQ(SwitchPrompt::detect(Lines{"  Delete this memo?", "  enter to confirm · esc to cancel"}),
            std::nullopt);
}

TEST(SwitchPrompt, UsageCreditsAndWorking) {
  auto d = SwitchPrompt::detect(Lines{"Switch to Opus?", "You are out of usage credits",
                                      "No, keep my current model", "Continue with Sonnet",
                                      "Buy usage credits"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Kind::UsageCredits);
  EXPECT_EQ(d->options.size(), 3u);
  EXPECT_EQ(d->cancel, 0);
  // "Continue with Sonnet" is second in the list that starts at "No, keep my current model", hence
  // index 1, and it supplies the target in place of the title's "Opus".
  EXPECT_EQ(d->confirm, 1);
  EXPECT_EQ(d->target, "Sonnet");
  EXPECT_EQ(d->detail, "You are out of usage credits");

  d = SwitchPrompt::detect(Lines{"Switch to Opus?", "No, keep my current model",
                                 "Buy usage credits", "", "Upgrade to Max"});
  EXPECT_EQ(d->confirm, std::nullopt);
  // With no "Continue with " entry the target comes from the title, and nothing confirms.
  EXPECT_EQ(d->target, "Opus");
  // The blank row ends the list, so "Upgrade to Max" is left out although its label is known.
  EXPECT_EQ(d->options.size(), 2u);

  EXPECT_EQ(SwitchPrompt::detect(Lines{"✻ Checking usage credits…"})->kind, Kind::Working);
  EXPECT_EQ(SwitchPrompt::detect(Lines{"nothing here"}), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
