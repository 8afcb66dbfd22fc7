// Every enumeration that the node reads leniently, checked where a real message
// carries it: the value is replaced in a whole encoded message by a text that is
// none of its raw values, the message is read and written again, and the written
// value must be the fallback (or absent, for the few that fall back to nothing).
// The values that instead turn the whole message into its unknown case are rows
// of the same table. A value that is not a text still fails the message, except
// where the reading is lenient as a whole.
//
// The unknown texts are near misses (a raw value in another letter case) where
// that names a case other than the fallback, so a reader that compared loosely
// would be caught.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/testdata/message_samples.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using C = ClientMessage;
using S = ServerMessage;

const base::Uuid kSession = *base::Uuid::parse("C0FFEE00-1234-4ABC-9DEF-0123456789AB");
const base::Uuid kOther = *base::Uuid::parse("ABCDEF01-2345-4678-9ABC-DEF012345678");

enum class Envelope { Client, Server };

// What reading the message with the unknown text gives.
enum class Reads {
  Fallback,        // the message, with the row's fallback text written back
  Absent,          // the message, with the value left out when written back
  UnknownMessage,  // the envelope's unknown case with the message's type
};

// What reading the message with a number in place of the text gives.
enum class NonText { Fails, Absent };

// Plain data (a function pointer, views of literals): the table is a constant, and no row
// costs the compiler a std::function of its own.
struct Row {
  const char* name;
  Envelope envelope;
  WireJSON (*message)();      // a whole message whose value at `path` is a text
  std::string_view path;      // members and array indices joined by "."
  std::string_view unknown;   // a text that is none of the raw values
  Reads reads;
  std::string_view fallback{};  // Reads::Fallback: the raw text written back
  NonText nonText = NonText::Fails;
};

WireJSON server(S message) { return wireEncode(message, WireCoding::kOptions); }
WireJSON client(C message) { return wireEncode(message, WireCoding::kOptions); }

// The value at `path` inside `root`; nullptr when the path leads nowhere.
WireJSON* at(WireJSON& root, std::string_view path) {
  WireJSON* value = &root;
  while (value && !path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (WireJSON::Array* elements = value->mutableArray()) {
      std::size_t index = 0;
      std::from_chars(step.data(), step.data() + step.size(), index);
      value = index < elements->size() ? &(*elements)[index] : nullptr;
    } else {
      value = value->find(step);
    }
  }
  return value;
}

struct Read {
  bool unknown = false;  // the envelope's unknown case
  std::string type;
  WireJSON written;  // the message written again
};

// Reads the message text through the envelope; nothing when it fails to read.
std::optional<Read> readBack(Envelope envelope, const std::string& text) {
  if (envelope == Envelope::Client) {
    auto decoded = ClientMessage::decode(text);
    if (decoded.isError()) return std::nullopt;
    const ClientMessage& m = decoded.value();
    return Read{m.is<C::Unknown>(), std::string(m.type()), wireEncode(m, WireCoding::kOptions)};
  }
  auto decoded = ServerMessage::decode(text);
  if (decoded.isError()) return std::nullopt;
  const ServerMessage& m = decoded.value();
  return Read{m.is<S::Unknown>(), std::string(m.type()), wireEncode(m, WireCoding::kOptions)};
}

std::string textOf(const WireJSON& value) {
  return MUST(base::writeJson(value, WireCoding::kWriteOptions));
}

// ---- the messages that carry the values ----

WireJSON detailWith(WireSessionDetail detail) {
  detail.id = kSession;
  return server(S::Session{std::move(detail)});
}

WireJSON stateWith(WireState state) {
  state.nodeID = kSession;
  state.nodeName = "작업 PC";
  state.os = "Windows";
  return server(S::State{std::move(state)});
}

// The sample node state: its one session has a guest, and it holds one received
// share.
WireJSON sampleState() {
  const std::vector<ServerMessage> messages = samples::serverMessages();
  const auto state =
      std::ranges::find_if(messages, [](const ServerMessage& m) { return m.is<S::State>(); });
  return state == messages.end() ? WireJSON{} : server(*state);
}

WireRemoteChild remoteChild() {
  return {.id = kOther,
          .machine = "dev-2",
          .machineName = "회사 PC",
          .folder = "D:/work",
          .task = "빌드해 주세요",
          .state = WireRemoteChild::State::Done,
          .files = WireRemoteFiles{.direction = WireRemoteFiles::Direction::Fetch,
                                   .state = WireRemoteFiles::State::Done,
                                   .count = 1}};
}

WireJSON answer(ClientMessage::Decision::Value decision) {
  return client(C::Answer{kSession, kOther, {std::move(decision)}});
}

constexpr Row kRows[] = {
    // -- fallbacks to a fixed case --
    {"activity phase -> thinking", Envelope::Server,
     [] { return detailWith({.activity = WireActivity{.phase = WireActivity::Phase::Tool}}); },
     "detail.activity.phase", "Tool", Reads::Fallback, "thinking"},
    {"notice kind -> finished", Envelope::Server,
     [] {
       return stateWith({.notices = std::vector<WireNotice>{{.id = "n-1",
                                                             .session = kSession,
                                                             .kind = WireNotice::Kind::Permission,
                                                             .title = "작업 PC",
                                                             .body = "허락이 필요해요"}}});
     },
     "state.notices.0.kind", "Permission", Reads::Fallback, "finished"},
    {"task status -> pending", Envelope::Server,
     [] {
       return detailWith(
           {.tasks = std::vector<WireTask>{
                {.id = "1", .subject = "테스트", .status = WireTask::Status::Completed}}});
     },
     "detail.tasks.0.status", "Completed", Reads::Fallback, "pending"},
    {"share role of share.add -> read", Envelope::Client,
     [] {
       return client(C::AddShare{kSession, "f@example.com", WireShareRole::Write});
     },
     "role", "Write", Reads::Fallback, "read"},
    {"share role of share.role -> read", Envelope::Client,
     [] {
       return client(C::SetShareRole{kSession, "acc-1", WireShareRole::Write});
     },
     "role", "admin", Reads::Fallback, "read"},
    {"share role of a session's guest -> read", Envelope::Server, sampleState,
     "state.workspaces.0.sessions.0.shares.0.role", "Write", Reads::Fallback, "read"},
    {"share role of a received share -> read", Envelope::Server, sampleState,
     "state.received.0.role", "Write", Reads::Fallback, "read"},
    {"share state of a session's guest -> paused", Envelope::Server, sampleState,
     "state.workspaces.0.sessions.0.shares.0.state", "Active", Reads::Fallback, "paused"},
    {"share state of a received share -> paused", Envelope::Server, sampleState,
     "state.received.0.state", "Active", Reads::Fallback, "paused"},
    {"share-ended reason -> removed", Envelope::Server,
     [] {
       return server(
           S::ShareEnded{{.session = kSession, .reason = WireShareEnded::Reason::Paused}});
     },
     "reason", "Paused", Reads::Fallback, "removed"},
    {"control scope of net.control.start -> local", Envelope::Client,
     [] {
       return client(C::Net{{NetCommand::StartControl{std::nullopt, WireNet::Scope::Internet}}});
     },
     "scope", "Internet", Reads::Fallback, "local"},
    {"permission decision -> terminal", Envelope::Client,
     [] { return answer(ClientMessage::Decision::Allow{}); }, "decision", "Allow", Reads::Fallback,
     "terminal"},
    {"history hit role -> assistant", Envelope::Server,
     [] {
       return server(S::HistoryHits{{.request = "h-1",
                                     .hits = {{.conversation = kOther,
                                               .role = WireHistoryHit::Role::User,
                                               .snippet = "찾은 문장"}}}});
     },
     "result.hits.0.role", "User", Reads::Fallback, "assistant"},
    {"run end -> failed", Envelope::Server,
     [] {
       return server(S::RunExit{{.run = "run-1", .end = WireRunExit::End::Exited, .code = 0}});
     },
     "exit.end", "Exited", Reads::Fallback, "failed"},
    {"screen readiness -> helperMissing", Envelope::Server,
     [] {
       return stateWith(
           {.screen = WireScreenReadiness{.state = WireScreenReadiness::State::Ready}});
     },
     "state.screen.state", "Ready", Reads::Fallback, "helperMissing"},
    {"remote child state -> working", Envelope::Server,
     [] { return detailWith({.remoteChildren = std::vector<WireRemoteChild>{remoteChild()}}); },
     "detail.remoteChildren.0.state", "Done", Reads::Fallback, "working"},
    {"remote files direction -> send", Envelope::Server,
     [] { return detailWith({.remoteChildren = std::vector<WireRemoteChild>{remoteChild()}}); },
     "detail.remoteChildren.0.files.direction", "Fetch", Reads::Fallback, "send"},
    {"remote files state -> copying", Envelope::Server,
     [] { return detailWith({.remoteChildren = std::vector<WireRemoteChild>{remoteChild()}}); },
     "detail.remoteChildren.0.files.state", "Done", Reads::Fallback, "copying"},
    {"power setup outcome -> failed", Envelope::Server,
     [] { return server(S::PowerSetup{{.outcome = WirePower::SetupResult::Outcome::Done}}); },
     "result.outcome", "Done", Reads::Fallback, "failed"},
    {"power setup step state -> failed", Envelope::Server,
     [] {
       return server(S::PowerSetup{
           {.outcome = WirePower::SetupResult::Outcome::Done,
            .steps = {{.id = "wol-nic", .state = WirePower::SetupResult::Step::State::Changed}}}});
     },
     "result.steps.0.state", "Changed", Reads::Fallback, "failed"},
    {"keep-awake mode of the node's power -> working", Envelope::Server,
     [] { return stateWith({.power = WirePower{.keepAwake = WirePower::KeepAwake::Always}}); },
     "state.power.keepAwake", "Always", Reads::Fallback, "working"},
    {"memo piece kind -> text", Envelope::Server,
     [] {
       return server(S::Memo{
           kSession,
           {.version = 1,
            .pieces = {{.id = "p-1", .kind = WireMemoPiece::Kind::Range, .blocks = {"줄"}}}}});
     },
     "memo.pieces.0.kind", "Range", Reads::Fallback, "text"},

    // -- fallbacks to nothing --
    {"listening port kind -> absent",
     Envelope::Server,
     [] {
       return server(S::Listening{
           "ports-1", {{.port = 3000, .process = "node", .kind = WireListeningPort::Kind::Dev}}});
     },
     "ports.0.kind",
     "Dev",
     Reads::Absent,
     {},
     NonText::Absent},
    {"outside-session takeover -> absent", Envelope::Server,
     [] {
       return stateWith({.external = std::vector<WireExternalSession>{
                             {.id = kOther,
                              .folder = "C:/work",
                              .title = "밖의 세션",
                              .running = true,
                              .takeover = WireExternalSession::Takeover::Waiting}}});
     },
     "state.external.0.takeover", "Waiting", Reads::Absent},

    // -- values that make the whole message unknown --
    {"keep-awake mode of power.keepAwake", Envelope::Client,
     [] { return client(C::Power{{PowerCommand::KeepAwake{WirePower::KeepAwake::Off}}}); }, "mode",
     "Off", Reads::UnknownMessage},
    {"setup step of setup.run", Envelope::Client,
     [] { return client(C::RunSetup{WireSetupAction::Login}); }, "action", "Login",
     Reads::UnknownMessage},
    {"action of screen.inputSource", Envelope::Client,
     [] { return client(C::SwitchInputSource{WireInputSourceAction::Next}); }, "action", "Next",
     Reads::UnknownMessage},
    {"permission of screen.permission", Envelope::Client,
     [] { return client(C::ScreenPermission{WireScreenPermission::Accessibility}); }, "permission",
     "Accessibility", Reads::UnknownMessage},
};

// One row; a fatal failure ends only this row.
void check(const Row& row) {
  WireJSON message = row.message();
  const std::string type = *message["type"]->stringValue();

  // The row's message carries a known text at the path, and reads back unchanged.
  WireJSON* slot = at(message, row.path);
  ASSERT_NE(slot, nullptr) << textOf(message);
  ASSERT_TRUE(slot->isString()) << textOf(message);
  ASSERT_NE(*slot->stringValue(), row.fallback);
  const std::optional<Read> original = readBack(row.envelope, textOf(message));
  ASSERT_TRUE(original);
  EXPECT_EQ(original->written, message);

  *slot = WireJSON::string(std::string(row.unknown));
  const std::optional<Read> read = readBack(row.envelope, textOf(message));
  ASSERT_TRUE(read) << textOf(message);
  EXPECT_EQ(read->type, type);
  WireJSON written = read->written;
  switch (row.reads) {
    case Reads::Fallback: {
      EXPECT_FALSE(read->unknown);
      const WireJSON* value = at(written, row.path);
      ASSERT_NE(value, nullptr) << textOf(written);
      EXPECT_EQ(*value, WireJSON::string(std::string(row.fallback)));
      // Nothing else of the message changed.
      *at(message, row.path) = WireJSON::string(std::string(row.fallback));
      EXPECT_EQ(written, message);
      break;
    }
    case Reads::Absent:
      EXPECT_FALSE(read->unknown);
      EXPECT_EQ(at(written, row.path), nullptr) << textOf(written);
      break;
    case Reads::UnknownMessage:
      EXPECT_TRUE(read->unknown);
      EXPECT_EQ(written, WireJSON::object({{"type", WireJSON::string(type)}}));
      break;
  }

  // A number is no text: the message fails, unless the whole value is lenient.
  WireJSON numbered = row.message();
  *at(numbered, row.path) = WireJSON::integer(7);
  std::optional<Read> number = readBack(row.envelope, textOf(numbered));
  if (row.nonText == NonText::Fails) {
    EXPECT_FALSE(number) << textOf(number->written);
  } else {
    ASSERT_TRUE(number);
    EXPECT_EQ(at(number->written, row.path), nullptr) << textOf(number->written);
  }
}

TEST(UnknownValueFallback, EachLenientValueInItsMessage) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// The phase of "usageRefresh" has no fallback: an unknown one fails the message.
TEST(UnknownValueFallback, UsageRefreshPhaseIsStrict) {
  WireJSON message = server(S::UsageRefresh{"u-1", WireUsageRefreshPhase::Done});
  *at(message, "phase") = WireJSON::string("Done");
  EXPECT_FALSE(readBack(Envelope::Server, textOf(message)));
}

}  // namespace
}  // namespace varnel::wire
