/*
 * Checks which header sets MeshMark accepts as a peer or a guest. The tables run header maps
 * against a mark with a known secret, while the default constructor is used where a fresh secret
 * matters. Header names are written in lower case, since the lookup is an exact map search.
 */
#include "node/kit/net/mesh_mark.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Headers = MeshMark::Headers;

TEST(MeshMark, ASecretIsSixtyFourFreshHexDigitsAndNeverShown) {
  MeshMark first;
  MeshMark second;
  EXPECT_EQ(first.secret().size(), 64u);
  EXPECT_EQ(first.secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two marks made in one process must differ, so the secret cannot be a constant.
  EXPECT_NE(first.secret(), second.secret());
  EXPECT_EQ(first.describe(), "MeshMark(…)");
}

TEST(MeshMark, OnlyTheRightMarkMakesAPeer) {
  const MeshMark mark("right-secret");
  struct Case {
    const char* name;
    Headers headers;
    std::optional<MeshPeer> peer;
  };
  // Only the mark decides: a peer without describing headers is still a peer, with empty texts.
  // The forged row differs from the secret in the case of one letter, and a correct beginning
  // counts for nothing.
  const std::vector<Case> cases = {
      {"right", {{"x-varnel-mesh", "right-secret"}, {"x-varnel-peer-id", "42"}, {"x-varnel-peer-name", "office"}},
       MeshPeer{"42", "office"}},
      {"right, no peer headers", {{"x-varnel-mesh", "right-secret"}}, MeshPeer{"", ""}},
      {"forged", {{"x-varnel-mesh", "right-secreT"}, {"x-varnel-peer-id", "42"}}, std::nullopt},
      {"a prefix", {{"x-varnel-mesh", "right"}}, std::nullopt},
      {"empty", {{"x-varnel-mesh", ""}}, std::nullopt},
      {"none", {{"x-varnel-peer-id", "42"}}, std::nullopt},
      {"with a guest header", {{"x-varnel-mesh", "right-secret"}, {"x-varnel-guest", "right-secret"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mark.peer(c.headers), c.peer);
  }
  // A mark of another run (another secret) is stale; an empty secret matches nothing.
  EXPECT_FALSE(MeshMark().peer({{"x-varnel-mesh", "right-secret"}}));
  // Both sides are empty here, so a bare comparison would call them equal.
  EXPECT_FALSE(MeshMark("").peer({{"x-varnel-mesh", ""}}));
}

TEST(MeshMark, TheGuestMarkAndTheGuest) {
  const MeshMark mark("s");
  const std::string account = "1F0C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";
  struct Case {
    const char* name;
    Headers headers;
    // Kept apart from `guest`, because a request can carry a valid guest mark and still yield no
    // guest, as when its account is missing or malformed.
    bool carries;
    std::optional<ShareGuest> guest;
  };
  // The account goes in with upper-case letters and comes back in lower case. "%40" decodes to
  // "@", while "50%" has no two hex digits after its percent sign and is kept whole. A missing
  // e-mail becomes empty text.
  const std::vector<Case> cases = {
      {"a guest",
       {{"x-varnel-guest", "s"},
        {"x-varnel-guest-account", account},
        {"x-varnel-guest-name", "%EA%B9%80%20%EB%AF%BC"},
        {"x-varnel-guest-email", "kim%40example.com"}},
       true,
       ShareGuest{"1f0c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", "김 민", "kim@example.com"}},
      {"a malformed escape stays as sent",
       {{"x-varnel-guest", "s"}, {"x-varnel-guest-account", account}, {"x-varnel-guest-name", "50%"}},
       true,
       ShareGuest{"1f0c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", "50%", ""}},
      {"account not a UUID", {{"x-varnel-guest", "s"}, {"x-varnel-guest-account", "x"}}, true, std::nullopt},
      {"no account", {{"x-varnel-guest", "s"}}, true, std::nullopt},
      {"also mesh-marked", {{"x-varnel-guest", "s"}, {"x-varnel-mesh", "s"}, {"x-varnel-guest-account", account}},
       true, std::nullopt},
      {"also naming a peer",
       {{"x-varnel-guest", "s"}, {"x-varnel-peer-id", "1"}, {"x-varnel-guest-account", account}},
       true, std::nullopt},
      {"forged", {{"x-varnel-guest", "t"}, {"x-varnel-guest-account", account}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mark.carriesGuest(c.headers), c.carries);
    EXPECT_EQ(mark.guest(c.headers), c.guest);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
