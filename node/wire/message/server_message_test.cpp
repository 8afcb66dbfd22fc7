/*
 * Tests ServerMessage from three sides: exact JSON text written, values read from hand-written
 * JSON, and consistency of the type and key lists with the payload variant. Most tests are tables
 * of named rows run through one loop, with SCOPED_TRACE naming the failing row. An expected value
 * of nothing means the decode must fail. The whole-protocol checks draw on
 * samples::serverMessages(), which has to hold one message per variant alternative in the
 * variant's order, so a new case needs a sample there too.
 */
#include "node/wire/message/server_message.h"

#include <gtest/gtest.h>

#include <set>

#include "node/wire/vocabulary/connection_texts.h"
#include "node/wire/testdata/message_samples.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using M = ServerMessage;

// A greeting with a slash in `home` and a non-ASCII title, so that escaping of either would show
// in the text. Fields not set here keep their defaults, which is why the expected JSON has empty
// arrays for "models", "permissionModes" and "roots".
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

// Checks both directions on the same row: the message must give exactly this text, and the text
// must give back an equal message. Rows therefore have to hold values that survive writing;
// one-way rows belong in the Writing test.
TEST(ServerMessage, WritesEachCase) {
  struct Case {
    const char* name;
    ServerMessage message;
    std::string_view type;
    const char* json;
  };
  // The two "unauthorized" rows show that a plain text field is written even when empty. The JSON
  // spells the ConnectionText sentences out in full, so rewording one of them means changing its
  // row as well.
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
    // Compares whole text, so member order, spacing and escaping count as much as the values.
    EXPECT_EQ(MUST(c.message.encoded()), c.json);
    const auto back = ServerMessage::decode(c.json);
    // Must be an ASSERT, since value() on the next line needs a successful result. The streamed
    // description is evaluated only when the check fails.
    ASSERT_TRUE(back.isOk()) << back.error().description();
    EXPECT_EQ(back.value(), c.message);
  }
}

// Covers how the case is chosen and what happens to a missing, null or mistyped member, mainly on
// cases with few members.
TEST(ServerMessage, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ServerMessage> expected;  // nothing: fails
  };
  // The rows separate three outcomes. An absent or null "reason" takes the default, while a number
  // in its place fails. A type that differs by letter case or a trailing space, or that is empty,
  // becomes Unknown with the string kept as received. A "type" that is missing, null or a number
  // fails, as does a top level that is not an object.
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
      {"unknown keeps nothing else", R"({"type":"chats","session":"not a uuid"})",
       M::Unknown{"chats"}},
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
    // Stops the test at the first row whose success differs from the expected one, so the read of
    // value() below is reached only for a decode that worked.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

// "Hello" differs from a real case only in its first letter. If matching ignored letter case, this
// input would fail on its incomplete "hello" record instead of becoming Unknown.
TEST(ServerMessage, UnknownReencodesAsTypeAlone) {
  const auto decoded = ServerMessage::decode(R"({"type":"Hello","hello":{"x":1},"more":[1,2]})");
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value().type(), "Hello");
  // The extra members are gone for good after reading, so a message of an unknown case cannot be
  // passed on unchanged by decoding and encoding it.
  EXPECT_EQ(MUST(decoded.value().encoded()), R"({"type":"Hello"})");
}

// Starts from a complete message and removes one member, so the failure can only come from that
// member. Working on the JSON tree avoids a second hand-written copy of the hello record.
TEST(ServerMessage, HelloMissingEffortsFailsTheMessage) {
  base::WireJSON message = wireEncode(ServerMessage(M::Hello{hello()}), WireCoding::kOptions);
  // The dereferences rely on "hello" being present as an object, which encoding a Hello has just
  // ensured.
  std::erase_if(*message.find("hello")->mutableObject(),
                [](const base::WireJSONMember& m) { return m.key == "efforts"; });
  const auto decoded = base::decodeValue<ServerMessage>(message, WireCoding::kOptions);
  ASSERT_TRUE(decoded.isError());
  // The path names the outer member and then the inner one, so an error in a nested record still
  // says where it lies within the message.
  EXPECT_EQ(decoded.error().path, "hello.efforts");
}

// Reading turns the absent message into empty text, and writing does not drop empty text, so the
// output has one member more than the input.
TEST(ServerMessage, ErrorReencodesAnEmptyMessage) {
  const ServerMessage read = MUST(ServerMessage::decode(R"({"type":"error"})"));
  EXPECT_EQ(MUST(read.encoded()), R"({"message":"","type":"error"})");
}

// Error{"a"} and Unauthorized{"a"} hold the same text and still differ, because the active case is
// part of the comparison. Unknown strings compare exactly, so "a" and "A" are different messages.
TEST(ServerMessage, EqualityByCaseAndPayload) {
  EXPECT_EQ(ServerMessage(M::Pong{}), ServerMessage(M::Pong{}));
  EXPECT_NE(ServerMessage(M::Error{"a"}), ServerMessage(M::Unauthorized{"a"}));
  EXPECT_NE(ServerMessage(M::Unknown{"a"}), ServerMessage(M::Unknown{"A"}));
}

// Pins the user-visible sentences letter by letter. A change of wording in the constants has to be
// repeated here.
TEST(ConnectionText, Sentences) {
  EXPECT_EQ(ConnectionText::unknownDevice, "등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요.");
  EXPECT_EQ(ConnectionText::authFirst, "먼저 짝지은 기기로 인증해 주세요");
  EXPECT_EQ(ConnectionText::unknownMessage, "알 수 없는 메시지예요");
}

// Relies on samples that lose nothing when written. An "agentChat" sample with an older count, or
// a "run.output" sample with a dropped count of 0, would read back unequal although the coding
// works as intended.
TEST(ServerMessage, EveryCaseRoundTrips) {
  const std::vector<ServerMessage> messages = samples::serverMessages();
  // Counts Unknown too, so 39 samples are needed for the 38 named types.
  ASSERT_EQ(messages.size(), std::variant_size_v<M::Payload>);
  // Holds views, not copies. The one for Unknown points into its sample, which is fine because
  // `messages` is const and outlives the set.
  std::set<std::string_view> carried;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ServerMessage& message = messages[i];
    SCOPED_TRACE(message.type());
    // Ties position to case: a sample that is swapped, or given twice in place of another, shows
    // up here even when the total is right.
    EXPECT_EQ(message.payload().index(), i) << "samples follow the case order";
    carried.insert(message.type());
    const std::string text = MUST(message.encoded());
    const auto back = ServerMessage::decode(text);
    ASSERT_TRUE(back.isOk()) << back.error().description();
    EXPECT_EQ(back.value(), message);
    EXPECT_EQ(back.value().type(), message.type());
  }
  // Checks one direction only, because `carried` also holds the string of the Unknown sample,
  // which types() does not list.
  for (std::string_view type : ServerMessage::types()) {
    EXPECT_TRUE(carried.contains(type)) << type;
  }
}

// Guards the list that is derived from the variant and the table together: a case that is in the
// variant but has no row would lower the count.
TEST(ServerMessage, TypeStrings) {
  const auto types = ServerMessage::types();
  EXPECT_EQ(types.size(), 38u);
  // The set drops repeats, so equal sizes mean that no two cases share a type string.
  EXPECT_EQ(std::set<std::string_view>(types.begin(), types.end()).size(), types.size());
  EXPECT_EQ(types.front(), "hello");
  // "pong" comes last although Unknown stands just before it in the variant, which shows that
  // Unknown is skipped and does not end the list.
  EXPECT_EQ(types.back(), "pong");
  // From here on, types whose wire string cannot be derived from the struct's name: a different
  // word order, or a dot inside.
  EXPECT_EQ(ServerMessage(M::OlderChat{}).type(), "chatOlder");
  EXPECT_EQ(ServerMessage(M::RemoteSessionOpened{}).type(), "session.openedRemote");
  EXPECT_EQ(ServerMessage(M::ScreenClipboard{}).type(), "screen.clipboard");
  EXPECT_EQ(ServerMessage(M::RunOutput{}).type(), "run.output");
  EXPECT_EQ(ServerMessage(M::RunExit{}).type(), "run.exit");
  EXPECT_EQ(ServerMessage(M::CopyProgress{}).type(), "copy.progress");
}

// Every member a message writes, flattened records' fields included, is a name
// of the vocabulary.
TEST(ServerMessage, KeyVocabulary) {
  const auto keys = ServerMessage::keys();
  ASSERT_EQ(keys.size(), 45u);
  EXPECT_EQ(keys.front(), "type");
  const std::set<std::string_view> vocabulary(keys.begin(), keys.end());
  // Equal sizes rule out a name that is listed twice. A name left empty by accident would pass
  // here and be caught by the last check, since it would have to be used by some message.
  EXPECT_EQ(vocabulary.size(), keys.size());
  std::set<std::string_view> used;
  std::vector<ServerMessage> messages = samples::serverMessages();
  // Adds a message that certainly writes "failure", an optional member that stays out of the JSON
  // when empty.
  messages.push_back(M::PromptPolished{{.request = "r", .failure = "timeout"}});
  for (const ServerMessage& message : messages) {
    SCOPED_TRACE(message.type());
    // Inspects the encoded tree, and only its top level. Names inside nested records, such as
    // "efforts" within "hello", are not part of this vocabulary.
    const base::WireJSON object = wireEncode(message, WireCoding::kOptions);
    for (const base::WireJSONMember& member : *object.objectValue()) {
      EXPECT_TRUE(vocabulary.contains(member.key)) << member.key;
      // Inserts the view held by the vocabulary rather than member.key. The key's text belongs to
      // `object`, which is destroyed at the end of this round, while `used` is still read after
      // the loop.
      used.insert(*vocabulary.find(member.key));
    }
  }
  // Works in the other direction from the check in the loop: a listed name that no message writes
  // fails here, so a name has to leave the list together with its last use.
  EXPECT_EQ(used, vocabulary) << "every name is used by some sample";
}

// The member rules of each case, read from text: required, optional with its
// default, the one lenient member, and members the case does not read.
TEST(ServerMessage, MemberRules) {
  // The quotation marks are part of the string, so it can be spliced into JSON as a complete
  // string value. The next line holds the same UUID in parsed form for the expected messages.
  const std::string u = "\"C0FFEE00-1234-4ABC-9DEF-0123456789AB\"";
  const base::Uuid session = *base::Uuid::parse("C0FFEE00-1234-4ABC-9DEF-0123456789AB");
  // Name and JSON are owned strings here, because many rows join their text at run time and a
  // const char* would point into a temporary that is gone.
  struct Case {
    std::string name;
    std::string json;
    std::optional<ServerMessage> expected;  // nothing: fails
  };
  // Some rows only make sense in pairs. An "older" of the wrong kind fails "chat" but goes
  // unnoticed in "agentChat". A "shareEnded" reason of "kicked" falls back to the default, while
  // the number 1 fails, so tolerance covers unknown words and not wrong kinds; the phase of
  // "usageRefresh" has no such tolerance, and "paused" or "Done" fails. A "dropped" of 0 is read
  // as 0, not as nothing, although it would not be written again.
  const std::vector<Case> cases = {
      {"chatOlder without hasMore", R"({"type":"chatOlder","session":)" + u +
                                        R"(,"before":"B","segments":[]})",
       M::OlderChat{session, "B", {}, false}},
      {"chatOlder without before", R"({"type":"chatOlder","session":)" + u + R"(,"segments":[]})",
       std::nullopt},
      {"chat with older", R"({"type":"chat","session":)" + u +
                              R"(,"from":1,"segments":[],"total":1,"older":4})",
       M::Chat{session, {.from = 1, .total = 1, .older = 4}}},
      {"chat with older of the wrong kind", R"({"type":"chat","session":)" + u +
                                                R"(,"from":1,"segments":[],"total":1,"older":"4"})",
       std::nullopt},
      {"chat without total", R"({"type":"chat","session":)" + u + R"(,"from":1,"segments":[]})",
       std::nullopt},
      {"agentChat never reads older", R"({"type":"agentChat","session":)" + u +
                                          R"(,"agent":"a","from":0,"segments":[],"total":0,"older":"x"})",
       M::AgentChat{session, "a", {}}},
      {"agentChat without agent", R"({"type":"agentChat","session":)" + u +
                                      R"(,"from":0,"segments":[],"total":0})",
       std::nullopt},
      {"notice text of the wrong kind", R"({"type":"notice","text":5})", M::Notice{}},
      {"notice text without its code", R"({"type":"notice","message":"m","text":{"args":{}}})",
       M::Notice{"m", std::nullopt}},
      {"notice with an unknown code keeps it",
       R"({"type":"notice","message":"m","text":{"code":"future.code"}})",
       M::Notice{"m", WireText("future.code")}},
      {"notice message of the wrong kind", R"({"type":"notice","message":5})", std::nullopt},
      {"shareEnded without reason", R"({"type":"shareEnded","session":)" + u + "}",
       M::ShareEnded{{.session = session}}},
      {"shareEnded with another reason", R"({"type":"shareEnded","reason":"kicked","session":)" +
                                             u + "}",
       M::ShareEnded{{.session = session}}},
      {"shareEnded paused", R"({"type":"shareEnded","reason":"paused","session":)" + u + "}",
       M::ShareEnded{{.session = session, .reason = WireShareEnded::Reason::Paused}}},
      {"shareEnded reason not a string", R"({"type":"shareEnded","reason":1,"session":)" + u + "}",
       std::nullopt},
      {"shareEnded without session", R"({"type":"shareEnded"})", std::nullopt},
      {"shareResult without ok", R"({"type":"shareResult","email":"e","session":)" + u + "}",
       std::nullopt},
      {"shareResult refused", R"({"type":"shareResult","email":"e","ok":false,"reason":"limit","session":)" + u + "}",
       M::ShareResult{{.session = session, .email = "e", .reason = "limit"}}},
      {"netInvite", R"({"type":"netInvite","code":"varnel1.x","expiresAt":"2026-01-01T00:00:00Z"})",
       M::NetInvite{{.code = "varnel1.x", .expiresAt = "2026-01-01T00:00:00Z"}}},
      {"netInvite without expiresAt", R"({"type":"netInvite","code":"varnel1.x"})", std::nullopt},
      {"netLink with only a request", R"({"type":"netLink","request":"r"})", M::NetLink{"r"}},
      {"promptPolished with only a request", R"({"type":"promptPolished","request":"r"})",
       M::PromptPolished{{.request = "r"}}},
      {"promptPolished failure of the wrong kind",
       R"({"type":"promptPolished","request":"r","failure":false})", std::nullopt},
      {"unreachable without reason", R"({"type":"unreachable"})", M::Unreachable{}},
      {"usageRefresh", R"({"type":"usageRefresh","request":"r","phase":"failed"})",
       M::UsageRefresh{"r", WireUsageRefreshPhase::Failed}},
      {"usageRefresh with another phase", R"({"type":"usageRefresh","request":"r","phase":"paused"})",
       std::nullopt},
      {"usageRefresh phase in another letter case",
       R"({"type":"usageRefresh","request":"r","phase":"Done"})", std::nullopt},
      {"usageRefresh without phase", R"({"type":"usageRefresh","request":"r"})", std::nullopt},
      {"session.openedRemote with lower-case UUIDs",
       R"({"type":"session.openedRemote","request":"r","session":"c0ffee00-1234-4abc-9def-0123456789ab"})",
       M::RemoteSessionOpened{.request = "r", .session = session}},
      {"session.openedRemote with a session that is no UUID",
       R"({"type":"session.openedRemote","request":"r","session":"C0FFEE00"})", std::nullopt},
      {"screen.clipboard with only a request", R"({"type":"screen.clipboard","request":"r"})",
       M::ScreenClipboard{"r"}},
      {"screen.clipboard version with a fraction",
       R"({"type":"screen.clipboard","request":"r","version":1.5})", std::nullopt},
      {"feedbackResult without ok", R"({"type":"feedbackResult","request":"r"})", std::nullopt},
      {"run.output with a dropped count of 0", R"({"type":"run.output","run":"r","text":"","dropped":0})",
       M::RunOutput{"r", "", 0}},
      {"run.output without text", R"({"type":"run.output","run":"r"})", std::nullopt},
      {"files without error", R"({"type":"files","request":"r","path":"/","entries":[]})",
       M::Files{"r", "/", {}, std::nullopt}},
      {"files without entries", R"({"type":"files","request":"r","path":"/"})", std::nullopt},
      {"externalResumed without workspace",
       R"({"type":"externalResumed","id":)" + u + R"(,"session":)" + u + "}", std::nullopt},
      {"session carries its detail under detail only", R"({"type":"session","session":{"id":)" + u + "}}",
       std::nullopt},
      {"ports of the wrong kind", R"({"type":"ports","ports":{}})", std::nullopt},
      {"members of other cases are ignored",
       R"({"type":"unreachable","reason":"r","detail":5,"hello":null,"phase":"x"})",
       M::Unreachable{"r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ServerMessage::decode(c.json);
    // On a mismatch the output shows whichever side exists: the message that was decoded against
    // expectation, or the error that came instead of a message.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value())
        << (decoded.isOk() ? MUST(decoded.value().encoded()) : decoded.error().description());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

// Checks the written text alone and does not read it back, because several rows lose data on
// purpose: "agentChat" drops its older count, and "run.output" drops counts of 0 and -2.
TEST(ServerMessage, Writing) {
  // Parsed from lower-case text while the expected JSON has it in upper case, so the rows also
  // cover the letter case of written UUIDs.
  const base::Uuid session = *base::Uuid::parse("c0ffee00-1234-4abc-9def-0123456789ab");
  // Used by both the "chat" and the "agentChat" row, so the difference between their texts comes
  // from the case and not from the data. Its segments are left empty and appear as [].
  const ChatDelta delta{.from = 1, .total = 1, .older = 4};
  struct Case {
    const char* name;
    ServerMessage message;
    const char* json;
  };
  // Default-constructed payloads show which members are always present: "hasMore":false, an empty
  // "message" or "reason", "removed" for "shareEnded" and "failed" for "powerSetup". Optional
  // members left empty do not appear at all, such as "text" in both "promptPolished" and "notice".
  const Case cases[] = {
      {"chat: the delta beside type, in key order", M::Chat{session, delta},
       R"({"from":1,"older":4,"segments":[],"session":"C0FFEE00-1234-4ABC-9DEF-0123456789AB","total":1,"type":"chat"})"},
      {"agentChat: never older", M::AgentChat{session, "a", delta},
       R"({"agent":"a","from":1,"segments":[],"session":"C0FFEE00-1234-4ABC-9DEF-0123456789AB","total":1,"type":"agentChat"})"},
      {"run.output: a dropped count of 0 is left out", M::RunOutput{"r", "t", 0},
       R"({"run":"r","text":"t","type":"run.output"})"},
      {"run.output: a negative dropped count is left out", M::RunOutput{"r", "t", -2},
       R"({"run":"r","text":"t","type":"run.output"})"},
      {"run.output: a dropped count of 3", M::RunOutput{"r", "t", 3},
       R"({"dropped":3,"run":"r","text":"t","type":"run.output"})"},
      {"chatOlder: hasMore always", M::OlderChat{session, "b", {}, false},
       R"({"before":"b","hasMore":false,"segments":[],"session":"C0FFEE00-1234-4ABC-9DEF-0123456789AB","type":"chatOlder"})"},
      {"notice: an empty message is still written", M::Notice{},
       R"({"message":"","type":"notice"})"},
      {"unreachable: an empty reason is still written", M::Unreachable{},
       R"({"reason":"","type":"unreachable"})"},
      {"shareEnded: the reason always", M::ShareEnded{{.session = session}},
       R"({"reason":"removed","session":"C0FFEE00-1234-4ABC-9DEF-0123456789AB","type":"shareEnded"})"},
      {"netInvite: flat", M::NetInvite{{.code = "c", .expiresAt = "e"}},
       R"({"code":"c","expiresAt":"e","type":"netInvite"})"},
      {"promptPolished: flat, absent members left out", M::PromptPolished{{.request = "r", .failure = "timeout"}},
       R"({"failure":"timeout","request":"r","type":"promptPolished"})"},
      {"usageRefresh: the phase's raw text", M::UsageRefresh{"r", WireUsageRefreshPhase::Started},
       R"({"phase":"started","request":"r","type":"usageRefresh"})"},
      {"powerSetup: under result", M::PowerSetup{},
       R"({"result":{"outcome":"failed","steps":[]},"type":"powerSetup"})"},
      {"chatSearch: under result", M::ChatSearch{{.request = "r", .session = session}},
       R"({"result":{"partial":false,"request":"r","segments":[],"session":"C0FFEE00-1234-4ABC-9DEF-0123456789AB"},"type":"chatSearch"})"},
      {"historyHits: under result", M::HistoryHits{{.request = "r"}},
       R"({"result":{"done":false,"hits":[],"request":"r","truncated":false},"type":"historyHits"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MUST(c.message.encoded()), c.json);
  }
}

// The older count rides "chat" but never "agentChat": the same delta read back
// from each keeps it only in the first.
TEST(ServerMessage, OlderCountOnlyInChat) {
  const base::Uuid session = *base::Uuid::parse("C0FFEE00-1234-4ABC-9DEF-0123456789AB");
  const ChatDelta delta{.from = 2, .total = 2, .older = 9};
  // Goes through text in both directions, so the count has to survive writing as well as reading.
  const ServerMessage chat = MUST(ServerMessage::decode(MUST(ServerMessage(M::Chat{session, delta}).encoded())));
  const ServerMessage agent =
      MUST(ServerMessage::decode(MUST(ServerMessage(M::AgentChat{session, "a", delta}).encoded())));
  // The dereference relies on the decoded message still being a Chat, for which as() gives a
  // pointer to the payload.
  EXPECT_EQ(chat.as<M::Chat>()->delta.older, 9);
  // Compares with nothing rather than 0: the count is absent, which is a different state from a
  // known count of zero.
  EXPECT_EQ(agent.as<M::AgentChat>()->delta.older, std::nullopt);
}

// Pins the exact lower-case words, since a phase is matched by its text when read. Renaming one
// would make "usageRefresh" messages from nodes that use the old word fail to decode.
TEST(ServerMessage, UsageRefreshPhaseNames) {
  EXPECT_EQ(base::rawValue(WireUsageRefreshPhase::Started), "started");
  EXPECT_EQ(base::rawValue(WireUsageRefreshPhase::Done), "done");
  EXPECT_EQ(base::rawValue(WireUsageRefreshPhase::Failed), "failed");
}

}  // namespace
}  // namespace varnel::wire
