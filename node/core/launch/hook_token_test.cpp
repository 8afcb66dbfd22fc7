#include "node/core/launch/hook_token.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(HookToken, IsTheHmacOfTheLowerCaseRoute) {
  // Both spellings of one route id give the same token.
  const auto upper = base::Uuid::parse("9B2F0C4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F").value();
  const auto lower = base::Uuid::parse("9b2f0c4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f").value();
  const std::string token = HookToken::forRoute("secret", upper);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, HookToken::forRoute("secret", lower));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HookToken, SessionsAndRunsGetDifferentTokens) {
  const base::Uuid a = base::Uuid::random();
  const base::Uuid b = base::Uuid::random();
  EXPECT_NE(HookToken::forRoute("run", a), HookToken::forRoute("run", b));
  EXPECT_NE(HookToken::forRoute("run-1", a), HookToken::forRoute("run-2", a));
}

TEST(HookToken, KnownVector) {
  // HMAC-SHA256(key = "key", data = the route text) computed independently with
  // `openssl dgst -sha256 -hmac key`.
  const auto route = base::Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  EXPECT_EQ(HookToken::forRoute("key", route),
            "ac7218475ccefd91035dc9deda42d0eacf2fb0abb37792d546f37b1dcc84f6a5");
}

// Tokens of one thread under secrets taken in turn, and of a second thread: each is the
// HMAC of its own secret (python3's hmac module), whichever secret came before it. Secrets
// of a block's length and more, and the empty one, are keyed differently by HMAC.
TEST(HookToken, EachSecretGivesItsOwnTokenWhateverCameBefore) {
  const auto route = base::Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  struct Case {
    std::string secret;
    std::string token;
  };
  const std::vector<Case> cases{
      {"key", "ac7218475ccefd91035dc9deda42d0eacf2fb0abb37792d546f37b1dcc84f6a5"},
      {"another secret", "14728c1396cd015a882fa51e69d31c45c5caa2728713149214f0f83c0a55aee5"},
      {"", "650a47e10f2fabf33281caf3195210250ca4a356efaf706ba69b2cb734ad5347"},
      {std::string(100, 'x'), "b3bbc2297de0f815aa9e2b8741b0afd96d728701a98675efd6a0d22ba61d7a93"},
  };
  const auto inTurn = [&] {
    std::vector<std::string> got;
    for (int pass = 0; pass < 2; ++pass)
      for (const Case& c : cases) {
        got.push_back(HookToken::forRoute(c.secret, route));
        got.push_back(HookToken::forRoute(c.secret, route));  // the same secret again
      }
    return got;
  };
  std::vector<std::string> expected;
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases) expected.insert(expected.end(), 2, c.token);
  EXPECT_EQ(inTurn(), expected);
  std::vector<std::string> other;
  std::thread([&] { other = inTurn(); }).join();
  EXPECT_EQ(other, expected);
}

// Tokens the thread has derived before are given again: for more routes than it keeps, in
// turn and under two secrets, each is what a thread that never saw any of them derives.
TEST(HookToken, RoutesTakenAgainGetTheirOwnTokens) {
  std::vector<base::Uuid> routes;
  for (int i = 0; i < 20; ++i) routes.push_back(base::Uuid::random());
  const auto derived = [&](const std::string& secret) {
    std::vector<std::string> tokens;
    std::thread([&] {
      for (const base::Uuid& route : routes) tokens.push_back(HookToken::forRoute(secret, route));
    }).join();
    return tokens;
  };
  const std::vector<std::string> firstTokens = derived("first");
  const std::vector<std::string> secondTokens = derived("second");
  for (int pass = 0; pass < 3; ++pass)
    for (std::size_t i = 0; i < routes.size(); ++i) {
      // A few routes again and again, as a session's hooks come, between the others.
      const std::size_t at = pass == 1 ? i % 3 : i;
      EXPECT_EQ(HookToken::forRoute("first", routes[at]), firstTokens[at]) << pass << " " << i;
      EXPECT_EQ(HookToken::forRoute("second", routes[at]), secondTokens[at]) << pass << " " << i;
      EXPECT_EQ(HookToken::forRoute("first", routes[at]), firstTokens[at]) << pass << " " << i;
    }
}

TEST(HookToken, Matches) {
  EXPECT_TRUE(HookToken::matches("abc", "abc"));
  EXPECT_FALSE(HookToken::matches("abc", "abd"));
  EXPECT_FALSE(HookToken::matches("abc", "ab"));
  EXPECT_FALSE(HookToken::matches("abc", ""));
  EXPECT_FALSE(HookToken::matches("abc", "ABC"));
  // An empty expected token is a derivation that failed, never one that anything matches.
  EXPECT_FALSE(HookToken::matches("", ""));
  EXPECT_FALSE(HookToken::matches("", "abc"));
}

}  // namespace
}  // namespace varnel::core
