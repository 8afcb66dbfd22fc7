#include "net/control/stale_nodes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_folder.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

constexpr std::int64_t kBaseline = 1'700'000'000'000;
constexpr std::int64_t kNow = kBaseline + 86'400'000;

TEST(StaleNodes, ClassifyExpiryTable) {
  struct Case {
    std::optional<std::int64_t> expiry;
    std::int64_t baseline;
    ExpiryKind kind;
  };
  const Case cases[] = {
      {std::nullopt, kBaseline, ExpiryKind::NotExpired},
      {0, kBaseline, ExpiryKind::NotExpired},
      {kNow, kBaseline, ExpiryKind::NotExpired},
      {kNow + 1, kBaseline, ExpiryKind::NotExpired},
      {kSuspendedMark, kBaseline, ExpiryKind::Suspended},
      {kBaseline, kBaseline, ExpiryKind::ExpiredSince},
      {kNow - 1, kBaseline, ExpiryKind::ExpiredSince},
      {kBaseline - 1, kBaseline, ExpiryKind::ExpiredBefore},
      {kNow - 1, 0, ExpiryKind::ExpiredBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry ? std::to_string(*c.expiry) : "none");
    EXPECT_EQ(classifyExpiry(c.expiry, c.baseline, kNow), c.kind);
  }
}

TEST(StaleNodes, LeftoverRulesTable) {
  const std::string hw = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::vector<NodeFacts> nodes;
    std::map<std::uint64_t, Leftover> expected;
  };
  const Case cases[] = {
      {"older offline twin of an automatic name is superseded",
       {{5, 1, "varnel-0a1b2c3d"}, {9, 1, "varnel-0a1b2c3d"}},
       {{5, {"superseded", true}}}},
      {"an online twin stays",
       {{5, 1, "varnel-0a1b2c3d", true}, {9, 1, "varnel-0a1b2c3d"}},
       {}},
      {"a name of its own is never superseded",
       {{5, 1, "laptop"}, {9, 1, "laptop"}},
       {}},
      {"other users never mix",
       {{5, 1, "varnel-0a1b2c3d"}, {9, 2, "varnel-0a1b2c3d"}},
       {}},
      {"same hardware, other automatic name: replaced",
       {{5, 1, "varnel-0a1b2c3d", false, hw}, {9, 1, "varnel-9f8e7d6c", false, hw},
        {11, 2, "varnel-11111111", false, hw}},
       {{5, {"replaced", true}}}},
      {"logged out after the baseline: removed; before it: kept",
       {{5, 1, "a", false, "", ExpiryKind::ExpiredSince}, {6, 1, "b", false, "", ExpiryKind::ExpiredBefore},
        {7, 1, "c", false, "", ExpiryKind::Suspended}},
       {{5, {"loggedOut", true}}, {6, {"loggedOut", false}}}},
      {"the first reason wins",
       {{5, 1, "varnel-0a1b2c3d", false, hw, ExpiryKind::ExpiredSince}, {9, 1, "varnel-0a1b2c3d", false, hw}},
       {{5, {"loggedOut", true}}}},
      {"a suspended device goes only when also superseded",
       {{5, 1, "varnel-0a1b2c3d", false, "", ExpiryKind::Suspended}, {9, 1, "varnel-0a1b2c3d"}},
       {{5, {"superseded", true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leftovers(c.nodes), c.expected);
  }
}

TEST(StaleNodes, CleanupSinceWritesOnceAndRefusesBrokenFiles) {
  test_support::TempFolder folder("varnel-net");
  auto first = cleanupSince(folder.path(), kNow + 123);
  ASSERT_TRUE(first.isOk());
  EXPECT_EQ(first.value(), kNow);  // whole seconds
  auto again = cleanupSince(folder.path(), kNow + 999'999);
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.value(), kNow);
  for (const char* broken : {"[]", "{\"since\":\"0001-01-01T00:00:00Z\"}", "{}", "not json"}) {
    SCOPED_TRACE(broken);
    std::ofstream(folder.path() / "cleanup.json") << broken;
    auto read = cleanupSince(folder.path(), kNow);
    ASSERT_TRUE(read.isError());
    EXPECT_EQ(read.error().text, "cleanup.json를 읽지 못했어요");
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
