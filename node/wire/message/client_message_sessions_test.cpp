// Client messages about sessions, chat, permission answers and terminals.

#include <gtest/gtest.h>

#include "node/wire/message/client_message.h"
#include "node/wire/message/client_message_test_support.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using namespace client_message_test;
using M = ClientMessage;
using D = M::Decision;

const std::string S(kSessionText);
// The text form of kOther, used as the request id so that a swap of session and request would
// show. In the expressions below a bare R is this string, while an R directly followed by a quote
// starts a raw literal.
const std::string R(kOtherText);

TEST(ClientMessageSessions, Writes) {
  // Whether a false, zero or empty value is written depends on the field and not on its being
  // lenient: discardMemos and limit are plain values and appear as false and 0, whereas have and
  // page are optionals and vanish when unset, leaving Focus{} with only its type. The terminal
  // input is built with an explicit length of 3, since a string made from the pointer alone would
  // stop at the zero byte and hold just "a". Its bytes 61 00 FF come out as "YQD/".
  const WriteCase cases[] = {
      {"lenient flags are written also when false", M::CloseSession{kSession, false},
       R"({"discardMemos":false,"session":")" + S + R"(","type":"session.close"})"},
      {"workspace.remove", M::RemoveWorkspace{kSession, true},
       R"({"discardMemos":true,"type":"workspace.remove","workspace":")" + S + R"("})"},
      {"chat.older writes its limit", M::OlderChat{kSession, "seg-1", 0},
       R"({"before":"seg-1","limit":0,"session":")" + S + R"(","type":"chat.older"})"},
      {"focus on nothing", M::Focus{}, R"({"type":"focus"})"},
      {"focus", M::Focus{kSession, WireChatHave{.count = 2, .last = "b"}, 1},
       R"({"have":{"count":2,"last":"b"},"page":1,"session":")" + S + R"(","type":"focus"})"},
      {"files", M::Send{kSession, "hi", std::vector<WireAttachedFile>{{"C:/a", "@a"}}},
       R"({"files":[{"mention":"@a","path":"C:/a"}],"session":")" + S +
           R"(","text":"hi","type":"session.send"})"},
      {"terminal input as Base64", M::TerminalInput{kSession, std::string("a\0\xff", 3)},
       R"({"data":"YQD/","session":")" + S + R"(","type":"terminal.input"})"},
      {"empty terminal input", M::TerminalInput{kSession, ""},
       R"({"data":"","session":")" + S + R"(","type":"terminal.input"})"},
      {"terminal.resize", M::TerminalResize{kSession, 80, 24, std::nullopt},
       R"({"cols":80,"rows":24,"session":")" + S + R"(","type":"terminal.resize"})"},
      {"agent.focus without agent", M::FocusAgent{kSession, std::nullopt, std::nullopt},
       R"({"session":")" + S + R"(","type":"agent.focus"})"},
  };
  expectWrites(cases);
}

TEST(ClientMessageSessions, Reads) {
  // The cases pair the ways of reading a member. A fractional "limit" falls back to 0 because it
  // is lenient, but a fractional "cols" fails the message because it is needed. A null session in
  // "focus" counts as absent, while the number 5 fails. Being needed does not mean being
  // non-empty, so a rename to "" is read. A single file that does not read costs the whole list,
  // not only itself, and the message still decodes with its text.
  const ReadCase cases[] = {
      {"files of the wrong kind are dropped",
       R"({"type":"session.send","session":")" + S + R"(","text":"t","files":5})",
       M::Send{kSession, "t", std::nullopt}},
      {"one bad file drops the whole list",
       R"({"type":"session.send","session":")" + S +
           R"(","text":"t","files":[{"path":"a","mention":"@a"},{"path":1}]})",
       M::Send{kSession, "t", std::nullopt}},
      {"send without text", R"({"type":"session.send","session":")" + S + R"("})", std::nullopt},
      {"send with a session that is no UUID", R"({"type":"session.send","session":"x","text":"t"})",
       std::nullopt},
      {"lower-case UUID", R"({"type":"session.restart","session":"aaaaaaaa-2222-3333-4444-555555555555"})",
       M::RestartSession{*base::Uuid::parse("AAAAAAAA-2222-3333-4444-555555555555")}},
      {"chat.older without limit", R"({"type":"chat.older","session":")" + S + R"(","before":"b"})",
       M::OlderChat{kSession, "b", 0}},
      {"chat.older with a text limit",
       R"({"type":"chat.older","session":")" + S + R"(","before":"b","limit":"ten"})",
       M::OlderChat{kSession, "b", 0}},
      {"chat.older with a fractional limit",
       R"({"type":"chat.older","session":")" + S + R"(","before":"b","limit":2.5})",
       M::OlderChat{kSession, "b", 0}},
      {"session.close with only its session",
       R"({"type":"session.close","session":")" + S + R"("})", M::CloseSession{kSession, false}},
      {"discardMemos of the wrong kind", R"({"type":"session.close","session":")" + S +
                                             R"(","discardMemos":"yes"})",
       M::CloseSession{kSession, false}},
      {"focus with a bad have and page",
       R"({"type":"focus","session":")" + S + R"(","have":{"count":"x"},"page":[]})",
       M::Focus{kSession, std::nullopt, std::nullopt}},
      {"focus with a session of the wrong kind", R"({"type":"focus","session":5})", std::nullopt},
      {"focus with a null session", R"({"type":"focus","session":null})", M::Focus{}},
      {"presence without attentive", R"({"type":"presence","active":false})",
       M::Presence{false, std::nullopt}},
      {"presence without active", R"({"type":"presence","attentive":true})", std::nullopt},
      {"attentive of the wrong kind", R"({"type":"presence","active":true,"attentive":"y"})",
       std::nullopt},
      {"rename to the empty title", R"({"type":"session.rename","session":")" + S +
                                         R"(","title":""})",
       M::RenameSession{kSession, ""}},
      {"session.hide", R"({"type":"session.hide","key":"ext:)" + S + R"("})",
       M::HideSession{"ext:" + S}},
      {"terminal.resize without rows", R"({"type":"terminal.resize","session":")" + S +
                                            R"(","cols":80})",
       std::nullopt},
      {"terminal.resize with fractional cols",
       R"({"type":"terminal.resize","session":")" + S + R"(","cols":80.5,"rows":24})",
       std::nullopt},
  };
  expectReads(cases);
}

TEST(ClientMessageSessions, PermissionDecisions) {
  // Holds a valid session and request and ends in a comma, so each case adds its decision and the
  // closing brace. A case that fails can then fail only by what it adds.
  const std::string head = R"({"type":"permission.answer","session":")" + S +
                           R"(","request":")" + R + R"(",)";
  // Builds the expected message around a decision. The decision is set after the ids because the
  // initializer leaves it at its default, which is Terminal.
  const auto answer = [](const D::Value& decision) {
    M::Answer out{.session = kSession, .request = kOther};
    out.decision.value = decision;
    return ClientMessage(out);
  };
  // Three outcomes are kept apart here. A known decision with its member gives that case, a known
  // one without its required member fails, and a text that is no decision gives Terminal. So
  // "approvePlan" without a mode is an error and does not fall back to the terminal.
  const ReadCase reads[] = {
      {"allow", head + R"("decision":"allow"})", answer(D::Allow{})},
      {"deny", head + R"("decision":"deny","mode":"x"})", answer(D::Deny{})},
      {"answers", head + R"("decision":"answers","answers":{"Q?":"A","R?":""}})",
       answer(D::Answers{{{"Q?", "A"}, {"R?", ""}}})},
      {"answers without answers", head + R"("decision":"answers"})", std::nullopt},
      {"answers that are not all texts", head + R"("decision":"answers","answers":{"Q":1}})",
       std::nullopt},
      {"approvePlan", head + R"("decision":"approvePlan","mode":"acceptEdits"})",
       answer(D::ApprovePlan{"acceptEdits"})},
      {"approvePlan without mode", head + R"("decision":"approvePlan"})", std::nullopt},
      {"keepPlanning without feedback", head + R"("decision":"keepPlanning"})",
       answer(D::KeepPlanning{""})},
      {"keepPlanning", head + R"("decision":"keepPlanning","feedback":"shorter"})",
       answer(D::KeepPlanning{"shorter"})},
      {"keepPlanning with feedback of the wrong kind",
       head + R"("decision":"keepPlanning","feedback":3})", std::nullopt},
      {"terminal", head + R"("decision":"terminal"})", answer(D::Terminal{})},
      {"an unknown decision defers to the terminal", head + R"("decision":"maybe"})",
       answer(D::Terminal{})},
      {"decisions compare exactly", head + R"("decision":"Allow"})", answer(D::Terminal{})},
      {"no decision", head + R"("x":1})", std::nullopt},
      {"a decision that is no text", head + R"("decision":true})", std::nullopt},
      {"no request", R"({"type":"permission.answer","session":")" + S +
                         R"(","decision":"allow"})",
       std::nullopt},
  };
  expectReads(reads);

  // One tail serves all the expected texts because keys are written in alphabetical order:
  // "answers", "decision", "feedback" and "mode" all sort before "request", and "session" and
  // "type" come after it. A decision member whose name sorts after "request" would not fit this
  // tail.
  const std::string ids = R"(","session":")" + S + R"(","type":"permission.answer"})";
  const WriteCase writes[] = {
      {"allow", answer(D::Allow{}), R"({"decision":"allow","request":")" + R + ids},
      {"answers", answer(D::Answers{{{"Q?", "A"}}}),
       R"({"answers":{"Q?":"A"},"decision":"answers","request":")" + R + ids},
      {"approvePlan", answer(D::ApprovePlan{"plan"}),
       R"({"decision":"approvePlan","mode":"plan","request":")" + R + ids},
      {"empty feedback is written", answer(D::KeepPlanning{""}),
       R"({"decision":"keepPlanning","feedback":"","request":")" + R + ids},
      {"terminal", answer(D::Terminal{}), R"({"decision":"terminal","request":")" + R + ids},
  };
  expectWrites(writes);

  // An unknown decision is written back as "terminal".
  const auto maybe = ClientMessage::decode(head + R"("decision":"maybe"})");
  // ASSERT and not EXPECT, so that the test ends here if decoding failed and value() is not called
  // on a failed result.
  ASSERT_TRUE(maybe.isOk());
  EXPECT_EQ(MUST(maybe.value().encoded()), R"({"decision":"terminal","request":")" + R + ids);
  // Nobody's decision allows nothing.
  EXPECT_EQ(D{}, D{D::Terminal{}});
}

TEST(ClientMessageSessions, TerminalInputIsStrictBase64) {
  const std::string head = R"({"type":"terminal.input","session":")" + S + R"(",)";
  // Empty data and missing data are different things: "data":"" is a message with no bytes, but a
  // message without the member does not decode.
  const ReadCase cases[] = {
      {"bytes", head + R"("data":"YQD/"})", M::TerminalInput{kSession, std::string("a\0\xff", 3)}},
      {"empty", head + R"("data":""})", M::TerminalInput{kSession, ""}},
      {"missing data", head + R"("x":1})", std::nullopt},
      {"missing data, no session either", R"({"type":"terminal.input"})", std::nullopt},
      {"data of the wrong kind", head + R"("data":12})", std::nullopt},
  };
  expectReads(cases);

  // In turn: a space inside, a line feed and a CR LF at the end, a leading space, missing padding,
  // padding in the middle, a character of the URL alphabet, and unused bits that are not zero. For
  // the last, "a" encodes as "YQ=="; "YR==" would give the same byte but sets a bit that has to be
  // zero. The doubled backslashes leave escapes for the JSON parser, so the text is valid JSON and
  // the white space reaches the Base64 decoder.
  for (const char* bad : {"YQ D/", "YQD/\\n", "YQD/\\r\\n", "\\u0020YQD/", "YQD", "YQ==YQ==", "YQD_", "YR=="}) {
    SCOPED_TRACE(bad);
    const base::DecodeError error = failureOf(head + R"("data":")" + bad + R"("})");
    // The path and the message together show that the failure came from the Base64 check and not
    // from the JSON parser or the session.
    EXPECT_EQ(error.path, "data");
    EXPECT_EQ(error.message, M::kNotBase64);
  }
}

// Files absent and files empty are two different messages, though both are
// written the same way.
TEST(ClientMessageSessions, AbsentAndEmptyFilesDiffer) {
  const ClientMessage absent = M::Send{kSession, "t", std::nullopt};
  // The vector is spelled out because plain braces would make an empty optional, the same as
  // absent.
  const ClientMessage empty = M::Send{kSession, "t", std::vector<WireAttachedFile>{}};
  EXPECT_NE(absent, empty);
  EXPECT_EQ(MUST(absent.encoded()), MUST(empty.encoded()));
  // Writing and reading back is therefore not exact for this message: an empty list returns as no
  // list. Code that compares a message with its decoded copy has to allow for that.
  EXPECT_EQ(MUST(ClientMessage::decode(MUST(empty.encoded()))), absent);
}

TEST(ClientMessageSessions, FailureNamesTheMember) {
  // The title is valid here, so only the session can be at fault.
  EXPECT_EQ(failureOf(R"({"type":"session.rename","session":"nope","title":"t"})").path,
            "session");
  // A missing member is named as well, although its key does not occur in the text.
  EXPECT_EQ(failureOf(R"({"type":"session.rename","session":")" + S + R"("})").path, "title");
  // Both members have the wrong kind, but "have" is lenient and raises no failure, so the error
  // names "session" even though "have" comes first in the text.
  EXPECT_EQ(failureOf(R"({"type":"focus","have":5,"session":[]})").path, "session");
}

}  // namespace
}  // namespace varnel::wire
