/*
 * Checks which files the font index offers, how often it opens them and how it tells paths apart.
 * The fixture writes small files into a temporary folder; CountingIndex wraps the real font reader
 * in a counter, so a test can compare the names returned with the files opened. Rescans go through
 * the same CountingIndex, because the memory under test lives in its index.
 */
#include "node/kit/fonts/font_index.h"

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"
#include "node/core/fonts/font_test_bytes.h"
#include "node/wire/state/wire_terminal_font.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::FontTestBytes;

// An index whose reader counts the files it opens.
struct CountingIndex {
  std::map<std::string, int> reads;
  // The lambda captures this, so a CountingIndex must stay where it was built; a copy would count
  // into the original. The map is declared first and so exists before the index does.
  FontIndex index{[this](const fs::path& file) {
    ++reads[file.filename().string()];
    return core::SFNT::read(file);
  }};
  std::vector<std::string> scan(const std::vector<fs::path>& folders) {
    std::vector<std::string> names;
    for (const auto& entry : index.scan(folders)) names.push_back(entry.url.filename().string());
    return names;
  }
};

class FontIndexTest : public ::testing::Test {
 protected:
  // An existing file is truncated and rewritten. The temporary stream closes at the end of its
  // statement, so the bytes are written out before the next scan.
  void put(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((folder.path() / relative).parent_path());
    std::ofstream(folder.path() / relative, std::ios::binary) << bytes;
  }
  test_support::TempFolder folder{"varnel-font-index"};
  std::string tiny = FontTestBytes::tiny().bytes;
};

TEST_F(FontIndexTest, CandidatesBySizeExtensionAndVisibility) {
  std::string exactlyMax = tiny;
  exactlyMax.resize(std::size_t(wire::WireTerminalFont::maxFileSize), '\0');
  std::string tooLarge = exactlyMax + '\0';
  put("a/Upper.TTF", tiny);
  put("a/empty.ttf", "");
  put("a/max.ttf", exactlyMax);
  put("a/large.ttf", tooLarge);
  put("a/collection.ttc", tiny);
  put("a/.hidden.ttf", tiny);
  put(".hidden-folder/inside.ttf", tiny);
  put("b/broken.otf", "not a font at all");
  CountingIndex counting;
  auto names = counting.scan({folder.path() / "a", folder.path() / "b", folder.path() / "missing"});
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Upper.TTF", "max.ttf"}));
  // Empty, oversized, .ttc and hidden files never reach the reader; broken.otf is opened once and
  // then rejected.
  EXPECT_EQ(counting.reads, (std::map<std::string, int>{{"Upper.TTF", 1}, {"broken.otf", 1}, {"max.ttf", 1}}));
}

TEST_F(FontIndexTest, RescansReadOnlyChangedFiles) {
  put("f/good.ttf", tiny);
  put("f/bad.ttf", "junk");
  CountingIndex counting;
  const std::vector<fs::path> folders = {folder.path() / "f"};
  std::vector<std::string> first = counting.scan(folders);
  EXPECT_EQ(first, std::vector<std::string>{"good.ttf"});
  EXPECT_EQ(counting.scan(folders), first);
  EXPECT_EQ(counting.reads, (std::map<std::string, int>{{"bad.ttf", 1}, {"good.ttf", 1}}));

  put("f/bad.ttf", tiny);  // replaced: another size
  EXPECT_EQ(counting.scan(folders).size(), 2u);
  // One read of the junk, none on the rescan, one of the replacement.
  EXPECT_EQ(counting.reads["bad.ttf"], 2);

  fs::remove(folder.path() / "f" / "good.ttf");
  EXPECT_EQ(counting.scan(folders), std::vector<std::string>{"bad.ttf"});
  EXPECT_EQ(counting.index.entries.size(), 2u);  // nothing is forgotten
}

TEST_F(FontIndexTest, OneFilePerPathKey) {
  put("f/Mono.ttf", tiny);
  CountingIndex counting;
  // The same folder twice, once through a path with "." and "..".
  const auto names = counting.scan({folder.path() / "f", folder.path() / "f" / ".." / "f" / "."});
  EXPECT_EQ(names, std::vector<std::string>{"Mono.ttf"});
  // On a file system that ignores letter case these two are one file, elsewhere two; both cases
  // give one path key and so one result.
  put("g/MONO.ttf", tiny);
  put("G/mono.ttf", tiny);  // differs from g/MONO.ttf only in letter case
  EXPECT_EQ(counting.scan({folder.path() / "g", folder.path() / "G"}).size(), 1u);
}

TEST(FontIndex, HashIsLowerCaseHex) {
  EXPECT_EQ(FontIndex::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FontIndex::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
