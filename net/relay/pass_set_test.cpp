/*
 * Checks the pass rules against certificates issued on the spot by a TestService, and clientUrl
 * against a table of addresses. The fixture's pass helper signs share passes for the fixture's own
 * share key, so each test changes only the field whose rule it exercises. Expiries are offsets
 * from a fixed time, which keeps results independent of the clock.
 */
#include "net/relay/pass_set.h"

#include <gtest/gtest.h>

#include "net/relay/testing/test_service.h"

namespace VARNEL_UNITY_ID {

using namespace varnel::net;
using varnel::net::relay_testing::TestService;

constexpr UnixSeconds kNow = 1800000000;

class PassSetTest : public ::testing::Test {
 protected:
  // A null `key` means the fixture's shareKey; a default argument cannot name a non-static member,
  // hence the pointer.
  std::string pass(std::string node, std::int64_t exp, std::string sub = "guest",
                   const X25519PrivateKey* key = nullptr) {
    return service.issue({.typ = "share", .sub = sub, .owner = "host", .node = node,
                          .key = encodeBase64Url(bytesOf((key ? *key : shareKey).publicKey())),
                          .exp = exp});
  }
  TestService service;
  X25519PrivateKey shareKey = X25519PrivateKey::generate();
};

TEST_F(PassSetTest, RefusesTheWholeSetAtItsFirstFault) {
  const auto other = X25519PrivateKey::generate();
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string error;
  };
  // Each case trips one rule. The 65 texts are malformed too, so getting the count error shows
  // that the limit comes first. The expired pass has `exp` equal to kNow, which pins the boundary:
  // a pass is already refused at its expiry second.
  const Case cases[] = {
      {"65 texts, checked before any is read", std::vector<std::string>(65, "x"),
       "통행증이 너무 많아요 (65개, 64개까지)"},
      {"a bad second pass", {pass("a", kNow + 9), "x.y"},
       "2번째 통행증: 인증서가 올바르지 않아요: 서명을 읽지 못했어요"},
      {"an expired pass", {pass("a", kNow)}, "1번째 통행증: 인증서 기한이 지났어요"},
      {"another PC's key", {pass("a", kNow + 9, "guest", &other)},
       "1번째 통행증 (a): 이 PC의 공유 키로 받은 통행증이 아니에요"},
      {"two receivers", {pass("a", kNow + 9), pass("b", kNow + 9, "someone")},
       "2번째 통행증 (b): 받은 사람이 다른 통행증이 섞였어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkPasses(c.texts, service.publicKey(), shareKey.publicKey(), kNow);
    ASSERT_TRUE(checked.isError());
    EXPECT_EQ(checked.error().text(), c.error);
  }
  // The text above carries a prefix; this shows that the error kind survives the prefixing.
  auto expired = checkPasses({pass("a", kNow)}, service.publicKey(), shareKey.publicKey(), kNow);
  EXPECT_TRUE(expired.error().is(RelayErrorKind::CertExpired));
}

TEST_F(PassSetTest, NodeIdsDifferingInCaseKeepTheLaterPass) {
  auto later = checkPasses({pass("Node-A", kNow + 5), pass("node-a", kNow + 9), pass("b", kNow + 9)},
                           service.publicKey(), shareKey.publicKey(), kNow);
  ASSERT_TRUE(later.isOk()) << later.error().text();
  ASSERT_EQ(later.value().size(), 2u);
  // The key is the winning pass's own spelling, not the folded form or the first one seen.
  EXPECT_EQ(later.value().count("node-a"), 1u);
  EXPECT_EQ(later.value().at("node-a").exp, kNow + 9);

  // With equal expiries the first pass stays, so the key is now "Node-A".
  auto tie = checkPasses({pass("Node-A", kNow + 9), pass("node-a", kNow + 9)}, service.publicKey(),
                         shareKey.publicKey(), kNow);
  ASSERT_TRUE(tie.isOk());
  ASSERT_EQ(tie.value().size(), 1u);
  EXPECT_EQ(tie.value().count("Node-A"), 1u);
  EXPECT_TRUE(checkPasses({}, service.publicKey(), shareKey.publicKey(), kNow).value().empty());
}

TEST_F(PassSetTest, ListsOnlyNodesOfThePassOwners) {
  auto passes = checkPasses({pass("a", kNow + 9), pass("b", kNow + 9)}, service.publicKey(),
                            shareKey.publicKey(), kNow)
                    .value();
  const auto node = [&](std::string sub, std::string id) {
    return service.issue({.typ = "node", .sub = sub, .node = id,
                          .key = encodeBase64Url(bytesOf(X25519PrivateKey::generate().publicKey()))});
  };
  // Only the first entry passes. "b" from the intruder has a pass, but its owner is "host"; "c"
  // has no pass; "garbage" does not parse. The last entry matches the pass for "b" in both node
  // and owner, so only certificate verification can drop it.
  const auto listed = listedNodes(
      {node("host", "a"), node("intruder", "b"), node("host", "c"), "garbage",
       TestService().issue({.typ = "node", .sub = "host", .node = "b", .key = "x"})},
      passes, service.publicKey());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, "a");
  EXPECT_EQ(listed.begin()->second.sub, "host");
}

TEST(ClientUrl, ReplacesTheNodePathWithTheClientPath) {
  struct Case {
    const char* node;
    const char* client;
  };
  // Covers a trailing slash, a path without "/node", no path at all, a query that must stay behind
  // the new path, and text without a scheme.
  for (const Case& c : {Case{"wss://relay.example/a/node", "wss://relay.example/a/client"},
                        Case{"wss://relay.example/a/node/", "wss://relay.example/a/client"},
                        Case{"wss://relay.example/a", "wss://relay.example/a/client"},
                        Case{"wss://relay.example", "wss://relay.example/client"},
                        Case{"ws://127.0.0.1:8443/node?x=1", "ws://127.0.0.1:8443/client?x=1"},
                        Case{"/relay/node", "/relay/client"}}) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(clientUrl(c.node), c.client);
  }
}

}  // namespace VARNEL_UNITY_ID
