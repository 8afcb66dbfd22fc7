/*
 * Runs a SettingsStore against real files in a temporary folder and compares what it holds in
 * memory with what reached the disk, the log and the published record. Each test walks one store
 * through several calls, so a later expectation depends on the state the earlier calls left
 * behind. Deleting the file between calls is how the tests detect a write: a call that saves would
 * bring the file back.
 */
#include "node/kit/settings/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Outcome = SettingsStore::Changed::Outcome;

const base::Clock::WallTime kNow{std::chrono::seconds(1'800'000'000)};
const auto kNoPaths = [](const std::string&) { return false; };

// The sink captures this object's address, so a Logged has to stay in place and outlive every
// store that logs through it. Levels are dropped and only the texts are kept.
struct Logged {
  std::vector<std::string> lines;
  platform::LogLines sink() {
    return platform::LogLines{[this](platform::LogLevel, const std::string& message) {
      lines.push_back(message);
    }};
  }
};

// A change is written, then taken, then published once.
TEST(SettingsStore, SavedThenAppliedThenPublished) {
  test_support::TempFolder folder("varnel-settings");
  const fs::path file = folder.path() / "settings.json";
  Logged logged;
  SettingsStore store(file, kNow, logged.sink());
  ASSERT_TRUE(store.publish({}));  // the first publish always sends
  EXPECT_FALSE(store.publish({}));

  auto changed = store.change({.allowShells = false}, Requester::ThisPC, kNoPaths);
  ASSERT_TRUE(changed.isOk());
  EXPECT_EQ(changed.value().outcome, Outcome::Saved);
  EXPECT_TRUE(changed.value().previous.allowShells);
  EXPECT_FALSE(store.settings().allowShells);
  // Loaded afresh from the file, so this checks the write itself and not the store's copy in
  // memory.
  EXPECT_FALSE(NodeSettings::load(file, kNow, {}).allowShells) << "on disk";
  EXPECT_EQ(logged.lines, std::vector<std::string>{"노드 설정을 바꿨어요"});
  const auto record = store.publish({});
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->allowShells);
  // The publish just above already counted this record as sent, so a second call has nothing to
  // give.
  EXPECT_FALSE(store.publish({}));

  // The same again: nothing written, nothing to publish.
  fs::remove(file);
  // The value equals the stored one, so the change ends as Unchanged before any write and the
  // deleted file stays away.
  auto same = store.change({.allowShells = false}, Requester::ThisPC, kNoPaths);
  ASSERT_TRUE(same.isOk());
  EXPECT_EQ(same.value().outcome, Outcome::Unchanged);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.publish({}));

  // A refusal changes nothing.
  auto refused = store.change({.effort = "huge"}, Requester::ThisPC, kNoPaths);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().message, "모르는 노력 수준이에요: huge");
}

TEST(SettingsStore, AFailedSaveKeepsTheSettings) {
  test_support::TempFolder folder("varnel-settings");
  // The data folder's place is taken by a file: every write fails, also as root.
  std::ofstream(folder.path() / "data") << "x";
  // "data" is a regular file here, so no settings.json can be created beneath it.
  SettingsStore store(folder.path() / "data" / "settings.json", kNow, {});
  auto changed = store.change({.model = "opus"}, Requester::ThisPC, kNoPaths);
  ASSERT_TRUE(changed.isError());
  EXPECT_TRUE(changed.error().message.starts_with("설정을 저장하지 못했어요: "))
      << changed.error().message;
  EXPECT_FALSE(store.settings().model);
  auto onboarding = store.completeOnboarding({"claude"}, Requester::ThisPC);
  ASSERT_TRUE(onboarding.isError());
  // The onboarding record is still absent, not an empty one: a failed write leaves memory as it
  // was.
  EXPECT_FALSE(store.settings().onboarding);
}

TEST(SettingsStore, Onboarding) {
  test_support::TempFolder folder("varnel-settings");
  const fs::path file = folder.path() / "settings.json";
  Logged logged;
  SettingsStore store(file, kNow, logged.sink());
  auto refused = store.completeOnboarding({"claude"}, Requester::OtherPC);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().message, "그 PC에서만 할 수 있어요");
  EXPECT_TRUE(store.resetOnboarding(Requester::OtherPC).isError());

  ASSERT_TRUE(store.completeOnboarding({"remote", "claude", "bogus"}, Requester::ThisPC).isOk());
  // Sent as remote, claude, bogus and kept as claude, remote: the unknown step is dropped and the
  // order is not the sender's.
  EXPECT_EQ(store.settings().onboarding, (OnboardingRecord{1, {"claude", "remote"}}));
  EXPECT_EQ(NodeSettings::load(file, kNow, {}).onboarding, store.settings().onboarding);
  ASSERT_TRUE(store.resetOnboarding(Requester::ThisPC).isOk());
  // A reset keeps a record with an empty list, which differs from having no record.
  EXPECT_EQ(store.settings().onboarding, (OnboardingRecord{1, {}}));
  // Two lines for four calls: the two refused ones logged nothing.
  EXPECT_EQ(logged.lines, (std::vector<std::string>{"처음 설정에서 마친 단계: claude, remote",
                                                    "처음 설정을 처음부터 다시 보여요"}));
  // Nothing new: still a state to publish, but no write and no line.
  fs::remove(file);
  EXPECT_TRUE(store.resetOnboarding(Requester::ThisPC).value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(logged.lines.size(), 2u);
}

}  // namespace
}  // namespace varnel::kit
