// Every recorded screen of the real CLI read as a person reads it: the prompt
// on it (kind, title, question, options, selection), the permission mode, the
// working line, the input box and whether the terminal waits for input.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/core/screen/folder_trust.h"
#include "node/core/screen/live_reply.h"
#include "node/core/screen/mode_line.h"
#include "node/core/screen/prompt_input.h"
#include "node/core/screen/switch_prompt.h"
#include "node/core/screen/terminal_prompt.h"
#include "node/core/session/turn_safety_net.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

fs::path screens() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "screens"; }

// Binary mode keeps the bytes as recorded, so a "\r" before the line end stays in the row. Blank
// rows are kept as empty strings, and a file that can't be opened gives no rows at all.
std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One screen as a short line: the parts a person would name.
std::string reading(const TerminalScreen& screen) {
  // Parts come in a fixed order, each closed by "; " and left out when not detected. Only the last
  // word, idle or busy, is always there, so a plain screen with an empty input box could read
  // "draft=[]; idle".
  std::ostringstream out;
  if (const auto prompt = TerminalPrompt::detect(screen)) {
    out << "prompt " << TerminalPrompt::rawValue(prompt->kind);
    if (prompt->title) out << " title=" << *prompt->title;
    if (prompt->question) out << " question=" << *prompt->question;
    out << " options=";
    for (std::size_t i = 0; i < prompt->options.size(); ++i) {
      out << (i ? "|" : "") << prompt->options[i].label;
    }
    out << " selected=" << prompt->selected;
    if (prompt->form) {
      out << " tabs=";
      // A "+" marks an answered tab and each tab ends in a comma: an answered A and an open B give
      // "A+,B,".
      for (const auto& tab : prompt->form->tabs)
        out << tab.header << (tab.answered ? "+" : "") << ",";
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
    // The kind is written as its number, so reordering the enumerators changes the expected
    // readings. A missing target and an empty one read the same.
    out << "switch " << static_cast<int>(dialog->kind) << " target=" << dialog->target.value_or("")
        << "; ";
  }
  if (const auto mode = ModeLine::detect(screen)) {
    out << "mode " << PermissionModes::rawValue(*mode) << "; ";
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
    // Keeps the reading on one line: "a\nb" becomes "a↵b". Searching again from the same position
    // is enough, as the arrow now there holds no newline.
    for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at)) {
      shown.replace(at, 1, "\u21B5");
    }
    out << "draft=[" << shown << "]; ";
  }
  out << (TurnSafetyNet::terminalIsIdle(screen) ? "idle" : "busy");
  return out.str();
}

TEST(TerminalScreensCorpus, EveryRecordedScreenReadsAsAPersonReadsIt) {
  // Screen file (without extension) -> its reading.
  const std::map<std::string, std::string> expected = {
#include "node/core/screen/terminal_screens_corpus_cases.inc"
  };
  std::size_t checked = 0;
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const fs::path path = screens() / (name + ".txt");
    // Must come before the read, since a missing file would otherwise be judged as an empty
    // screen. It ends the whole test, while a wrong reading below lets the other screens run.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(reading(TerminalScreen(readLines(path))), want);
    ++checked;
  }
  // Without this, an empty case table would pass with nothing checked.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace varnel::core
