/*
 * Checks ServerMessage in both directions: the exact JSON text of each case, what decoding accepts
 * or rejects, and equality. The writing test also decodes each expected text and compares it with
 * the original message, so writer and reader are held to the same form. One test edits the encoded
 * tree instead of text to see where a nested failure is reported. The last test fixes the
 * sentences that clients are shown.
 */
#include "node/wire/server_message.h"

#include <gtest/gtest.h>

#include "node/wire/connection_texts.h"
#include "node/wire/wire_coding.h"

namespace varnel::wire {
namespace {

using M = ServerMessage;

// models, roots and permissionModes are left empty on purpose: the expected JSON shows them
// written as [] rather than omitted.
WireHello hello() {
  return WireHello{
      .nodeID = *base::Uuid::parse("12345678-9ABC-DEF0-1234-56789ABCDEF0"),
      .name = "PC",
      .os = "Linux",
      .version = "1.30.0",
      .protocolVersion = 1,
      .home = "C:/Users/me",
      .efforts = {{.value = "high", .title = "높음"}},
  };
}

TEST(ServerMessage, WritesEachCase) {
  struct Case {
    const char* name;
    ServerMessage message;
    std::string_view type;
    const char* json;
  };
  // Expected texts are compared byte for byte, so key order, plain slashes and unescaped Korean
  // letters all count. "type" comes last here because it sorts after the payload keys.
  const Case cases[] = {
      {"pong", M::Pong{}, "pong", R"({"type":"pong"})"},
      {"unauthorized", M::Unauthorized{std::string(ConnectionText::unknownDevice)}, "unauthorized",
       R"({"reason":"등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요.","type":"unauthorized"})"},
      {"empty reason still written", M::Unauthorized{}, "unauthorized",
       R"({"reason":"","type":"unauthorized"})"},
      {"error", M::Error{std::string(ConnectionText::unknownMessage)}, "error",
       R"({"message":"알 수 없는 메시지예요","type":"error"})"},
      {"unknown", M::Unknown{"session.future"}, "session.future", R"({"type":"session.future"})"},
      {"hello, slashes plain and keys sorted", M::Hello{hello()}, "hello",
       R"({"hello":{"efforts":[{"title":"높음","value":"high"}],"home":"C:/Users/me",)"
       R"("models":[],"name":"PC","nodeID":"12345678-9ABC-DEF0-1234-56789ABCDEF0","os":"Linux",)"
       R"("permissionModes":[],"protocolVersion":1,"roots":[],"version":"1.30.0"},"type":"hello"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.type(), c.type);
    EXPECT_EQ(MUST(c.message.encoded()), c.json);
    const auto back = ServerMessage::decode(c.json);
    // The error text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(back.isOk()) << back.error().description();
    EXPECT_EQ(back.value(), c.message);
  }
}

TEST(ServerMessage, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ServerMessage> expected;  // nothing: fails
  };
  // A reason that is absent or null reads as empty, but one of the wrong type fails the message.
  // Pong accepts the same numeric reason because its row has no members to check. Type strings are
  // compared exactly, so "Pong" and "pong " become Unknown.
  const Case cases[] = {
      {"pong", R"({"type":"pong"})", M::Pong{}},
      {"pong ignores other members", R"({"type":"pong","reason":5,"hello":null})", M::Pong{}},
      {"unauthorized without reason", R"({"type":"unauthorized"})", M::Unauthorized{}},
      {"unauthorized with null reason", R"({"type":"unauthorized","reason":null})",
       M::Unauthorized{}},
      {"unauthorized reason of the wrong type", R"({"type":"unauthorized","reason":1})",
       std::nullopt},
      {"error without message", R"({"type":"error"})", M::Error{}},
      {"letter case differs: unknown", R"({"type":"Pong","message":"x"})", M::Unknown{"Pong"}},
      {"trailing space: unknown", R"({"type":"pong "})", M::Unknown{"pong "}},
      {"unknown keeps nothing else", R"({"type":"chat","session":"not a uuid"})",
       M::Unknown{"chat"}},
      {"empty type: unknown", R"({"type":""})", M::Unknown{""}},
      {"hello without hello", R"({"type":"hello"})", std::nullopt},
      {"hello of the wrong type", R"({"type":"hello","hello":[]})", std::nullopt},
      {"no type", R"({"reason":"x"})", std::nullopt},
      {"null type", R"({"type":null})", std::nullopt},
      {"numeric type", R"({"type":3})", std::nullopt},
      {"array", R"([{"type":"pong"}])", std::nullopt},
      {"not JSON", "pong", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ServerMessage::decode(c.json);
    // Stops before value() would be called on a failed decode.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

TEST(ServerMessage, UnknownReencodesAsTypeAlone) {
  // The capital H keeps this from matching "hello", so the malformed hello member is never checked
  // and, like more, is dropped.
  const auto decoded = ServerMessage::decode(R"({"type":"Hello","hello":{"x":1},"more":[1,2]})");
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value().type(), "Hello");
  EXPECT_EQ(MUST(decoded.value().encoded()), R"({"type":"Hello"})");
}

TEST(ServerMessage, HelloMissingEffortsFailsTheMessage) {
  // Starting from a valid encoded message and removing one member leaves efforts as the only
  // possible cause of the failure.
  base::WireJSON message = wireEncode(ServerMessage(M::Hello{hello()}), WireCoding::kOptions);
  std::erase_if(*message.find("hello")->mutableObject(),
                [](const base::WireJSONMember& m) { return m.key == "efforts"; });
  const auto decoded = base::decodeValue<ServerMessage>(message, WireCoding::kOptions);
  ASSERT_TRUE(decoded.isError());
  // The path runs from the message root through the payload member, so a nested error names its
  // full place.
  EXPECT_EQ(decoded.error().path, "hello.efforts");
}

TEST(ServerMessage, ErrorReencodesAnEmptyMessage) {
  // The absent message is read as "", and writing makes that explicit, so the output is longer
  // than the input.
  const ServerMessage read = MUST(ServerMessage::decode(R"({"type":"error"})"));
  EXPECT_EQ(MUST(read.encoded()), R"({"message":"","type":"error"})");
}

TEST(ServerMessage, EqualityByCaseAndPayload) {
  EXPECT_EQ(ServerMessage(M::Pong{}), ServerMessage(M::Pong{}));
  // Equal payload text is not enough: the case has to match too, and Unknown strings compare
  // case-sensitively.
  EXPECT_NE(ServerMessage(M::Error{"a"}), ServerMessage(M::Unauthorized{"a"}));
  EXPECT_NE(ServerMessage(M::Unknown{"a"}), ServerMessage(M::Unknown{"A"}));
}

TEST(ConnectionText, Sentences) {
  // The literals repeat the full sentences, so any rewording of a constant has to be made here as
  // well.
  EXPECT_EQ(ConnectionText::unknownDevice, "등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요.");
  EXPECT_EQ(ConnectionText::authFirst, "먼저 짝지은 기기로 인증해 주세요");
  EXPECT_EQ(ConnectionText::unknownMessage, "알 수 없는 메시지예요");
}

}  // namespace
}  // namespace varnel::wire
