// Every recorded screen of the real CLI read as a person reads it: the prompt
// on it (kind, title, question, options, selection), the permission mode, the
// working line, the input box and whether the terminal waits for input.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/live_reply.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/switch_prompt.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/session/turn_safety_net.h"
#include "node/core/testdata/recordings.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// One screen as a short line: the parts a person would name.
std::string reading(const TerminalScreen& screen) {
  std::ostringstream out;
  if (const auto prompt = TerminalPrompt::detect(screen)) {
    out << "prompt " << TerminalPrompt::rawValue(prompt->kind);
    if (prompt->title) out << " title=" << *prompt->title;
    if (prompt->question) out << " question=" << *prompt->question;
    out << " options=";
    for (std::size_t i = 0; i < prompt->options.size(); ++i) {
      out << (i ? "|" : "") << prompt->options[i].label;
      if (prompt->options[i].detail) out << " {" << *prompt->options[i].detail << "}";
    }
    out << " selected=" << prompt->selected;
    if (prompt->form) {
      out << " tabs=";
      for (const auto& tab : prompt->form->tabs)
        out << tab.header << (tab.answered ? "+" : "") << ",";
      if (prompt->form->openTab) out << " open=" << *prompt->form->openTab;
      if (prompt->form->page) {
        out << " cursor=" << prompt->form->page->cursor;
        if (prompt->form->page->multiSelect) out << " multi";
        if (prompt->form->page->typed) out << " typed=" << *prompt->form->page->typed;
      }
      if (prompt->form->review) out << " review";
    }
    out << "; ";
  }
  if (const auto trust = FolderTrustPrompt::detect(screen)) {
    out << "trust selected=" << trust->selected << " trust=" << trust->trust << "; ";
  }
  if (const auto dialog = SwitchPrompt::detect(screen)) {
    out << "switch " << static_cast<int>(dialog->kind) << " target=" << dialog->target.value_or("")
        << "; ";
  }
  if (const auto mode = ModeLine::detect(screen)) {
    out << "mode " << PermissionModes::rawValue(*mode) << "; ";
  }
  if (const auto effort = ModeLine::effort(screen)) {
    out << "effort " << EffortLevels::rawValue(*effort) << "; ";
  }
  if (const auto line = LiveReply::workingLine(screen)) {
    out << "working " << line->verb;
    if (line->seconds) out << " " << *line->seconds << "s";
    if (line->tokens) out << " " << *line->tokens << "t";
    if (line->thinking) out << " thinking";
    out << "; ";
  }
  if (LiveReply::showsApiRetry(screen)) out << "retrying; ";
  if (const auto draft = PromptInput::draft(screen)) {
    std::string shown = *draft;
    for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at)) {
      shown.replace(at, 1, "\u21B5");
    }
    out << "draft=[" << shown << "]; ";
  }
  out << (TurnSafetyNet::terminalIsIdle(screen) ? "idle" : "busy");
  return out.str();
}

// The capture of that name in the shared corpus or the core's own recordings.
fs::path capture(const std::string& name) {
  for (const fs::path& folder : {recordings::sharedCorpus(), recordings::ownRecordings()}) {
    const fs::path path = folder / "screens" / (name + ".txt");
    if (fs::exists(path)) return path;
  }
  return {};
}

TEST(RecordedTerminalScreens, EveryScreenReadsAsAPersonReadsIt) {
  // Screen file (without extension) -> its reading, with its styles where
  // the capture has them.
  const std::map<std::string, std::string> expected = {
#include "node/core/terminal/terminal_screens_corpus_cases.inc"
  };
  std::size_t checked = 0;
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const fs::path path = capture(name);
    ASSERT_FALSE(path.empty()) << name;
    const TerminalScreen screen = recordings::capturedScreen(path);
    EXPECT_EQ(reading(screen), want);
    if (std::getenv("VARNEL_PRINT_READINGS")) {
      std::printf("    {\"%s\",\n     \"%s\"},\n", name.c_str(), reading(screen).c_str());
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The keys to a form's choices start from the cursor's row, also when it
// stands on the free-text choice or below it, on a multi-select page's "Next".
TEST(RecordedTerminalScreens, FormKeysStartFromTheCursorsRow) {
  const std::string up = std::string(TerminalKeys::up);
  const std::string enter = std::string(TerminalKeys::enter);
  struct Case {
    const char* name;
    std::int64_t selected;
    std::string freeText;
    std::vector<std::string> keysToFirst;
  };
  const Case cases[] = {
      {"question-free-text/02-cursor-on-free-text", 2, "Type something else", {up, up, enter}},
      {"question-free-text/03-free-text-typed", 2, "Kafka on two hosts", {up, up, enter}},
      {"11-question-form/09-tab3-other-highlighted", 2, "Type something else", {up, up, enter}},
      {"11-question-form/07-tab2-next-highlighted", 4, "Audit log", {up, up, up, up, enter}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = capture(c.name);
    ASSERT_FALSE(path.empty());
    const auto prompt = TerminalPrompt::detect(recordings::capturedScreen(path));
    ASSERT_TRUE(prompt && prompt->form && prompt->form->page);
    EXPECT_EQ(prompt->selected, c.selected);
    EXPECT_EQ(prompt->options.back().label, c.freeText);
    EXPECT_EQ(prompt->keys(0), c.keysToFirst);
  }
}

// The folder-trust dialog reads one way through either reader: the general one finds the
// pointer where the trust reader does, asks the dialog's question, and counts trusting
// the folder as the standing grant it is.
// The CLI's wording of the dialog changed (2.1.358 asks "Trust this folder?" in its title);
// its answers did not.
TEST(RecordedTerminalScreens, TheTrustDialogReadsAlikeThroughBothReaders) {
  const struct {
    const char* name;
    const char* question;
  } cases[] = {
      {"08-interactive/01-trust-dialog", "Is this a project you created or one you trust?"},
      {"08-interactive/02-trust-dialog-yes-selected",
       "Is this a project you created or one you trust?"},
      {"cli-2.1.358/01-trust-dialog", "Trust this folder?"},
      {"cli-2.1.358/02-trust-dialog-yes-selected", "Trust this folder?"},
  };
  for (const auto& [name, question] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = capture(name);
    ASSERT_FALSE(path.empty());
    const TerminalScreen screen = recordings::capturedScreen(path);
    const auto trust = FolderTrustPrompt::detect(screen);
    const auto prompt = TerminalPrompt::detect(screen);
    ASSERT_TRUE(trust && prompt);
    EXPECT_EQ(prompt->selected, trust->selected);
    EXPECT_EQ(prompt->question, question);
    ASSERT_EQ(prompt->options.size(), 2u);
    const auto at = static_cast<std::size_t>(trust->trust);
    EXPECT_EQ(prompt->options[at].label, FolderTrustPrompt::trustLabel);
    EXPECT_TRUE(prompt->options[at].grantsStanding());
    EXPECT_FALSE(prompt->options[1 - at].grantsStanding());
  }
}

// After an API error the box shows a placeholder of the CLI's (its wording changed with the
// version): it is no draft the person typed, read with styles or without them, and no
// suggestion to offer.
TEST(RecordedTerminalScreens, ThePlaceholderAfterAnApiErrorIsNoDraftAndNoSuggestion) {
  const struct {
    const char* name;
    const char* placeholder;
  } cases[] = {
      {"14-model-errors/09-server-error-final", "Resend your message to try again"},
      {"cli-2.1.358/12-server-error-final", "Send a message to try again"},
      {"cli-2.1.358/11-bad-key-401-final", "Once fixed, send a message"},
  };
  for (const auto& [name, placeholder] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = capture(name);
    ASSERT_FALSE(path.empty());
    const TerminalScreen styled = recordings::capturedScreen(path);
    ASSERT_TRUE(styled.styled);
    const TerminalScreen plain(recordings::readLines(path));
    for (const TerminalScreen* screen : {&styled, &plain}) {
      EXPECT_EQ(PromptInput::text(*screen), placeholder);
      EXPECT_EQ(PromptInput::draft(*screen), "");
      EXPECT_EQ(PromptInput::suggestion(*screen), std::nullopt);
      EXPECT_TRUE(TurnSafetyNet::terminalIsIdle(*screen));
    }
  }
}

// A label that wraps reads whole: in its own colour, greyed the way the CLI greys a choice
// (as the plan dialog's "Tell Claude what to change", whose grey row under it, with room
// left on the row above, stays its description), and without styles.
TEST(RecordedTerminalScreens, AWrappedLabelReadsWholeGreyedOrPlain) {
  const fs::path path = capture("16-narrow/03-edit-prompt-80");
  ASSERT_FALSE(path.empty());
  const TerminalScreen recorded = recordings::capturedScreen(path);
  ASSERT_TRUE(recorded.styled);
  std::vector<StyledLine> greyed = *recorded.styled;
  std::size_t option = 0;
  while (option + 1 < recorded.rows.size() &&
         !recorded.rows[option].inner.starts_with("2. Yes, and switch"))
    ++option;
  ASSERT_LT(option + 1, recorded.rows.size());
  for (std::size_t i : {option, option + 1}) {
    greyed[i] = StyledLine{};
    greyed[i].append(recorded.lines[i], StyledLine::Faint::Yes, StyledLine::Inverse::No);
  }
  const struct {
    const char* name;
    TerminalScreen screen;
  } cases[] = {
      {"in its own colour", recorded},
      {"greyed", TerminalScreen::fromStyled(std::move(greyed))},
      {"without styles", TerminalScreen(recorded.lines)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prompt = TerminalPrompt::detect(c.screen);
    ASSERT_TRUE(prompt);
    ASSERT_EQ(prompt->options.size(), 3u);
    EXPECT_EQ(prompt->options[1].label,
              "Yes, and switch to accept edits (auto-approve file edits and common file "
              "commands) for this session (shift+tab)");
    EXPECT_EQ(prompt->options[1].detail, std::nullopt);
  }
  const fs::path plan = capture("10-plan-mode/01-ready-to-code");
  ASSERT_FALSE(plan.empty());
  for (const TerminalScreen& screen :
       {recordings::capturedScreen(plan), TerminalScreen(recordings::readLines(plan))}) {
    const auto prompt = TerminalPrompt::detect(screen);
    ASSERT_TRUE(prompt);
    ASSERT_EQ(prompt->options.size(), 3u);
    EXPECT_EQ(prompt->options[2].label, "Tell Claude what to change");
    EXPECT_EQ(prompt->options[2].detail, "shift+tab to approve with this feedback");
  }
}

// A fixture named by a test and not there fails that test with its path, rather than
// reading as an empty file (or a screen without rows) that a test then steps past.
TEST(Recordings, AFixtureThatIsNotThereFailsTheTestThatNamedIt) {
  EXPECT_NONFATAL_FAILURE(recordings::readLines("/nonexistent/varnel/no-such-capture.txt"),
                          "no fixture at");
  EXPECT_NONFATAL_FAILURE(
      recordings::capturedScreen("/nonexistent/varnel/no-such-capture.txt"), "no fixture at");
}

}  // namespace
}  // namespace varnel::core
