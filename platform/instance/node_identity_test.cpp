/*
 * Covers the naming rules and the JSON form on plain values, then loading against real folders.
 * The loading tests share one concern: the id may change only when the file is missing or its
 * damaged bytes have been kept. Cases that depend on file permissions are prepared by one test and
 * run by a second one under an unprivileged account, after which the first checks that nothing was
 * touched. A last test pins the version line.
 */
#include "platform/instance/node_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/testing/temp_folder.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_info.h"
#include "platform/instance/state_files.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

TEST(NodeIdentity, DefaultName) {
  struct Case {
    std::string host;
    std::string name;
  };
  // "..." has no part between its dots and comes back unchanged, while ".lead" loses only its
  // empty first part.
  const Case cases[] = {{"desk", "desk"}, {"desk.example.org", "desk"}, {"", "이 기기"},
                        {"...", "..."}, {".lead", "lead"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(NodeIdentity::defaultName(c.host), c.name);
  }
  EXPECT_FALSE(NodeIdentity::defaultName().empty());
}

TEST(NodeIdentity, ValidName) {
  std::string forty, fortyOne;
  // Forty of these take 120 bytes in UTF-8, far below the byte cap, so the pair around 40 and 41
  // tests the character limit alone.
  for (int i = 0; i < 40; ++i) forty += "가";
  fortyOne = forty + "가";
  // One character as people see it, 400 kB long.
  std::string marked = "e";
  // Each mark adds two bytes, 400001 in all with the letter, yet the count of visible characters
  // stays 1. Only the byte cap can refuse it.
  for (int i = 0; i < 200000; ++i) marked += "\u0301";
  // Grows from 1 byte in steps of 2 and stops at 1023, since another mark would make 1025 and pass
  // the cap of 1024. It is the longest name of this shape that must be accepted.
  std::string fullBytes = "e";
  while (fullBytes.size() + 2 <= NodeIdentity::kMaxNameBytes) fullBytes += "\u0301";
  struct Case {
    std::string proposed;
    std::optional<std::string> name;
  };
  // A tab inside a name is kept because it is not a line break, while U+2028 is one and is
  // refused.
  const Case cases[] = {{"  desk  ", "desk"}, {"", std::nullopt},      {"   ", std::nullopt},
                        {forty, forty},       {fortyOne, std::nullopt}, {"a\nb", std::nullopt},
                        {"a\tb", "a\tb"},     {"a\u2028b", std::nullopt}, {"e\u0301", "e\u0301"},
                        {marked, std::nullopt},  {fullBytes, fullBytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    EXPECT_EQ(NodeIdentity::validName(c.proposed), c.name);
  }
}

TEST(NodeIdentity, JsonRoundTripAndRequiredKeys) {
  NodeIdentity identity{*base::Uuid::parse("1B2C3D4E-0000-4000-8000-000000000001"), "desk"};
  // Comparing the exact text pins the key order and the upper-case id, which a round trip alone
  // would not show.
  EXPECT_EQ(identity.encoded(), R"({"id":"1B2C3D4E-0000-4000-8000-000000000001","name":"desk"})");
  EXPECT_EQ(NodeIdentity::decode(identity.encoded()), identity);
  EXPECT_EQ(NodeIdentity::decode(R"({"id":"1B2C3D4E-0000-4000-8000-000000000001"})"),
            std::nullopt);
  EXPECT_EQ(NodeIdentity::decode("not json"), std::nullopt);
}

// A name written before the byte cap existed: the id stays, the name is the default one.
TEST(NodeIdentity, StoredNameOverTheByteCapDecodesAsTheDefaultName) {
  const base::Uuid id = *base::Uuid::parse("1B2C3D4E-0000-4000-8000-000000000001");
  std::string marked = "e";
  for (int i = 0; i < 200000; ++i) marked += "\u0301";
  std::string fullBytes = "e";
  while (fullBytes.size() + 2 <= NodeIdentity::kMaxNameBytes) fullBytes += "\u0301";
  struct Case {
    std::string stored;
    std::string name;
  };
  // The 1025 plain letters are one byte over the cap, and the marked name is far over it though it
  // shows as one character. The last two fit and must come back unchanged.
  const Case cases[] = {{marked, NodeIdentity::defaultName()},
                        {std::string(NodeIdentity::kMaxNameBytes + 1, 'a'), NodeIdentity::defaultName()},
                        {fullBytes, fullBytes},
                        {"desk", "desk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.size());
    // encoded() does not check the name, which makes it a way to produce stored text that
    // validName would refuse.
    const auto decoded = NodeIdentity::decode(NodeIdentity{id, c.stored}.encoded());
    // Stops here if nothing was decoded, because the next lines dereference the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, id);
    EXPECT_EQ(decoded->name, c.name);
  }
}

// Other PCs know the node by the id in node.json: a damaged file is kept beside the new one.
TEST(NodeIdentity, LoadMovesADamagedFileAsideBeforeANewIdentityIsMade) {
  namespace fs = std::filesystem;
  test_support::TempFolder folder("varnel-identity");
  std::vector<std::string> errors;
  // Collects only errors, so that the counts below are not disturbed by lines of other levels.
  const LogLines log{[&](LogLevel level, const std::string& message) {
    if (level == LogLevel::Error) errors.push_back(message);
  }};
  // A fixed time makes the name of the set-aside file predictable: its seconds appear as the
  // suffix 1700000000.
  const auto now = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));
  // Two kinds of damage: text that is not JSON, and valid JSON that lacks the required name. The
  // second still holds a readable id but is set aside all the same.
  for (const char* damaged : {"{not json", R"({"id":"1B2C3D4E-0000-4000-8000-000000000001"})"}) {
    SCOPED_TRACE(damaged);
    errors.clear();
    // Both rounds use the same time and so the same set-aside name; emptying the folder keeps the
    // first round's files out of the second.
    for (auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
    { std::ofstream(folder.path() / "node.json") << damaged; }
    const NodeIdentity made = NodeIdentity::load(folder.path(), now, log).value();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("node.json.broken-1700000000"), std::string::npos);
    // The old bytes must survive exactly, since the id inside them may be wanted later.
    EXPECT_EQ(*readStateFile(folder.path() / "node.json.broken-1700000000").value(), damaged);
    EXPECT_EQ(NodeIdentity::decode(*readStateFile(folder.path() / "node.json").value()), made);
    // The new file is the identity the next start reads.
    EXPECT_EQ(NodeIdentity::load(folder.path(), now, log).value(), made);
    // Still one error: the second load found a good file and had nothing to report.
    EXPECT_EQ(errors.size(), 1u);
  }
}

// Other PCs know the node by the id in node.json: only a missing file makes room for a new id.
// One this start cannot read (a folder in its place, a file closed to the node's account), or
// a damaged one it cannot set aside, is left as it is and the load fails.
constexpr const char* kIdentityCases = "VARNEL_TEST_IDENTITY_CASES";
constexpr const char* kKnownIdentity = R"({"id":"1B2C3D4E-0000-4000-8000-000000000001","name":"desk"})";

TEST(NodeIdentity, LoadLeavesANodeJsonItCannotReadOrSetAside) {
  namespace fs = std::filesystem;
  test_support::TempFolder scratch("varnel-identity-kept");
  const LogLines quiet{[](LogLevel, const std::string&) {}};
  const auto now = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));
  {
    SCOPED_TRACE("missing");
    // The folder exists but holds no file, the one case here in which a new identity may be made
    // and written.
    fs::create_directory(scratch.path() / "missing");
    auto made = NodeIdentity::load(scratch.path() / "missing", now, quiet);
    ASSERT_TRUE(made.isOk()) << made.error().text();
    EXPECT_EQ(NodeIdentity::decode(*readStateFile(scratch.path() / "missing" / "node.json").value()), made.value());
  }
  {
    SCOPED_TRACE("a folder in its place");
    // A directory under this name cannot be read as a file by any account, root included, so this
    // case needs no change of user.
    fs::create_directories(scratch.path() / "folder" / "node.json");
    auto made = NodeIdentity::load(scratch.path() / "folder", now, quiet);
    EXPECT_TRUE(made.isError());
    // The error is looked at only if there is one, because the expectation above lets the test go
    // on after failing.
    if (made.isError()) {
      EXPECT_NE(made.error().text().find("node.json"), std::string::npos) << made.error().text();
    }
    EXPECT_TRUE(fs::is_directory(scratch.path() / "folder" / "node.json"));
  }
  // As the unprivileged user: a root file closed to it in a folder it may write (so a new id
  // could be put in its place), and a damaged file it may read in a folder it may not write.
  const fs::path cases = scratch.path() / "cases";
  fs::create_directories(cases / "closed");
  fs::create_directories(cases / "stuck");
  // Open to everyone, so only the file's own mode can stop the load; a new file could be put in
  // its place, and the load must still not do so.
  fs::permissions(cases / "closed", fs::perms::all);
  { std::ofstream(cases / "closed" / "node.json") << kKnownIdentity; }
  // Readable by its owner alone, which shuts out the unprivileged account.
  fs::permissions(cases / "closed" / "node.json", fs::perms::owner_read | fs::perms::owner_write);
  { std::ofstream(cases / "stuck" / "node.json") << "{not json"; }
  // Others may enter and list this folder but not write to it. Renaming a file needs write
  // permission on its folder, so the damaged file cannot be moved aside.
  fs::permissions(cases / "stuck", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // Readable by others, so that the load gets past reading and decoding and fails only at the
  // move.
  fs::permissions(cases / "stuck" / "node.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Runs the test below under another account, because root is not held back by permission bits.
  // The folder's path travels in an environment variable.
  test_support::expectPassesUnprivileged("NodeIdentity.LoadLeavesANodeJsonItCannotReadOrSetAsideUnprivileged",
                                         scratch.path(), {std::string(kIdentityCases) + "=" + cases.string()});
  // Back in the first account, which can read both files: the bytes must be the same, and
  // node.json must be the only entry, so neither a set-aside copy nor a leftover of a new file
  // exists.
  for (const auto& [name, bytes] : {std::pair{"closed", kKnownIdentity}, std::pair{"stuck", "{not json"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*readStateFile(cases / name / "node.json").value(), bytes);
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(cases / name)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"node.json"});
  }
}

// The second half of the test above; it skips itself in an ordinary run, where the prepared
// folders do not exist.
TEST(NodeIdentity, LoadLeavesANodeJsonItCannotReadOrSetAsideUnprivileged) {
  if (!test_support::isUnprivilegedRerun()) GTEST_SKIP() << "run by the test above";
  // As root the mode bits would not refuse anything, and both loads below could succeed for the
  // wrong reason.
  ASSERT_NE(::getuid(), 0u);
  const char* cases = std::getenv(kIdentityCases);
  ASSERT_NE(cases, nullptr);
  const LogLines quiet{[](LogLevel, const std::string&) {}};
  const auto now = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));
  // The two names reach different failures, "closed" when reading and "stuck" when moving the
  // damaged file, and both messages have to name node.json.
  for (const char* name : {"closed", "stuck"}) {
    SCOPED_TRACE(name);
    auto loaded = NodeIdentity::load(std::filesystem::path(cases) / name, now, quiet);
    EXPECT_TRUE(loaded.isError());
    if (loaded.isError()) {
      EXPECT_NE(loaded.error().text().find("node.json"), std::string::npos) << loaded.error().text();
    }
  }
}

TEST(NodeInfo, VersionLineNamesLinux) {
  // The version and system name come from the same constants the code offers, so a new version
  // does not break this test; the wording around them and the protocol number are fixed.
  EXPECT_EQ(NodeInfo::versionLine(), "varnel-node " + std::string(NodeInfo::version) + " (" +
                                         std::string(NodeInfo::os) + ", protocol 1)");
}

}  // namespace
}  // namespace varnel::platform
