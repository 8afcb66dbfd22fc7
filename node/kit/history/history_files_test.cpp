/*
 * Builds small project trees in a temporary folder, lists them, and compares the order, sizes,
 * dates and ids that come back. A helper writes each transcript and then sets its modification
 * time by hand, so the expected order follows from the numbers in a test and not from the moment
 * of writing. One test instead reads recorded folders from the shared test data, works out the
 * expected paths with its own directory loop and holds the listing against them. The last test
 * covers how the projects folder is derived from an environment map and a home path.
 */
#include "node/kit/history/history_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::TempFolder;

// The ids differ in their last four digits and in letter case. Compared as raw text, kB would sort
// before kA because "F" comes before "f"; compared as upper-case text the order is kA, kB, kC.
constexpr const char* kA = "0f3c2a1b-1111-4222-8333-94445555aaaa";
constexpr const char* kB = "0F3C2A1B-1111-4222-8333-94445555BBBB";
constexpr const char* kC = "0f3c2a1b-1111-4222-8333-94445555cccc";

// Writes a file with the given modification time (seconds since 1970).
void transcript(const fs::path& path, long seconds, std::string_view bytes = "{}\n") {
  // Succeeds when the folder is already there, so several transcripts can share one project.
  fs::create_directories(path.parent_path());
  base::replaceFile(path, bytes).value();
  // The two entries are access time and modification time. They are set after the write, which
  // would otherwise leave the current time on the file.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Keeps the project folder with the file name, and drops the temporary root, which is not known
// beforehand.
std::vector<std::string> names(const std::vector<HistoryFile>& files) {
  std::vector<std::string> out;
  for (const HistoryFile& file : files) out.push_back(file.path.parent_path().filename().string() + "/" + file.path.filename().string());
  return out;
}

TEST(HistoryFiles, ListsTranscriptsOneLevelDownNewestFirst) {
  TempFolder home;
  const fs::path root = home.path() / "projects";
  transcript(root / std::string(kA).append(".jsonl"), 500);  // directly in the root: not listed
  transcript(root / "-home-ann-app" / std::string(kA).append(".jsonl"), 100, "abc");
  transcript(root / "-home-ann-app" / std::string(kB).append(".jsonl"), 300);
  transcript(root / "-home-ann-web" / std::string(kC).append(".jsonl"), 200);
  // Not transcripts of a conversation:
  transcript(root / "-home-ann-app" / std::string(kC).append(".JSONL"), 900);
  // The decoy files are dated 900, later than the 100 to 300 of the real transcripts, so one let
  // through would show up at the front.
  transcript(root / "-home-ann-app" / "notes.jsonl", 900);
  transcript(root / "-home-ann-app" / std::string(kC).append(".jsonl.bak"), 900);
  // A folder whose name passes as a transcript's: being no regular file is what keeps it out.
  fs::create_directories(root / "-home-ann-app" / "0f3c2a1b-1111-4222-8333-94445555dddd.jsonl");
  // A subagent transcript one level deeper is never entered.
  transcript(root / "-home-ann-app" / kA / "subagents" / "0f3c2a1b-1111-4222-8333-94445555eeee.jsonl", 900);

  // The second root does not exist; it must add nothing and not disturb the first.
  const auto files = HistoryFiles::list({root, home.path() / "missing"});
  EXPECT_EQ(names(files), (std::vector<std::string>{
                              "-home-ann-app/" + std::string(kB) + ".jsonl",
                              "-home-ann-web/" + std::string(kC) + ".jsonl",
                              "-home-ann-app/" + std::string(kA) + ".jsonl"}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].size, 3u);
  EXPECT_EQ(files[2].modified, base::Date::fromSecondsSince1970(100));
  EXPECT_EQ(files[0].conversation, *base::Uuid::parse(kB));
}

// kC is in both roots, dated 100 in the first and 900 in the second. Root order beats date, so the
// copy dated 100 stays and all three results tie at 100, leaving the ids' text to order them. Had
// the newer copy won, kC would come first.
TEST(HistoryFiles, TheFirstOfAConversationWinsAndEqualDatesGoByTheIdsText) {
  TempFolder home;
  const fs::path first = home.path() / "one";
  const fs::path second = home.path() / "two";
  transcript(first / "p" / std::string(kC).append(".jsonl"), 100, "first");
  transcript(second / "p" / std::string(kC).append(".jsonl"), 900, "second, newer");
  transcript(second / "p" / std::string(kB).append(".jsonl"), 100);
  transcript(second / "p" / std::string(kA).append(".jsonl"), 100);
  const auto files = HistoryFiles::list({first, second});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].conversation, *base::Uuid::parse(kA));
  EXPECT_EQ(files[1].conversation, *base::Uuid::parse(kB));
  EXPECT_EQ(files[2].conversation, *base::Uuid::parse(kC));
  // Two steps up from the file: past the project "p" to the root.
  EXPECT_EQ(files[2].path.parent_path().parent_path(), first);
}

// Over the projects folders the real CLI wrote (read only): one entry per conversation, each
// a "<uuid>.jsonl" regular file one folder below its root with its real size, newest first;
// every such file is listed, and no sub-agent transcript is.
TEST(HistoryFiles, RecordedProjectsFoldersListEveryConversationOnce) {
  const fs::path corpus = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";
  std::vector<fs::path> roots;
  for (const auto& entry : fs::directory_iterator(corpus))
    if (fs::is_directory(entry.path() / "projects")) roots.push_back(entry.path() / "projects");
  // Directory iteration has no specified order, and the order of the roots decides which copy of a
  // conversation wins, so sorting keeps the result the same from run to run.
  std::sort(roots.begin(), roots.end());
  const auto files = HistoryFiles::list(roots);
  // Holds paths, not ids: a conversation recorded under two roots counts twice here but once in
  // the listing.
  std::set<fs::path> expected;
  for (const fs::path& root : roots)
    for (const auto& project : fs::directory_iterator(root))
      if (project.is_directory())
        for (const auto& entry : fs::directory_iterator(project.path()))
          if (entry.is_regular_file() && entry.path().extension() == ".jsonl" &&
              base::Uuid::parse(entry.path().stem().string()))
            expected.insert(entry.path());
  // Without this, an empty listing would skip the checks in the loop below.
  ASSERT_FALSE(files.empty());
  std::set<fs::path> listed;
  std::set<base::Uuid> conversations;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const HistoryFile& file = files[i];
    SCOPED_TRACE(file.path.string());
    EXPECT_TRUE(conversations.insert(file.conversation).second);
    EXPECT_EQ(base::Uuid::parse(file.path.stem().string()), file.conversation);
    EXPECT_EQ(file.size, fs::file_size(file.path));
    EXPECT_TRUE(expected.contains(file.path));
    // Equal dates are allowed, and the first file has no predecessor to compare with.
    if (i > 0) {
      EXPECT_GE(files[i - 1].modified, file.modified);
    }
    listed.insert(file.path);
  }
  // Different recordings may share a conversation id: then only the first root's is listed.
  for (const fs::path& path : expected)
    EXPECT_TRUE(listed.contains(path) || conversations.contains(*base::Uuid::parse(path.stem().string())))
        << path;
}

// A variable set to the empty string counts as unset and falls back to the home folder.
TEST(HistoryFiles, ProjectsFolderFollowsTheLaunchEnvironment) {
  EXPECT_EQ(HistoryFiles::projectsFolder({}, "/home/ann"), "/home/ann/.claude/projects");
  EXPECT_EQ(HistoryFiles::projectsFolder({{"CLAUDE_CONFIG_DIR", ""}}, "/home/ann"),
            "/home/ann/.claude/projects");
  EXPECT_EQ(HistoryFiles::projectsFolder({{"CLAUDE_CONFIG_DIR", "/srv/agent"}}, "/home/ann"),
            "/srv/agent/projects");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
