/*
 * Checks dialog detection on two hand-written layouts, then steps the answerer through timed
 * screens with the default timing. Time enters only through at(), so no test sleeps. Within a test
 * the calls build on each other: each next() depends on the phase and the timestamps left by the
 * ones before, so steps cannot be reordered or dropped.
 */
#include "node/core/terminal/folder_trust.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;
using Answer = FolderTrustAnswer;
using Outcome = FolderTrustAnswer::Outcome;

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1000 + seconds); }

// The trust answer is row 0 here and row 1 in current(), so the two layouts need opposite arrows.
// A pointer value other than 0 or 1 draws no pointer.
Lines numbered(int pointer) {
  return {" Accessing workspace:",
          std::string(pointer == 0 ? " ❯ " : "   ") + "1. Yes, I trust this folder",
          std::string(pointer == 1 ? " ❯ " : "   ") + "2. No, exit", "", " enter to confirm"};
}

// The current CLI: no numbers, the pointer on "No, exit" first.
Lines current(int pointer) {
  return {" Accessing workspace:", std::string(pointer == 0 ? " ❯ " : "   ") + "No, exit",
          std::string(pointer == 1 ? " ❯ " : "   ") + "Yes, I trust this folder", "",
          " enter to confirm · esc to cancel"};
}

TEST(FolderTrustPrompt, Detect) {
  EXPECT_EQ(FolderTrustPrompt::detect(numbered(0)), (FolderTrustPrompt{0, 0, 1}));
  EXPECT_EQ(FolderTrustPrompt::detect(numbered(0))->moveKey(), std::nullopt);
  EXPECT_EQ(FolderTrustPrompt::detect(numbered(1))->moveKey(), TerminalKeys::up);
  EXPECT_EQ(FolderTrustPrompt::detect(current(0)), (FolderTrustPrompt{0, 1, std::nullopt}));
  EXPECT_EQ(FolderTrustPrompt::detect(current(0))->moveKey(), TerminalKeys::down);
  // The hint row already counts as one non-empty row below the answers, so five more make six,
  // over the limit.
  Lines tooLow = current(0);
  for (int i = 0; i < 5; ++i) tooLow.push_back("more");
  EXPECT_EQ(FolderTrustPrompt::detect(tooLow), std::nullopt);
}

TEST(FolderTrustAnswer, CurrentDialogIsAnsweredWithDownThenEnter) {
  Answer answer;
  EXPECT_EQ(answer.next(current(0), at(0)), Answer::Action(Answer::Wait{}));
  // The screen has been calm for longer than 0.3 s, but the dialog is only 0.9 s old and the
  // minimum is 1.0.
  EXPECT_EQ(answer.next(current(0), at(0.9)), Answer::Action(Answer::Wait{}));
  EXPECT_EQ(answer.next(current(0), at(1.0)),
            Answer::Action(Answer::Send{"\x1b[B", "❯ No, 화살표 ↓"}));
  // Seeing the pointer on the trust row sends nothing yet; it only returns the answerer to
  // settling.
  EXPECT_EQ(answer.next(current(1), at(1.2)), Answer::Action(Answer::Wait{}));
  // The screen changed at 1.2: the next key waits for 0.3 s of calm.
  EXPECT_EQ(answer.next(current(1), at(1.4)), Answer::Action(Answer::Wait{}));
  EXPECT_EQ(answer.next(current(1), at(1.6)),
            Answer::Action(Answer::Send{"\r", "❯ Yes 확인, Enter"}));
  EXPECT_EQ(answer.next(Lines{"❯ "}, at(1.8)),
            Answer::Action(Outcome{Outcome::Kind::Answered, {}}));
  EXPECT_EQ(answer.drainEvents(), (std::vector<std::string>{"❯가 옮겨졌어요", "창이 사라졌어요"}));
  EXPECT_TRUE(answer.drainEvents().empty());
}

TEST(FolderTrustAnswer, NumberThenArrowsThenBackoff) {
  Answer answer;
  answer.next(numbered(1), at(0));
  EXPECT_EQ(answer.next(numbered(1), at(1)), Answer::Action(Answer::Send{"1", "❯ No, 번호 1"}));
  EXPECT_EQ(answer.next(numbered(1), at(2)), Answer::Action(Answer::Wait{}));  // number failed
  // Same time as the call before: that one only recorded that the number had failed, and this one
  // sends the first arrow.
  EXPECT_EQ(answer.next(numbered(1), at(2)),
            Answer::Action(Answer::Send{"\x1b[A", "❯ No, 화살표 ↑"}));
  EXPECT_EQ(answer.next(numbered(1), at(3)),
            Answer::Action(Answer::Send{"\x1b[A", "❯ No, 화살표 ↑"}));
  EXPECT_EQ(answer.next(numbered(1), at(4)),
            Answer::Action(Answer::Send{"\x1b[A", "❯ No, 화살표 ↑"}));
  // The arrows went out at 2, 3 and 4. At 5 the third has failed too, which uses up the three
  // tries, so the answerer backs off until 6 instead of sending a fourth.
  EXPECT_EQ(answer.next(numbered(1), at(5)), Answer::Action(Answer::Wait{}));  // backoff 1 s
  EXPECT_EQ(answer.next(numbered(1), at(5.5)), Answer::Action(Answer::Wait{}));
  EXPECT_EQ(answer.next(numbered(1), at(6)), Answer::Action(Answer::Wait{}));  // back to settling
  // The backoff starts a new round of three tries, and the number stays ruled out.
  EXPECT_EQ(answer.next(numbered(1), at(6)),
            Answer::Action(Answer::Send{"\x1b[A", "❯ No, 화살표 ↑"}));
  EXPECT_EQ(
      answer.drainEvents(),
      (std::vector<std::string>{"번호가 먹지 않아 화살표로 해요", "❯가 옮겨지지 않았어요 (1번째)",
                                "❯가 옮겨지지 않았어요 (2번째)",
                                "❯가 3번 모두 옮겨지지 않아 Enter를 치지 않았어요"}));
  // 31 s is past the 30 s deadline, and the reason given is the one stored when the arrows failed.
  EXPECT_EQ(answer.next(numbered(1), at(31)),
            Answer::Action(Outcome{Outcome::Kind::GaveUp, "❯가 \"No\"에서 옮겨지지 않았어요"}));
}

TEST(FolderTrustAnswer, ScreenGoneAndDeadline) {
  Answer ended;
  ended.next(current(0), at(0));
  EXPECT_EQ(ended.next(std::nullopt, at(1)), Answer::Action(Outcome{Outcome::Kind::Ended, {}}));
  Answer stuck;
  stuck.next(numbered(0), at(0));
  EXPECT_EQ(stuck.next(numbered(0), at(1)),
            Answer::Action(Answer::Send{"\r", "❯ Yes 확인, Enter"}));
  // One second after Enter the first retry delay is over, so the remaining dialog is logged as a
  // problem and settling starts again.
  EXPECT_EQ(stuck.next(numbered(0), at(2)), Answer::Action(Answer::Wait{}));
  EXPECT_EQ(stuck.drainEvents(), std::vector<std::string>{"Enter 뒤에도 창이 남았어요"});
  // An Enter was sent earlier, so a lost screen means Answered here, while the first case above
  // gives Ended.
  EXPECT_EQ(stuck.next(std::nullopt, at(3)), Answer::Action(Outcome{Outcome::Kind::Answered, {}}));
  Answer never;
  never.next(numbered(0), at(0));
  // The deadline is tested before the phase, so no Enter is sent although the pointer is on the
  // trust answer. No key has failed yet, so the reason is still the initial text.
  EXPECT_EQ(never.next(numbered(0), at(30)),
            Answer::Action(Outcome{Outcome::Kind::GaveUp, "창을 보지 못했어요"}));
}

}  // namespace
}  // namespace varnel::core
