#include "platform/instance/node_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "base/testing/temp_folder.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_info.h"
#include "platform/instance/state_files.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

TEST(NodeIdentity, DefaultName) {
  struct Case {
    std::string host;
    std::string name;
  };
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
  for (int i = 0; i < 40; ++i) forty += "가";
  fortyOne = forty + "가";
  // One character as people see it, 400 kB long.
  std::string marked = "e";
  for (int i = 0; i < 200000; ++i) marked += "\u0301";
  std::string fullBytes = "e";
  while (fullBytes.size() + 2 <= NodeIdentity::kMaxNameBytes) fullBytes += "\u0301";
  struct Case {
    std::string proposed;
    std::optional<std::string> name;
  };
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
  const Case cases[] = {{marked, NodeIdentity::defaultName()},
                        {std::string(NodeIdentity::kMaxNameBytes + 1, 'a'), NodeIdentity::defaultName()},
                        {fullBytes, fullBytes},
                        {"desk", "desk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.size());
    const auto decoded = NodeIdentity::decode(NodeIdentity{id, c.stored}.encoded());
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
  const LogLines log{[&](LogLevel level, const std::string& message) {
    if (level == LogLevel::Error) errors.push_back(message);
  }};
  const auto now = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));
  for (const char* damaged : {"{not json", R"({"id":"1B2C3D4E-0000-4000-8000-000000000001"})"}) {
    SCOPED_TRACE(damaged);
    errors.clear();
    for (auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
    { std::ofstream(folder.path() / "node.json") << damaged; }
    const NodeIdentity made = NodeIdentity::load(folder.path(), now, log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("node.json.broken-1700000000"), std::string::npos);
    EXPECT_EQ(*readStateFile(folder.path() / "node.json.broken-1700000000").value(), damaged);
    EXPECT_EQ(NodeIdentity::decode(*readStateFile(folder.path() / "node.json").value()), made);
    // The new file is the identity the next start reads.
    EXPECT_EQ(NodeIdentity::load(folder.path(), now, log), made);
    EXPECT_EQ(errors.size(), 1u);
  }
}

TEST(NodeInfo, VersionLineNamesLinux) {
  EXPECT_EQ(NodeInfo::versionLine(), "varnel-node " + std::string(NodeInfo::version) + " (" +
                                         std::string(NodeInfo::os) + ", protocol 1)");
}

}  // namespace
}  // namespace varnel::platform
