/*
 * Follows a font face from commented settings text to the final choice. The JSONC passes are
 * tested alone first, then whole settings texts go through windowsTerminal(), and later tests
 * combine readers in choose() or let a reader pick among real files in a temporary folder. File
 * times are set explicitly by writeAt(), so a result that depends on the newest file does not
 * depend on how fast the test runs. In the table tests SCOPED_TRACE puts the row's name into a
 * failure message.
 */
#include "node/core/fonts/terminal_font_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_folder.h"
#include "node/core/fonts/jsonc.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using TerminalFontSettings::Reader;

TEST(JSONC, CommentsAndTrailingCommasBecomePlainJSON) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"line comment keeps its line break", "{\"a\": 1 // note\r\n}", "{\"a\": 1 \r\n}"},
      {"block comment", "{/* x */\"a\": 1}", "{\"a\": 1}"},
      {"URL inside a string", "{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
      {"escaped quote inside a string", R"({"q": "a\"//b"})", R"({"q": "a\"//b"})"},
      {"trailing comma after a comment", "{\"a\": [1, 2, /* c */], }", "{\"a\": [1, 2 ] }"},
      {"unterminated block comment drops the rest", "{\"a\": 1 /* open", "{\"a\": 1 "},
      {"line comment without a line break", "[1] // end", "[1] "},
      {"comma before only white space stays", "[1],  \n", "[1],  \n"},
      {"comma in a string stays", "[\",]\"]", "[\",]\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONC::removeTrailingCommas(JSONC::removeComments(c.text)), c.expected);
  }
}

TEST(TerminalFontSettings, WindowsTerminalFace) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> face;
  };
  // The rows also pin the accepted shapes: "{A}" finds the guid "{a}", the face may be "font.face"
  // or "fontFace", and "profiles" may be an object with a "list" or a bare array. The two comma
  // rows differ on purpose: in " ,Consolas" the blank piece counts as the first name and gives
  // nothing, while in ",Consolas" the empty piece is skipped.
  const Case cases[] = {
      {"profile's font.face wins over the defaults",
       R"({"defaultProfile": "{A}", "profiles": {"defaults": {"fontFace": "Consolas"},
           "list": [{"guid": "{a}", "font": {"face": " Fira Code "}}]}})",
       "Fira Code"},
      {"an empty profile face falls to the defaults",
       R"({"defaultProfile": "{a}", "profiles": {"defaults": {"fontFace": "Consolas"},
           "list": [{"guid": "{a}", "font": {"face": "  "}}]}})",
       "Consolas"},
      {"no face anywhere", R"({"profiles": {"list": []}})", "Cascadia Mono"},
      {"no default profile takes the first without a guid",
       R"({"profiles": [{"guid": "{x}", "fontFace": "X"}, {"fontFace": "NoGuid"}]})", "NoGuid"},
      {"a fallback list gives its first name", R"({"profiles": {"defaults": {"fontFace": "Cascadia Code, Consolas"}}})",
       "Cascadia Code"},
      {"a blank first piece gives nothing", R"({"profiles": {"defaults": {"fontFace": " ,Consolas"}}})",
       std::nullopt},
      {"a leading comma is dropped", R"({"profiles": {"defaults": {"fontFace": ",Consolas"}}})",
       "Consolas"},
      {"comments and trailing commas",
       "// settings\n{\"profiles\": {\"defaults\": {\"fontFace\": \"Hack\", /* c */},},}", "Hack"},
      {"unterminated comment", "{\"profiles\": {} /* open", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalFontSettings::windowsTerminal(c.text), c.face);
  }
}

Reader fixed(std::string name, int rank, std::optional<std::string> answer,
             std::vector<fs::path> files = {}) {
  // The answer is captured by copy, so the reader outlives this call and can be asked repeatedly.
  // With no files its time is Time::min(), which makes two such readers of equal rank a true tie.
  return Reader{std::move(name), std::move(files), rank, [answer] { return answer; }};
}

void writeAt(const fs::path& file, const std::string& text, fs::file_time_type time) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, before the time is set; a later
  // flush would replace that time with the current one.
  std::ofstream(file) << text;
  fs::last_write_time(file, time);
}

TEST(TerminalFontSettings, ChoosesByRankThenTime) {
  test_support::TempFolder folder("varnel-font-settings");
  const auto now = fs::file_time_type::clock::now();
  writeAt(folder.path() / "old", "x", now - std::chrono::hours(1));
  writeAt(folder.path() / "new", "x", now);
  using Choice = TerminalFontSettings::Choice;
  struct Case {
    const char* name;
    std::vector<Reader> readers;
    std::optional<Choice> expected;
  };
  // Where rank or time should decide, the expected winner is listed second, so plain list order
  // cannot pass those rows. Only the full tie expects the first reader.
  const Case cases[] = {
      {"lower rank wins", {fixed("console", 1, "B"), fixed("terminal", 0, " A\n")}, Choice{"A", "terminal"}},
      {"blank answers are no answer", {fixed("terminal", 0, "  "), fixed("console", 1, "B")},
       Choice{"B", "console"}},
      {"equal ranks: the newer settings file",
       {fixed("old", 0, "Old", {folder.path() / "old"}), fixed("new", 0, "New", {folder.path() / "new"})},
       Choice{"New", "new"}},
      {"equal ranks and times: the first", {fixed("one", 0, "1"), fixed("two", 0, "2")}, Choice{"1", "one"}},
      {"nothing", {fixed("terminal", 0, std::nullopt)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalFontSettings::choose(c.readers), c.expected);
  }
}

TEST(TerminalFontSettings, WindowsTerminalReaderReadsTheLatestSettingsFile) {
  test_support::TempFolder folder("varnel-font-settings");
  const Reader reader = TerminalFontSettings::windowsTerminalReader(folder.path());
  // Fatal on purpose: the lines below index files[0] and files[2].
  ASSERT_EQ(reader.files.size(), 3u);
  EXPECT_EQ(reader.read(), std::nullopt);  // no settings file
  const auto now = fs::file_time_type::clock::now();
  // The raw string ends with the opening quote of the face's value; the appended tail closes that
  // quote and the three objects.
  auto settings = [](const char* face) {
    return std::string(R"({"profiles": {"defaults": {"fontFace": ")") + face + "\"}}}";
  };
  writeAt(reader.files[0], settings("Store"), now);
  writeAt(reader.files[2], settings("Unpackaged"), now);
  EXPECT_EQ(reader.read(), "Store");  // equal times: the Store file
  // The same reader object now gives another answer, so the files are compared at each read() and
  // not once when the reader is built.
  writeAt(reader.files[2], settings("Unpackaged"), now + std::chrono::seconds(5));
  EXPECT_EQ(reader.read(), "Unpackaged");
  // The newest file wins even when it cannot be parsed: the intact Store file is not used as a
  // fallback.
  writeAt(reader.files[2], "{ broken", now + std::chrono::seconds(10));
  EXPECT_EQ(reader.read(), std::nullopt);
}

TEST(TerminalFontSettings, ConsoleFaceNames) {
  EXPECT_EQ(TerminalFontSettings::consoleFace(" DejaVu Sans Mono\t"), "DejaVu Sans Mono");
  EXPECT_EQ(TerminalFontSettings::consoleFace("__DefaultTTFont__"), std::nullopt);
  EXPECT_EQ(TerminalFontSettings::consoleFace("   "), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
