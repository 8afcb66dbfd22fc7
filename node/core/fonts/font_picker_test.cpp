/*
 * Feeds hand-built entries to the picker and compares the whole style map with the expected one.
 * The paths are mere labels: no font file is opened. One helper builds an entry, another reduces
 * the result to paths, and a table of named rows covers ranking, fallback and name matching.
 */
#include "node/core/fonts/font_picker.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

FontEntry entry(std::string path, std::vector<std::string> families, int weight, bool italic,
                std::string format = "ttf", std::vector<std::string> fullNames = {}) {
  FontEntry e;
  e.url = path;
  e.size = 100;
  e.face.format = std::move(format);
  // Reads the first family before the next line moves the vector away; swapped, the preferred
  // family would be lost.
  e.face.preferredFamily = families.empty() ? std::nullopt : std::optional(families.front());
  e.face.families = std::move(families);
  e.face.fullNames = std::move(fullNames);
  e.face.weight = weight;
  e.face.italic = italic;
  return e;
}

// Style name → file path of the picked entry.
std::map<std::string, std::string> paths(std::string_view family,
                                         const std::vector<FontEntry>& entries) {
  std::map<std::string, std::string> out;
  // Comparing complete maps of paths makes an unexpected extra style fail just as a missing one
  // does.
  for (const auto& [style, e] : FontPicker::pick(family, entries)) out[style] = e.url.string();
  return out;
}

TEST(FontPicker, PicksTheFourStyles) {
  struct Case {
    const char* name;
    std::string family;
    std::vector<FontEntry> entries;
    std::map<std::string, std::string> expected;
  };
  // Weights 350 and 450 both lie 50 from 400, so format decides first and then the path. In the
  // "Slant" row the regular face is /i400; the italic search finds that same file and drops the
  // style instead of falling back to /i300. In the "Fam Light" row the named 300 face stays
  // regular although the family has a 400, and /regular goes unused.
  const Case cases[] = {
      {"a full family",
       "Mono",
       {entry("/r", {"Mono"}, 400, false), entry("/b", {"Mono"}, 700, false),
        entry("/i", {"Mono"}, 400, true), entry("/bi", {"Mono"}, 700, true),
        entry("/other", {"Sans"}, 400, false)},
       {{"regular", "/r"}, {"bold", "/b"}, {"italic", "/i"}, {"boldItalic", "/bi"}}},
      {"500 is never bold; 600 is",
       "Fam",
       {entry("/300", {"Fam"}, 300, false), entry("/400", {"Fam"}, 400, false),
        entry("/500", {"Fam"}, 500, false), entry("/600", {"Fam"}, 600, false)},
       {{"regular", "/400"}, {"bold", "/600"}}},
      {"a 500 face alone gives no bold",
       "Fam",
       {entry("/400", {"Fam"}, 400, false), entry("/500", {"Fam"}, 500, false)},
       {{"regular", "/400"}}},
      {"TrueType before CFF at equal distance",
       "Fam",
       {entry("/a-cff", {"Fam"}, 350, false, "otf"), entry("/b-ttf", {"Fam"}, 450, false)},
       {{"regular", "/b-ttf"}}},
      {"the smaller path between two TrueType faces",
       "Fam",
       {entry("/z", {"Fam"}, 450, false), entry("/a", {"Fam"}, 350, false)},
       {{"regular", "/a"}}},
      {"only italic faces: the italic style is the regular file and dropped",
       "Slant",
       {entry("/i300", {"Slant"}, 300, true), entry("/i400", {"Slant"}, 400, true),
        entry("/bi", {"Slant"}, 700, true)},
       {{"regular", "/i400"}, {"boldItalic", "/bi"}}},
      {"one variable file at 400", "Var", {entry("/var", {"Var"}, 400, false)}, {{"regular", "/var"}}},
      {"a full name picks that face, its family the rest",
       "Fam Light",
       {entry("/light", {"Fam"}, 300, false, "ttf", {"Fam Light"}),
        entry("/regular", {"Fam"}, 400, false), entry("/bold", {"Fam"}, 700, false),
        entry("/italic", {"Fam"}, 400, true)},
       {{"regular", "/light"}, {"bold", "/bold"}, {"italic", "/italic"}}},
      {"letter case and blanks do not matter",
       "  mONO ",
       {entry("/r", {"Mono"}, 400, false)},
       {{"regular", "/r"}}},
      {"nothing matches", "Nope", {entry("/r", {"Mono"}, 400, false)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected map stands for a family that is not found at all.
    EXPECT_EQ(paths(c.family, c.entries), c.expected);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
