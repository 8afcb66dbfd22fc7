// The chat's tick rows, on a manual clock with a client's socket: the reply the agent writes
// on its screen (a stand-in screen here) reaches the viewer as a live segment while the turn
// runs, and goes once the turn has ended; a chat nobody looks at is dropped from memory after
// a while. The chat delivery is built alone over one hosted session, with the real clients'
// desk (for focus), publisher and schedule around it.
#include <gtest/gtest.h>

#include <set>

#include "node/core/agent/hook_envelope.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/client/client_desk_testing.h"
#include "node/kit/publish/client_publisher.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using controls_test::rule;
using wire::ServerMessage;

// The hosted sessions as the chat reaches them: the fixture's one session.
struct OneHosted final : ChatSessions {
  SessionHost* session = nullptr;
  SessionHost* host(const base::Uuid& id) override {
    return session && session->id == id ? session : nullptr;
  }
  std::vector<base::Uuid> hostedIDs() const override {
    return session ? std::vector<base::Uuid>{session->id} : std::vector<base::Uuid>{};
  }
  std::optional<std::string> sessionFolder(const base::Uuid&) const override {
    return std::nullopt;
  }
};

struct LiveFixture : controls_test::OneSessionFixture {
  std::shared_ptr<OneHosted> hosted = std::make_shared<OneHosted>();
  ClientHub clients;
  Pairing pairing{std::nullopt, [this] { return now(); }};
  TerminalRegistry terminals;
  std::shared_ptr<ChatDelivery> chat;
  std::shared_ptr<ClientDesk> desk;
  base::Uuid id;
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> viewer;
  std::size_t seen = 0;

  LiveFixture() : id(entry.id) {
    hosted->session = session.get();
    // The agent draws a reply under the prompt it was given.
    session->setStandIn(SessionHost::StandIn{
        core::TerminalScreen(std::vector<std::string>{
            "❯ Write the note", "", "● The note starts here", "", rule(), "❯ ", rule()}),
        keys});
    const std::string json =
        R"({"type":"user","message":{"role":"user","content":"Write the note"},)"
        R"("uuid":"5b7c8d9e-0000-4000-8000-00000000a001","timestamp":"2026-12-16T20:41:53.536Z"})";
    std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
        core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), true}};
    session->read(std::nullopt, std::move(lines), std::nullopt, now());
    chat = ChatDelivery::create(ChatDelivery::Services{
        .executor = executor,
        .sessions = hosted,
        .clients = clients,
        .marks = marks,
        .controls = *controls,
        .updateNote = [](SessionHost&) { return std::vector<wire::WireSegment>{}; },
        .now = [this] { return now(); }});
    marks.setPublisher(std::make_shared<ClientPublisher>(ClientPublisher::Services{
        .clients = clients,
        .clock = clock,
        .sessions = hosted,
        .chat = chat,
        .state = [] { return std::optional<wire::WireState>(); },
        .detail = [](const base::Uuid&) { return std::optional<wire::WireSessionDetail>(); },
        .noteWork = [](const std::function<std::string()>&, base::Clock::SteadyTime) {}}));
    // The desk's views: the one hosted session's chat, delivered by the real chat delivery;
    // its marks go to the real schedule.
    auto views = std::make_shared<testing::StubSessions>();
    views->chats[id] = &session->chat();
    views->delivered = [this](const base::Uuid& session, const ClientConnection* except) {
      chat->deliverChat(session, except);
    };
    auto work = std::make_shared<testing::RecordingWork>();
    work->marked = [this] { marks.markState(); };
    work->published = [this] { marks.publishNow(); };
    desk = ClientDesk::create(ClientDesk::Services{
        .executor = executor,
        .clock = clock,
        .log = {},
        .pairing = pairing,
        .terminals = terminals,
        .clients = clients,
        .sessions = views,
        .hello = std::make_shared<testing::StubHello>(),
        .login = std::make_shared<testing::StubLogin>(),
        .work = work});
    viewer = ClientConnection::create(socket, {.onThisPC = true}, clock);
    clients.connect(viewer);
    focus(id);
    marks.publishNow();
    seen = socket->frames().size();
  }
  ~LiveFixture() { marks.setPublisher(nullptr); }

  void focus(std::optional<base::Uuid> on) { desk->focus(viewer, on, std::nullopt, std::nullopt); }
  void hook(const std::string& json) {
    session->apply(core::HookEnvelope::decode(json).value(), now());
  }
  // One pass of the chat's rows as the node's tick runs them (the focused sessions' live
  // replies, then the chats nobody looks at) and the publish it asked for: the chat deltas
  // the viewer got.
  std::vector<wire::ChatDelta> tick() {
    std::set<base::Uuid> focused;
    for (const auto& [clientID, client] : clients.all())
      if (auto on = client->focus()) focused.insert(*on);
    chat->refreshLiveReplies(focused);
    chat->dropIdleChats(focused, now());
    marks.publishNow();
    std::vector<wire::ChatDelta> deltas;
    const std::vector<std::string> frames = socket->frames();
    for (std::size_t i = seen; i < frames.size(); ++i)
      if (auto message = ServerMessage::decode(frames[i]); message.isOk())
        if (const auto* delta = message.value().as<ServerMessage::Chat>())
          deltas.push_back(delta->delta);
    seen = frames.size();
    return deltas;
  }
};

bool holdsLive(const wire::ChatDelta& delta) {
  for (const wire::WireSegment& segment : delta.segments)
    if (segment.live == true) return true;
  return false;
}

TEST(LiveReplies, TheTickShowsTheReplyOfAWorkingTurnAndTakesItAwayAfter) {
  LiveFixture f;
  EXPECT_TRUE(f.tick().empty()) << "idle with nothing live: no chat refresh";

  f.hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"Write the note"})");
  std::vector<wire::ChatDelta> deltas = f.tick();
  ASSERT_EQ(deltas.size(), 1u);
  ASSERT_TRUE(holdsLive(deltas[0]));
  const std::int64_t withLive = deltas[0].total;
  EXPECT_EQ(deltas[0].segments.back().text, "The note starts here");
  EXPECT_TRUE(f.tick().empty()) << "working, the screen unchanged: nothing new to send";

  // The turn ends before the transcript has the reply: the live segment still shown is
  // refreshed away by the next tick, and after that an idle session is left alone.
  f.hook(R"({"hook_event_name":"Stop","session_id":"s"})");
  deltas = f.tick();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_FALSE(holdsLive(deltas[0]));
  EXPECT_EQ(deltas[0].total, withLive - 1);
  EXPECT_TRUE(f.tick().empty());
}

// A chat out of every client's focus for 600 s on the clock loses what was built of it and
// the viewer's window; a focus in between starts the time again; a viewer that comes back
// gets the chat again from its start.
TEST(IdleChats, AChatNobodyLooksAtFor600SecondsIsBuiltAgainWhenFocused) {
  struct Case {
    const char* name;
    std::optional<int> refocusAt;  // seconds after the first pass
    int keptUntil;                 // the last second the chat is still kept
  };
  const std::vector<Case> cases{
      {"out of focus from the first pass", std::nullopt, 599},
      {"looked at again after 300 s", 300, 899},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    const auto kept = [&] {
      return f.viewer->chatWindow(f.id).has_value() && !f.session->chat().segments().empty();
    };
    auto passAt = [&, second = 0](int at) mutable {
      f.clock.advance(std::chrono::seconds(at - second));
      second = at;
      f.tick();
    };
    f.focus(std::nullopt);
    passAt(0);
    if (c.refocusAt) {
      passAt(*c.refocusAt);
      f.focus(f.id);
      passAt(*c.refocusAt);
      f.focus(std::nullopt);
      passAt(*c.refocusAt);
    }
    passAt(c.keptUntil);
    EXPECT_TRUE(kept()) << "at " << c.keptUntil << " s";
    passAt(c.keptUntil + 1);
    EXPECT_FALSE(f.viewer->chatWindow(f.id).has_value());
    EXPECT_TRUE(f.session->chat().segments().empty());

    const std::size_t before = f.socket->frames().size();
    f.focus(f.id);
    std::optional<wire::ChatDelta> sent;
    const std::vector<std::string> frames = f.socket->frames();
    for (std::size_t i = before; i < frames.size(); ++i)
      if (auto message = ServerMessage::decode(frames[i]); message.isOk())
        if (const auto* chat = message.value().as<ServerMessage::Chat>()) sent = chat->delta;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->from, 0);
    ASSERT_EQ(sent->segments.size(), 1u);
    EXPECT_EQ(sent->segments[0].text, "Write the note");
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
