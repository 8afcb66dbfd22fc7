/*
 * Checks the exact JSON inside a code, the round trip through parse(), and a table of texts that
 * parse or fail with a given error. codeOf() wraps hand-written JSON, which gives the table
 * payloads that Invite::code() would not write.
 */
#include "net/invite/invite.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace varnel::net {
namespace VARNEL_UNITY_ID {

std::string codeOf(std::string_view json) {
  return std::string(Invite::kPrefix) + base::base64UrlEncode(json);
}

TEST(Invite, CodeWritesMembersInOrderAndLeavesEmptyOnesOut) {
  // The key's <&> must appear unchanged in the JSON, not as escapes.
  Invite full{.controlURL = "http://198.51.100.1:8443", .localURL = "http://10.0.0.2:8443",
              .authKey = "key<&>", .serverKey = "fp"};
  auto json = base::base64UrlDecode(full.code().substr(Invite::kPrefix.size()));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"u":"http://198.51.100.1:8443","l":"http://10.0.0.2:8443","k":"key<&>","f":"fp"})");

  // With no localURL or serverKey, "l" and "f" must be missing altogether, and parsing must still
  // give back an equal invite.
  Invite bare{.controlURL = "http://a:1", .authKey = "k"};
  json = base::base64UrlDecode(bare.code().substr(Invite::kPrefix.size()));
  EXPECT_EQ(*json, R"({"u":"http://a:1","k":"k"})");
  auto back = Invite::parse(bare.code());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value(), bare);
  EXPECT_EQ(Invite::parse(full.code()).value(), full);
}

TEST(Invite, ParseTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
  };
  Invite invite{.controlURL = "http://a:1", .authKey = "k"};
  // The prefix is eight characters, so substr(8) keeps the payload and the upper-case row differs
  // only in its prefix. "varnel1" lacks the dot and is not an invite, while "varnel1." has the
  // full prefix with nothing after it and counts as broken.
  const Case cases[] = {
      {"blanks and a line feed around", "  " + invite.code() + "\n", ""},
      {"unknown members ignored", codeOf(R"({"u":"x","k":"y","z":5})"), ""},
      {"upper-case prefix", "VARNEL1." + invite.code().substr(8), std::string(Invite::kNotAnInvite)},
      {"too short", "varnel1", std::string(Invite::kNotAnInvite)},
      {"other text", "hello world", std::string(Invite::kNotAnInvite)},
      {"prefix alone", "varnel1.", std::string(Invite::kBroken)},
      {"padding", invite.code() + "=", std::string(Invite::kBroken)},
      {"standard alphabet", "varnel1.+/+/", std::string(Invite::kBroken)},
      {"no k", codeOf(R"({"u":"x"})"), std::string(Invite::kBroken)},
      {"empty u", codeOf(R"({"u":"","k":"y"})"), std::string(Invite::kBroken)},
      {"k not text", codeOf(R"({"u":"x","k":5})"), std::string(Invite::kBroken)},
      {"not an object", codeOf(R"(["u","k"])"), std::string(Invite::kBroken)},
      {"not JSON", codeOf("u=x"), std::string(Invite::kBroken)},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.name);
    auto parsed = Invite::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.isOk());
    } else {
      ASSERT_TRUE(parsed.isError());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
