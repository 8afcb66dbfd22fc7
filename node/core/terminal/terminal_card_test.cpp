/*
 * Tests the card and the drive mainly on recorded terminal screens, loaded by name through
 * recorded(). The TerminalCard tests build a card around a prompt, look at the record it gives
 * clients, and check which choice each kind of decision leads to. The QuestionDrive tests match
 * question lists to a form and then feed the drive one recorded page after another with times
 * counted from kNow, so no test waits on a real clock. The steps within a drive test depend on
 * each other, because the drive keeps the last screen and the finished questions.
 */
#include "node/core/terminal/terminal_card.h"

#include <gtest/gtest.h>

#include "node/core/testdata/recordings.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Decision = wire::ClientMessage::Decision;
using Kind = TerminalCard::Choice::Kind;
using Keys = std::vector<std::string>;

// Loads a screen from the shared recordings by its path below "screens", without the ".txt", and
// detects its prompt. A failed detection is reported with the name and an empty prompt is
// returned, since a gtest ASSERT cannot be used in a function that returns a value.
TerminalPrompt recorded(const std::string& name) {
  const auto path = recordings::sharedCorpus() / "screens" / (name + ".txt");
  auto prompt = TerminalPrompt::detect(recordings::capturedScreen(path));
  EXPECT_TRUE(prompt) << name;
  return prompt.value_or(TerminalPrompt{});
}

// Wraps a map from question to answer as the decision a client would send.
Decision answers(std::map<std::string, std::string, std::less<>> map) {
  return Decision{Decision::Answers{std::move(map)}};
}

// A fixed time, so deadlines can be checked as plain offsets from it.
const base::Date kNow = base::Date::fromSecondsSince1970(1000);

// The questions the model asked in the recorded form (scenario 11).
std::vector<UserQuestion> formQuestions() {
  // The order is that of the form's tabs, Database, Extras and Deploy, since match() compares
  // headers by position. Tests alter copies of this list to make one thing differ at a time.
  return {
      {.question = "Which database should the service use?",
       .header = "Database",
       .options = {{"PostgreSQL", "Server database, needs a running instance"},
                   {"SQLite", "Single file next to the binary"}}},
      {.question = "Which extras should be switched on?",
       .header = "Extras",
       .options = {{"Caching", {}}, {"Metrics", {}}, {"Tracing", {}}},
       .multiSelect = true},
      {.question = "Where will it be deployed?",
       .header = "Deploy",
       .options = {{"Docker Compose", {}}, {"Kubernetes", {}}}},
  };
}

TEST(TerminalCard, ABashPromptBecomesACardWithItsOptionsAndAStandingOne) {
  const TerminalCard card{.id = base::Uuid::random(),
                          .prompt = recorded("09-edit-write-prompts/07-bash-prompt-dont-ask-again"),
                          .shownAt = kNow};
  const wire::WirePermission permission = card.permission();
  EXPECT_EQ(permission.id, card.id);
  EXPECT_EQ(permission.toolName, "TerminalPrompt");
  EXPECT_EQ(permission.displayName, "권한 확인");
  EXPECT_EQ(permission.title, "Claude Code가 터미널에서 허락을 기다려요. 허용할까요?");
  EXPECT_TRUE(permission.answerableQuestion);
  EXPECT_EQ(permission.input, base::WireJSON::object());
  ASSERT_TRUE(permission.questions);
  // However many options the prompt has, a plain prompt becomes a single question.
  ASSERT_EQ(permission.questions->size(), 1u);
  const wire::WireQuestion& asked = permission.questions->front();
  EXPECT_EQ(asked.header, "권한 확인");
  ASSERT_EQ(asked.options.size(), 4u);
  EXPECT_EQ(asked.options[1].label, "Yes, and don’t ask again for: make *");
  EXPECT_EQ(asked.options[2].description, "auto mode handles these prompts for you");
  // The standing options are the ones a guest's view leaves out.
  std::vector<bool> standing;
  for (const auto& option : asked.options)
    standing.push_back(TerminalPrompt::grantsStanding(option.label, option.description));
  // Two of the four options grant something beyond this one request: the "don’t ask again" entry
  // at index 1 and the one at index 2, whose description speaks of auto mode.
  EXPECT_EQ(standing, (std::vector<bool>{false, true, true, false}));
  ASSERT_TRUE(permission.detail);
  EXPECT_NE(permission.detail->find("Bash command"), std::string::npos);
  EXPECT_NE(permission.detail->find("Do you want to proceed?"), std::string::npos);
}

TEST(TerminalCard, ADecisionChoosesByTheExactQuestionOrTheOnlyEntry) {
  const TerminalCard card{.id = base::Uuid::random(),
                          .prompt = recorded("09-edit-write-prompts/07-bash-prompt-dont-ask-again")};
  // Taken from the code and not written out, so the cases go on testing the lookup when the
  // wording changes.
  const std::string question(TerminalCard::question(TerminalPrompt::Kind::Permission));
  struct Case {
    const char* name;
    Decision decision;
    TerminalCard::Choice expected;
  };
  // In the recorded prompt "No" is the last of four options, hence index 3. Cases with an empty
  // expected value stand for a Choice of kind None.
  const Case cases[] = {
      {"allow: the first option", Decision{Decision::Allow{}}, {.kind = Kind::Option, .index = 0}},
      {"deny: cancel", Decision{Decision::Deny{}}, {.kind = Kind::Cancel}},
      {"terminal: leave", Decision{Decision::Terminal{}}, {.kind = Kind::Leave}},
      {"keep planning: leave", Decision{Decision::KeepPlanning{}}, {.kind = Kind::Leave}},
      {"the card's question", answers({{question, "No"}}), {.kind = Kind::Option, .index = 3}},
      {"the card's question among others",
       answers({{"a", "Yes"}, {question, "No"}, {"z", "Yes"}}),
       {.kind = Kind::Option, .index = 3}},
      {"the only entry", answers({{"other", "Yes, and don’t ask again for: make *"}}),
       {.kind = Kind::Option, .index = 1}},
      {"two other entries: no order to pick by", answers({{"a", "No"}, {"b", "Yes"}}), {}},
      {"an empty map", answers({}), {}},
      {"a label that is no option", answers({{question, "Maybe"}}), {}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, as all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card.choice(c.decision), c.expected);
  }
  // A default card has no options, so even Allow has nothing to choose.
  EXPECT_EQ(TerminalCard{}.choice(Decision{Decision::Allow{}}).kind, Kind::None);
}

TEST(TerminalCard, ALongDetailIsCutAt1500Characters) {
  TerminalPrompt prompt;
  std::string body;
  // "가" takes three bytes in UTF-8, so this body is 4500 bytes but 1500 characters. It must come
  // back whole, which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 1500; ++i) body += "가";
  prompt.body = {body};
  EXPECT_EQ(TerminalCard{.prompt = prompt}.detail(), body);
  prompt.body = {body + "나"};
  // One character over the limit: the extra "나" goes and the ellipsis takes its place.
  EXPECT_EQ(TerminalCard{.prompt = prompt}.detail(), body + "…");
  EXPECT_EQ(TerminalCard{}.detail(), std::nullopt);
}

TEST(TerminalCard, AFormCardAsksTheMatchedQuestionsOrTheShownPage) {
  const TerminalPrompt prompt = recorded("11-question-form/01-tab1-database");
  TerminalCard card{.id = base::Uuid::random(), .prompt = prompt};
  // Without the question list only the page shown is asked.
  ASSERT_TRUE(card.formQuestions());
  EXPECT_EQ(card.formQuestions()->size(), 1u);
  EXPECT_EQ(card.formQuestions()->front().header, std::nullopt);  // three tabs
  // match() returns the full list, which then replaces the single page in what formQuestions()
  // gives.
  card.questions = QuestionDrive::match(*prompt.form, {formQuestions()});
  ASSERT_TRUE(card.questions);
  const wire::WirePermission permission = card.permission();
  EXPECT_EQ(permission.toolName, "AskUserQuestion");
  // The title of a form's card is its first question, not the fixed text for the prompt's kind.
  EXPECT_EQ(permission.title, "Which database should the service use?");
  ASSERT_EQ(permission.questions->size(), 3u);
  EXPECT_TRUE((*permission.questions)[1].multiSelect);
  EXPECT_EQ(permission.detail, std::nullopt);
  // Allow means nothing for a form; answers go to the drive.
  EXPECT_EQ(card.choice(Decision{Decision::Allow{}}).kind, Kind::None);
  // The question "x" is not in the form, yet the map is passed on: choice() does not compare a
  // form's answers with its questions.
  EXPECT_EQ(card.choice(answers({{"x", "y"}})).kind, Kind::Answers);
}

TEST(QuestionDrive, FormsMatchByTabCountCutHeadersAndThePageQuestion) {
  const auto recordedForm = recorded("11-question-form/03-tab2-extras").form;
  ASSERT_TRUE(recordedForm);
  const QuestionForm form = *recordedForm;
  auto cut = formQuestions();
  cut[1].header = "Extras and more";
  QuestionForm shown = form;
  // The tab shows a shortened header, and the list's longer one still begins with what is left of
  // it.
  shown.tabs[1].header = "Extras…";
  EXPECT_EQ(QuestionDrive::match(shown, {cut}), cut);
  auto other = formQuestions();
  // A header that neither equals the tab's nor begins with it rules out the list, though its
  // questions are the right ones.
  other[1].header = "Options";
  EXPECT_EQ(QuestionDrive::match(form, {other}), std::nullopt);
  auto two = formQuestions();
  two.pop_back();
  // The first candidate has two questions for three tabs and is passed over, so the search has to
  // go on to the second.
  EXPECT_EQ(QuestionDrive::match(form, {two, formQuestions()}), formQuestions());
  auto spaced = formQuestions();
  spaced[1].question = "Which  extras\nshould be switched on?";
  // Spacing is ignored in the comparison, but the list comes back with its own spacing untouched.
  EXPECT_EQ(QuestionDrive::match(form, {spaced}), spaced);
  auto elsewhere = formQuestions();
  // The headers still agree here, so it is the question on the open page that turns the list away.
  elsewhere[1].question = "Something else entirely?";
  EXPECT_EQ(QuestionDrive::match(form, {elsewhere}), std::nullopt);
}

// Gives each drive test a card on the form's first page that already knows all three questions, so
// start() can fill the whole order and not just the page on screen.
class DriveOnRecordedForm : public ::testing::Test {
 protected:
  void SetUp() override {
    card_.prompt = recorded("11-question-form/01-tab1-database");
    card_.questions = formQuestions();
  }
  TerminalCard card_{.id = base::Uuid::random()};
};

TEST_F(DriveOnRecordedForm, PagesAreAnsweredThenTheReviewIsSubmitted) {
  // The second question is spaced differently from the form's, and the third answer is no option's
  // label, so it has to be typed as free text.
  QuestionDrive drive = QuestionDrive::start(
      card_, {{"Which database should the service use?", "SQLite"},
              {"Which  extras should\nbe switched on?", "Caching, Tracing"},
              {"Where will it be deployed?", "Nomad cluster on two hosts"}});
  EXPECT_EQ(drive.order.size(), 3u);

  auto step = drive.step(recorded("11-question-form/01-tab1-database"), kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  // SQLite is the second option: one Down, then Enter. These two keys set the deadline checked
  // next.
  EXPECT_EQ(std::get<QuestionDrive::Press>(step).keys, (Keys{"\x1b[B", "\r"}));
  // The same screen again: wait, then give up once the screen should have moved.
  EXPECT_TRUE(std::holds_alternative<QuestionDrive::Wait>(
      drive.step(recorded("11-question-form/01-tab1-database"), kNow.adding(3))));
  // A copy is used for the timeout, which leaves the main drive to carry on with the following
  // pages.
  QuestionDrive stuck = drive;
  // Two keys were pressed, so the deadline is 3.0 + 2 * 0.12 = 3.24 seconds after kNow. At 3
  // seconds the drive still waits; at the deadline itself it stops.
  const auto gaveUp = stuck.step(recorded("11-question-form/01-tab1-database"), kNow.adding(3.24));
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Stop>(gaveUp));
  EXPECT_EQ(std::get<QuestionDrive::Stop>(gaveUp).reason, "장이 그대로예요");

  // The multi-select page: the spacing of the answer's question does not matter.
  step = drive.step(recorded("11-question-form/03-tab2-extras"), kNow.adding(1));
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  EXPECT_FALSE(std::get<QuestionDrive::Press>(step).keys.empty());
  step = drive.step(recorded("11-question-form/08-tab3-deploy"), kNow.adding(2));
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  const Keys typed = std::get<QuestionDrive::Press>(step).keys;
  // Free text arrives as one element of the keys, in full, among whatever keys lead to the input
  // field.
  EXPECT_NE(std::find(typed.begin(), typed.end(), "Nomad cluster on two hosts"), typed.end());

  step = drive.step(recorded("11-question-form/11-review"), kNow.adding(3));
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  // All tabs are answered on the review screen, so the drive submits and does not go back to a
  // tab.
  EXPECT_EQ(std::get<QuestionDrive::Press>(step).keys, (Keys{"\r"}));
  // The form went away: the drive ends without a word.
  EXPECT_TRUE(std::holds_alternative<QuestionDrive::End>(drive.step(std::nullopt, kNow.adding(4))));
}

TEST_F(DriveOnRecordedForm, AnAnsweredPageMovesOnAndMissingAnswersStop) {
  QuestionDrive drive =
      QuestionDrive::start(card_, {{"Which database should the service use?", "SQLite"}});
  // Marks the second question as entered although no answer was given for it. The text has to be
  // in the form key() makes, since step() looks it up that way.
  drive.done.insert("Which extras should be switched on?");
  auto step = drive.step(recorded("11-question-form/03-tab2-extras"), kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  // A single Right arrow leaves the finished page; nothing is entered on it again.
  EXPECT_EQ(std::get<QuestionDrive::Press>(step).keys, (Keys{"\x1b[C"}));

  // The time is still kNow, but the page is a new one, so the drive acts at once and finds no
  // answer for its question.
  step = drive.step(recorded("11-question-form/08-tab3-deploy"), kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Stop>(step));
  EXPECT_EQ(std::get<QuestionDrive::Stop>(step).reason, "답이 없는 질문이에요");

  // A review page with an unanswered tab and no answer left to enter.
  TerminalPrompt review = recorded("11-question-form/11-review");
  // Reopens the Deploy tab by hand, which makes the screen's key "review|110" and rules out
  // submitting.
  review.form->tabs[2].answered = false;
  step = drive.step(review, kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Stop>(step));
  EXPECT_EQ(std::get<QuestionDrive::Stop>(step).reason, "답하지 않은 질문이 남았어요");
  // With an answer for it, the drive goes back to that tab.
  drive.answers["Where will it be deployed?"] = "Kubernetes";
  // The same screen at the same time is worked on again, not waited for, because the Stop before
  // it did not record the screen as pressed.
  step = drive.step(review, kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  // Deploy is the last tab, one step to the left of the review.
  EXPECT_EQ(std::get<QuestionDrive::Press>(step).keys, (Keys{"\x1b[D"}));
  // Another prompt on the screen ends the drive.
  EXPECT_TRUE(std::holds_alternative<QuestionDrive::End>(
      drive.step(recorded("09-edit-write-prompts/07-bash-prompt-dont-ask-again"), kNow)));
}

TEST_F(DriveOnRecordedForm, FreeTextKeepsTabAndLineFeedAndLosesOtherControls) {
  // The drive starts straight on the third page, so the one answer given is enough. Its text holds
  // an escape sequence, two ASCII control bytes and U+009B, a control character that takes two
  // bytes in UTF-8.
  QuestionDrive drive = QuestionDrive::start(
      card_, {{"Where will it be deployed?", "Nomad\x1b[A\x7f\x03\xc2\x9b on\ttwo"}});
  const auto step = drive.step(recorded("11-question-form/08-tab3-deploy"), kNow);
  ASSERT_TRUE(std::holds_alternative<QuestionDrive::Press>(step));
  // Picks out the typed text from among the navigation keys, which may contain an escape byte of
  // their own.
  std::string text;
  for (const std::string& key : std::get<QuestionDrive::Press>(step).keys)
    if (key.find("Nomad") != std::string::npos) text = key;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x03'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  // Just the escape byte goes, and the "[A" after it stays as ordinary text. This check also fails
  // if no key held the text, a case in which the four above would pass on an empty string.
  EXPECT_NE(text.find("Nomad[A on"), std::string::npos) << text;
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
