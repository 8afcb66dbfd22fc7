/*
 * Checks the font reader against small generated fonts that are patched in memory: a test copies
 * the tiny font, changes a few header, directory or table bytes, parses the result and compares
 * the face or the failure. The patches use fixed offsets from the sfnt format, so each expectation
 * depends on those few bytes while the rest of the font stays intact. Further tests call the
 * decoders, the name matching and the plain file reader directly. Tests share no state; those that
 * need files of their own make a temporary folder.
 */
#include "node/core/fonts/sfnt.h"

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"
#include "node/core/fonts/font_test_bytes.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using test_support::fontUtf16BE;
using test_support::FontTestBytes;
using test_support::FontTestName;

// Reports a parse failure without stopping the test and hands back a default face, so the caller's
// checks still run and show what differs.
SFNTFace parsed(const FontTestBytes& font) {
  auto face = SFNT::parse(font.bytes);
  EXPECT_TRUE(face.isOk()) << (face.isOk() ? "" : SFNT::failureName(face.error()));
  return face.isOk() ? face.value() : SFNTFace{};
}

// Gives nothing when the bytes parse, so comparing the result with an expected Failure also fails
// if a bad font is accepted.
std::optional<SFNT::Failure> failureOf(std::string_view bytes) {
  auto face = SFNT::parse(bytes);
  if (face.isOk()) return std::nullopt;
  return face.error();
}

TEST(SFNT, ReadsTheGeneratedFontsFromFiles) {
  for (const char* name : {"tiny.ttf", "tiny.otf"}) {
    SCOPED_TRACE(name);
    auto face = SFNT::read(std::filesystem::path(VARNEL_SOURCE_DIR) / "node/core/testdata/fonts" / name);
    ASSERT_TRUE(face.isOk());
    EXPECT_EQ(face.value().format, std::string(name).ends_with("otf") ? "otf" : "ttf");
    // English before French, whatever the table order.
    EXPECT_EQ(face.value().families, (std::vector<std::string>{"Varnel Tiny", "Varnel Petit"}));
    EXPECT_EQ(face.value().postScriptName, "VarnelTiny-Regular");
    EXPECT_EQ(face.value().subfamily, "Regular");
    EXPECT_EQ(face.value().preferredFamily, "Varnel Tiny");
    EXPECT_EQ(face.value().weight, 400);
    EXPECT_FALSE(face.value().italic);
    EXPECT_FALSE(face.value().bold);
  }
}

TEST(SFNT, FileSystemErrorsPassThrough) {
  test_support::TempFolder folder("varnel-sfnt");
  auto face = SFNT::read(folder.path() / "missing.ttf");
  ASSERT_TRUE(face.isError());
  // ReadError holds either a system error or a font Failure; a null pointer here would mean the
  // missing file was reported as a bad font.
  const auto* error = std::get_if<base::Error>(&face.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ENOENT);
}

TEST(SFNT, RejectsWhatIsNotOneFont) {
  const FontTestBytes tiny = FontTestBytes::tiny();
  auto withCount = [&](std::uint32_t count) {
    FontTestBytes font = tiny;
    // Bytes 4 and 5 of the header hold the number of tables.
    font.set16(4, count);
    return font.bytes;
  };
  FontTestBytes collection = tiny;
  // Only the four-byte tag at the start changes, so the tag alone must cause the rejection.
  collection.bytes.replace(0, 4, "ttcf");
  FontTestBytes woff = tiny;
  woff.bytes.replace(0, 4, "wOFF");
  FontTestBytes os2Short = tiny;  // OS/2 listed with 96 bytes, the file ends 20 bytes in
  // The table has to be last in the file, otherwise the bytes of a following table would fill the
  // 96 bytes that the directory promises.
  os2Short.moveToEnd("OS/2", os2Short.table("OS/2").substr(0, 20), 96);
  FontTestBytes nameOutside = tiny;
  // A directory record is tag, checksum, offset and length, four bytes each, so +8 is the offset.
  // 1 << 30 fits the field but lies far beyond the end of this font.
  nameOutside.set32(*nameOutside.record("name") + 8, 1u << 30);
  struct Case {
    const char* name;
    std::string bytes;
    SFNT::Failure failure;
  };
  // The sizes sit at the limits: 512 is one above the largest accepted table count, 11 bytes is
  // one short of the header, and 40 bytes holds the 12-byte header, one 16-byte record and 12
  // bytes of the next.
  const Case cases[] = {
      {"collection", collection.bytes, SFNT::Failure::notSingleFont},
      {"another container", woff.bytes, SFNT::Failure::notSingleFont},
      {"no tables", withCount(0), SFNT::Failure::notSingleFont},
      {"512 tables", withCount(512), SFNT::Failure::notSingleFont},
      {"11 bytes", tiny.bytes.substr(0, 11), SFNT::Failure::truncated},
      {"directory cut", tiny.bytes.substr(0, 40), SFNT::Failure::truncated},
      {"OS/2 cut", os2Short.bytes, SFNT::Failure::truncated},
      {"name past the end", nameOutside.bytes, SFNT::Failure::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.bytes), c.failure);
  }
}

// A truncated or hostile file is an error for that file: every prefix of a real font and
// every single-byte change of its directory gives a face or a failure, never a crash.
TEST(SFNT, EveryPrefixAndDamagedDirectoryIsHandled) {
  for (const char* name : {"tiny.ttf", "tiny.otf"}) {
    SCOPED_TRACE(name);
    const FontTestBytes tiny = FontTestBytes::tiny(name);
    for (std::size_t cut = 0; cut < tiny.bytes.size(); ++cut) {
      auto face = SFNT::parse(std::string_view(tiny.bytes).substr(0, cut));
      // Either outcome is allowed for a prefix, but a face that is returned must at least know its
      // format.
      if (face.isOk()) {
        EXPECT_FALSE(face.value().format.empty());
      }
    }
    // The header takes 12 bytes and each directory record 16, so a font with 10 tables has its
    // directory end at 172.
    const std::size_t directoryEnd = 12 + 16 * tiny.get16(4);
    // Starts after the four-byte tag; damage there would end parsing before the directory is
    // looked at.
    for (std::size_t at = 4; at < directoryEnd; ++at) {
      FontTestBytes damaged = tiny;
      // Inverts all eight bits, so 0x00 becomes 0xFF and a small count or offset becomes a huge
      // one. Each round starts from a fresh copy, so one byte is wrong at a time. Returning at all
      // is the pass condition.
      damaged.bytes[at] = char(~damaged.bytes[at]);
      (void)SFNT::parse(damaged.bytes);
    }
  }
}

TEST(SFNT, WeightAndStyleFromOS2) {
  struct Case {
    const char* name;
    std::uint32_t weightClass;
    std::uint32_t fsSelection;
    int weight;
    bool italic;
    bool bold;
  };
  // The selection bits are 0x01 italic, 0x20 bold, 0x40 regular and 0x200 oblique. Classes 5 and 0
  // cover values outside the usual hundreds: 5 is read as 5 * 100, and 0 keeps the default. The
  // bold flag follows the bit and not the weight, which is why 900 with 0x40 is not bold.
  const Case cases[] = {
      {"class 5 means 500", 5, 0x40, 500, false, false},
      {"class 0 leaves 400", 0, 0x40, 400, false, false},
      {"oblique bit alone", 400, 0x200, 400, true, false},
      {"italic bit", 300, 0x01, 300, true, false},
      {"bold bit lifts 400 to 700", 400, 0x20, 700, false, true},
      {"bold bit keeps 800", 800, 0x20, 800, false, true},
      {"heavy without the bit is not bold", 900, 0x40, 900, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontTestBytes font = FontTestBytes::tiny();
    // In the OS/2 table the weight class is at offset 4 and the selection bits are at offset 62,
    // two bytes each.
    font.put16("OS/2", 4, c.weightClass);
    font.put16("OS/2", 62, c.fsSelection);
    const SFNTFace face = parsed(font);
    EXPECT_EQ(face.weight, c.weight);
    EXPECT_EQ(face.italic, c.italic);
    EXPECT_EQ(face.bold, c.bold);
  }
}

TEST(SFNT, StyleFromHeadWhenOS2IsShortOrMissing) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no OS/2" : "OS/2 of 63 bytes");
    FontTestBytes font = FontTestBytes::tiny();
    font.put16("OS/2", 4, 300);  // would say light if it were read
    if (missing) {
      // Changing the tag hides the table from lookup while the table count and the other offsets
      // stay valid.
      font.rename("OS/2", "zzzz");
    } else {
      // The selection bits occupy bytes 62 and 63, so a length of 63 cuts the field in half.
      font.setLength("OS/2", 63);
    }
    // macStyle is at offset 44 of head; bit 0 is bold and bit 1 italic, so 3 sets both.
    font.put16("head", 44, 3);  // macStyle: bold and italic
    const SFNTFace face = parsed(font);
    EXPECT_TRUE(face.bold);
    EXPECT_TRUE(face.italic);
    // The 300 written into OS/2 must not show up: the weight starts at 400 and the bold bit raises
    // it to 700.
    EXPECT_EQ(face.weight, 700);
  }
}

TEST(SFNT, ItalicFromTheSubfamilyName) {
  struct Case {
    const char* subfamily;
    bool italic;
  };
  // The Regular case proves that the font's style bits say upright, so in the other two the name
  // alone makes the face italic.
  const Case cases[] = {{"Oblique", true}, {"Bold Italic", true}, {"Regular", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subfamily);
    FontTestBytes font = FontTestBytes::tiny();
    font.replaceNames({{3, 1, 0x0409, 1, fontUtf16BE("Varnel Tiny")},
                       {3, 1, 0x0409, 2, fontUtf16BE(c.subfamily)}});
    EXPECT_EQ(parsed(font).italic, c.italic);
  }
}

TEST(SFNT, NameRecordRules) {
  struct Case {
    const char* name;
    std::vector<FontTestName> records;
    std::vector<std::string> families;
    std::optional<std::string> subfamily;
    std::optional<std::string> preferredFamily;
  };
  // Each record is platform, encoding, language, name ID and raw bytes. In the typographic case,
  // ID 16 "Fam" goes first, ID 1 "Fam Light" follows, and the second "Fam" is dropped as a
  // duplicate; ID 17 "Light" wins over ID 2 "Regular". Byte 0x8A is U+00E4 in Mac OS Roman, which
  // is C3 A4 in UTF-8. The odd-length string needs an explicit size because it contains zero
  // bytes.
  const Case cases[] = {
      {"only a Macintosh record in encoding 1", {{1, 1, 0, 1, "Kanji"}}, {}, {}, {}},
      {"French before English in the table", 
       {{3, 1, 0x040C, 1, fontUtf16BE("Francais")}, {3, 1, 0x0409, 1, fontUtf16BE("English")}},
       {"English", "Francais"}, {}, "English"},
      {"odd-length Windows string skipped",
       {{3, 1, 0x0409, 1, std::string("\0A\0", 3)}, {3, 1, 0x0409, 1, fontUtf16BE("Even")}},
       {"Even"}, {}, "Even"},
      {"Macintosh Roman byte 0x8A", {{1, 0, 0, 1, "M\x8A"}}, {"M\xC3\xA4"}, {}, "M\xC3\xA4"},
      {"typographic names first, duplicates once",
       {{3, 1, 0x0409, 1, fontUtf16BE("Fam Light")}, {3, 1, 0x0409, 16, fontUtf16BE("Fam")},
        {3, 1, 0x0409, 1, fontUtf16BE("Fam")}, {3, 1, 0x0409, 2, fontUtf16BE("Regular")},
        {3, 1, 0x0409, 17, fontUtf16BE("Light")}},
       {"Fam", "Fam Light"}, "Light", "Fam"},
      {"blank and control-only names skipped, others trimmed",
       {{3, 1, 0x0409, 1, fontUtf16BE(" \t")}, {3, 1, 0x0409, 1, fontUtf16BE("\x01 Mono \n")}},
       {"Mono"}, {}, "Mono"},
      {"unknown platform and Windows encoding skipped",
       {{2, 0, 0, 1, "ISO"}, {3, 3, 0x0409, 1, fontUtf16BE("PRC")}, {0, 3, 0, 1, fontUtf16BE("Uni")}},
       {"Uni"}, {}, "Uni"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontTestBytes font = FontTestBytes::tiny();
    // The given records replace the font's own names, so a field without a matching record has to
    // come out empty.
    font.replaceNames(c.records);
    const SFNTFace face = parsed(font);
    EXPECT_EQ(face.families, c.families);
    EXPECT_EQ(face.subfamily, c.subfamily);
    EXPECT_EQ(face.preferredFamily, c.preferredFamily);
  }
}

TEST(SFNT, Decoders) {
  // The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four bytes
  // in UTF-8.
  EXPECT_EQ(SFNT::utf16BE(std::string("\0A\xD8\x3D\xDE\x00", 6)), "A\xF0\x9F\x98\x80");
  // A low surrogate with no high one before it becomes U+FFFD and decoding goes on with the next
  // unit. The expected literal is split because "\xBDB" would be read as one hex escape.
  EXPECT_EQ(SFNT::utf16BE(std::string("\xDC\x00\0B", 4)), "\xEF\xBF\xBD" "B");
  EXPECT_EQ(SFNT::utf16BE(std::string("\0A\0", 3)), std::nullopt);
  EXPECT_EQ(SFNT::macRoman("plain"), "plain");
  // The table starts at byte 0x80, so that value is subtracted from the byte to get the index.
  EXPECT_EQ(SFNT::macRomanHigh[0xDB - 0x80], U'\u20AC');
  EXPECT_EQ(SFNT::macRomanHigh[0xF0 - 0x80], U'\uF8FF');
  EXPECT_EQ(SFNT::macRoman("\xDB\xF0"), "\xE2\x82\xAC\xEF\xA3\xBF");
}

TEST(SFNTFace, NamesMatchTrimmedAndInAnyCase) {
  SFNTFace face;
  face.families = {"Cascadia Code"};
  face.fullNames = {"Cascadia Mono"};
  face.postScriptName = "CascadiaMono-Regular";
  face.subfamily = "Regular";
  face.preferredFamily = "Preferred";
  EXPECT_TRUE(face.isNamed("  cascadia mono\n"));
  EXPECT_TRUE(face.isNamed("CASCADIAMONO-REGULAR"));
  EXPECT_TRUE(face.isNamed("cascadia code"));
  // The subfamily and the preferred family are not compared, so a style word such as "Regular"
  // cannot match every regular font.
  EXPECT_FALSE(face.isNamed("Regular"));
  EXPECT_FALSE(face.isNamed("Preferred"));
  // A full name satisfies isNamed() but not belongs(), which looks at the families alone.
  EXPECT_FALSE(face.belongs(" cascadia mono "));
  EXPECT_TRUE(face.belongs(" cascadia CODE "));
}

TEST(FontFileReader, ReadsBytesAndText) {
  test_support::TempFolder folder("varnel-font-reader");
  const auto file = folder.path() / "settings.json";
  { std::ofstream(file, std::ios::binary) << "ok\xFF"; }
  // The stream that wrote the file was a temporary, so the file is flushed and closed before this
  // read. data() must return the invalid byte 0xFF untouched, while text() turns it into U+FFFD.
  EXPECT_EQ(FontFileReader::data(file).value(), "ok\xFF");
  EXPECT_EQ(FontFileReader::text(file), "ok\xEF\xBF\xBD");
  EXPECT_EQ(FontFileReader::text(folder.path() / "missing"), std::nullopt);
  EXPECT_TRUE(FontFileReader::data(folder.path() / "missing").isError());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
