/*
 * Checks how the folder-trust question is read from screen rows and how it feeds
 * StartupHint::evaluate. Hand-written rows cover the shapes that must and must not match, and
 * recorded screens confirm the result on real dialogs. The three values of a FolderTrustPrompt are
 * the selected answer, the trusting answer, both counted from 0, and the number printed before the
 * trusting answer, if any.
 */
#include "node/core/launch/startup_hint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Lines = std::vector<std::string>;

TEST(FolderTrustPromptOnLines, Detect) {
  struct Case {
    const char* name;
    Lines lines;
    std::optional<FolderTrustPrompt> expected;
  };
  // In "trust second" the pointer stands on answer 0, trust is answer 1 and its printed number is
  // 2, hence {0, 1, 2}. The rejected rows show what a match needs: a pointer, exactly two answers,
  // one of which trusts, and not too many rows below them.
  const Case cases[] = {
      {"pointer on trust",
       {"Accessing workspace:", "", " \u276F 1. Yes, I trust this folder", "   2. No, exit", "",
        "Enter to confirm · Esc to cancel"},
       FolderTrustPrompt{0, 0, 1}},
      {"pointer on exit",
       {"  1. Yes, I trust this folder", "\u276F 2. No, exit"},
       FolderTrustPrompt{1, 0, 1}},
      {"trust second",
       {"\u276F 1. No, continue without these permissions", "  2. Yes, I trust this folder"},
       FolderTrustPrompt{0, 1, 2}},
      {"no-break spaces",
       {"\u276F\u00A01.\u00A0Yes, I trust this folder", "2. No, exit"},
       FolderTrustPrompt{0, 0, 1}},
      {"no number",
       {"\u276F Yes, I trust this folder", "No, exit"},
       FolderTrustPrompt{0, 0, std::nullopt}},
      {"five rows below",
       {"\u276F 1. Yes, I trust this folder", "2. No, exit", "a", "b", "c", "d", "e"},
       std::nullopt},
      {"three answers",
       {"\u276F 1. Yes, I trust this folder", "2. No, exit", "3. No, exit"},
       std::nullopt},
      {"no pointer", {"1. Yes, I trust this folder", "2. No, exit"}, std::nullopt},
      {"two refusals",
       {"\u276F 1. No, exit", "2. No, continue without these permissions"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prompt = FolderTrustPrompt::detect(c.lines);
    EXPECT_EQ(prompt, c.expected);
  }
  // The key moves the pointer towards the trusting answer: none when it is already there, cursor
  // up (ESC [ A) from 1 to 0, cursor down (ESC [ B) from 0 to 1.
  EXPECT_EQ((FolderTrustPrompt{0, 0, 1}).moveKey(), std::nullopt);
  EXPECT_EQ((FolderTrustPrompt{1, 0, 1}).moveKey(), "\x1B[A");
  EXPECT_EQ((FolderTrustPrompt{0, 1, 2}).moveKey(), "\x1B[B");
}

// The real trust dialog of the agent (2.1.349): "No, exit" first, the answers
// without numbers.
TEST(FolderTrustPromptOnLines, RecordedScreens) {
  const std::filesystem::path screens =
      std::filesystem::path(VARNEL_SHARED_DIR) / "testdata/claude-code/screens";
  int found = 0;
  // Entries directly under the screens folder must be directories, because directory_iterator
  // throws on a plain file.
  for (const auto& scenario : std::filesystem::directory_iterator(screens)) {
    for (const auto& file : std::filesystem::directory_iterator(scenario.path())) {
      if (file.path().extension() != ".txt") continue;
      std::ifstream in(file.path());
      Lines lines;
      std::string line;
      bool dialog = false;
      while (std::getline(in, line)) {
        dialog = dialog || line.find("Yes, I trust this folder") != std::string::npos;
        lines.push_back(line);
      }
      // Other recordings are passed over; the count at the end keeps the test from succeeding
      // without having met a dialog.
      if (!dialog) continue;
      SCOPED_TRACE(file.path().string());
      const auto prompt = FolderTrustPrompt::detect(lines);
      // ASSERT, not EXPECT: the lines below dereference the prompt.
      ASSERT_TRUE(prompt);
      EXPECT_EQ(prompt->trust, 1);
      EXPECT_EQ(prompt->trustNumber, std::nullopt);
      // The file name tells which answer was selected when the screen was recorded.
      const bool yesSelected =
          file.path().filename().string().find("yes-selected") != std::string::npos;
      EXPECT_EQ(prompt->selected, yesSelected ? 1 : 0);
      EXPECT_EQ(prompt->moveKey(),
                yesSelected ? std::nullopt : std::optional<std::string_view>("\x1B[B"));
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
}

// The delay is inclusive: 3.9 is too early, 4 is enough. Rows of spaces count as blank, and an
// arrived status line silences the hint even with the question on screen.
TEST(StartupHint, Evaluate) {
  const Lines question = {"\u276F 1. Yes, I trust this folder", "2. No, exit"};
  EXPECT_EQ(StartupHint::evaluate(3.9, false, question), std::nullopt);
  EXPECT_EQ(StartupHint::evaluate(std::nan(""), false, question), std::nullopt);
  EXPECT_EQ(StartupHint::evaluate(4, false, question),
            (StartupHint{StartupHint::FolderTrust{FolderTrustPrompt{0, 0, 1}}}));
  EXPECT_EQ(StartupHint::evaluate(10, false, {"", "  "}),
            (StartupHint{StartupHint::BlankScreen{}}));
  EXPECT_EQ(StartupHint::evaluate(10, false, {"", "text"}),
            (StartupHint{StartupHint::WaitingInTerminal{}}));
  EXPECT_EQ(StartupHint::evaluate(100, true, question), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
