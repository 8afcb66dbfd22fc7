/*
 * Checks the mute lists as plain values, as JSON text and as files in a temporary folder. Most
 * tests change a value and compare whole lists, so the order of keys is checked along with their
 * presence. The load tests also count the log lines, because silence for a missing file is part of
 * the behaviour.
 */
#include "node/kit/settings/session_mutes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Session keys are in upper case and the guest account in lower case, the forms in which
// SessionMutes stores them; the tests change the case where folding matters.
constexpr const char* kA = "1F0C2B3A-0000-4000-8000-00000000000A";
constexpr const char* kB = "1F0C2B3A-0000-4000-8000-00000000000B";
constexpr const char* kGuest = "aaaaaaaa-0000-4000-8000-000000000001";
// The seconds of this time return as the number at the end of the name of a file moved aside.
const base::Clock::WallTime kNow{std::chrono::seconds(1'800'000'000)};

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, so each char goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The sink writes into this object through a captured pointer, so the object must outlive it.
struct Logged {
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::LogLines sink() {
    return platform::LogLines{[this](platform::LogLevel level, const std::string& message) {
      lines.emplace_back(level, message);
    }};
  }
};

TEST(SessionMutes, Keys) {
  // The first two entries are one key, once padded and in lower case. The "EXT:" entry would
  // vanish here as a duplicate too; ClientRequests shows that this prefix is refused.
  EXPECT_EQ(SessionMutes::unique({std::string(" ") + lower(kA) + "\n", kA, "ext:" + lower(kB),
                                  std::string("EXT:") + kB, "nonsense"}),
            (Keys{kA, std::string("ext:") + kB}));
}

TEST(SessionMutes, DecodingJoinsAccountsAndDropsJunk) {
  const std::string upperGuest = "AAAAAAAA-0000-4000-8000-000000000001";
  const std::string bytes = std::string(R"({"muted":[")") + kA + R"(","x"],"guests":{")" +
                            upperGuest + R"(":[")" + kA + R"("],")" + kGuest + R"(":[")" +
                            lower(kA) + R"(",")" + kB + R"("],"not-a-uuid":[")" + kA +
                            R"("],"bbbbbbbb-0000-4000-8000-000000000002":[]},"other":1})";
  // The "x" is dropped as no key and "other" is ignored. The two spellings of the guest join to kA
  // and kB, whichever is read first. The account that is no UUID and the one with an empty list
  // leave no entry.
  const auto mutes = SessionMutes::decode(bytes);
  ASSERT_TRUE(mutes);
  EXPECT_EQ(mutes->muted, Keys{kA});
  ASSERT_EQ(mutes->guests.size(), 1u);
  EXPECT_EQ(mutes->guests.at(kGuest), (Keys{kA, kB}));
  EXPECT_EQ(SessionMutes::decode("{}"), SessionMutes{});
  EXPECT_FALSE(SessionMutes::decode(R"({"muted":"x"})"));
}

TEST(SessionMutes, SavesAndReadsBack) {
  test_support::TempFolder folder("varnel-mutes");
  const fs::path file = folder.path() / "session-notify.json";
  SessionMutes mutes;
  ASSERT_TRUE(mutes.save(file).isOk());
  EXPECT_EQ(base::readWholeFile(file).value(), "{\n  \"muted\": []\n}");
  mutes.setOwner(kA, true);
  // The account is given in upper case but stored in lower case, so the loaded value can equal
  // this one.
  mutes.set(kB, true, "AAAAAAAA-0000-4000-8000-000000000001");
  ASSERT_TRUE(mutes.save(file).isOk());
  Logged logged;
  EXPECT_EQ(SessionMutes::load(file, kNow, logged.sink()), mutes);
  EXPECT_TRUE(logged.lines.empty());
}

TEST(SessionMutes, MissingFileIsEmptyBrokenFileIsMovedAside) {
  test_support::TempFolder folder("varnel-mutes");
  const fs::path file = folder.path() / "session-notify.json";
  Logged logged;
  EXPECT_EQ(SessionMutes::load(file, kNow, logged.sink()), SessionMutes{});
  EXPECT_TRUE(logged.lines.empty());

  // Valid JSON of the wrong shape, so it is decode and not the parser that refuses it.
  std::ofstream(file) << R"({"muted": 7})";
  EXPECT_EQ(SessionMutes::load(file, kNow, logged.sink()), SessionMutes{});
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, platform::LogLevel::Error);
  EXPECT_EQ(logged.lines[0].second,
            "session-notify.json을 읽지 못해 알림을 끈 세션 없이 시작해요 "
            "(session-notify.json.broken-1800000000로 옮겼어요)");
  EXPECT_FALSE(fs::exists(file));
}

TEST(SessionMutes, UnreadableFileIsMovedAside) {
  // Root can read a file whatever its mode, so the test would prove nothing; as root it runs
  // itself again as an ordinary user.
  if (::geteuid() == 0) {
    // Stops an endless chain of reruns if the rerun is still root.
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    test_support::TempFolder scratch("varnel-mutes");
    // Opens the folder to all users, so the rerun can reach its working folder inside.
    fs::permissions(scratch.path(), fs::perms::all);
    fs::create_directory(scratch.path() / "run");
    test_support::expectPassesUnprivileged("SessionMutes.UnreadableFileIsMovedAside",
                                           scratch.path() / "run");
    return;
  }
  test_support::TempFolder folder("varnel-mutes");
  const fs::path file = folder.path() / "session-notify.json";
  std::ofstream(file) << R"({"muted": []})";
  // The content is valid, so the missing read permission is the only reason for the load to fail.
  fs::permissions(file, fs::perms::none);
  Logged logged;
  EXPECT_EQ(SessionMutes::load(file, kNow, logged.sink()), SessionMutes{});
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, platform::LogLevel::Error);
  // Renaming needs rights on the folder and not on the file, so even an unreadable file can be
  // moved aside.
  EXPECT_TRUE(fs::exists(folder.path() / "session-notify.json.broken-1800000000"));
}

TEST(SessionMutes, OwnerAndGuestChanges) {
  SessionMutes mutes;
  mutes.setOwner(kA, true);
  mutes.setOwner(kA, true);
  EXPECT_EQ(mutes.muted, Keys{kA});
  mutes.set(kA, true, "AAAAAAAA-0000-4000-8000-000000000001");
  EXPECT_TRUE(mutes.isMuted(kA, kGuest));
  EXPECT_FALSE(mutes.isMuted(kB, kGuest));
  // A guest's mute never touches the owner's list.
  EXPECT_EQ(mutes.muted, Keys{kA});
  mutes.set(kA, false, kGuest);
  // Taking out the last key must remove the guest too, not leave an empty list.
  EXPECT_TRUE(mutes.guests.empty());
  mutes.setOwner(kA, false);
  EXPECT_TRUE(mutes.muted.empty());
}

TEST(SessionMutes, MutesFollowSessions) {
  const std::string extA = std::string("ext:") + kA;
  SessionMutes mutes;
  // "C" is no valid key; it only marks the place after kA, as moveOwner compares texts without
  // normalising.
  mutes.muted = {kB, kA, "C"};
  // Closing keeps the mute at its place under the outside key.
  EXPECT_TRUE(mutes.moveOwner(kA, extA));
  EXPECT_EQ(mutes.muted, (Keys{kB, extA, "C"}));
  // The first move took kA out of the list, so there is nothing left to move.
  EXPECT_FALSE(mutes.moveOwner(kA, extA));
  // The target muted already: the moved entry disappears.
  EXPECT_TRUE(mutes.moveOwner(extA, kB));
  EXPECT_EQ(mutes.muted, (Keys{kB, "C"}));

  mutes.set(kA, true, kGuest);
  mutes.set(kB, true, kGuest);
  mutes.set(kA, true, "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_TRUE(mutes.forgetGuests(kA));
  // The second guest had muted only kA and disappears with it; the first keeps kB.
  EXPECT_EQ(mutes.guests, (std::map<std::string, Keys>{{kGuest, {kB}}}));
  EXPECT_FALSE(mutes.forgetGuests(kA));
}

TEST(SessionMutes, ClientRequests) {
  using Kind = SessionMutes::Outcome::Kind;
  test_support::TempFolder folder("varnel-mutes");
  const fs::path file = folder.path() / "session-notify.json";
  SessionMutes mutes;
  auto saved = mutes.apply({.key = " " + lower(kA) + "\n", .mute = true}, file);
  EXPECT_EQ(saved.kind, Kind::Saved);
  EXPECT_EQ(saved.key, kA);
  EXPECT_EQ(mutes.muted, Keys{kA});
  EXPECT_EQ(SessionMutes::load(file, kNow, {}), mutes);

  // Muting again writes nothing.
  fs::remove(file);
  EXPECT_EQ(mutes.apply({.key = kA, .mute = true}, file).kind, Kind::Unchanged);
  EXPECT_FALSE(fs::exists(file));

  const std::string outside = "ext:" + lower(kB);
  // The outcome carries the normalised key, not the text the client sent.
  EXPECT_EQ(mutes.apply({.key = outside, .mute = true}, file).key, std::string("ext:") + kB);
  // The prefix must be in lower case, and the message repeats the key exactly as sent.
  auto bad = mutes.apply({.key = std::string("EXT:") + kB, .mute = true}, file);
  EXPECT_EQ(bad.kind, Kind::BadKey);
  EXPECT_EQ(bad.message, std::string("세션 키가 이상해요: EXT:") + kB);

  // A guest's mute leaves the owner's list alone.
  EXPECT_EQ(mutes.apply({.key = kB, .mute = true, .guest = kGuest}, file).kind, Kind::Saved);
  EXPECT_EQ(mutes.muted, (Keys{kA, std::string("ext:") + kB}));

  // A failed save keeps the value.
  const SessionMutes before = mutes;
  // A plain file stands where the parent folder should be, so the save must fail.
  std::ofstream(folder.path() / "taken") << "x";
  // Unmuting kA is a real change; a request without one would end as Unchanged and never reach the
  // save.
  auto failed = mutes.apply({.key = kA, .mute = false}, folder.path() / "taken" / "f.json");
  EXPECT_EQ(failed.kind, Kind::SaveFailed);
  EXPECT_TRUE(failed.message.starts_with("알림 설정을 저장하지 못했어요: ")) << failed.message;
  EXPECT_EQ(mutes, before);
}

TEST(SessionMutes, GuestSeesOnlyMutesOfSessionsSharedWithIt) {
  SessionMutes mutes;
  mutes.set(kB, true, kGuest);
  mutes.set(std::string("ext:") + kA, true, kGuest);
  mutes.set(kA, true, kGuest);
  // The guest muted kB before kA, and that order wins over the one in the shared list. The "ext:"
  // key is not among the shared ones and is left out.
  EXPECT_EQ(mutes.guestMuted(kGuest, {kA, kB}), (Keys{kB, kA}));
  EXPECT_EQ(mutes.guestMuted(kGuest, {kA}), (Keys{kA}));
  // No match gives nothing, not an empty list.
  EXPECT_EQ(mutes.guestMuted(kGuest, {}), std::nullopt);
  EXPECT_EQ(mutes.guestMuted("someone-else", {kA}), std::nullopt);
}

}  // namespace
}  // namespace varnel::kit
