#include "node/core/outside/external_scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_folder.h"
#include "node/core/transcript/claude_session_record.h"

namespace VARNEL_UNITY_ID {

using varnel::base::Date;
using varnel::base::Uuid;
using varnel::core::ClaudeProcessControl;
using varnel::core::ClaudeProcessFacts;
using varnel::core::ClaudeSessionRecord;
using varnel::core::ClaudeStopStep;
using varnel::core::ExternalScanner;
using varnel::core::ExternalSession;
namespace fs = std::filesystem;

// Records read from the real folder; the processes that live are the test's list.
struct FolderControl final : ClaudeProcessControl {
  std::set<std::int32_t> live;
  std::vector<ClaudeSessionRecord> records(const std::string& folder) const override {
    std::vector<ClaudeSessionRecord> out;
    for (auto& r : varnel::core::ClaudeSessionRecords::readFolder(folder))
      if (live.count(r.pid)) out.push_back(r);
    return out;
  }
  std::optional<ClaudeProcessFacts> facts(std::int32_t) const override { return std::nullopt; }
  bool isAlive(std::int32_t pid) const override { return live.count(pid) > 0; }
  bool send(ClaudeStopStep, const ClaudeSessionRecord&, const ClaudeProcessFacts&) const override {
    return false;
  }
  std::set<std::string> unrecordedSessions(const std::optional<std::string>&,
                                           const std::set<std::int32_t>&) const override {
    return {};
  }
};

constexpr double kNow = 2'000'000'000;
constexpr double kDay = 86400;

std::string idText(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

class Scanner : public ::testing::Test {
 protected:
  Scanner() {
    fs::create_directories(projects());
    fs::create_directories(sessions());
    control_ = std::make_shared<FolderControl>();
    scanner_ = std::make_unique<ExternalScanner>(
        ExternalScanner::Paths{projects().string(), sessions().string(), std::nullopt}, control_);
  }
  fs::path projects() const { return home_.path() / "projects"; }
  fs::path sessions() const { return home_.path() / "sessions"; }

  // A transcript of `cwd` in the project folder `project`, last written `age` s before now.
  fs::path transcript(const std::string& project, const std::string& name, const std::string& cwd,
                      double age, const std::string& prompt = "고쳐 줘") {
    const fs::path folder = projects() / project;
    fs::create_directories(folder);
    const fs::path path = folder / (name + ".jsonl");
    std::ofstream(path) << R"({"type":"user","sessionId":")" << name << R"(","cwd":")" << cwd
                        << R"(","message":{"role":"user","content":")" << prompt << R"("}})"
                        << "\n";
    setTime(path, kNow - age);
    setTime(folder, kNow - age);
    return path;
  }
  static void setTime(const fs::path& path, double seconds) {
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(path.c_str(), times);
  }
  void recordProcess(std::int32_t pid, const std::string& id, const std::string& extra = "") {
    std::ofstream(sessions() / (std::to_string(pid) + ".json"))
        << R"({"pid":)" << pid << R"(,"sessionId":")" << id
        << R"(","cwd":"/work/app","kind":"interactive","status":"busy","updatedAt":1999999000000)"
        << extra << "}";
    control_->live.insert(pid);
  }
  std::vector<ExternalSession> scan(const std::set<std::string>& known = {},
                                    const std::set<std::int32_t>& own = {}) {
    return scanner_->scan(kDay, known, own, Date::fromSecondsSince1970(kNow));
  }

  varnel::test_support::TempFolder home_{"varnel-scanner"};
  std::shared_ptr<FolderControl> control_;
  std::unique_ptr<ExternalScanner> scanner_;
};

TEST_F(Scanner, ListsRecentTranscriptsWithTheirFoldersAndTitles) {
  transcript("-work-app", idText(1), "/work/app", 60);
  transcript("-work-app", "00000000-0000-4000-8000-00000000000A", "/work/app", 120);  // upper case
  transcript("-work-app", "notes", "/work/app", 60);                                  // not an id
  std::ofstream(projects() / "-work-app" / (idText(3) + ".JSONL")) << "{}\n";          // other case
  transcript("-work-old", idText(4), "/work/old", kDay + 1);                            // too old
  transcript("-work-edge", idText(5), "/work/edge", kDay);                              // just in
  const auto found = scan();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id.lowerText(), idText(1));
  EXPECT_EQ(found[0].folder, "/work/app");
  EXPECT_EQ(found[0].title, "고쳐 줘");
  EXPECT_FALSE(found[0].running);
  EXPECT_EQ(found[0].busy, std::nullopt);
  EXPECT_EQ(found[1].id.lowerText(), "00000000-0000-4000-8000-00000000000a");
  EXPECT_EQ(found[2].id.lowerText(), idText(5));
  EXPECT_EQ(found[2].lastActivity, Date::fromSecondsSince1970(kNow - kDay));
}

TEST_F(Scanner, RunningSessionsFromTheirRecords) {
  transcript("-work-app", idText(1), "/work/app", 3 * kDay);  // old, but its agent runs
  recordProcess(100, idText(1), R"(,"name":"빌드")");
  recordProcess(101, idText(2));                             // runs, no transcript yet
  recordProcess(102, idText(3), R"(,"entrypoint":"sdk-cli")");  // a one-shot run
  recordProcess(103, idText(4));                             // one of the node's own
  std::ofstream(sessions() / "104.json") << R"({"pid":104,"sessionId":")" << idText(5) << R"("})";
  // The secret key file beside a record is a FIFO here: opening it would hang the scan.
  ASSERT_EQ(::mkfifo((sessions() / ("100." + std::string(64, 'a') + ".key")).c_str(), 0600), 0);
  const auto found = scan({}, {103});
  ASSERT_EQ(found.size(), 2u);
  const ExternalSession* withTranscript = found[0].transcript ? &found[0] : &found[1];
  const ExternalSession* recordOnly = found[0].transcript ? &found[1] : &found[0];
  EXPECT_TRUE(withTranscript->running);
  EXPECT_EQ(withTranscript->busy, true);
  EXPECT_EQ(withTranscript->title, "빌드");
  EXPECT_EQ(recordOnly->id.lowerText(), idText(2));
  EXPECT_TRUE(recordOnly->running);
  EXPECT_EQ(recordOnly->folder, "/work/app");
  EXPECT_EQ(recordOnly->lastActivity, Date::fromSecondsSince1970(1999999000));
}

TEST_F(Scanner, KnownSessionsAndTheLimitOfEndedOnes) {
  for (int i = 0; i < 60; ++i) transcript("-w" + std::to_string(i), idText(i), "/w", 100 + i);
  for (int i = 60; i < 63; ++i) recordProcess(200 + i, idText(i));
  transcript("-known", idText(99), "/k", 1);
  const auto found = scan({idText(99)});
  ASSERT_EQ(found.size(), 53u);
  std::size_t running = 0;
  for (const auto& s : found) running += s.running;
  EXPECT_EQ(running, 3u);
  std::set<std::string> ids;
  for (const auto& s : found) ids.insert(s.id.lowerText());
  EXPECT_TRUE(ids.count(idText(49)));  // the 50 newest of the ended ones
  EXPECT_FALSE(ids.count(idText(50)));
  EXPECT_FALSE(ids.count(idText(99)));
}

TEST_F(Scanner, SummarisesEachTranscriptOnceUntilItChanges) {
  const fs::path path = transcript("-work-app", idText(1), "/work/app", 60);
  transcript("-work-b", idText(2), "/work/b", 60);
  scan();
  EXPECT_EQ(scanner_->summaries(), 2u);
  for (int i = 0; i < 3; ++i) scan();
  EXPECT_EQ(scanner_->summaries(), 2u);
  std::ofstream(path, std::ios::app) << R"({"type":"custom-title","customTitle":"새 이름"})" << "\n";
  setTime(path, kNow - 30);
  const auto found = scan();
  EXPECT_EQ(scanner_->summaries(), 3u);
  EXPECT_EQ(found[0].title, "새 이름");
}

TEST_F(Scanner, OverlappingScansAgree) {
  for (int i = 0; i < 20; ++i) transcript("-w" + std::to_string(i), idText(i), "/w", 100 + i);
  recordProcess(300, idText(40));
  const auto alone = scan();
  std::vector<std::thread> threads;
  std::vector<std::vector<ExternalSession>> results(4);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        results[t] = scanner_->scan(kDay, {}, std::set<std::int32_t>{}, Date::fromSecondsSince1970(kNow));
        scanner_->addCommand(static_cast<std::int32_t>(1000 + t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, alone);
}

TEST_F(Scanner, QuietFoldersAreListedOnlyOnFullPasses) {
  transcript("-old", idText(1), "/old", 3 * kDay);
  scan();  // the first listing is a full pass and marks the folder quiet
  // A transcript that grows without changing the folder stays unseen until the 13th listing.
  const fs::path added = projects() / "-old" / (idText(2) + ".jsonl");
  std::ofstream(added) << R"({"type":"user","cwd":"/old","message":{"role":"user","content":"x"}})"
                       << "\n";
  setTime(added, kNow - 5);
  setTime(projects() / "-old", kNow - 3 * kDay);
  for (int listing = 2; listing <= 12; ++listing) {
    SCOPED_TRACE(listing);
    EXPECT_TRUE(scan().empty());
  }
  ASSERT_EQ(scan().size(), 1u);
}

TEST_F(Scanner, FolderKeysKeepCase) {
  fs::create_directories(home_.path() / "Work");
  fs::create_directory_symlink(home_.path() / "Work", home_.path() / "link");
  EXPECT_EQ(ExternalScanner::folderKey((home_.path() / "link").string()),
            fs::canonical(home_.path() / "Work").string());
  EXPECT_NE(ExternalScanner::folderKey((home_.path() / "work").string()),
            ExternalScanner::folderKey((home_.path() / "Work").string()));
  EXPECT_EQ(ExternalScanner::folderKey("/no/such/../folder"), "/no/folder");
}

TEST(ExternalScannerLines, SplitsAndDropsCutLines) {
  struct Case {
    std::string bytes;
    bool dropFirst, dropLast;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", false, false, {"a", "b", ""}},
      {"a\nb", false, false, {"a"}},
      {"a\nb\n", false, true, {"a", "b"}},
      {"cut\nb\nc\n", true, false, {"b", "c", ""}},
      {"", false, false, {}},
      {"\xff\n", false, true, {"\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ExternalScanner::lines(c.bytes, c.dropFirst, c.dropLast), c.lines);
  }
}

TEST(ExternalScannerSummary, ReadsHeadAndTailOfLargeFiles) {
  varnel::test_support::TempFolder folder("varnel-summary");
  const std::string head = R"({"type":"user","cwd":"/a","message":{"role":"user","content":"first"}})";
  const std::string title = R"({"type":"custom-title","customTitle":"middle"})";
  // The title line spans the middle byte: a whole read sees it, the head (its last line is
  // cut) and the tail (its first line is cut) of a larger file do not.
  for (std::uint64_t size : {ExternalScanner::kWholeReadLimit, ExternalScanner::kWholeReadLimit + 1}) {
    SCOPED_TRACE(size);
    std::string bytes = head + "\n";
    bytes += std::string(262100 - bytes.size() - 1, ' ') + "\n";
    bytes += title + "\n";
    bytes += std::string(size - bytes.size() - 1, ' ') + "\n";
    ASSERT_EQ(bytes.size(), size);
    const fs::path path = folder.path() / "t.jsonl";
    std::ofstream(path, std::ios::binary) << bytes;
    const auto summary = ExternalScanner::summarize(path.string(), size);
    EXPECT_EQ(summary.cwd, "/a");
    EXPECT_EQ(summary.firstPrompt, "first");
    EXPECT_EQ(summary.customTitle, size == ExternalScanner::kWholeReadLimit
                                       ? std::optional<std::string>("middle")
                                       : std::nullopt);
  }
  // A last line without its line feed is not read yet.
  const fs::path open = folder.path() / "open.jsonl";
  std::ofstream(open, std::ios::binary) << head << "\n" << title;
  EXPECT_EQ(ExternalScanner::summarize(open.string(), fs::file_size(open)).customTitle, std::nullopt);
  EXPECT_EQ(ExternalScanner::summarize((folder.path() / "none").string(), 10),
            varnel::core::TranscriptSummary{});
}

}  // namespace VARNEL_UNITY_ID
