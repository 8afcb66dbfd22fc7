// The reader over every font file installed on this machine, compared with two readers
// that share nothing with it: fontconfig's fc-scan and python3-fonttools (when
// installed). They must agree on the family, the PostScript name and the style.
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text/case_mapping.h"
#include "base/text/pieces.h"
#include "node/core/fonts/font_test_bytes.h"
#include "node/core/fonts/sfnt.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// Walks both font roots and returns the font files in sorted order, so commands and failures come
// in the same order on every run. A root that does not exist sets the error code and adds nothing.
// The extension is lower-cased first, so "A.TTF" counts too; collections (.ttc) stay out because
// the reader takes single fonts.
std::vector<fs::path> installedFonts() {
  std::vector<fs::path> files;
  for (const char* root : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      const std::string ext = base::text::asciiLowercased(it->path().extension().string());
      if ((ext == ".ttf" || ext == ".otf") && it->is_regular_file()) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Single quotes make the shell pass spaces and dollar signs in a path through unchanged.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One line per face: file, families (comma-separated), PostScript name, styles, slant.
struct Other {
  // A set, because the readers may list names in different orders and languages; compare() asks
  // only whether a name is present.
  std::set<std::string> families;
  std::string postScriptName;
  std::set<std::string> styles;
  bool italic = false;
};

// Turns the output of either reader into a map keyed by file path. A later line for the same path
// replaces the earlier one.
std::map<std::string, Other> parseLines(const std::string& text) {
  std::map<std::string, Other> out;
  for (std::string_view line : base::text::nonEmptyPieces(text, '\n')) {
    // Split by hand so that empty fields keep their place: "a.ttf|Fam||Regular|0" must give five
    // fields with an empty PostScript name, whereas dropping empty pieces would shift the style
    // into its slot.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find('|', start)) != std::string_view::npos; start = at + 1)
      fields.push_back(line.substr(start, at - start));
    fields.push_back(line.substr(start));
    // Skips lines of another shape, such as a warning. A font whose own line is skipped is still
    // noticed, since compare() requires an entry for each file.
    if (fields.size() != 5) continue;
    Other other;
    for (auto family : base::text::nonEmptyPieces(fields[1], ','))
      other.families.emplace(family);
    other.postScriptName = std::string(fields[2]);
    for (auto style : base::text::nonEmptyPieces(fields[3], ',')) other.styles.emplace(style);
    // fc-scan prints a slant number (0 upright, 100 italic, 110 oblique) and the Python script
    // prints 0 or 1, so anything but "0" means slanted.
    other.italic = fields[4] != "0";
    out[std::string(fields[0])] = other;
  }
  return out;
}

// The check runs one way: what SFNT reports must appear in the other reader's answer, which may
// hold more names. A failed ASSERT returns from here, so the files after it are not compared.
void compare(const char* reader, const std::vector<fs::path>& files,
             const std::map<std::string, Other>& others) {
  for (const fs::path& file : files) {
    SCOPED_TRACE(std::string(reader) + " " + file.string());
    auto face = SFNT::read(file);
    ASSERT_TRUE(face.isOk());
    auto other = others.find(file.string());
    ASSERT_NE(other, others.end());
    for (const std::string& family : face.value().families)
      EXPECT_TRUE(other->second.families.count(family)) << family;
    ASSERT_TRUE(face.value().preferredFamily);
    EXPECT_TRUE(other->second.families.count(*face.value().preferredFamily));
    // A face without a PostScript name matches the empty field that parseLines() keeps.
    EXPECT_EQ(face.value().postScriptName.value_or(""), other->second.postScriptName);
    ASSERT_TRUE(face.value().subfamily);
    EXPECT_TRUE(other->second.styles.count(*face.value().subfamily)) << *face.value().subfamily;
    EXPECT_EQ(face.value().italic, other->second.italic);
  }
}

TEST(SFNTInstalledFonts, AgreesWithFcScan) {
  const auto files = installedFonts();
  // Without this, a machine with no fonts would pass by comparing nothing.
  ASSERT_FALSE(files.empty()) << "fonts-dejavu-core is installed by scripts/install-deps.sh";
  std::string command =
      "fc-scan --format '%{file}|%{family}|%{postscriptname}|%{style}|%{slant}\\n'";
  for (const auto& file : files) command += " " + quoted(file);
  compare("fc-scan", files, parseLines(test_support::fontCommandOutput(command)));
}

// fontTools reads the name records itself; the English record (Windows 0x409, else
// Macintosh English) of each ID is the one that counts.
constexpr const char* kFontToolsScript = R"py(
import sys
from fontTools.ttLib import TTFont
for path in sys.argv[1:]:
    font = TTFont(path, lazy=True)
    name = font['name']
    def english(i):
        r = name.getName(i, 3, 1, 0x409) or name.getName(i, 1, 0, 0)
        return r.toUnicode() if r else ''
    families = [n.toUnicode() for n in name.names if n.nameID in (1, 16)]
    styles = [n.toUnicode() for n in name.names if n.nameID in (2, 17)]
    os2 = font['OS/2'] if 'OS/2' in font else None
    sub = english(17) or english(2)
    italic = bool(os2.fsSelection & 0x201) if os2 else bool(font['head'].macStyle & 2)
    italic = italic or 'italic' in sub.lower() or 'oblique' in sub.lower()
    print('|'.join([path, ','.join(families), english(6), ','.join(styles), '1' if italic else '0']))
)py";

TEST(SFNTInstalledFonts, AgreesWithFontTools) {
  // A failed import prints a traceback to stderr, so stderr is merged into the output that is
  // searched for "Error".
  if (test_support::fontCommandOutput("/usr/bin/python3 -c 'import fontTools' 2>&1").find("Error") !=
      std::string::npos)
    GTEST_SKIP() << "python3-fonttools is not installed";
  const auto files = installedFonts();
  ASSERT_FALSE(files.empty());
  // The script travels in an environment variable that the shell expands inside double quotes, so
  // its own quotes and newlines need no escaping. The variable must be set before the command
  // runs.
  std::string command = "/usr/bin/python3 -c \"$VARNEL_FONTTOOLS\"";
  for (const auto& file : files) command += " " + quoted(file);
  ::setenv("VARNEL_FONTTOOLS", kFontToolsScript, 1);
  compare("fontTools", files, parseLines(test_support::fontCommandOutput(command)));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
