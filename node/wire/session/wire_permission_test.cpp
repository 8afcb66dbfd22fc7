/*
 * Checks the JSON form of permission cards by exact text, by round trips and by a table of
 * accepted and refused inputs, then checks the predicates for remote cards. The helpers at the top
 * supply one small card as a value and as text. Tests start from that pair and change one thing,
 * so a failure points at the field concerned.
 */
#include "node/wire/session/wire_permission.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// The upper-case form is what encoding writes, and the exact text comparisons depend on it. The
// Reading test also relies on its length of 36 characters when it swaps in another id.
const char* kId = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";

// Sets the required members and leaves `answerableQuestion` at its default of false, so it matches
// the text of minimalJson. Dereferencing the parse result needs kId to be a valid UUID.
WirePermission minimalCard() {
  return WirePermission{.id = *base::Uuid::parse(kId),
                        .toolName = "Bash",
                        .displayName = "Bash",
                        .title = "",
                        .input = base::WireJSON::object()};
}

// Built member by member: these records have members without default initialisers.
WireRemoteRequest remoteRequest() {
  // `task` is left unset although its key is required on reading, so the round trip works only
  // because the encoder writes required members even when nothing was assigned to them.
  WireRemoteRequest request;
  request.machine = "m1";
  request.machineName = "서재 PC";
  request.folder = "C:/work";
  WireRemoteRequest::File file;
  file.path = "C:/a";
  file.size = 10;
  request.files = std::vector{file};
  return request;
}

WireShareGate shareGate() {
  WireShareGate gate;
  gate.tool = "mcp__varnel__run";
  gate.summary = "요약";
  return gate;
}

// The keys stand in alphabetical order because encoded output is compared with this text character
// by character. `extra` has to begin with a comma, as in `,"ownerOnly":"true"`. It lands after
// "toolName", out of sorted order, so text with an extra part suits decoding rather than
// comparison with encoded output.
std::string minimalJson(const std::string& extra = "") {
  return std::string(R"({"answerableQuestion":false,"displayName":"Bash","id":")") + kId +
         R"(","input":{},"title":"","toolName":"Bash")" + extra + "}";
}

TEST(WirePermission, MinimalCardHasSixKeys) {
  // Comparing the whole text also proves that no optional key is written, not even as null.
  EXPECT_EQ(encodeWire(minimalCard()).value(), minimalJson());
  EXPECT_EQ(decodeWire<WirePermission>(minimalJson()).value(), minimalCard());
}

TEST(WirePermission, OptionalFieldsAreWrittenOnlyWhenPresent) {
  WirePermission owner = minimalCard();
  // An optional that holds false is present, so the key must appear. Its sorted place is between
  // "input" and "title", which is why the expected text is spelled out instead of using the
  // `extra` argument.
  owner.ownerOnly = false;
  EXPECT_EQ(encodeWire(owner).value(),
            std::string(R"({"answerableQuestion":false,"displayName":"Bash","id":")") + kId +
                R"(","input":{},"ownerOnly":false,"title":"","toolName":"Bash"})");
  WirePermission noQuestions = minimalCard();
  // The optional is engaged but its list is empty. It has to be written as [] and come back as an
  // empty list, since equality tells it apart from an absent one.
  noQuestions.questions = std::vector<WireQuestion>{};
  EXPECT_NE(encodeWire(noQuestions).value().find(R"("questions":[])"), std::string::npos);
  EXPECT_NE(noQuestions, minimalCard());
  EXPECT_EQ(decodeWire<WirePermission>(encodeWire(noQuestions).value()).value(), noQuestions);
}

// Gives every member of the card a value, so a key missing from the field table, or bound to the
// wrong member, shows up as an unequal card. When the card gains a member, set it here too, or the
// round trip says nothing about it.
TEST(WirePermission, EveryFieldRoundTrips) {
  base::WireJSON input = base::WireJSON::object();
  // Mixes a string, an array and an integer to show that `input` keeps its structure and value
  // kinds.
  input.set("machine", base::WireJSON::string("m1"));
  input.set("paths",
            base::WireJSON::array({base::WireJSON::string("C:/a"), base::WireJSON::integer(3)}));
  WirePermission card{
      .id = *base::Uuid::parse(kId),
      .agentID = "agent-1",
      .toolName = "AskUserQuestion",
      .displayName = "질문",
      .title = "어느 쪽으로 할까요?",
      .command = "ls -la",
      .diff = std::vector<WireHunk>{{.newStart = 1,
                                     .lines = {{.kind = WireDiffLine::Kind::Added, .text = "x"}}}},
      .input = input,
      .questions =
          std::vector<WireQuestion>{
              {.question = "색?",
               .header = "색",
               .options = {{.label = "빨강"}, {.label = "파랑", .description = "차분한"}},
               .multiSelect = true}},
      .answerableQuestion = true,
      .plan = WirePlan{.text = "# 계획", .path = "C:/plans/p.md"},
      .detail = "두 줄\n설명",
      .kind = std::string(WirePermission::remoteFilesKind),
      .remote = remoteRequest(),
      .titleText = WireText::remoteRunTitle("서재 PC", "dir"),
      .ownerOnly = true,
      .shareGate = shareGate(),
  };
  EXPECT_EQ(decodeWire<WirePermission>(encodeWire(card).value()).value(), card);
}

TEST(WirePermission, Reading) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Kept apart from minimalJson so that a row can leave out one required key while the others stay
  // in place.
  const std::string id = std::string(R"("id":")") + kId + R"(")";
  // Each refused row breaks one rule, so its result cannot come from another fault. The id rows
  // call minimalJson twice, and the offset found in one copy fits the other because both texts are
  // identical. An array is accepted as `input`, which shows that any JSON value but null will do.
  const Case cases[] = {
      {"without answerableQuestion",
       "{" + id + R"(,"toolName":"t","displayName":"d","title":"","input":{}})", false},
      {"without input",
       "{" + id + R"(,"toolName":"t","displayName":"d","title":"","answerableQuestion":false})",
       false},
      {"input null",
       "{" + id +
           R"(,"toolName":"t","displayName":"d","title":"","input":null,"answerableQuestion":false})",
       false},
      {"input of any JSON kind",
       "{" + id +
           R"(,"toolName":"t","displayName":"d","title":"","input":[1,"a"],"answerableQuestion":false})",
       true},
      {"id that is no UUID", minimalJson().replace(minimalJson().find(kId), 36, "nope"), false},
      {"lower-case id",
       minimalJson().replace(minimalJson().find(kId), 36, "1f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8"),
       true},
      {"ownerOnly as a string", minimalJson(R"(,"ownerOnly":"true")"), false},
      {"question without options",
       minimalJson(R"(,"questions":[{"question":"q","multiSelect":false}])"), false},
      {"question without multiSelect",
       minimalJson(R"(,"questions":[{"question":"q","options":[]}])"), false},
      {"option without label",
       minimalJson(R"(,"questions":[{"question":"q","options":[{}],"multiSelect":false}])"), false},
      {"plan without text", minimalJson(R"(,"plan":{"path":"p"})"), false},
      {"bad diff line", minimalJson(R"(,"diff":[{"lines":[{"kind":"gone","text":""}]}])"), false},
      {"bad remote request", minimalJson(R"(,"remote":{"machine":"m"})"), false},
      {"bad share gate", minimalJson(R"(,"shareGate":{"summary":"s"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeWire<WirePermission>(c.json);
    // The error text is read only when decoding failed. EXPECT rather than ASSERT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(decoded.isOk(), c.ok) << (decoded.isError() ? decoded.error().description() : "");
  }
}

TEST(WirePermission, NullsAndUnknownKeysReadAsAbsent) {
  // Unknown keys sit at each level: "x" in an option, "y" in a question and "future" in the card.
  // The nulls for `plan` and `titleText` must leave those members absent.
  const std::string json =
      minimalJson(R"(,"plan":null,"questions":[{"question":"q","options":[{"label":"a","x":1}],)"
                  R"("multiSelect":false,"y":2}],"future":{"z":[]},"titleText":null)");
  WirePermission expected = minimalCard();
  expected.questions = std::vector<WireQuestion>{{.question = "q", .options = {{.label = "a"}}}};
  EXPECT_EQ(decodeWire<WirePermission>(json).value(), expected);

  // Nested records can also be coded on their own, with the same rule that an absent `description`
  // writes no key.
  const WireQuestion::Option option{.label = "네"};
  EXPECT_EQ(encodeWire(option).value(), R"({"label":"네"})");
  EXPECT_EQ(decodeWire<WireQuestion::Option>(encodeWire(option).value()).value(), option);
  EXPECT_EQ(decodeWire<WirePlan>(R"({"text":"t","path":null,"extra":true})").value(),
            (WirePlan{.text = "t"}));
}

TEST(WirePermission, RemoteFamilies) {
  const WireRemoteRequest request = remoteRequest();
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    bool withRemote;
    bool session;
    bool files;
  };
  // The rows cover both halves of the predicates: the right kind without a request is false, and
  // so is a request under another kind or under none.
  const Case cases[] = {
      {"session with request", "remoteSession", true, true, false},
      {"session without request", "remoteSession", false, false, false},
      {"files with request", "remoteFiles", true, false, true},
      {"request under another kind", "shareGate", true, false, false},
      {"request without kind", std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WirePermission card = minimalCard();
    card.kind = c.kind;
    if (c.withRemote) card.remote = request;
    EXPECT_EQ(card.isRemoteSession(), c.session);
    EXPECT_EQ(card.isRemoteFiles(), c.files);
  }
  // These strings travel in `toolName` and `kind`, so changing one would break peers that compare
  // with the old spelling.
  EXPECT_EQ(WirePermission::terminalPromptTool, "TerminalPrompt");
  EXPECT_EQ(WirePermission::remoteSessionKind, "remoteSession");
  EXPECT_EQ(WirePermission::remoteFilesKind, "remoteFiles");
  EXPECT_EQ(WirePermission::shareGateKind, "shareGate");
}

}  // namespace
}  // namespace varnel::wire
