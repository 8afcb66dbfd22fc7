/*
 * Checks the book that keeps, per machine, its LANs and the time they were seen. The file tests
 * follow one path: load from a temporary folder, change the book with record, keep or forget, then
 * look at the file or load it again. LogCollector catches what the book logs, so a quiet path can
 * be seen to be quiet. The last test needs no file: decorate works out wake and wakeVia from the
 * entries and the machine list.
 */
#include "node/core/power/wake_book.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::WireLAN;
using wire::WireNet;

// The callback returned by log() holds this, so a collector must stay in place and outlive the
// books that log to it. The tests declare it before the book, so it is destroyed after it.
struct LogCollector {
  std::vector<std::string> lines;
  platform::LogLines log() {
    return {[this](platform::LogLevel, const std::string& line) { lines.push_back(line); }};
  }
};

// Its epoch seconds become the suffix of a file moved aside, as in
// peers-wake.json.broken-1800000000.
const base::Clock::WallTime kNow = std::chrono::system_clock::from_time_t(1'800'000'000);
const base::Date kSeen = base::Date::fromSecondsSince1970(1'790'000'000);

WireLAN lan(std::string mac, std::string ip) {
  return {.mac = std::move(mac), .ip = std::move(ip), .prefix = 24, .wired = true};
}

TEST(WakeBook, RoundTripsAndSurvivesARestart) {
  test_support::TempFolder folder;
  auto file = folder.path() / "peers-wake.json";
  LogCollector logs;
  {
    auto book = WakeBook::load(file, logs.log(), kNow);
    EXPECT_TRUE(book->entries().empty());
    EXPECT_TRUE(book->record("pc-2", {lan("aa:bb:cc:dd:ee:02", "192.168.1.20")}, kSeen));
    EXPECT_FALSE(book->record("pc-3", {}, kSeen));  // an empty report changes nothing
    EXPECT_FALSE(book->record("", {lan("aa:bb:cc:dd:ee:09", "192.168.1.9")}, kSeen));
  }
  auto again = WakeBook::load(file, logs.log(), kNow);
  auto entry = again->entry("pc-2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lan, std::vector<WireLAN>{lan("aa:bb:cc:dd:ee:02", "192.168.1.20")});
  EXPECT_EQ(entry->seen.iso8601(), kSeen.iso8601());
  EXPECT_FALSE(again->entry("pc-3"));
  EXPECT_TRUE(logs.lines.empty());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"seen\": \"2026-"), std::string::npos) << text.str();
}

TEST(WakeBook, AnUnreadableFileIsMovedAsideNotOverwritten) {
  // The second case is valid JSON that lacks a needed field: one such entry makes the whole file
  // count as unreadable.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not JSON", "{ nope"},
      {"an entry without seen", R"({"pc-2":{"lan":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder folder;
    auto file = folder.path() / "peers-wake.json";
    std::ofstream(file) << c.text;
    LogCollector logs;
    auto book = WakeBook::load(file, logs.log(), kNow);
    EXPECT_TRUE(book->entries().empty());
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("peers-wake.json을 읽지 못해 peers-wake.json.broken-1800000000로 옮겼어요"),
              std::string::npos)
        << logs.lines[0];
    std::ifstream kept(folder.path() / "peers-wake.json.broken-1800000000");
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), c.text);
  }
}

TEST(WakeBook, KeepAndForget) {
  test_support::TempFolder folder;
  auto file = folder.path() / "peers-wake.json";
  LogCollector logs;
  auto book = WakeBook::load(file, logs.log(), kNow);
  book->record("pc-2", {lan("aa:bb:cc:dd:ee:02", "192.168.1.20")}, kSeen);
  book->record("pc-3", {lan("aa:bb:cc:dd:ee:03", "192.168.1.30")}, kSeen);
  auto written = fs::last_write_time(file);
  EXPECT_FALSE(book->keep({"pc-2", "pc-3", "pc-4"}));
  // An unchanged write time shows that keep skipped the save: pc-2 and pc-3 both stay, and the
  // unknown pc-4 adds nothing.
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_TRUE(book->keep({"pc-3"}));
  EXPECT_FALSE(book->entry("pc-2"));
  EXPECT_FALSE(WakeBook::load(file, logs.log(), kNow)->entry("pc-2"));
  EXPECT_TRUE(book->forget().isOk());
  EXPECT_FALSE(book->entry("pc-3"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(book->forget().isOk());  // nothing left to delete
}

TEST(WakeBook, AFailedDeleteOrMoveNeverLosesTheFile) {
  test_support::TempFolder folder;
  // Root passes permission checks on folders, so the refusals below would not happen. The test
  // then runs itself again as an unprivileged user and leaves the checks to that run.
  if (::geteuid() == 0) {
    // Stops an endless chain of reruns if the user switch had no effect.
    ASSERT_FALSE(test_support::isUnprivilegedRerun()) << "the unprivileged rerun still runs as root";
    const fs::path scratch = folder.path() / "unprivileged";
    fs::create_directories(scratch);
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    test_support::expectPassesUnprivileged("WakeBook.AFailedDeleteOrMoveNeverLosesTheFile", scratch);
    return;
  }
  auto data = folder.path() / "data";
  fs::create_directories(data);
  auto file = data / "peers-wake.json";
  LogCollector logs;
  auto book = WakeBook::load(file, logs.log(), kNow);
  book->record("pc-2", {lan("aa:bb:cc:dd:ee:02", "192.168.1.20")}, kSeen);
  // Deleting or renaming a file needs write permission on its folder, so taking that away makes
  // both fail while reading still works.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(book->forget().isError());  // the file would come back at the next start
  EXPECT_FALSE(book->entry("pc-2"));

  // Unreadable and not movable: kept as it is, never written over.
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(file) << "{ broken";
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  auto stuck = WakeBook::load(file, logs.log(), kNow);
  // Writing is possible again before record runs, so what keeps the old text in place is the
  // book's own refusal and not the folder's mode.
  fs::permissions(data, fs::perms::owner_all);
  // True although nothing is saved: the result tells that the book in memory changed.
  EXPECT_TRUE(stuck->record("pc-3", {lan("aa:bb:cc:dd:ee:03", "192.168.1.30")}, kSeen));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{ broken");
  EXPECT_NE(logs.lines.back().find("쓰지 않았어요"), std::string::npos);
}

TEST(WakeBook, DecoratesTheMachineList) {
  // The LANs share one /24 network. The machine named on also reports the MAC ending in 03, the
  // one stored for moved.
  WakeBook::Entries entries = {
      {"off", {{lan("aa:bb:cc:dd:ee:02", "192.168.1.20")}, kSeen}},
      {"moved", {{lan("aa:bb:cc:dd:ee:03", "192.168.1.30")}, kSeen}},
      {"on", {{lan("aa:bb:cc:dd:ee:04", "192.168.1.40"), lan("aa:bb:cc:dd:ee:03", "192.168.1.41")}, kSeen}},
  };
  std::vector<WireNet::Machine> machines = {
      {.id = "off", .online = false}, {.id = "moved", .online = false},
      {.id = "on", .online = true},   {.id = "unknown", .online = false}};
  // A leftover value that decorate must clear, as unknown has no entry.
  machines[3].wakeVia = std::vector<std::string>{"stale"};
  std::vector<WireLAN> local = {lan("aa:bb:cc:dd:ee:01", "192.168.1.5")};

  auto decorated = WakeBook::decorate(machines, entries, std::string("me"), local);
  ASSERT_EQ(decorated.size(), 4u);
  ASSERT_TRUE(decorated[0].wake);
  EXPECT_EQ(decorated[0].wake->seen, kSeen.iso8601());
  // Both the own machine and on share a network with off; the own id comes first.
  EXPECT_EQ(decorated[0].wakeVia, (std::vector<std::string>{"me", "on"}));
  // Another online machine now reports one of its MACs: the record no longer names it.
  EXPECT_FALSE(decorated[1].wake);
  EXPECT_FALSE(decorated[1].wakeVia);
  ASSERT_TRUE(decorated[2].wake);  // online with an entry
  // An online machine is not listed in its own wakeVia, so just me is left.
  EXPECT_EQ(decorated[2].wakeVia, (std::vector<std::string>{"me"}));
  EXPECT_FALSE(decorated[3].wake);
  EXPECT_FALSE(decorated[3].wakeVia);

  // Without an own id there is no name to list for this machine, even though its LANs are given.
  auto outside = WakeBook::decorate(machines, entries, std::nullopt, local);
  EXPECT_EQ(outside[0].wakeVia, (std::vector<std::string>{"on"}));
  auto noLAN = WakeBook::decorate(machines, entries, std::string("me"), {});
  EXPECT_EQ(noLAN[0].wakeVia, (std::vector<std::string>{"on"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
