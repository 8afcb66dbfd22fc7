/*
 * Runs SenderBook against real files in a temporary folder and checks the in-memory merges on
 * plain values. The file tests put raw bytes on disk and read them through load, or let write make
 * the file and compare its exact bytes, mode and log lines. The merge tests touch no disk, so a
 * failure there points at add or adopt alone.
 */
#include "node/kit/settings/sender_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Names = SenderBook::Names;

// The ids end in a hex letter, so their upper-case and lower-case texts differ and letter case in
// file names can be tested.
const base::Uuid kA = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-00000000000A");
const base::Uuid kB = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-00000000000B");

// Collects log lines for the tests. The sink holds a pointer to this object, so the object must
// stay in place for as long as the sink is used.
struct Logged {
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::LogLines sink() {
    return platform::LogLines{[this](platform::LogLevel level, const std::string& message) {
      lines.emplace_back(level, message);
    }};
  }
};

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a test loads it.
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SenderBook, LoadSkipsWhatIsNoSessionFileOfNames) {
  test_support::TempFolder folder("varnel-senders");
  const fs::path dir = folder.path() / "senders";
  put(dir / (kA.lowerText() + ".json"), R"({"u1":"Mina","u2":"진우"})");
  // Each of these is skipped and left where it is.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"not-a-uuid.json", R"({"u1":"x"})"},
      {kB.lowerText() + ".txt", R"({"u1":"x"})"},
      {kB.lowerText() + ".json.bak", R"({"u1":"x"})"},
      {"9A8B7C6D-0000-4000-8000-00000000000C.json", R"({"u1":7})"},
      {"9A8B7C6D-0000-4000-8000-00000000000D.json", R"(["u1"])"},
      {"9A8B7C6D-0000-4000-8000-00000000000E.json", "{}"},
      {"9A8B7C6D-0000-4000-8000-00000000000F.json", "{not json"},
  };
  // The kB names fail on their ending. The names ending in C to F are good session names, so those
  // files are refused for their content: a number as a name, an array, an empty object and broken
  // JSON.
  for (const auto& [name, bytes] : skipped) put(dir / name, bytes);
  const auto loaded = SenderBook::load(dir);
  EXPECT_EQ(loaded, (std::map<base::Uuid, Names>{{kA, {{"u1", "Mina"}, {"u2", "진우"}}}}));
  for (const auto& [name, bytes] : skipped) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(SenderBook::load(folder.path() / "missing").empty());
}

TEST(SenderBook, BothLetterCasesOfOneSessionLoadAsOne) {
  test_support::TempFolder folder("varnel-senders");
  put(folder.path() / (kA.lowerText() + ".json"), R"({"u1":"lower"})");
  // Where the file system ignores letter case this overwrites the first file. Elsewhere both exist
  // and the listing order is not fixed, so either name is accepted below.
  put(folder.path() / (kA.text() + ".json"), R"({"u1":"upper"})");
  const auto loaded = SenderBook::load(folder.path());
  ASSERT_EQ(loaded.size(), 1u);
  const std::string name = loaded.at(kA).at("u1");
  EXPECT_TRUE(name == "lower" || name == "upper") << name;
}

TEST(SenderBook, WriteReplacesOrDeletesTheSessionFile) {
  test_support::TempFolder folder("varnel-senders");
  Logged logged;
  const fs::path file = SenderBook::fileOf(folder.path() / "senders", kA);
  EXPECT_EQ(file.filename(), "9a8b7c6d-0000-4000-8000-00000000000a.json");
  SenderBook::write({{"u2", "진우"}, {"u1", "Mina"}}, file, logged.sink());
  // The pairs went in as u2, u1 and come out sorted, and the Korean name is stored as plain UTF-8
  // with no escapes.
  EXPECT_EQ(read(file), R"({"u1":"Mina","u2":"진우"})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // What was written reads back as written.
  EXPECT_EQ(SenderBook::load(folder.path() / "senders").at(kA), (Names{{"u1", "Mina"}, {"u2", "진우"}}));
  SenderBook::write({}, file, logged.sink());
  EXPECT_FALSE(fs::exists(file));
  // Deleting a file that is gone already is no failure.
  SenderBook::write({}, file, logged.sink());
  EXPECT_TRUE(logged.lines.empty());
}

TEST(SenderBook, AFailedWriteIsLoggedWithTheFileName) {
  test_support::TempFolder folder("varnel-senders");
  // A plain file where the folder should be: the folder cannot be made.
  put(folder.path() / "senders", "");
  Logged logged;
  SenderBook::write({{"u1", "Mina"}}, SenderBook::fileOf(folder.path() / "senders", kA), logged.sink());
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, platform::LogLevel::Error);
  // Only the start is compared, because the text after the colon comes from the error.
  EXPECT_TRUE(logged.lines[0].second.starts_with(
      "보낸 사람을 저장하지 못했어요 (9a8b7c6d-0000-4000-8000-00000000000a.json): "))
      << logged.lines[0].second;
}

TEST(SenderBook, AddTellsWhetherTheNamesChanged) {
  SenderBook book;
  struct Case {
    const char* name;
    Names pairs;
    bool changed;
    Names after;
  };
  const std::vector<Case> cases = {
      {"nothing to an unknown session", {}, false, {}},
      {"a first pair", {{"u1", "Mina"}}, true, {{"u1", "Mina"}}},
      {"the same pair again", {{"u1", "Mina"}}, false, {{"u1", "Mina"}}},
      {"a second pair joins", {{"u2", "진우"}}, true, {{"u1", "Mina"}, {"u2", "진우"}}},
      {"a new name for a known id replaces it", {{"u1", "Sora"}}, true, {{"u1", "Sora"}, {"u2", "진우"}}},
  };
  // The cases share one book and build on each other, so their order matters: the replacement in
  // the last one needs both earlier pairs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(book.add(c.pairs, kA), c.changed);
    const auto found = book.names.find(kA);
    // A session without an entry counts as having no names, so the first case does not depend on
    // whether add creates an empty entry.
    EXPECT_EQ(found == book.names.end() ? Names{} : found->second, c.after);
  }
  EXPECT_FALSE(book.names.contains(kB));
}

TEST(SenderBook, AdoptKeepsWhatIsInMemory) {
  SenderBook book;
  book.names[kA] = {{"u1", "in memory"}};
  book.names[kB] = {{"u9", "only here"}};
  // Item u1 is on both sides, u2 only in the file and kB only in memory, which covers the three
  // ways an entry can meet the merge.
  book.adopt({{kA, {{"u1", "from file"}, {"u2", "from file"}}}});
  EXPECT_EQ(book.names.at(kA), (Names{{"u1", "in memory"}, {"u2", "from file"}}));
  EXPECT_EQ(book.names.at(kB), (Names{{"u9", "only here"}}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
