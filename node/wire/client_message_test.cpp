/*
 * Pins the JSON form of ClientMessage: the exact text each case writes, which texts decode to
 * which case, and which fail. Table rows run through one loop per test, with the row's name traced
 * so that a failure shows which input caused it. Messages are compared by value, so a wrong case
 * and a wrong payload both show up as a mismatch.
 */
#include "node/wire/client_message.h"

#include <gtest/gtest.h>

namespace varnel::wire {
namespace {

using M = ClientMessage;

TEST(ClientMessage, WritesEachCase) {
  struct Case {
    const char* name;
    ClientMessage message;
    std::string_view type;
    const char* json;
  };
  // The texts are compared byte for byte, so they also fix the key order (token before type) and
  // that the slash in the token stays unescaped.
  const Case cases[] = {
      {"auth", M::Auth{"tok/en+1"}, "auth", R"({"token":"tok/en+1","type":"auth"})"},
      {"ping", M::Ping{}, "ping", R"({"type":"ping"})"},
      {"unknown", M::Unknown{"session.sendx"}, "session.sendx", R"({"type":"session.sendx"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.type(), c.type);
    EXPECT_EQ(MUST(c.message.encoded()), c.json);
    EXPECT_EQ(MUST(ClientMessage::decode(c.json)), c.message);
  }
}

TEST(ClientMessage, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ClientMessage> expected;  // nothing: fails
  };
  // Member rules apply only to the matched case: the AUTH row carries a numeric token and still
  // reads, while the same kind of value under auth fails.
  const Case cases[] = {
      {"auth", R"({"type":"auth","token":"t"})", M::Auth{"t"}},
      {"auth ignores other members", R"({"type":"auth","token":"t","session":null,"x":{"y":[]}})",
       M::Auth{"t"}},
      {"auth without token", R"({"type":"auth"})", std::nullopt},
      {"auth with null token", R"({"type":"auth","token":null})", std::nullopt},
      {"auth with numeric token", R"({"type":"auth","token":42})", std::nullopt},
      {"ping ignores a null member", R"({"type":"ping","token":null})", M::Ping{}},
      {"upper-case type: unknown", R"({"type":"AUTH","token":5})", M::Unknown{"AUTH"}},
      {"one letter added: unknown", R"({"type":"pingx"})", M::Unknown{"pingx"}},
      {"no type", R"({"token":"t"})", std::nullopt},
      {"numeric type", R"({"type":1})", std::nullopt},
      {"string, not object", R"("ping")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"trailing garbage", R"({"type":"ping"}x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ClientMessage::decode(c.json);
    // ASSERT leaves the test at the first mismatch, so value() below is reached only with a
    // successful result.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(ClientMessage, UnknownReencodesAsTypeAlone) {
  const auto decoded = ClientMessage::decode(R"({"type":"Auth","token":"t","session":"s"})");
  ASSERT_TRUE(decoded.isOk());
  EXPECT_TRUE(decoded.value().is<M::Unknown>());
  EXPECT_EQ(MUST(decoded.value().encoded()), R"({"type":"Auth"})");
}

TEST(ClientMessage, FailureNamesTheMember) {
  const auto decoded = ClientMessage::decode(R"({"type":"auth","token":[]})");
  ASSERT_TRUE(decoded.isError());
  EXPECT_EQ(decoded.error().path, "token");
}

}  // namespace
}  // namespace varnel::wire
