/*
 * Runs the key file functions against real files in temporary folders. The tests cover creation
 * with its modes, refusal of malformed or unreadable files without replacing them, a race between
 * creators, and the pairing of certificate and key. File contents are written directly where a
 * test needs a state that loadOrCreateKey would not produce.
 */
#include "net/relay/key_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "net/relay/testing/test_service.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::test_support::TempFolder;

void writeText(const std::filesystem::path& path, std::string_view text) {
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. When stat fails the
// zeroed struct gives 0, which matches none of the expected modes.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(KeyFile, CreatesAPrivateKeyFileOnceAndReadsItBack) {
  TempFolder folder("relay-key");
  // Both "state" and "deep" are missing, so the parent folders have to be made one after the
  // other.
  const auto path = folder.path() / "state" / "deep" / "relay.key";
  auto created = loadOrCreateKey(path);
  ASSERT_TRUE(created.isOk()) << created.error().text();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700u);
  auto text = varnel::base::readWholeFile(path);
  ASSERT_TRUE(text.isOk());
  // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits each; the newline makes
  // 44.
  EXPECT_EQ(text.value().size(), 44u);
  EXPECT_EQ(text.value().back(), '\n');
  EXPECT_EQ(text.value(), keyFileText(created.value()));

  auto again = loadOrCreateKey(path);
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.value().bytes(), created.value().bytes());
  EXPECT_EQ(publicKeyText(again.value()).size(), 43u);
  // Nothing but the key is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(KeyFile, ReadsPaddedKeysAndRefusesMalformedOnesWithoutReplacingThem) {
  TempFolder folder("relay-key");
  const auto key = X25519PrivateKey::generate();
  const auto padded = folder.path() / "padded.key";
  // The "=" fills the 43 characters up to a multiple of four, and the second newline checks that
  // more than one trailing blank is trimmed.
  writeText(padded, encodeBase64Url(bytesOf(key.bytes())) + "=\n\n");
  auto loaded = loadKey(padded);
  ASSERT_TRUE(loaded.isOk()) << loaded.error().text();
  EXPECT_EQ(loaded.value().publicKey(), key.publicKey());

  const auto bad = folder.path() / "bad.key";
  // Valid base64url but one byte short of a key, so it is the length that gets refused.
  const std::string badText = encodeBase64Url(std::string(31, 'x')) + "\n";
  writeText(bad, badText);
  // loadOrCreateKey must pass on loadKey's error unchanged. The file is compared afterwards to
  // show that it was not rewritten.
  for (auto result : {loadKey(bad), loadOrCreateKey(bad)}) {
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().text(), "중계 키 파일이 이상해요: " + bad.string());
  }
  EXPECT_EQ(varnel::base::readWholeFile(bad).value(), badText);

  auto missing = loadKey(folder.path() / "none.key");
  ASSERT_TRUE(missing.isError());
  EXPECT_TRUE(missing.error().is(RelayErrorKind::FileMissing));
}

TEST(KeyFile, ProcessesRacingToCreateTheKeyAllGetTheWinnersKey) {
  TempFolder folder("relay-key");
  const auto path = folder.path() / "relay.key";
  constexpr int kRacers = 8;
  // One slot for each thread: no two threads write the same element and the vector does not grow,
  // so no lock is needed. The slots are read after the joins.
  std::vector<std::optional<Key32>> keys(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    racers.emplace_back([&, i] {
      auto key = loadOrCreateKey(path);
      if (key.isOk()) keys[i] = key.value().bytes();
    });
  }
  for (auto& racer : racers) racer.join();
  auto onDisk = loadKey(path);
  ASSERT_TRUE(onDisk.isOk());
  for (const auto& key : keys) {
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, onDisk.value().bytes());
  }
  // One entry means that the losers of the race removed their temporary files as well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Root reads every file, so this runs again as an unprivileged user.
TEST(KeyFile, AnUnreadableKeyIsAnErrorAndNeverReplaced) {
  namespace fs = std::filesystem;
  if (::geteuid() == 0) {
    // Stops an endless chain: a rerun that is still root would otherwise start yet another one.
    ASSERT_FALSE(varnel::test_support::isUnprivilegedRerun()) << "the rerun still runs as root";
    TempFolder folder("relay-key");
    const auto scratch = folder.path() / "unprivileged";
    fs::create_directories(scratch);
    // Lets the other user pass through the temporary folder to reach the scratch folder inside it.
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    varnel::test_support::expectPassesUnprivileged("KeyFile.AnUnreadableKeyIsAnErrorAndNeverReplaced",
                                                   scratch);
    return;
  }
  TempFolder folder("relay-key");
  const auto path = folder.path() / "relay.key";
  const auto key = X25519PrivateKey::generate();
  writeText(path, keyFileText(key));
  // With no permission bits even the owner cannot open the file, so the read fails with a
  // permission error instead of ENOENT.
  fs::permissions(path, fs::perms::none);
  auto loaded = loadOrCreateKey(path);
  ASSERT_TRUE(loaded.isError());
  EXPECT_EQ(loaded.error().text(), "open: Permission denied");
  EXPECT_FALSE(loaded.error().is(RelayErrorKind::FileMissing));
  // Gives the read right back so that the contents can be compared with the original key.
  fs::permissions(path, fs::perms::owner_read);
  EXPECT_EQ(loadKey(path).value().bytes(), key.bytes());  // the key was not replaced

  // A folder it may not write: an error, and no file.
  const auto closed = folder.path() / "closed";
  fs::create_directories(closed);
  // Without the write bit the temporary file cannot be created; read and execute stay, so the
  // exists check below can still look inside.
  fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = loadOrCreateKey(closed / "relay.key");
  ASSERT_TRUE(refused.isError());
  EXPECT_FALSE(fs::exists(closed / "relay.key"));
  fs::permissions(closed, fs::perms::owner_all);
}

TEST(LoadIdentity, PairsTheNodeCertificateWithTheRelayKey) {
  TempFolder folder("relay-identity");
  varnel::net::relay_testing::TestService service;
  const auto key = X25519PrivateKey::generate();
  const auto certPath = folder.path() / "relay.cert";
  const auto keyPath = folder.path() / "relay.key";
  writeText(keyPath, keyFileText(key));
  // exp = 1 is one second after the Unix epoch, long past, and loading still succeeds: this pins
  // that expiry is not checked here.
  writeText(certPath, service.issue({.typ = "node", .sub = "a", .node = "n1",
                                     .key = publicKeyText(key), .exp = 1}));
  auto identity = loadIdentity(certPath, keyPath, service.publicKey());
  ASSERT_TRUE(identity.isOk()) << identity.error().text();
  EXPECT_EQ(identity.value().cert.node, "n1");

  // A well-formed key file that the certificate does not name, so both files load and only the
  // comparison fails.
  const auto otherKey = folder.path() / "other.key";
  writeText(otherKey, keyFileText(X25519PrivateKey::generate()));
  auto mismatch = loadIdentity(certPath, otherKey, service.publicKey());
  ASSERT_TRUE(mismatch.isError());
  EXPECT_EQ(mismatch.error().text(),
            "노드 인증서의 키가 이 PC의 중계 키와 달라요. 홈페이지에서 쓰기를 다시 켜 주세요");

  // A second TestService has a signing key of its own, so the signature does not match. The
  // CertInvalid kind must survive the added prefix.
  auto forged = loadIdentity(certPath, keyPath, varnel::net::relay_testing::TestService().publicKey());
  ASSERT_TRUE(forged.isError());
  EXPECT_EQ(forged.error().text(),
            "노드 인증서를 쓸 수 없어요: 인증서가 올바르지 않아요: 서명이 맞지 않아요");
  EXPECT_TRUE(forged.error().is(RelayErrorKind::CertInvalid));

  auto noCert = loadIdentity(folder.path() / "none.cert", keyPath, service.publicKey());
  ASSERT_TRUE(noCert.isError());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own message open.
  EXPECT_EQ(noCert.error().text().rfind("노드 인증서를 읽지 못했어요: ", 0), 0u);
  // The certificate is good here, so the failure comes from the key file, which is read after it.
  auto noKey = loadIdentity(certPath, folder.path() / "none.key", service.publicKey());
  ASSERT_TRUE(noKey.isError());
  EXPECT_EQ(noKey.error().text().rfind("중계 키를 읽지 못했어요: ", 0), 0u);
}

}  // namespace VARNEL_UNITY_ID
