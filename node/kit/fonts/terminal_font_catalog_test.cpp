#include "node/kit/fonts/terminal_font_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/core/fonts/font_test_bytes.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::FontTestBytes;
using wire::WireTerminalFont;

std::string styled(std::uint32_t weight, std::uint32_t fsSelection) {
  FontTestBytes font = FontTestBytes::tiny();
  font.put16("OS/2", 4, weight);
  font.put16("OS/2", 62, fsSelection);
  return font.bytes;
}

// A catalog over a folder of generated fonts whose settings answer is set by the test;
// scans run at once on the calling thread and the clock moves by hand.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fonts());
    put("regular.ttf", FontTestBytes::tiny().bytes);
    put("bold.ttf", styled(700, 0x20));
    put("italic.ttf", styled(400, 0x01));
  }
  fs::path fonts() const { return folder.path() / "fonts"; }
  fs::path saveFile() const { return folder.path() / "terminal-font.json"; }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(fonts() / name, std::ios::binary) << bytes;
  }
  std::shared_ptr<TerminalFontCatalog> make() {
    TerminalFontCatalog::Sources sources;
    sources.folders = {fonts()};
    sources.readers = {core::TerminalFontSettings::Reader{"test source", {}, 0, [this] {
                                                            ++settingsReads;
                                                            return family;
                                                          }}};
    return TerminalFontCatalog::create(
        sources, saveFile(), clock,
        platform::LogLines{[this](platform::LogLevel, const std::string& line) { lines.push_back(line); }},
        [this](base::Job job) {
          ++scansStarted;
          job();
          return true;
        });
  }
  std::vector<std::string> styles(const std::optional<WireTerminalFont>& font) {
    std::vector<std::string> out;
    if (font)
      for (const auto& file : font->files) out.push_back(file.style);
    return out;
  }

  test_support::TempFolder folder{"varnel-font-catalog"};
  base::ManualClock clock;
  std::optional<std::string> family = "Varnel Tiny";
  int settingsReads = 0;
  int scansStarted = 0;
  std::vector<std::string> lines;
};

TEST_F(CatalogTest, FirstScanAnnouncesAndSavesTheFont) {
  auto catalog = make();
  EXPECT_EQ(catalog->current(), std::nullopt);
  catalog->refresh();
  auto font = catalog->current();
  ASSERT_TRUE(font);
  EXPECT_EQ(font->family, "Varnel Tiny");
  EXPECT_EQ(font->source, "test source");
  EXPECT_EQ(styles(font), (std::vector<std::string>{"regular", "bold", "italic"}));
  EXPECT_EQ(font->files[0].postScriptName, "VarnelTiny-Regular");
  EXPECT_EQ(font->files[0].sha256, FontIndex::hash(FontTestBytes::tiny().bytes));
  EXPECT_EQ(lines, std::vector<std::string>{"터미널 글꼴: Varnel Tiny(test source), 파일 3개"});

  // A restart announces the saved font at once; its first scan rebuilds anyway.
  auto again = make();
  EXPECT_EQ(again->current(), font);
  ASSERT_TRUE(again->served(font->files[1].sha256));
  again->refresh();
  EXPECT_EQ(again->current(), font);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(CatalogTest, LooksAtTheSettingsAtMostEvery5Seconds) {
  auto catalog = make();
  catalog->refresh();
  catalog->refresh();
  EXPECT_EQ(scansStarted, 1);
  clock.advance(std::chrono::seconds(5));
  catalog->refresh();
  EXPECT_EQ(scansStarted, 2);
  EXPECT_EQ(settingsReads, 2);
  EXPECT_EQ(lines.size(), 1u);  // same choice, nothing changed: no rebuild
}

TEST_F(CatalogTest, ChangedChoiceRebuildsAndNoChoiceClears) {
  auto catalog = make();
  catalog->refresh();
  family = "Unknown Family";
  clock.advance(std::chrono::seconds(5));
  catalog->refresh();
  auto font = catalog->current();
  ASSERT_TRUE(font);
  EXPECT_EQ(font->family, "Unknown Family");
  EXPECT_TRUE(font->files.empty());
  EXPECT_EQ(lines.back(), "터미널 글꼴 Unknown Family(test source)의 파일을 찾지 못했어요");

  // Without files the scan retries only once 60 s have passed since the last rebuild.
  clock.advance(std::chrono::seconds(30));
  catalog->refresh();
  EXPECT_EQ(lines.size(), 2u);
  clock.advance(std::chrono::seconds(31));
  catalog->refresh();
  EXPECT_EQ(lines.size(), 3u);

  family.reset();
  clock.advance(std::chrono::seconds(5));
  catalog->refresh();
  EXPECT_EQ(catalog->current(), std::nullopt);
  EXPECT_FALSE(fs::exists(saveFile()));
}

TEST_F(CatalogTest, ServesOnlyUnchangedFiles) {
  auto catalog = make();
  EXPECT_EQ(catalog->data(std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(scansStarted, 0);  // an unknown hash starts no scan
  catalog->refresh();
  const auto font = catalog->current();
  ASSERT_TRUE(font);
  const std::string regular = font->files[0].sha256;
  auto bytes = catalog->data(regular);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->first, FontTestBytes::tiny().bytes);
  EXPECT_EQ(bytes->second, font->files[0]);

  // Edited in place: refused, and the rescan it starts at once serves the new hash.
  put("regular.ttf", styled(400, 0x40) + "extra");
  EXPECT_EQ(catalog->data(regular), std::nullopt);
  EXPECT_EQ(scansStarted, 2);
  const auto rebuilt = catalog->current();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->files[0].sha256, regular);
  EXPECT_TRUE(catalog->data(rebuilt->files[0].sha256));
}

TEST_F(CatalogTest, DamagedSaveFilesAreIgnored) {
  auto catalog = make();
  catalog->refresh();
  const auto font = catalog->current();
  ASSERT_TRUE(font);
  const std::string saved = base::readWholeFile(saveFile()).value();

  // An extra served entry whose hash is not among the font's files is dropped.
  std::string extra = saved;
  const std::string hash(64, 'b');
  extra.replace(extra.find("\"files\":[") + 9, 0,
                "{\"sha256\":\"" + hash + "\",\"path\":\"/x\",\"modified\":1},");
  ASSERT_TRUE(base::replaceFile(saveFile(), extra).isOk());
  auto loaded = make();
  EXPECT_EQ(loaded->current(), font);
  EXPECT_EQ(loaded->served(hash), std::nullopt);
  EXPECT_TRUE(loaded->served(font->files[0].sha256));

  // A served entry without its path discards the whole file.
  std::string missing = saved;
  const auto at = missing.find("\"path\":");
  missing.replace(at, 6, "\"gone\"");
  ASSERT_TRUE(base::replaceFile(saveFile(), missing).isOk());
  EXPECT_EQ(make()->current(), std::nullopt);
}

// The real thread: refresh returns at once and the scan finishes on its own thread.
TEST(TerminalFontCatalog, ScansOnAThreadOfItsOwn) {
  test_support::TempFolder folder("varnel-font-thread");
  std::ofstream(folder.path() / "tiny.ttf", std::ios::binary) << FontTestBytes::tiny().bytes;
  base::ManualClock clock;
  auto catalog = TerminalFontCatalog::create(
      TerminalFontCatalog::Sources::fixed("Varnel Tiny", "fixed", {folder.path()}), std::nullopt,
      clock, platform::LogLines{});
  catalog->refresh();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!catalog->current() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(catalog->current());
  EXPECT_EQ(catalog->current()->files.size(), 1u);
  // Hold the catalog until its scan has let go of it.
  std::weak_ptr<TerminalFontCatalog> weak = catalog;
  catalog.reset();
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
