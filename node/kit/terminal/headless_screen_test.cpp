#include "node/kit/terminal/headless_screen.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "node/core/screen/prompt_input.h"
#include "node/core/screen/terminal_prompt.h"
#include "node/core/session/turn_safety_net.h"
#include "node/kit/terminal/byte_ring.h"
#include "node/kit/terminal/screen_replay.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

HeadlessScreen::Size sizeOf(const std::string& scenario) {
  if (scenario.starts_with("16-")) return {80, 30};
  if (scenario.starts_with("17-")) return {200, 50};
  return {120, 40};
}

// A capture with its styles (one row per line) drawn on a screen of its size.
std::unique_ptr<HeadlessScreen> rendered(const fs::path& ansi, HeadlessScreen::Size size) {
  auto screen = std::make_unique<HeadlessScreen>(size.columns, size.rows);
  std::string stream;
  for (char c : readFile(ansi)) {
    if (c == '\n') {
      stream += "\x1b[0m\r\n";
    } else {
      stream += c;
    }
  }
  if (stream.ends_with("\r\n")) stream.resize(stream.size() - 2);
  screen->feed(stream);
  return screen;
}

TEST(HeadlessScreen, LinesAreCachedPerGeneration) {
  HeadlessScreen screen(20, 4);
  screen.feed("abc\r\n");
  const auto first = screen.lines();
  EXPECT_EQ(first, (std::vector<std::string>{"abc", "", "", ""}));
  const auto generation = screen.generation();
  EXPECT_EQ(screen.lines(), first);
  EXPECT_EQ(screen.generation(), generation);
  screen.feed("d");
  EXPECT_EQ(screen.generation(), generation + 1);
  EXPECT_EQ(screen.lines()[1], "d");
  screen.feed("\r\n   \x1b[2C   ");
  EXPECT_EQ(screen.lines()[2], "");
  EXPECT_EQ(screen.size(), (HeadlessScreen::Size{20, 4}));
  screen.resize(30, 5);
  EXPECT_EQ(screen.size(), (HeadlessScreen::Size{30, 5}));
}

TEST(HeadlessScreen, HistoryKeepsTheLast500ScrolledLines) {
  HeadlessScreen screen(40, 24);
  std::string out;
  for (int i = 0; i < 1000; ++i) out += "line " + std::to_string(i) + "\r\n";
  screen.feed(out);
  const auto history = screen.history();
  ASSERT_EQ(history.size(), 500u + 24u);
  EXPECT_EQ(history.front(), "line 477");
  EXPECT_EQ(history[499], "line 976");
  EXPECT_EQ(history[500], "line 977");
  EXPECT_EQ(history.back(), "");
}

TEST(HeadlessScreen, WideCharactersTakeTwoCells) {
  HeadlessScreen screen(20, 2);
  screen.feed("한글 ok");
  EXPECT_EQ(screen.lines()[0], "한글 ok");
  EXPECT_EQ(core::TerminalScreen::width(screen.lines()[0]), 7);
}

TEST(HeadlessScreen, FaintAndInverse) {
  HeadlessScreen screen(40, 2);
  // The agent's placeholder: the cursor in inverse video on the first letter,
  // the rest dim; then grey hint text, then bold text after normal intensity.
  screen.feed(
      "\x1b[7mR\x1b[27m\x1b[2mesend\x1b[22m x \x1b[38;5;248mhint\x1b[39m \x1b[1;2mb\x1b[22mn");
  using Run = core::StyledLine::Run;
  EXPECT_EQ(screen.styledLines()[0].runs, (std::vector<Run>{{"R", false, true},
                                                            {"esend", true, false},
                                                            {" x ", false, false},
                                                            {"hint", true, false},
                                                            {" ", false, false},
                                                            {"b", true, false},
                                                            {"n", false, false}}));
  // A colour whose index contains a 2 is no dim mark.
  screen.feed("\r\n\x1b[38;5;2mg\x1b[48;2;2;2;2mh");
  EXPECT_EQ(screen.styledLines()[1].runs, (std::vector<Run>{{"gh", false, false}}));
}

TEST(HeadlessScreen, DimMarksSplitAcrossFeeds) {
  HeadlessScreen screen(20, 1);
  for (std::string_view piece : {"a\x1b", "[", "2", "mb\x1b[2", "2mc"}) screen.feed(piece);
  using Run = core::StyledLine::Run;
  EXPECT_EQ(screen.styledLines()[0].runs,
            (std::vector<Run>{{"a", false, false}, {"b", true, false}, {"c", false, false}}));
}

TEST(HeadlessScreen, AnswersTerminalQueries) {
  HeadlessScreen screen(20, 5);
  std::string replies;
  screen.setReply([&](std::string_view bytes) { replies += bytes; });
  screen.feed("\x1b[3;4H\x1b[6n");  // where is the cursor?
  EXPECT_EQ(replies, "\x1b[3;4R");
  replies.clear();
  screen.feed("\x1b[c");  // primary device attributes
  EXPECT_FALSE(replies.empty());
}

TEST(HeadlessScreen, ControlStringsAreNeverPrinted) {
  struct Case {
    const char* name;
    std::string stream;
  };
  const Case cases[] = {
      {"APC graphics query, ST", "a\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\b"},
      {"APC, BEL", "a\x1b_Gi=1;AAAA\ab"},
      {"PM", "a\x1b^private message\x1b\\b"},
      {"SOS", "a\x1bXstart of string\x1b\\b"},
      {"an escape inside ends the string", "a\x1b_junk\x1b[1mb"},
      {"title (OSC 0) left to the emulator", "a\x1b]0;title\ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and cut at every byte: a string split over two feeds.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      HeadlessScreen screen(40, 2);
      screen.feed(std::string_view(c.stream).substr(0, cut));
      screen.feed(std::string_view(c.stream).substr(cut));
      EXPECT_EQ(screen.lines()[0], "ab") << "cut at " << cut;
    }
  }
}

TEST(HeadlessScreen, DefaultColoursAreStoredAndReported) {
  HeadlessScreen screen(20, 2);
  std::string replies;
  screen.setReply([&](std::string_view bytes) { replies += bytes; });
  // The agent asks for the background to pick its theme.
  screen.feed("\x1b]11;?\a");
  EXPECT_TRUE(replies.starts_with("\x1b]11;rgb:")) << replies;
  EXPECT_TRUE(replies.ends_with("\a"));
  replies.clear();
  for (std::string_view piece : {"\x1b]11;rgb:ff/ee/", "dd\x1b\\x", "\x1b]1", "0;#102030\a"}) {
    screen.feed(piece);
  }
  EXPECT_EQ(replies, "");
  screen.feed("\x1b]11;?\x1b\\\x1b]10;?\a");
  EXPECT_EQ(replies, "\x1b]11;rgb:ffff/eeee/dddd\x1b\\\x1b]10;rgb:1010/2020/3030\a");
  EXPECT_EQ(screen.lines()[0], "x");
}

// The captures of a scenario in the order they were taken, without the
// screens after the agent exited.
std::vector<fs::path> capturesOf(const std::string& scenario) {
  std::vector<fs::path> captures;
  for (const auto& entry : fs::directory_iterator(corpus() / "screens" / scenario)) {
    if (entry.path().extension() == ".txt" &&
        entry.path().stem().string().find("after-exit") == std::string::npos) {
      captures.push_back(entry.path());
    }
  }
  std::sort(captures.begin(), captures.end());
  return captures;
}

// Plays the scenario's raw stream and stops at each capture in turn, then
// checks the screen there.
void replay(const std::string& scenario, HeadlessScreen::Size size,
            const std::function<void(const fs::path&, const HeadlessScreen&)>& check) {
  const std::string stream = readFile(corpus() / "raw" / (scenario + ".bin"));
  ASSERT_FALSE(stream.empty());
  const std::vector<fs::path> captures = capturesOf(scenario);
  ASSERT_FALSE(captures.empty());
  HeadlessScreen screen(size.columns, size.rows);
  std::size_t at = 0;
  for (const fs::path& capture : captures) {
    SCOPED_TRACE(capture.filename().string());
    const auto found =
        ScreenReplay::feedUntil(screen, stream, at, ScreenReplay::readCapture(readFile(capture)));
    ASSERT_TRUE(found);
    at = *found;
    check(capture, screen);
  }
}

TEST(HeadlessScreen, ReplaysOfTheCurrentAgentShowEveryCapture) {
  // Runs of the agent that sends an APC graphics query at start-up.
  for (const std::string scenario : {"10-plan-mode", "11-question-form", "15-compact-switch"}) {
    SCOPED_TRACE(scenario);
    const std::string stream = readFile(corpus() / "raw" / (scenario + ".bin"));
    const std::size_t query = stream.find("\x1b_");
    ASSERT_NE(query, std::string::npos);
    // Fed as a pty delivers it, in reads of arbitrary size (one of them cuts
    // the query in two): the query's payload never shows on any screen.
    const HeadlessScreen::Size size = sizeOf(scenario);
    HeadlessScreen screen(size.columns, size.rows);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t piece = at < query && query < at + 997 ? query + 5 - at : 997;
      screen.feed(std::string_view(stream).substr(at, piece));
      at += piece;
      for (const std::string& line : screen.lines()) {
        ASSERT_EQ(line.find("a=q,t=d"), std::string::npos) << "after byte " << at;
      }
    }
    replay(scenario, size, [](const fs::path&, const HeadlessScreen&) {});
  }
}

TEST(HeadlessScreen, EveryCaptureWithItsStylesRendersToItsText) {
  // The two captures of a screen were taken one after the other; where the
  // agent animated something in between (a blinking bullet, the token count,
  // the logo) those rows differ in the recording itself.
  const std::map<std::string, std::set<std::size_t>> animated = {
      {"16-narrow/02-bash-prompt-80", {8}},
      {"12-live-reply/10-thinking-3s", {32}},
      {"17-wide/01-start-200x50", {1, 2, 3}},
  };
  std::size_t checked = 0;
  for (const auto& dir : fs::directory_iterator(corpus() / "screens")) {
    const std::string scenario = dir.path().filename().string();
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".ansi") continue;
      SCOPED_TRACE(entry.path().string());
      const auto expected =
          ScreenReplay::readCapture(readFile(fs::path(entry.path()).replace_extension(".txt")));
      const auto screenPtr = rendered(entry.path(), sizeOf(scenario));
      const HeadlessScreen& screen = *screenPtr;
      auto lines = screen.lines();
      auto want = expected;
      const auto skip = animated.find(scenario + "/" + entry.path().stem().string());
      if (skip != animated.end()) {
        for (std::size_t row : skip->second) lines[row] = want[row] = "";
      }
      EXPECT_TRUE(ScreenReplay::sameRows(lines, want));
      // The styled runs hold the same text.
      const auto styled = screen.styledLines();
      for (std::size_t i = 0; i < styled.size(); ++i)
        EXPECT_EQ(styled[i].text(), screen.lines()[i]);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(HeadlessScreen, ReplayFindsEveryCaptureOfTheInteractiveRunInOrder) {
  replay("08-interactive", {120, 40}, [](const fs::path& capture, const HeadlessScreen& screen) {
    // The screen with its styled runs reads as the plain capture does.
    const core::TerminalScreen styled = screen.screen();
    const core::TerminalScreen plain(ScreenReplay::readCapture(readFile(capture)));
    EXPECT_EQ(core::TerminalPrompt::detect(styled), core::TerminalPrompt::detect(plain));
    if (capture.stem() == "16-after-escape-interrupt") {
      EXPECT_EQ(core::PromptInput::draft(styled), "Do the slow job");
    }
    if (capture.stem() == "03-input-box") {
      EXPECT_TRUE(core::TurnSafetyNet::terminalIsIdle(styled));
    }
  });
}

TEST(HeadlessScreen, StyledCapturesShowNoSuggestionOfHintsOrPlaceholders) {
  // No suggestion appeared in the recorded runs: every dimmed text in an empty
  // box is a hint, a placeholder or a notice.
  for (const auto& dir : fs::directory_iterator(corpus() / "screens")) {
    const std::string scenario = dir.path().filename().string();
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".ansi") continue;
      SCOPED_TRACE(entry.path().string());
      const core::TerminalScreen styled = rendered(entry.path(), sizeOf(scenario))->screen();
      EXPECT_EQ(core::PromptInput::suggestion(styled), std::nullopt);
      const core::TerminalScreen plain(
          ScreenReplay::readCapture(readFile(fs::path(entry.path()).replace_extension(".txt"))));
      if (core::PromptInput::isEmptyDraft(plain)) {
        EXPECT_TRUE(core::PromptInput::isEmptyDraft(styled));
      }
    }
  }
  const core::TerminalScreen errorScreen =
      rendered(corpus() / "screens" / "14-model-errors" / "09-server-error-final.ansi", {120, 40})
          ->screen();
  EXPECT_EQ(core::PromptInput::text(errorScreen), "Resend your message to try again");
  EXPECT_EQ(core::PromptInput::draft(errorScreen), "");
}

// A snapshot fed into a fresh screen of the same size draws the same rows with the same
// styles: a client that skipped output sees what the screen shows.
TEST(HeadlessScreen, ASnapshotRedrawsTheScreenOnAFreshTerminal) {
  struct Case {
    const char* name;
    std::string stream;
  };
  const Case cases[] = {
      {"styles and colours", "plain \x1b[1mbold\x1b[0m \x1b[2mfaint\x1b[22m \x1b[7minverse\x1b[0m\r\n"
                             "\x1b[38;5;244mgrey\x1b[0m \x1b[38;2;10;20;30;48;5;4mrgb\x1b[0m 한글 wide\r\n"
                             "\x1b[5;10Hmoved"},
      {"the recorded agent CLI", readFile(corpus() / "raw" / "08-interactive.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stream.empty());
    HeadlessScreen original(120, 40);
    original.feed(c.stream);
    const auto snapshot = original.snapshot();
    EXPECT_EQ(snapshot.fed, c.stream.size());
    HeadlessScreen copy(120, 40);
    copy.feed(snapshot.bytes);
    EXPECT_EQ(copy.lines(), original.lines());
    EXPECT_EQ(copy.styledLines(), original.styledLines());
    // The cursor is where it was: text printed next lands at the same place.
    original.feed("@");
    copy.feed("@");
    EXPECT_EQ(copy.lines(), original.lines());
  }
}

TEST(ByteRing, KeepsTheLastBytes) {
  ByteRing ring(4);
  ring.append("0123456789");
  EXPECT_EQ(ring.contents(), "6789");
  ByteRing pieces(4);
  for (std::string_view piece : {"abc", "de", "f", "gh"}) pieces.append(piece);
  EXPECT_EQ(pieces.contents(), "efgh");
  EXPECT_EQ(pieces.stored(), 8u);
  pieces.append("i");
  EXPECT_EQ(pieces.stored(), 4u);
  EXPECT_EQ(pieces.contents(), "fghi");
}

}  // namespace
}  // namespace varnel::kit
