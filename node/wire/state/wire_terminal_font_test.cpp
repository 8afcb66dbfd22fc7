/*
 * Checks style lookup, content types, the route's fixed texts and the JSON form of the terminal
 * font and shell records. Lookups run on fonts built in memory, while the coding tests go through
 * encodeWire and decodeWire, so they cover the field tables as well as the text layout.
 */
#include "node/wire/state/wire_terminal_font.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using File = WireTerminalFont::File;

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Builds a file record with a fixed digest, size and format, so that the tests state just the
// style and the name they tell files apart by.
File fileOf(std::string style, std::string name) {
  return {.style = std::move(style),
          .postScriptName = std::move(name),
          .sha256 = kDigest,
          .size = 301234,
          .format = "ttf"};
}

TEST(WireTerminalFont, FileComparesStylesExactly) {
  const WireTerminalFont empty{.family = "Cascadia Mono", .source = "Windows Terminal"};
  EXPECT_EQ(empty.file(WireTerminalFont::Style::regular), nullptr);

  // Two files share the style "bold". The name found shows which one the scan stopped at:
  // "First-Bold", the earlier in the list.
  const WireTerminalFont font{.family = "D2Coding",
                              .source = "Windows 콘솔",
                              .files = {fileOf("regular", "D2Coding"), fileOf("bold", "First-Bold"),
                                        fileOf("bold", "Second-Bold")}};
  struct Case {
    std::string_view style;
    const char* postScriptName;  // nullptr: no file
  };
  const Case cases[] = {
      {WireTerminalFont::Style::regular, "D2Coding"},
      {WireTerminalFont::Style::bold, "First-Bold"},
      {"Bold", nullptr},
      {WireTerminalFont::Style::boldItalic, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const File* found = font.file(c.style);
    if (!c.postScriptName) {
      EXPECT_EQ(found, nullptr);
    } else {
      // This has to be an ASSERT, because the next line dereferences the pointer. An EXPECT would
      // carry on with null.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->postScriptName, c.postScriptName);
    }
  }
}

TEST(WireTerminalFont, RoundTrips) {
  const WireTerminalFont font{
      .family = "D2Coding", .source = "Windows 콘솔", .files = {fileOf("regular", "D2Coding")}};
  const std::string text = MUST(encodeWire(font));
  // The keys come out in alphabetical order, not in the order of the field table: "family",
  // "files", "source", and within the file "format" before "style". The non-ASCII text stays
  // unescaped.
  EXPECT_EQ(text, std::string(R"({"family":"D2Coding","files":[{"format":"ttf",)"
                              R"("postScriptName":"D2Coding","sha256":")") +
                      kDigest + R"(","size":301234,"style":"regular"}],"source":"Windows 콘솔"})");
  EXPECT_EQ(decodeWire<WireTerminalFont>(text).value(), font);
  EXPECT_EQ(WireTerminalFont::maxFileSize, 16777216);
}

TEST(WireTerminalFont, FileRouteAnswers) {
  struct Case {
    const char* format;
    std::string_view contentType;
  };
  const Case cases[] = {
      {"otf", "font/otf"}, {"ttf", "font/ttf"}, {"OTF", "font/ttf"}, {"", "font/ttf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Starts from a complete record and changes the format alone, so a differing content type can
    // come from nothing else.
    WireTerminalFont::File file = fileOf("regular", "D2Coding");
    file.format = c.format;
    EXPECT_EQ(file.contentType(), c.contentType);
  }
  EXPECT_EQ(WireTerminalFont::kCacheControl, "private, max-age=31536000, immutable");
  EXPECT_EQ(WireTerminalFont::kUnknownFont, "없는 글꼴이에요");
  EXPECT_EQ(WireTerminalFont::kUnsupportedRequest, "지원하지 않는 요청이에요");
}

TEST(WireTerminalFont, BadFileFailsTheFont) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"size as text",
       R"({"style":"regular","postScriptName":"p","sha256":"d","size":"12","format":"ttf"})"},
      {"no format", R"({"style":"regular","postScriptName":"p","sha256":"d","size":12})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(R"({"family":"f","source":"s","files":[)") + c.file + "]}";
    auto decoded = decodeWire<WireTerminalFont>(text);
    ASSERT_TRUE(decoded.isError());
    // rfind with position 0 looks at the start of the string alone, which makes it a prefix test.
    // The path must name the bad list element, not just the font.
    EXPECT_EQ(decoded.error().path.rfind("files[0].", 0), 0u) << decoded.error().path;
  }
  // A missing "files" is an error, which differs from an empty list.
  EXPECT_TRUE(decodeWire<WireTerminalFont>(R"({"family":"f","source":"s"})").isError());
}

TEST(WireShell, ReadsLowerCaseIdWritesUpperCase) {
  auto shell = decodeWire<WireShell>(
      R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","title":"PowerShell"})");
  ASSERT_TRUE(shell.isOk());
  EXPECT_EQ(MUST(encodeWire(shell.value())),
            R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","title":"PowerShell"})");
  // The id must parse as a UUID, and the title is required even when the id is good.
  EXPECT_TRUE(decodeWire<WireShell>(R"({"id":"shell-1","title":"x"})").isError());
  EXPECT_TRUE(decodeWire<WireShell>(R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})").isError());
}

}  // namespace
}  // namespace varnel::wire
