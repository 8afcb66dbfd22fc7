/*
 * Drives Pairing through its public calls, with a clock set by hand and a new temporary folder for
 * the device file. The usual path is issueCode, then pair, which trades the code for a device and
 * a token, then authenticate, which finds the device by that token. Devices live in devices.json,
 * which a Pairing reads when it is constructed, so building a second one on the same path stands
 * in for a restart. Other cases put damaged, unreadable or unwritable files in that place and
 * compare memory, file and reported errors. Two use callbacks to interleave calls at a chosen
 * moment.
 */
#include "node/kit/access/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/eventually.h"
#include "platform/instance/state_files.h"
#include "node/kit/testing/test_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using testing::TestFolder;

// Every Pairing from make() calls back into this object for the time and for errors. The fixture
// must therefore be declared before them and stay where it is.
struct Fixture {
  TestFolder folder;
  // A fixed start makes the values derived from it exact: the "pairedAt" member and the suffix of
  // a file moved aside.
  base::Date now = base::Date::fromSecondsSince1970(1'800'000'000);
  std::vector<std::string> errors;
  std::filesystem::path store() const { return folder.path() / "devices.json"; }
  // Can be called again on the same store. Each call reads the file afresh, while the clock and
  // the collected errors carry over.
  Pairing make() {
    return Pairing(store(), [this] { return now; },
                   [this](const std::string& e) { errors.push_back(e); });
  }
};

TEST(Pairing, CodeIsSixDigitsAndPairsOnceWithinItsLifetime) {
  Fixture f;
  Pairing pairing = f.make();
  std::string code = pairing.issueCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // Just short of the lifetime, so the code must still pair. The test after this one takes the
  // boundary itself.
  f.now = f.now.adding(299.9);
  auto paired = pairing.pair(code, "  laptop \n");
  ASSERT_TRUE(paired.isOk());
  EXPECT_EQ(paired.value().device.name, "laptop");
  // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_EQ(paired.value().token.size(), 43u);
  // A successful pairing uses the code up, so even the right code now finds nothing to match.
  EXPECT_EQ(pairing.pair(code, "x").error().kind, Pairing::FailureKind::NoCode);
  EXPECT_EQ(pairing.authenticate(paired.value().token), paired.value().device);
  EXPECT_EQ(pairing.authenticate("another node's token"), std::nullopt);
}

TEST(Pairing, CodeExpiresExactlyAtItsLifetime) {
  Fixture f;
  Pairing pairing = f.make();
  std::string code = pairing.issueCode();
  // The lifetime is exclusive at its end: an age equal to codeLifetime already counts as expired.
  f.now = f.now.adding(Pairing::codeLifetime);
  EXPECT_EQ(pairing.pair(code, "x").error().kind, Pairing::FailureKind::Expired);
  // The expired attempt also discards the code, which is why the second answer is NoCode and not
  // Expired again.
  EXPECT_EQ(pairing.pair(code, "x").error().kind, Pairing::FailureKind::NoCode);
}

// Start-up shows the code an admin route may just have handed out, not a new one over it.
TEST(Pairing, StartUpKeepsALiveCodeAndIssuesOnlyWhenNoneCanPair) {
  Fixture f;
  Pairing pairing = f.make();
  const std::string fetched = pairing.issueCode();
  // Asking for the live code neither replaces it nor uses it up, so the next line can still pair
  // with it.
  EXPECT_EQ(pairing.liveCodeOrIssue(), fetched);
  EXPECT_TRUE(pairing.pair(fetched, "x").isOk());
  // Used up, expired: a fresh one.
  const std::string fresh = pairing.liveCodeOrIssue();
  f.now = f.now.adding(Pairing::codeLifetime);
  EXPECT_EQ(pairing.pair(fresh, "y").error().kind, Pairing::FailureKind::Expired);
  const std::string next = pairing.liveCodeOrIssue();
  EXPECT_TRUE(pairing.pair(next, "z").isOk());
}

// An admin route that hands out a code while start-up is deciding (here: while start-up
// draws its own code) keeps it: start-up shows that code instead of replacing it.
TEST(Pairing, StartUpNeverReplacesACodeIssuedWhileItDecides) {
  TestFolder folder;
  const base::Date now = base::Date::fromSecondsSince1970(1'800'000'000);
  // The code source has to call the Pairing that is constructed with it, so it goes through a
  // pointer filled in afterwards. Nothing may draw a code before that assignment.
  Pairing* shared = nullptr;
  std::optional<std::string> fetched;
  int drawn = 0;
  auto codes = [&] {
    // The number is taken before the nested issueCode, which draws again through this same lambda.
    // Draw 1 belongs to start-up and ends as "111111"; draw 2, inside it, gives the admin route
    // "222222". The nested call runs on the same thread, so holding a non-recursive mutex while
    // drawing would deadlock here.
    const int draw = ++drawn;
    if (draw == 1) fetched = shared->issueCode();  // the admin route, in between
    return draw == 1 ? std::string("111111") : std::string("222222");
  };
  Pairing pairing(folder.path() / "devices.json", [&] { return now; }, {}, codes);
  shared = &pairing;
  const std::string shown = pairing.liveCodeOrIssue();
  ASSERT_TRUE(fetched);
  // Start-up must drop its own "111111" and show "222222", the code already handed out.
  EXPECT_EQ(shown, *fetched);
  EXPECT_TRUE(pairing.pair(*fetched, "x").isOk());
}

TEST(Pairing, FifthWrongCodeEndsTheCode) {
  Fixture f;
  Pairing pairing = f.make();
  std::string code = pairing.issueCode();
  // Picks a wrong code that cannot equal the random one: "000001" if the real code happens to be
  // "000000", otherwise "000000".
  std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(pairing.pair(wrong, "x").error().kind, Pairing::FailureKind::WrongCode);
  // The right code with a space before it counts as wrong, since codes are compared without
  // trimming. As the fifth miss it reports TooManyAttempts in place of WrongCode.
  EXPECT_EQ(pairing.pair(" " + code, "x").error().kind, Pairing::FailureKind::TooManyAttempts);
  // The code is gone after the fifth miss, so the correct digits no longer help.
  EXPECT_EQ(pairing.pair(code, "x").error().kind, Pairing::FailureKind::NoCode);
}

TEST(Pairing, DeviceNamesAreTrimmedCutAndDefaulted) {
  struct Case {
    std::string given;
    std::string stored;
  };
  std::string seventy;
  // This character takes three bytes in UTF-8, so 70 of them are 210 bytes. The expected 60 are
  // 180 bytes, which shows that the limit counts characters and never splits one.
  for (int i = 0; i < 70; ++i) seventy += "가";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "가";
  // A name of nothing but spaces takes the default passed in. Tabs and line ends are trimmed like
  // spaces.
  const Case cases[] = {{"   ", "이름 없는 기기"}, {seventy, sixty}, {"\tpc\r\n", "pc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(storedDeviceName(c.given, Pairing::unnamedDevice), c.stored);
  }
}

TEST(Pairing, DevicesSurviveReopeningInTheFileFormat) {
  Fixture f;
  // Kept outside the block, because the first Pairing is destroyed before the file is read and
  // reopened.
  std::string token;
  {
    Pairing pairing = f.make();
    auto paired = pairing.pair(pairing.issueCode(), "desk");
    ASSERT_TRUE(paired.isOk());
    token = paired.value().token;
  }
  auto bytes = platform::readStateFile(f.store()).value();
  ASSERT_TRUE(bytes);
  // Compact, keys in order, "pairedAt" in seconds since 2001.
  EXPECT_EQ(bytes->find("[{\"id\":\""), 0u);
  EXPECT_NE(bytes->find("\",\"name\":\"desk\",\"tokenHash\":\""), std::string::npos);
  // The clock's 1,800,000,000 seconds since 1970 minus the 978,307,200 between 1970 and 2001 gives
  // 821,692,800.
  EXPECT_NE(bytes->find("\"pairedAt\":821692800}"), std::string::npos) << *bytes;
  struct stat info;
  ASSERT_EQ(::stat(f.store().c_str(), &info), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, which holds the
  // token hashes.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Pairing reopened = f.make();
  // The file keeps a hash and not the token, so this login works by hashing the token again.
  ASSERT_TRUE(reopened.authenticate(token));
  EXPECT_EQ(reopened.authenticate(token)->name, "desk");
}

TEST(Pairing, DamagedDeviceFileIsMovedAsideNotErased) {
  // Three kinds of damage: valid JSON that is no list, a record without its other members, and
  // text cut off in the middle.
  const char* damaged[] = {"{}", "[{\"id\":\"1B2C3D4E-0000-0000-0000-000000000000\"}]", "[{"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    // A new fixture for each text, so that the folder and the error list start empty.
    Fixture f;
    { std::ofstream(f.store()) << text; }
    Pairing pairing = f.make();
    EXPECT_TRUE(pairing.devices().empty());
    ASSERT_EQ(f.errors.size(), 1u);
    // The suffix is the clock's time in whole seconds, and the error names the file where the old
    // content went.
    EXPECT_NE(f.errors[0].find("devices.json.broken-1800000000"), std::string::npos);
    auto kept = platform::readStateFile(f.folder.path() / "devices.json.broken-1800000000").value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, text);
  }
}

TEST(Pairing, ASecondDamagedFileInTheSameSecondKeepsTheFirstCopy) {
  Fixture f;
  { std::ofstream(f.store()) << "[{"; }
  // The temporary is enough, since the constructor itself reads the file and moves it aside. That
  // frees the name for the second damaged file.
  f.make();
  { std::ofstream(f.store()) << "{}"; }
  f.make();
  ASSERT_EQ(f.errors.size(), 2u);
  // The clock has not moved, so the plain name is taken and the second copy gets "-2".
  EXPECT_NE(f.errors[1].find("devices.json.broken-1800000000-2"), std::string::npos);
  EXPECT_EQ(platform::readStateFile(f.folder.path() / "devices.json.broken-1800000000").value(),
            std::optional<std::string>("[{"));
  EXPECT_EQ(platform::readStateFile(f.folder.path() / "devices.json.broken-1800000000-2").value(),
            std::optional<std::string>("{}"));
}

TEST(Pairing, UnreadableDeviceFileIsNeverWrittenOver) {
  Fixture f;
  // A folder in the file's place reads with an error (EISDIR) rather than as damage.
  std::filesystem::create_directories(f.store());
  Pairing pairing = f.make();
  ASSERT_EQ(f.errors.size(), 1u);
  auto paired = pairing.pair(pairing.issueCode(), "x");
  ASSERT_TRUE(paired.isError());
  EXPECT_EQ(paired.error().kind, Pairing::FailureKind::SaveFailed);
  EXPECT_TRUE(std::filesystem::is_directory(f.store()));
}

// A missing file is the normal first start, unlike one that exists and cannot be read.
TEST(Pairing, MissingDeviceFileIsNoDevicesAndNoError) {
  Fixture f;
  Pairing pairing = f.make();
  EXPECT_TRUE(pairing.devices().empty());
  EXPECT_TRUE(f.errors.empty());
}

TEST(Pairing, FailedSaveGivesNoTokenAndKeepsNoDevice) {
  Fixture f;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(f.store() / "blocker");
  // Built without an error callback, so the failure has to reach the caller through the result.
  Pairing pairing(f.store(), [&] { return f.now; });
  auto paired = pairing.pair(pairing.issueCode(), "x");
  ASSERT_TRUE(paired.isError());
  EXPECT_EQ(paired.error().kind, Pairing::FailureKind::SaveFailed);
  EXPECT_FALSE(paired.error().cause.empty());
  // The device must not stay in memory when its save failed, or it would vanish at the next
  // restart.
  EXPECT_TRUE(pairing.devices().empty());
  EXPECT_TRUE(pairing.issueAppToken("", "desktop").isError());
  EXPECT_TRUE(pairing.devices().empty());
}

// Runs as the unprivileged user (see AFileReplacedButNotFlushedKeepsTheDevice).
TEST(Pairing, ReplacedButNotFlushedKeepsTheDeviceInMemoryAsInTheFile) {
  if (!test_support::isUnprivilegedRerun()) GTEST_SKIP() << "runs only as the unprivileged user";
  // Root passes over folder permissions, so the chmod below would cause no failure for it.
  ASSERT_NE(::geteuid(), 0u);
  Fixture f;
  Pairing pairing = f.make();
  // Write and search, no read: devices.json is replaced, but its folder cannot be opened to
  // flush the rename.
  ASSERT_EQ(::chmod(f.folder.path().c_str(), 0300), 0);
  auto paired = pairing.pair(pairing.issueCode(), "laptop");
  auto app = pairing.issueAppToken("", "desktop");
  ::chmod(f.folder.path().c_str(), 0700);
  // The folder's mode is put back before the first assertion, because a failing ASSERT returns at
  // once and the folder must still be removable.
  ASSERT_TRUE(paired.isOk());
  ASSERT_TRUE(app.isOk());
  // Memory and file agree: both devices, and their tokens work now and after a restart.
  EXPECT_EQ(pairing.devices().size(), 2u);
  EXPECT_TRUE(pairing.authenticate(paired.value().token));
  Pairing reopened = f.make();
  EXPECT_EQ(reopened.devices(), pairing.devices());
  EXPECT_TRUE(reopened.authenticate(app.value().token));
  // One report for each of the two saves. Reopening adds none, as the file itself is intact.
  ASSERT_EQ(f.errors.size(), 2u);
  EXPECT_TRUE(f.errors[0].starts_with("devices.json을 바꿨지만 디스크에 확실히 남기지 못했어요: "))
      << f.errors[0];
}

TEST(Pairing, AFileReplacedButNotFlushedKeepsTheDevice) {
  // Without this skip the rerun could start itself again.
  if (test_support::isUnprivilegedRerun()) GTEST_SKIP() << "the rerun itself";
  // Opened to everyone, because the rerun works in it as another user.
  test_support::TempFolder scratch("varnel-kit-rerun");
  ::chmod(scratch.path().c_str(), 0777);
  test_support::expectPassesUnprivileged("Pairing.ReplacedButNotFlushedKeepsTheDeviceInMemoryAsInTheFile",
                                         scratch.path());
}

TEST(Pairing, AnAppHoldsOneTokenAtATime) {
  Fixture f;
  Pairing pairing = f.make();
  auto device = pairing.pair(pairing.issueCode(), "phone").value();
  auto first = pairing.issueAppToken("", "desktop").value();
  // Same app, so this token takes the place of the first one. The blank name falls back to the
  // app's default, while the paired phone keeps its own token.
  auto second = pairing.issueAppToken("  ", "desktop").value();
  EXPECT_EQ(second.device.name, "이 PC의 Varnel Code 앱");
  EXPECT_EQ(second.device.app, "desktop");
  EXPECT_FALSE(pairing.authenticate(first.token));
  EXPECT_TRUE(pairing.authenticate(second.token));
  EXPECT_TRUE(pairing.authenticate(device.token));
  ASSERT_TRUE(pairing.revoke(device.device.id).isOk());
  EXPECT_FALSE(pairing.authenticate(device.token));
}

// Logging in (on the node's actor) never waits for devices.json to be written and flushed.
TEST(Pairing, AuthenticatingDoesNotWaitForASaveInFlight) {
  Fixture f;
  Pairing pairing = f.make();
  const auto first = pairing.issueAppToken("앱", "first");
  ASSERT_TRUE(first.isOk());
  // Guards saving and release, the two flags by which the test and the held save signal each
  // other.
  std::mutex gate;
  std::condition_variable opened;
  bool saving = false;
  bool release = false;
  // Set after the first token is stored, so only the second save is held. The hook announces that
  // it is in the save, then sleeps until letGo.
  pairing.setBeforeSave([&] {
    std::unique_lock lock(gate);
    saving = true;
    opened.notify_all();
    opened.wait(lock, [&] { return release; });
  });
  const auto letGo = [&] {
    std::lock_guard lock(gate);
    release = true;
    opened.notify_all();
  };
  std::thread change([&] { (void)pairing.issueAppToken("다른 앱", "second"); });
  {
    std::unique_lock lock(gate);
    // The login may start only once the save is known to be under way; otherwise it could finish
    // first and prove nothing.
    opened.wait(lock, [&] { return saving; });
  }
  auto login = std::async(std::launch::async, [&] { return pairing.authenticate(first.value().token); });
  // Polls instead of calling get(), so a login that does wait shows up as a failed check and not
  // as a hang.
  const bool answered = test_support::eventually(
      [&] { return login.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Must come before join, since the other thread cannot end while its save is held. It also frees
  // a login that was blocked, so get() below returns.
  letGo();
  change.join();
  EXPECT_TRUE(answered) << "authenticate waited for the save";
  EXPECT_EQ(login.get(), first.value().device);
  EXPECT_EQ(pairing.devices().size(), 2u);
}

TEST(Pairing, SecretHelpers) {
  // The published SHA-256 test value for "abc", in lower-case hex.
  EXPECT_EQ(Pairing::hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last pair shares a prefix but differs in length, which must count as unequal.
  const Case cases[] = {
      {"abc", "abd", false}, {"abc", "abc", true}, {"", "", true}, {"abc", "abcd", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    EXPECT_EQ(Pairing::constantTimeEqual(c.a, c.b), c.equal);
  }
  std::string token = Pairing::randomToken();
  EXPECT_EQ(token.size(), 43u);
  // None of the characters that standard base64 uses beyond letters and digits, so the token needs
  // no escaping in a URL.
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  EXPECT_NE(token, Pairing::randomToken());
}

}  // namespace
}  // namespace varnel::kit
