// The tick's chat rows, through a real node and a client's socket: the reply the agent
// writes on its screen (a stand-in screen here) reaches the viewer as a live segment while
// the turn runs, and goes once the turn has ended; a chat nobody looks at is dropped from
// memory after a while.
#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_folder.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using controls_test::rule;
using wire::ClientMessage;
using wire::ServerMessage;

struct LiveFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::shared_ptr<Node> node;
  base::Uuid session;
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> viewer;
  std::size_t seen = 0;

  template <class F>
  auto onNode(F&& work) {
    return base::blocking(node->executor(), std::forward<F>(work));
  }

  LiveFixture() {
    std::filesystem::create_directories(folder.path() / "work");
    Node::Configuration configuration;
    configuration.claudePath = (folder.path() / "no-claude").string();
    node = Node::create({folder.path() / "data", folder.path() / "settings", folder.path() / "p"},
                        configuration, clock, pool, platform::LogLines{});
    auto adding = node->sessions().addWorkspace((folder.path() / "work").string(), std::nullopt);
    EXPECT_EQ(base::blocking(node->executor(), std::move(adding)), std::nullopt);
    session = onNode([&] { return node->sessions().list().workspaces.at(0).sessions.at(0).id; });
    // A node not started launches no agent: the session gets one that draws a reply.
    onNode([&] {
      SessionHost& host = *node->session(session);
      host.setStandIn(SessionHost::StandIn{
          core::TerminalScreen(std::vector<std::string>{
              "❯ Write the note", "", "● The note starts here", "", rule(), "❯ ", rule()}),
          std::make_shared<controls_test::KeyRecorder>()});
      host.processStarted(node->now());
      host.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
      const std::string json =
          R"({"type":"user","message":{"role":"user","content":"Write the note"},)"
          R"("uuid":"5b7c8d9e-0000-4000-8000-00000000a001","timestamp":"2026-12-16T20:41:53.536Z"})";
      std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
          core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), false}};
      host.read(std::nullopt, std::move(lines), std::nullopt, node->now());
    });
    viewer = ClientConnection::create(socket, {.onThisPC = true}, clock);
    base::blocking(node->executor(), node->clientDesk().connect(viewer));
    const std::string token = node->pairing().issueAppToken("테스트", "live").value().token;
    base::blocking(node->executor(), node->clientDesk().receive(ClientMessage::Auth{token}, viewer));
    base::blocking(node->executor(),
                   node->clientDesk().receive(ClientMessage::Focus{session, std::nullopt}, viewer));
    onNode([&] { node->publishNow(); });
    seen = socket->frames().size();
  }
  ~LiveFixture() { base::blocking(node->executor(), node->stop()); }

  void hook(const std::string& json) {
    onNode([&] {
      node->session(session)->apply(core::HookEnvelope::decode(json).value(), node->now());
    });
  }
  // One pass of the tick and the publish it asked for: the chat deltas the viewer got.
  std::vector<wire::ChatDelta> tick() {
    onNode([&] {
      node->tick();
      node->publishNow();
    });
    std::vector<wire::ChatDelta> deltas;
    const std::vector<std::string> frames = socket->frames();
    for (std::size_t i = seen; i < frames.size(); ++i)
      if (auto message = ServerMessage::decode(frames[i]); message.isOk())
        if (const auto* chat = message.value().as<ServerMessage::Chat>())
          deltas.push_back(chat->delta);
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

// A chat out of every client's focus for 600 s on the node's clock loses what was built of
// it and the viewer's window; a focus in between starts the time again; a viewer that comes
// back gets the chat again from its start.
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
    const auto focus = [&](std::optional<base::Uuid> session) {
      base::blocking(f.node->executor(),
                     f.node->clientDesk().receive(ClientMessage::Focus{session}, f.viewer));
    };
    const auto kept = [&] {
      return f.onNode([&] {
        return f.viewer->chatWindow(f.session).has_value() &&
               !f.node->session(f.session)->chat().segments().empty();
      });
    };
    auto passAt = [&, second = 0](int at) mutable {
      f.clock.advance(std::chrono::seconds(at - second));
      second = at;
      f.tick();
    };
    focus(std::nullopt);
    passAt(0);
    if (c.refocusAt) {
      passAt(*c.refocusAt);
      focus(f.session);
      passAt(*c.refocusAt);
      focus(std::nullopt);
      passAt(*c.refocusAt);
    }
    passAt(c.keptUntil);
    EXPECT_TRUE(kept()) << "at " << c.keptUntil << " s";
    passAt(c.keptUntil + 1);
    EXPECT_FALSE(f.onNode([&] { return f.viewer->chatWindow(f.session).has_value(); }));
    EXPECT_TRUE(f.onNode([&] { return f.node->session(f.session)->chat().segments().empty(); }));

    const std::size_t before = f.socket->frames().size();
    focus(f.session);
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
