#include "node/kit/terminal/headless_screen.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/session/turn_safety_net.h"
#include "node/kit/terminal/headless_replay.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

// A named fixture's bytes; one that is not there fails the test that named it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    ADD_FAILURE() << "no fixture at " << path;
    return {};
  }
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

// An empty parameter is a 0 (a reset), wherever it stands, also beside a dim mark.
TEST(HeadlessScreen, EmptyStyleParametersReset) {
  using Run = core::StyledLine::Run;
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Run> runs;
  };
  const Case cases[] = {
      {"before bold", "\x1b[7ma\x1b[;1mb", {{"a", false, true}, {"b", false, false}}},
      {"before dim", "\x1b[7ma\x1b[;2mb", {{"a", false, true}, {"b", true, false}}},
      {"alone", "\x1b[2;7ma\x1b[mb", {{"a", true, true}, {"b", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessScreen screen(20, 1);
    screen.feed(c.stream);
    EXPECT_EQ(screen.styledLines()[0].runs, c.runs);
  }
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
        HeadlessReplay::feedUntil(screen, stream, at, HeadlessReplay::readCapture(readFile(capture)));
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

TEST(HeadlessScreen, ARecordedStreamCutAnywhereShowsWhatItShowsWhole) {
  // A pty hands the stream over in reads of any size, more so on a loaded machine: where
  // a read ends must never change what the screen shows.
  for (const auto& entry : fs::directory_iterator(corpus() / "raw")) {
    const std::string scenario = entry.path().stem().string();
    if (entry.path().extension() != ".bin" || !fs::exists(corpus() / "screens" / scenario)) continue;
    SCOPED_TRACE(scenario);
    const std::string stream = readFile(entry.path());
    const HeadlessScreen::Size size = sizeOf(scenario);
    // Compared every 16 KiB, where both have been fed the same bytes: a screen that later
    // redraws everything would hide a difference at the end.
    constexpr std::size_t kCheck = 16 * 1024;
    for (const std::size_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      HeadlessScreen whole(size.columns, size.rows);
      HeadlessScreen cut(size.columns, size.rows);
      std::size_t state = seed;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t end = std::min(stream.size(), at + kCheck);
        whole.feed(std::string_view(stream).substr(at, end - at));
        while (at < end) {
          state = state * 6364136223846793005u + 1442695040888963407u;
          const std::size_t piece = std::min(end - at, 1 + (state >> 33) % (seed == 1 ? 7 : 4096));
          cut.feed(std::string_view(stream).substr(at, piece));
          at += piece;
        }
        ASSERT_EQ(cut.history(), whole.history()) << "after byte " << at;
        ASSERT_EQ(cut.styledLines(), whole.styledLines()) << "after byte " << at;
      }
    }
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
          HeadlessReplay::readCapture(readFile(fs::path(entry.path()).replace_extension(".txt")));
      const auto screenPtr = rendered(entry.path(), sizeOf(scenario));
      const HeadlessScreen& screen = *screenPtr;
      auto lines = screen.lines();
      auto want = expected;
      const auto skip = animated.find(scenario + "/" + entry.path().stem().string());
      if (skip != animated.end()) {
        for (std::size_t row : skip->second) lines[row] = want[row] = "";
      }
      EXPECT_TRUE(HeadlessReplay::sameRows(lines, want));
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
    const core::TerminalScreen plain(HeadlessReplay::readCapture(readFile(capture)));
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
          HeadlessReplay::readCapture(readFile(fs::path(entry.path()).replace_extension(".txt"))));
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

// A client that skipped output gets a snapshot, then the output from the snapshot's offset.
// Cut anywhere (inside a colour's sequence, inside a three-byte glyph, after a mode's
// change) the client then shows what the screen shows: the same rows and styles, the same
// history, and the same modes (alternate screen, cursor shown or hidden).
TEST(HeadlessScreen, ASnapshotThenTheOutputFromItsOffsetShowsTheScreen) {
  struct Case {
    const char* name;
    std::string stream;
  };
  std::string alternate = "main\r\n\x1b[?1049h";
  for (int i = 0; i < 12; ++i) alternate += "alt " + std::to_string(i) + "\r\n";
  const Case cases[] = {
      {"colours and box drawing", "ab\x1b[3" "1mX\x1b[38;5;245m\xe2\x94\x80\xe2\x94\xbc\xe2\x94\x80\x1b[0m\r\nnext"},
      {"in the alternate screen", alternate + "\x1b[?25l"},
      {"out of it again", "\x1b[?1049halt\x1b[?1049lback"},
      {"the cursor hidden and shown", "\x1b[?25lhidden\x1b[?25h shown\x1b[?25l"},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << c.name << ", cut at " << cut);
      HeadlessScreen node(40, 6);
      node.feed(c.stream.substr(0, cut));
      const auto snapshot = node.snapshot();
      ASSERT_LE(snapshot.fed, cut);
      node.feed(c.stream.substr(cut));
      HeadlessScreen client(40, 6);
      client.feed(snapshot.bytes);
      client.feed(c.stream.substr(snapshot.fed));
      EXPECT_EQ(client.lines(), node.lines());
      EXPECT_EQ(client.styledLines(), node.styledLines());
      EXPECT_EQ(client.history(), node.history());
      EXPECT_EQ(client.snapshot().bytes, node.snapshot().bytes);
    }
  }
}

// Floods of lines are scrolled many lines at a time: whatever the stream, a screen fed it in
// large pieces ends exactly as one fed a line at a time (the history, every row with its
// styles, the cursor), including streams whose state forbids the shortcut.
TEST(HeadlessScreen, FloodsOfLinesEndAsLineByLineFeeding) {
  const auto repeat = [](int count, const std::function<std::string(int)>& line) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line(i);
    return out;
  };
  const auto numbered = [](int i) { return "line " + std::to_string(i) + "\r\n"; };
  struct Case {
    const char* name;
    HeadlessScreen::Size size;
    std::string stream;
  };
  const Case cases[] = {
      {"yes", {120, 40}, repeat(3000, [](int) { return std::string("y\r\n"); })},
      {"a short run", {120, 40}, "\x1b[40;1H" + repeat(5, numbered) + "tail"},
      {"numbered lines on a small screen", {20, 5}, repeat(1200, numbered)},
      {"over text on the bottom row",
       {30, 6},
       "\x1b[6;1Hhello there world" + repeat(40, [](int i) { return std::string(i % 7, 'x') + "\r\n"; })},
      {"full rows, then rows that wrap",
       {10, 5},
       repeat(30, [](int i) { return std::string(i % 3 == 0 ? 10 : 14, static_cast<char>('a' + i % 26)) + "\r\n"; })},
      {"a coloured background", {20, 5}, "\x1b[44;31m" + repeat(50, numbered) + "\x1b[0m" + repeat(9, numbered)},
      {"a scroll region above the last row, then none",
       {20, 8},
       "\x1b[2;6r\x1b[8;1H" + repeat(30, numbered) + "\x1b[r\x1b[8;1H" + repeat(30, numbered)},
      {"a scroll region down to the last row", {20, 8}, "\x1b[3;8r\x1b[8;1H" + repeat(30, numbered)},
      {"left and right margins",
       {20, 8},
       "\x1b[?69h\x1b[3;12s\x1b[8;3H" + repeat(30, numbered) + "\x1b[?69l" + repeat(30, numbered)},
      {"the alternate screen", {20, 6}, repeat(10, numbered) + "\x1b[?1049h\x1b[6;1H" + repeat(20, numbered) +
                                            "\x1b[?1049l" + repeat(20, numbered)},
      {"line feeds inside strings and sequences",
       {20, 6},
       repeat(10, numbered) + "\x1b]0;a\r\nb\r\n\x07" + repeat(10, numbered) + "\x1bP1\r\nq\r\n" +
           repeat(10, numbered) + "\x1b\\" + repeat(10, numbered) + "\x1b[3\r\n1m" + repeat(10, numbered)},
      {"styles, tabs and wide text among plain lines",
       {24, 6},
       repeat(60, [](int i) {
         return i % 5 == 0 ? "\x1b[2mfaint\x1b[0m\tx 한글\r\n" : "plain " + std::to_string(i) + "\r\n";
       })},
      {"bare line feeds", {20, 5}, repeat(30, [](int i) { return std::to_string(i) + "\n"; })},
      {"a reset on the way", {20, 5}, "\x1b[2;4r" + repeat(10, numbered) + "\x1b" "c" + repeat(30, numbered)},
      {"line drawing characters", {20, 5}, "\x1b(0" + repeat(30, numbered) + "\x1b(B" + repeat(30, numbered)},
      {"line drawing shifted in", {20, 5}, "\x1b)0\x0e" + repeat(30, numbered) + "\x0f" + repeat(30, numbered)},
      {"the recorded agent CLI, then a flood",
       {120, 40},
       readFile(corpus() / "raw" / "12-live-reply.bin") + repeat(800, numbered)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessScreen whole(c.size.columns, c.size.rows);
    for (std::size_t at = 0; at < c.stream.size(); at += 32768) {
      whole.feed(std::string_view(c.stream).substr(at, 32768));
    }
    HeadlessScreen byLine(c.size.columns, c.size.rows);
    for (std::size_t at = 0; at < c.stream.size();) {
      const std::size_t end = std::min(c.stream.find('\n', at), c.stream.size() - 1) + 1;
      byLine.feed(std::string_view(c.stream).substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(whole.history(), byLine.history());
    EXPECT_EQ(whole.styledLines(), byLine.styledLines());
    EXPECT_EQ(whole.snapshot().bytes, byLine.snapshot().bytes);
  }
}

// Between two floods a row changes (written over, erased, scrolled by a bare line feed, a
// piece of a line left at the end of a feed, a resize): the rows that then scroll off reach
// the history with what the row shows, and a reader asking after the change sees it. Cut
// into pieces of several sizes, so that the ends of the feeds land inside lines, between a
// carriage return and its line feed and inside sequences; the screen fed a line at a time is
// the reference.
TEST(HeadlessScreen, ARowChangedBetweenFloodsShowsInTheHistory) {
  const auto flood = [](int count, const std::string& tag) {
    std::string out;
    for (int i = 0; i < count; ++i) out += tag + " " + std::to_string(i) + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    HeadlessScreen::Size size;
    std::string stream;
    std::string shown;  // a row the screen shows at the end ("": none checked)
  };
  const Case cases[] = {
      {"a row written over between floods",
       {20, 6},
       flood(40, "a") + "\x1b[2;1Hchanged\x1b[6;1H" + flood(3, "b"),
       ""},
      {"a row erased between floods", {20, 6}, flood(40, "a") + "\x1b[3;1H\x1b[2K\x1b[6;1H" + flood(40, "b"), ""},
      {"the bottom row written over after a carriage return",
       {20, 6},
       flood(40, "a") + "abcdef\rXY" + flood(40, "b"),
       ""},
      {"a carriage return without a line feed, then lines", {20, 6}, flood(40, "a") + "tail\r" + flood(40, "b"), ""},
      {"bare line feeds between floods", {20, 6}, flood(40, "a") + "x\n\ny\n" + flood(40, "b"), ""},
      {"a line that fills the row, then one that wraps",
       {20, 6},
       flood(40, "a") + std::string(20, 'f') + "\r\n" + std::string(25, 'w') + flood(40, "b"),
       ""},
      {"text that is not ASCII on the bottom row", {20, 6}, flood(40, "a") + "한글 mixed" + flood(40, "b"), ""},
      {"a tab on the bottom row", {20, 6}, flood(40, "a") + "x\ty" + flood(40, "b"), ""},
      {"a cursor moved up and written", {20, 6}, flood(40, "a") + "\x1b[A\x1b[5Gup" + flood(2, "b"), ""},
      {"the last feed changes one row", {20, 6}, flood(40, "a") + "\x1b[4;1Hone row\x1b[6;1H", "one row"},
  };
  for (const Case& c : cases) {
    HeadlessScreen byLine(c.size.columns, c.size.rows);
    for (std::size_t at = 0; at < c.stream.size();) {
      const std::size_t end = std::min(c.stream.find('\n', at), c.stream.size() - 1) + 1;
      byLine.feed(std::string_view(c.stream).substr(at, end - at));
      at = end;
    }
    // Each feeding: where its feeds end. Pieces of one size, and the stream cut in two at
    // every byte.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> feedings;
    for (const std::size_t piece : {std::size_t{7}, std::size_t{64}, std::size_t{101}, std::size_t{32768}}) {
      std::vector<std::size_t> ends;
      for (std::size_t at = piece; at < c.stream.size(); at += piece) ends.push_back(at);
      feedings.emplace_back("pieces of " + std::to_string(piece), std::move(ends));
    }
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
      feedings.emplace_back("cut at " + std::to_string(cut), std::vector<std::size_t>{cut});
    for (auto& [feeding, ends] : feedings) {
      SCOPED_TRACE(std::string(c.name) + ", " + feeding);
      ends.push_back(c.stream.size());
      HeadlessScreen cut(c.size.columns, c.size.rows);
      std::size_t at = 0;
      for (const std::size_t end : ends) {
        if (at > 0) (void)cut.lines();  // a reader between feeds
        cut.feed(std::string_view(c.stream).substr(at, end - at));
        at = end;
      }
      ASSERT_EQ(cut.history(), byLine.history());
      ASSERT_EQ(cut.styledLines(), byLine.styledLines());
      ASSERT_EQ(cut.snapshot().bytes, byLine.snapshot().bytes);
      if (!c.shown.empty()) {
        const auto lines = cut.lines();
        ASSERT_NE(std::find(lines.begin(), lines.end(), c.shown), lines.end());
      }
    }
  }
}

// The agent CLI's own recorded output, alone and between floods, at a narrow and the usual
// size: fed whole and in pieces, the screen keeps the history, rows and snapshot of the
// screen fed a line at a time.
TEST(HeadlessScreen, RecordedAgentOutputBetweenFloodsReadsAsFedLineByLine) {
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "flood line " + std::to_string(i) + "\r\n";
  const auto feedBy = [](HeadlessScreen& screen, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      screen.feed(std::string_view(bytes).substr(at, piece));
      (void)screen.lines();  // a reader between feeds
    }
  };
  std::size_t recordings = 0;
  for (const auto& entry : fs::directory_iterator(corpus() / "raw")) {
    if (entry.path().extension() != ".bin") continue;
    ++recordings;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const HeadlessScreen::Size size : {HeadlessScreen::Size{40, 12}, HeadlessScreen::Size{120, 40}}) {
      for (const std::string& stream : {recorded, flood + recorded + flood}) {
        SCOPED_TRACE(entry.path().filename().string() + " at " + std::to_string(size.columns) + "x" +
                     std::to_string(size.rows) + (stream.size() > recorded.size() ? ", between floods" : ""));
        HeadlessScreen byLine(size.columns, size.rows);
        for (std::size_t at = 0; at < stream.size();) {
          const std::size_t end = std::min(stream.find('\n', at), stream.size() - 1) + 1;
          byLine.feed(std::string_view(stream).substr(at, end - at));
          at = end;
        }
        for (const std::size_t piece : {std::size_t{101}, stream.size()}) {
          SCOPED_TRACE("pieces of " + std::to_string(piece));
          HeadlessScreen cut(size.columns, size.rows);
          feedBy(cut, stream, piece);
          ASSERT_EQ(cut.history(), byLine.history());
          ASSERT_EQ(cut.lines(), byLine.lines());
          ASSERT_EQ(cut.snapshot().bytes, byLine.snapshot().bytes);
        }
      }
    }
  }
  EXPECT_GT(recordings, 0u);
}

// A narrower screen between two floods cuts the rows it keeps: the rows that scroll off after
// it are the cut ones.
TEST(HeadlessScreen, AResizeBetweenFloodsShowsInTheHistory) {
  std::string first;
  for (int i = 10; i < 50; ++i) first += "aaaaaaaaaaaa " + std::to_string(i) + "\r\n";
  std::string second;
  for (int i = 0; i < 40; ++i) second += "b " + std::to_string(i) + "\r\n";
  const auto feedAll = [](HeadlessScreen& screen, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) screen.feed(std::string_view(bytes).substr(at, piece));
  };
  HeadlessScreen cut(20, 6);
  feedAll(cut, first, 32768);
  cut.resize(10, 6);
  feedAll(cut, second, 32768);
  HeadlessScreen byLine(20, 6);
  feedAll(byLine, first, 1);
  byLine.resize(10, 6);
  feedAll(byLine, second, 1);
  EXPECT_EQ(cut.history(), byLine.history());
  EXPECT_EQ(cut.lines(), byLine.lines());
}

}  // namespace
}  // namespace varnel::kit
