/*
 * Checks how a whole node state and a single workspace travel as JSON and when two states count as
 * different. Small builders supply a state with just the required fields, its exact JSON text and
 * a workspace with one session, and the tests change copies of these. Decoding is covered by round
 * trips and by a table that also compares the path reported for a failure. The equality tests
 * change one detail at a time, down to a field inside a session.
 */
#include "node/wire/state/wire_state.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// The ids are in upper case because they are pasted into expected JSON that must equal the
// encoder's output letter for letter.
constexpr const char* kNode = "00112233-4455-6677-8899-AABBCCDDEEFF";
constexpr const char* kWorkspace = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";
constexpr const char* kSession = "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F";

WireState minimalState() {
  // The parsed id is dereferenced without a check, so the constants above must stay well-formed
  // ids.
  return WireState{.nodeID = *base::Uuid::parse(kNode),
                   .nodeName = "작업실 PC",
                   .os = "Linux",
                   .setup = WireState::Setup::Ready};
}

// Written out by hand instead of being produced by the encoder, so that it can serve as
// independent evidence of the format.
std::string minimalJson() {
  return std::string(R"({"nodeID":")") + kNode +
         R"(","nodeName":"작업실 PC","os":"Linux","setup":"ready","workspaces":[]})";
}

WireWorkspace workspace() {
  return WireWorkspace{
      .id = *base::Uuid::parse(kWorkspace),
      .name = "app",
      .folderPath = "C:/work/app",
      .sessions = {WireSession{.id = *base::Uuid::parse(kSession), .title = "버그 고치기"}},
  };
}

TEST(WireState, MinimalStateHasOnlyTheRequiredKeys) {
  // The optional fields that are unset leave no trace, not even a null, while the empty workspaces
  // list is written because its key is required.
  EXPECT_EQ(encodeWire(minimalState()).value(), minimalJson());
  EXPECT_EQ(decodeWire<WireState>(minimalJson()).value(), minimalState());
}

TEST(WireState, EveryFieldRoundTrips) {
  // The optional fields of WireState are all given a value below. One left unset would compare
  // equal after the trip even if the field table had no entry for it, so a new field should be set
  // here too.
  WireState state = minimalState();
  state.claudeVersion = "2.1.3";
  state.account = "me@example.com";
  WireUsage usage;
  usage.week =
      WireLimit{.usedPercent = 12, .resetsAt = base::Date::fromMilliseconds(1700000000000)};
  state.usage = usage;
  WireWorkspace w = workspace();
  w.branch = "main";
  // The second workspace has no branch and no shells, so the list mixes elements with and without
  // optional keys.
  state.workspaces = {
      w, WireWorkspace{
             .id = *base::Uuid::parse(kNode), .name = "empty", .folderPath = "/home/me/empty"}};
  // The list holds a copy of w, so the shells are added to the element in the state; changing w at
  // this point would have no effect.
  state.workspaces[0].shells =
      std::vector<WireShell>{{.id = *base::Uuid::parse(kNode), .title = "PowerShell"}};
  state.setupTerminal = *base::Uuid::parse(kSession);
  state.shells = std::vector<WireShell>{{.id = *base::Uuid::parse(kSession), .title = "bash"}};
  WirePower power;
  power.keepAwake = WirePower::KeepAwake::Always;
  power.awakeNow = true;
  state.power = power;
  state.external = std::vector<WireExternalSession>{{.id = *base::Uuid::parse(kSession),
                                                     .folder = "C:\\work",
                                                     .title = "밖",
                                                     .lastActivity = "2026-03-01T09:30:00Z",
                                                     .running = true,
                                                     .busy = false}};
  state.onboarding = WireOnboarding{.version = 1, .pending = {"claude", "remote"}};
  state.access = WireAccess{.fullDisk = true};
  state.screen = WireScreenReadiness{.state = WireScreenReadiness::State::Ready};
  state.received = std::vector<WireReceivedShare>{{.id = "s1",
                                                   .owner = "Kim",
                                                   .node = "n1",
                                                   .machine = "Kim PC",
                                                   .session = *base::Uuid::parse(kSession),
                                                   .title = "함께 보기",
                                                   .role = WireShareRole::Write,
                                                   .state = WireShareState::Active,
                                                   .online = true}};
  // Session keys are carried as plain texts, so the form with a prefix here and the bare id below
  // must both come back unchanged.
  state.hidden = std::vector<std::string>{"ext:" + std::string(kSession)};
  state.muted = std::vector<std::string>{kSession};
  state.notices = std::vector<WireNotice>{
      {.id = WireNotice::idFor(*base::Uuid::parse(kNode), *base::Uuid::parse(kSession), 7),
       .session = *base::Uuid::parse(kSession),
       .kind = WireNotice::Kind::Finished,
       .title = "app · 작업실 PC",
       .body = "작업을 마쳤어요",
       .at = base::Date::fromMilliseconds(1700000000000),
       .bodyText = WireText::notice(WireText::Code::NoticeFinished, std::nullopt)}};
  state.seenNotices = std::vector<std::string>{"a/b/1", "a/b/2"};

  auto decoded = decodeWire<WireState>(encodeWire(state).value());
  // Stops before value() is used and prints the reason for the failure.
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), state);
}

TEST(WireState, EmptyListIsWrittenAndDiffersFromAbsent) {
  WireState state = minimalState();
  state.hidden = std::vector<std::string>{};
  const std::string text = encodeWire(state).value();
  // The optional holds a list that happens to be empty, which is written as [] and must not be
  // dropped like an unset one.
  EXPECT_NE(text.find(R"("hidden":[])"), std::string::npos) << text;
  // Going from no list to an empty list therefore counts as a change of state.
  EXPECT_NE(state, minimalState());
  EXPECT_EQ(decodeWire<WireState>(text).value(), state);
}

TEST(WireState, ReadingRules) {
  const std::string id = kNode;
  // The text ends in a comma with its object still open, so each row has to supply the remaining
  // keys and the closing brace.
  const std::string head = R"({"nodeID":")" + id + R"(","nodeName":"n","os":"Linux",)";
  struct Case {
    const char* name;
    std::string json;
    std::string path;  // where the failure is reported; empty when it reads
  };
  // Paths join keys with dots and put list positions in brackets, counted from 0. For a missing
  // key the path names that key, as in workspaces[0].sessions. A null fails in the required
  // "setup" but reads as absent in the optional "hidden". The longest row shows a bad text four
  // levels down failing the entire state, with no attempt to skip the broken session.
  const Case cases[] = {
      {"without workspaces", head + R"("setup":"ready"})", "workspaces"},
      {"unknown setup", head + R"("setup":"installing","workspaces":[]})", "setup"},
      {"setup in other case", head + R"("setup":"Ready","workspaces":[]})", "setup"},
      {"null in a required key", head + R"("setup":null,"workspaces":[]})", "setup"},
      {"unknown key is ignored", head + R"("setup":"checking","workspaces":[],"x":{"y":1}})", ""},
      {"hidden null reads as absent",
       head + R"("setup":"notInstalled","workspaces":[],)"
              R"("hidden":null})",
       ""},
      {"hidden holding a number",
       head + R"("setup":"notLoggedIn","workspaces":[],)"
              R"("hidden":[1]})",
       "hidden[0]"},
      {"bad setup terminal id",
       head + R"("setup":"ready","workspaces":[],)"
              R"("setupTerminal":"term-1"})",
       "setupTerminal"},
      {"workspace without sessions",
       head + R"("setup":"ready","workspaces":[{"id":")" + id +
           R"(","name":"a","folderPath":"/a"}]})",
       "workspaces[0].sessions"},
      {"a broken outside session fails the whole state",
       head + R"("setup":"ready","workspaces":[],"external":[{"title":"x"}]})", "external[0].id"},
      {"a broken session fails the whole state",
       head + R"("setup":"ready","workspaces":[{"id":")" + id +
           R"(","name":"a","folderPath":"/a","sessions":[{"id":")" + id +
           R"(","title":"t","display":{"state":"paused"},"runningAgents":0,)"
           R"("starting":false}]}]})",
       "workspaces[0].sessions[0].display.state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireState>(c.json);
    // An empty path doubles as the expectation that the text can be read, so one column covers
    // both outcomes.
    ASSERT_EQ(decoded.isOk(), c.path.empty());
    if (decoded.isError()) {
      EXPECT_EQ(decoded.error().path, c.path);
    }
  }
}

TEST(WireState, ANoticeMovedInTimeChangesTheState) {
  WireState a = minimalState();
  a.notices = std::vector<WireNotice>{{.id = "n/s/1",
                                       .session = *base::Uuid::parse(kSession),
                                       .title = "t",
                                       .body = "b",
                                       .at = base::Date::fromMilliseconds(1000)}};
  // The copy owns its own list of notices, so the edit below leaves a untouched.
  WireState b = a;
  EXPECT_EQ(a, b);
  (*b.notices)[0].at = base::Date::fromMilliseconds(1001);
  // One millisecond, from 1000 to 1001, is enough to make the states differ although the notice
  // keeps its id and texts.
  EXPECT_NE(a, b);
}

TEST(WireState, EqualityIsOrderSensitive) {
  WireState a = minimalState();
  WireState b = minimalState();
  a.muted = std::vector<std::string>{"x", "y"};
  b.muted = std::vector<std::string>{"y", "x"};
  // The same two keys in another order make the states unequal, so a list built in a varying order
  // would look like a change.
  EXPECT_NE(a, b);
  // Makes the states equal again, so that the session edit further down is the only difference
  // left when they are compared.
  b.muted = a.muted;
  EXPECT_EQ(a, b);
  a.workspaces = {workspace()};
  b.workspaces = {workspace()};
  b.workspaces[0].sessions[0].display.state = WireDisplay::State::Working;
  EXPECT_NE(a, b) << "a change deep inside a session summary changes the state";
}

TEST(WireWorkspace, DecodedWithoutOptionalKeysEqualsConstructed) {
  const std::string json = std::string(R"({"folderPath":"C:/work/app","id":")") + kWorkspace +
                           R"(","name":"app","sessions":[]})";
  WireWorkspace expected = workspace();
  // Removing the session keeps its own keys out of the expected text, which then shows just those
  // of the workspace.
  expected.sessions.clear();
  // folderPath comes first although the field table starts with id, so the order of the table does
  // not decide the order of the keys. The unset branch and shells are not written.
  EXPECT_EQ(encodeWire(expected).value(), json);
  EXPECT_EQ(decodeWire<WireWorkspace>(json).value(), expected);
}

}  // namespace
}  // namespace varnel::wire
