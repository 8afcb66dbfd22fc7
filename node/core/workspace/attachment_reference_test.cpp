/*
 * Pins down the exact strings that AttachmentReference writes into a prompt and the way it reads
 * them back. One group of tests builds mentions and whole messages; the next cuts messages into
 * parts, or into plain text and names. The last covers the cleaning of file names. The building
 * and cutting tests use the same quoting, so a change to one side has to be matched on the other.
 */
#include "node/core/workspace/attachment_reference.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace AR = AttachmentReference;
using Kind = AR::Part::Kind;
using Parts = std::vector<AR::Part>;

// A path is quoted when it holds a space or ends in something other than an ASCII word character,
// which is why "a.", "x)" and a Hangul name get quotes. A folder outside the workspace keeps its
// full path and, written with backslashes, is closed by a backslash. The workspace folder itself
// becomes "./", while a file path equal to the workspace stays absolute.
TEST(AttachmentReference, Mentions) {
  EXPECT_EQ(AR::mention("a b.png"), "@\".varnel/attachments/a b.png\"");
  EXPECT_EQ(AR::mention("a.png"), "@.varnel/attachments/a.png");
  EXPECT_EQ(AR::mention("docs", true), "@.varnel/attachments/docs/");
  EXPECT_EQ(AR::mention("사진"), "@\".varnel/attachments/사진\"");
  EXPECT_EQ(AR::mention("a."), "@\".varnel/attachments/a.\"");
  EXPECT_EQ(AR::mention("x)"), "@\".varnel/attachments/x)\"");
  EXPECT_EQ(AR::folderMention("C:\\w\\proj\\src\\", "C:\\w\\proj"), "@src/");
  EXPECT_EQ(AR::folderMention("D:\\My Docs", "C:\\w"), "@\"D:\\My Docs\\\"");
  EXPECT_EQ(AR::folderMention("/home/a/proj", "/home/a/proj/"), "@\"./\"");
  EXPECT_EQ(AR::fileMention("C:\\other\\f.txt", "C:\\w"), "@C:\\other\\f.txt");
  EXPECT_EQ(AR::fileMention("/w/proj", "/w/proj"), "@/w/proj");
  EXPECT_EQ(AR::fileMention("/w/proj/src/a b.c", "/w/proj"), "@\"src/a b.c\"");
}

// The text is trimmed only when mentions follow it: "  fix it \n" loses its outer blanks, but " x
// " without mentions comes back unchanged.
TEST(AttachmentReference, Message) {
  EXPECT_EQ(AR::message("  fix it \n", {"@a", "@b"}), "fix it\n\n@a @b");
  EXPECT_EQ(AR::message("   ", {"@a"}), "@a");
  EXPECT_EQ(AR::message(" x ", {}), " x ");
}

// An uploaded mention counts at the start of the text or after a space, not after a letter or "(".
// Trailing punctuation goes back to the text, so "x.png," gives the name "x.png" and then ", ok".
// A mention that leaves no usable name, such as "...", empty quotes or a quoted name broken by a
// line feed, stays plain text.
TEST(AttachmentReference, Parts) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> placed;
    Parts expected;
  };
  // Placed mentions are found by comparing with the remembered set, and "@src/main.cppx" must not
  // match "@src/main.cpp". In the NFD row the set holds the composed é and the text the decomposed
  // one; they match, yet the part keeps the spelling of the text. An empty message still gives one
  // empty Text part, not an empty list.
  const Case cases[] = {
      {"plain upload",
       "see @.varnel/attachments/x.png, ok",
       {},
       {{Kind::Text, "see "}, {Kind::Uploaded, "x.png"}, {Kind::Text, ", ok"}}},
      {"folder with bracket",
       "(@.varnel/attachments/docs/)",
       {},
       {{Kind::Text, "(@.varnel/attachments/docs/)"}}},
      {"folder after space",
       "a @.varnel/attachments/docs/)",
       {},
       {{Kind::Text, "a "}, {Kind::Uploaded, "docs/"}, {Kind::Text, ")"}}},
      {"dots only", "@.varnel/attachments/...", {}, {{Kind::Text, "@.varnel/attachments/..."}}},
      {"quoted",
       "@\".varnel/attachments/a b.png\" next",
       {},
       {{Kind::Uploaded, "a b.png"}, {Kind::Text, " next"}}},
      {"quoted empty",
       "@\".varnel/attachments/\" x",
       {},
       {{Kind::Text, "@\".varnel/attachments/\" x"}}},
      {"quoted line feed",
       "@\".varnel/attachments/a\nb\"",
       {},
       {{Kind::Text, "@\".varnel/attachments/a\nb\""}}},
      {"after a letter",
       "x@.varnel/attachments/a.png",
       {},
       {{Kind::Text, "x@.varnel/attachments/a.png"}}},
      {"placed with full stop",
       "look @src/main.cpp.",
       {"@src/main.cpp"},
       {{Kind::Text, "look "}, {Kind::Placed, "@src/main.cpp"}, {Kind::Text, "."}}},
      {"placed quoted",
       "@\"D:\\My Docs\\\") ok",
       {"@\"D:\\My Docs\\\""},
       {{Kind::Placed, "@\"D:\\My Docs\\\""}, {Kind::Text, ") ok"}}},
      {"placed followed by a letter",
       "@src/main.cppx",
       {"@src/main.cpp"},
       {{Kind::Text, "@src/main.cppx"}}},
      {"placed in NFD", "@caf\u0065\u0301", {"@caf\u00E9"}, {{Kind::Placed, "@caf\u0065\u0301"}}},
      {"no at sign", "plain", {}, {{Kind::Text, "plain"}}},
      {"empty", "", {}, {{Kind::Text, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AR::parts(c.text, c.placed), c.expected);
  }
}

// Text without an uploaded mention comes back untouched, outer spaces included, even when it names
// the folder without "@". Once names are taken out, the blank lines before them go too. Removing a
// placed mention leaves the spaces on both sides, hence the double space in "look  now"; with no
// set given, "@src/a.c" stays.
TEST(AttachmentReference, SplitAndStripped) {
  EXPECT_EQ(AR::split("  untouched  "), (AR::Split{"  untouched  ", {}}));
  EXPECT_EQ(AR::split("fix this\n\n@.varnel/attachments/a.png @\".varnel/attachments/b c.txt\""),
            (AR::Split{"fix this", {"a.png", "b c.txt"}}));
  EXPECT_EQ(AR::split(" .varnel/attachments mentioned "),
            (AR::Split{" .varnel/attachments mentioned ", {}}));
  EXPECT_EQ(AR::stripped("look @src/a.c now", std::set<std::string>{"@src/a.c"}), "look  now");
  EXPECT_EQ(AR::stripped(" look @src/a.c ", std::nullopt), " look @src/a.c ");
}

// Only the last path component survives, so "C:\x\a:b?.JPG" becomes "a:b?.JPG" and then
// "a_b_.JPG". Names that Windows reserves for devices, such as con, get the prefix "file-". A long
// extension is cut to 16 characters, and the length limit shortens the stem rather than the
// extension: 116 + 4 for ".pdf" makes 120.
TEST(AttachmentReference, SafeNames) {
  const std::pair<std::string, std::string> names[] = {
      {"con.txt", "file-con.txt"},
      {"....", "file"},
      {"C:\\x\\a:b?.JPG", "a_b_.JPG"},
      {" .hidden ", "hidden"},
      {"my photo #1.png", "my_photo__1.png"},
      {"a." + std::string(20, 'x'), "a." + std::string(16, 'x')},
      {std::string(130, 'n') + ".pdf", std::string(116, 'n') + ".pdf"},
      {"", "file"},
  };
  for (const auto& [in, out] : names) {
    SCOPED_TRACE(in);
    EXPECT_EQ(AR::sanitizedName(in), out);
  }
  // Entry paths are cleaned per component: ".." rejects the whole path instead of being resolved,
  // while "." and empty components drop out. Unlike single names, they keep inner spaces.
  EXPECT_EQ(AR::sanitizedEntryPath("a/../b"), std::nullopt);
  EXPECT_EQ(AR::sanitizedEntryPath(""), std::nullopt);
  EXPECT_EQ(AR::sanitizedEntryPath("./a//b. "), "a/b");
  EXPECT_EQ(AR::sanitizedEntryPath("LPT1/x"), "file-LPT1/x");
  EXPECT_EQ(AR::sanitizedEntryPath("a b/c:d"), "a b/c_d");
  EXPECT_EQ(AR::splitExtension(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
  EXPECT_EQ(AR::splitExtension("a.tar.gz"), (std::pair<std::string, std::string>{"a.tar", "gz"}));
  EXPECT_EQ(AR::splitExtension("a.b-c"), (std::pair<std::string, std::string>{"a.b-c", ""}));
  EXPECT_EQ(AR::numbered("report.pdf", 3), "report-3.pdf");
  EXPECT_EQ(AR::numbered("docs", 2), "docs-2");
  EXPECT_EQ(AR::numbered("report.pdf", 1), "report.pdf");
  EXPECT_TRUE(AR::isImage("A.JPEG"));
  EXPECT_FALSE(AR::isImage("a.pdf"));
  EXPECT_EQ(AR::kGitignore, "*\n");
}

}  // namespace
}  // namespace varnel::core
