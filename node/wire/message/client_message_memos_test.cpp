// Client messages about memos, searches, history, shares, outside sessions,
// session groups, onboarding and feedback.

#include <gtest/gtest.h>

#include "node/wire/message/client_message.h"
#include "node/wire/message/client_message_test_support.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using namespace client_message_test;
using M = ClientMessage;

// A std::string and not a character pointer, because the cases join it to raw literals with +,
// which two pointers do not allow. Each literal before it ends in the quote that opens the JSON
// string, and the one after it begins with the quote that closes it.
const std::string S(kSessionText);

TEST(ClientMessageMemos, Writes) {
  // The expected texts have their keys in alphabetical order, "type" among them, whatever the
  // order of the table's rows or of the struct's fields: a group built as id, name, items is
  // expected as id, items, name. An empty list and an absent one differ here. SearchChat with an
  // empty vector writes "ids":[], with nullopt it writes no "ids", and the required "steps" is
  // written as [] when there are none.
  const WriteCase cases[] = {
      {"external.open without id", M::OpenExternal{}, R"({"type":"external.open"})"},
      {"takeover writes whenIdle also when false", M::TakeoverExternal{kSession, false},
       R"({"id":")" + S + R"(","type":"external.takeover","whenIdle":false})"},
      {"history.open without place", M::OpenHistory{"h", kSession, std::nullopt, std::nullopt},
       R"({"conversation":")" + S + R"(","request":"h","type":"history.open"})"},
      {"an empty id list is kept", M::SearchChat{"q", kSession, "x", std::vector<std::string>{}},
       R"({"ids":[],"query":"x","request":"q","session":")" + S + R"(","type":"chat.search"})"},
      {"no id list", M::SearchChat{"q", kSession, "x", std::nullopt},
       R"({"query":"x","request":"q","session":")" + S + R"(","type":"chat.search"})"},
      {"share.add", M::AddShare{kSession, "f@example.com", WireShareRole::Write},
       R"({"email":"f@example.com","role":"write","session":")" + S + R"(","type":"share.add"})"},
      {"no steps", M::CompleteOnboarding{}, R"({"steps":[],"type":"onboarding.complete"})"},
      {"groups.set", M::SetSessionGroups{{{"g", "n", {"a"}}}, 3},
       R"({"baseVersion":3,"groups":[{"id":"g","items":["a"],"name":"n"}],"type":"groups.set"})"},
  };
  expectWrites(cases);
}

TEST(ClientMessageMemos, Reads) {
  // The prefix ends in a comma, so each case must add at least one member and the closing brace.
  // That is why the case without a role adds "x":0: the text stays valid JSON and only the missing
  // role can fail it.
  const std::string share = R"({"type":"share.add","session":")" + S + R"(","email":"f@e",)";
  // An expected std::nullopt means that the text must not decode. The role cases show where the
  // line runs: "owner" and "WRITE" are texts other than the exact "write" and give Read, whereas
  // the number 2 or no role at all fails the message. A nested value that does not read fails the
  // whole message too, as the group with an id alone does.
  const ReadCase cases[] = {
      {"external.open alone", R"({"type":"external.open"})", M::OpenExternal{}},
      {"external.open with an id that is no UUID", R"({"type":"external.open","id":"x"})",
       std::nullopt},
      {"takeover without whenIdle", R"({"type":"external.takeover","id":")" + S + R"("})",
       M::TakeoverExternal{kSession, false}},
      {"a role other than write is read", share + R"("role":"owner"})",
       M::AddShare{kSession, "f@e", WireShareRole::Read}},
      {"write", share + R"("role":"write"})", M::AddShare{kSession, "f@e", WireShareRole::Write}},
      {"a role that is no text", share + R"("role":2})", std::nullopt},
      {"no role", share + R"("x":0})", std::nullopt},
      {"share.role with a role in capitals",
       R"({"type":"share.role","session":")" + S + R"(","account":"a","role":"WRITE"})",
       M::SetShareRole{kSession, "a", WireShareRole::Read}},
      {"history.open alone", R"({"type":"history.open","request":"h","conversation":")" + S + R"("})",
       M::OpenHistory{"h", kSession, std::nullopt, std::nullopt}},
      {"history.open with a text offset",
       R"({"type":"history.open","request":"h","conversation":")" + S + R"(","offset":"4"})",
       std::nullopt},
      {"groups.refresh ignores groups", R"({"type":"groups.refresh","groups":5})",
       M::RefreshSessionGroups{}},
      {"groups.set without baseVersion", R"({"type":"groups.set","groups":[]})", std::nullopt},
      {"groups.set with a group that does not read",
       R"({"type":"groups.set","groups":[{"id":"g"}],"baseVersion":1})", std::nullopt},
      {"onboarding.complete without steps", R"({"type":"onboarding.complete"})", std::nullopt},
      {"onboarding.complete with no steps", R"({"type":"onboarding.complete","steps":[]})",
       M::CompleteOnboarding{}},
      {"memo.add without add", R"({"type":"memo.add","session":")" + S + R"("})", std::nullopt},
      {"memo.add with an add of no known case",
       R"({"type":"memo.add","session":")" + S + R"(","add":{"x":1}})", std::nullopt},
      {"memo.edit", R"({"type":"memo.edit","session":")" + S + R"(","edit":{"remove":"p"}})",
       M::EditMemo{kSession, WireMemoEdit{WireMemoEdit::Remove{"p"}}}},
      {"feedback.send without feedback", R"({"type":"feedback.send"})", std::nullopt},
      {"chat.search with ids of the wrong kind",
       R"({"type":"chat.search","request":"q","session":")" + S + R"(","query":"x","ids":"a"})",
       std::nullopt},
  };
  expectReads(cases);
}

}  // namespace
}  // namespace varnel::wire
