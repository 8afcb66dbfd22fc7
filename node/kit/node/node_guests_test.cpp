// Share guests on a real node: admission by the share book without a device token (the
// guest's hello, its cut of the owner state, the audit line), and what a change of
// the book takes from connected guests before it is acknowledged (sessions lost, the
// connection ended, held texts of writers who lost the role). Frames are collected instead
// of written to a socket. These need a whole node: a guest's path joins the clients' desk, the
// guests' desk, the share book and its watchers, the session controls' held texts, the
// publisher's guest states, the share gates and the sender book, which only the node wires
// together; a guest's rules alone are node/kit/client's (guest_policy_test.cpp), its views
// node/kit/publish's (guest_views_test.cpp), turning away a guest with no active share the
// guests' desk's alone (guest_desk_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/testing/test_folder.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/gates/share_gates.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/sender_desk.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;
using wire::WireShareRole;
using wire::WireShareState;

constexpr const char* kGuest = "c0ffee00-1111-2222-3333-444455556666";
constexpr const char* kOther = "0ddba11a-1111-2222-3333-444455556666";

struct GuestsFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::mutex logLock;
  std::vector<std::string> logged;
  NodeOwner node;
  // Two sessions, each in a workspace of its own.
  base::Uuid first, second;

  enum class Sessions { Added, None };
  explicit GuestsFixture(Sessions sessions = Sessions::Added)
      : node(Node::create({folder.path() / "data", folder.path() / "settings", folder.path() / "projects"}, {},
                          clock, pool,
                          platform::LogLines{[this](platform::LogLevel, const std::string& line) {
                            std::lock_guard hold(logLock);
                            logged.push_back(line);
                          }})) {
    if (sessions == Sessions::None) return;
    for (const char* name : {"one", "two"}) {
      std::filesystem::create_directories(folder.path() / name);
      auto added = base::blocking(node->executor(),
                                  node->areas().sessions.addWorkspace((folder.path() / name).string(), std::nullopt));
      EXPECT_FALSE(added) << *added;
    }
    base::blocking(node->executor(), [&] {
      const auto& workspaces = node->areas().sessions.list().workspaces;
      first = workspaces.at(0).sessions.at(0).id;
      second = workspaces.at(1).sessions.at(0).id;
    });
  }
  ~GuestsFixture() { base::blocking(node->executor(), node->stop()); }

  static ShareEntry entry(const char* account, WireShareRole role, WireShareState state = WireShareState::Active) {
    return ShareEntry{.account = account, .name = std::string("손님 ") + account[0], .email = "g@example.com",
                      .role = role, .state = state};
  }
  // The book becomes `sessions` (session → its guests), through the one apply step.
  void share(const std::vector<std::pair<base::Uuid, std::vector<ShareEntry>>>& sessions) {
    ShareBook book;
    for (const auto& [session, entries] : sessions) book.sessions[session.text()] = entries;
    base::blocking(node->executor(), [&]() -> base::Task<void> {
      auto applying = node->areas().shares.applyShares(book);
      (void)co_await applying;
    }());
  }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected guest(const char* account = kGuest, std::string name = "손님 c") {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(
        socket, ClientOrigin{.guest = ShareGuest{.account = account, .name = std::move(name), .email = "g@example.com"}},
        clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(client));
    return {socket, client};
  }
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(node->executor(), node->areas().clientDesk.receive(std::move(message), c.client));
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(logLock);
    return logged;
  }
};

// Every message the client was sent, in order.
std::vector<ServerMessage> received(const testing::RecordingSocket& socket) {
  std::vector<ServerMessage> messages;
  for (const std::string& frame : socket.frames()) messages.push_back(ServerMessage::decode(frame).value());
  return messages;
}

std::vector<base::Uuid> sessionsIn(const wire::WireState& state) {
  std::vector<base::Uuid> ids;
  for (const auto& workspace : state.workspaces)
    for (const auto& session : workspace.sessions) ids.push_back(session.id);
  return ids;
}

TEST(NodeGuests, AGuestIsAdmittedByTheBookAloneAndSeesOnlyWhatIsShared) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}}});
  auto g = f.guest();
  // Whatever token it sends: a guest is never looked up among the paired devices.
  f.receive(g, ClientMessage::Auth{"not-a-token"});
  // The answer is hello then state; a publish on the node's own time may add states after it.
  const std::vector<std::string> admitted = g.socket->types();
  ASSERT_GE(admitted.size(), 2u) << ::testing::PrintToString(admitted);
  ASSERT_EQ((std::vector<std::string>(admitted.begin(), admitted.begin() + 2)),
            (std::vector<std::string>{"hello", "state"}));
  EXPECT_TRUE(std::all_of(admitted.begin() + 2, admitted.end(), [](const std::string& type) { return type == "state"; }))
      << ::testing::PrintToString(admitted);
  EXPECT_TRUE(g.client->isAuthenticated());
  const auto first = received(*g.socket);
  const wire::WireHello hello = first[0].as<ServerMessage::Hello>()->hello;
  EXPECT_EQ(hello.guest, (wire::WireGuest{.account = kGuest, .name = "손님 c", .owner = f.node->identity().name}));
  EXPECT_EQ((std::pair{hello.home, hello.roots}), (std::pair{std::string(), std::vector<std::string>{}}));
  EXPECT_EQ(hello.features, wire::WireFeature::guestSubset(f.node->areas().clientDesk.helloFeatures()));
  EXPECT_EQ(hello.onThisPC, std::nullopt);
  const wire::WireState state = first[1].as<ServerMessage::State>()->state;
  EXPECT_EQ(sessionsIn(state), std::vector<base::Uuid>{f.first});
  EXPECT_EQ(state.workspaces.at(0).sessions.at(0).role, WireShareRole::Write);

  // A second "auth" brings hello and state again; only the first admission is audited.
  f.receive(g, ClientMessage::Auth{""});
  // (A publish may send its state in between.)
  const std::vector<std::string> types = g.socket->types();
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i] == "hello") answers.push_back(i + 1 < types.size() ? types[i] + "," + types[i + 1] : types[i]);
  EXPECT_EQ(answers, (std::vector<std::string>{"hello,state", "hello,state"})) << ::testing::PrintToString(types);
  const auto lines = f.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "공유 감사: 손님 연결 계정 c0ffee00"), 1) << ::testing::PrintToString(lines);
  // What the guest may send follows its role: it writes here, it holds nothing there.
  f.receive(g, ClientMessage::Focus{.session = f.second});
  EXPECT_EQ(testing::errorTexts(*g.socket), std::vector<std::string>{std::string(ClientText::guestRefused)});
  EXPECT_EQ(g.client->focus(), std::nullopt);
  f.receive(g, ClientMessage::Focus{.session = f.first});
  EXPECT_EQ(g.client->focus(), f.first);
}

// A removed device token ends the connections it let in, and only those: a guest came in by
// its share, which the pairing does not hold, and stays.
TEST(NodeGuests, ARemovedDeviceTokenLeavesTheGuestsConnected) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}}});
  auto g = f.guest();
  f.receive(g, ClientMessage::Auth{""});
  ASSERT_TRUE(g.client->isAuthenticated());
  auto ownerSocket = std::make_shared<testing::RecordingSocket>();
  auto owner = ClientConnection::create(ownerSocket, ClientOrigin{.onThisPC = true}, f.clock);
  base::blocking(f.node->executor(), f.node->areas().clientDesk.connect(owner));
  const std::string first = f.node->areas().pairing.issueAppToken("앱", "app").value().token;
  f.receive({ownerSocket, owner}, ClientMessage::Auth{first});
  ASSERT_TRUE(owner->isAuthenticated());
  // The app's new token replaces its old one: the client that signed in with it goes.
  ASSERT_TRUE(f.node->areas().pairing.issueAppToken("앱", "app").isOk());
  ASSERT_TRUE(test_support::eventually([&] { return ownerSocket->closed(); }));
  EXPECT_EQ(ownerSocket->closeCode(), ClientSocket::kPolicy);
  // The desk closes every revoked client in one step: the guest's turn has passed.
  base::blocking(f.node->executor(), [] {});
  EXPECT_FALSE(g.socket->closed());
}

TEST(NodeGuests, AChangeOfTheBookTakesSessionsFromConnectedGuestsBeforeItReturns) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}},
           {f.second, {GuestsFixture::entry(kGuest, WireShareRole::Read)}}});
  auto g = f.guest();
  auto other = f.guest(kOther, "다른 손님");
  f.receive(g, ClientMessage::Auth{""});
  f.receive(g, ClientMessage::Focus{.session = f.second});
  ASSERT_EQ(g.client->focus(), f.second);
  const std::size_t before = g.socket->frames().size();

  // Pausing one of two sessions: told "paused" for that one, its focus withdrawn; it stays.
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}},
           {f.second, {GuestsFixture::entry(kGuest, WireShareRole::Read, WireShareState::Paused)}}});
  // What came since, publishes aside.
  const auto since = [&](std::size_t from) {
    std::vector<ServerMessage> told;
    const auto all = received(*g.socket);
    for (std::size_t i = from; i < all.size(); ++i)
      if (!all[i].as<ServerMessage::State>()) told.push_back(all[i]);
    return told;
  };
  auto messages = since(before);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(g.socket->types());
  ASSERT_NE(messages[0].as<ServerMessage::ShareEnded>(), nullptr);
  EXPECT_EQ(messages[0].as<ServerMessage::ShareEnded>()->ended,
            (wire::WireShareEnded{.session = f.second, .reason = wire::WireShareEnded::Reason::Paused}));
  EXPECT_EQ(g.client->focus(), std::nullopt);
  EXPECT_FALSE(g.socket->closed());
  EXPECT_TRUE(g.client->isAuthenticated());
  // The publish that follows sends the narrower state.
  base::blocking(f.node->executor(), [&] { f.node->areas().marks.publishNow(); });
  EXPECT_TRUE(test_support::eventually([&] {
    const auto now = received(*g.socket);
    for (auto m = now.rbegin(); m != now.rend(); ++m)
      if (const auto* state = m->as<ServerMessage::State>()) return sessionsIn(state->state) == std::vector{f.first};
    return false;
  })) << ::testing::PrintToString(g.socket->types());

  // Its last session removed: told "removed", then turned away, all before the change returns.
  const std::size_t kept = g.socket->frames().size();
  f.share({});
  messages = since(kept);
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(g.socket->types());
  ASSERT_NE(messages[0].as<ServerMessage::ShareEnded>(), nullptr);
  EXPECT_EQ(messages[0].as<ServerMessage::ShareEnded>()->ended,
            (wire::WireShareEnded{.session = f.first, .reason = wire::WireShareEnded::Reason::Removed}));
  ASSERT_NE(messages[1].as<ServerMessage::Unauthorized>(), nullptr);
  EXPECT_EQ(messages[1].as<ServerMessage::Unauthorized>()->reason, "공유받은 세션이 없어요");
  // Nothing follows the refusal.
  EXPECT_EQ(g.socket->types().back(), "unauthorized");
  EXPECT_TRUE(g.socket->closed());
  EXPECT_FALSE(g.client->isAuthenticated());
  // A guest that never logged in is not told anything.
  EXPECT_TRUE(other.socket->frames().empty());
}

TEST(NodeGuests, AWriterWhoLosesTheRoleLosesExactlyItsOwnHeldTexts) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write), GuestsFixture::entry(kOther, WireShareRole::Write)}}});
  base::blocking(f.node->executor(), [&] {
    InputPipeline& input = f.node->areas().sessions.host(f.first)->input();
    input.hold("held-1", "from the first guest");
    input.noteSender("held-1", InputSender{.account = kGuest, .name = "손님 c"});
    input.hold("held-2", "from the other guest");
    input.noteSender("held-2", InputSender{.account = kOther, .name = "손님 0"});
    input.hold("held-3", "the owner's");
    input.hold("held-4", "the first guest again");
    input.noteSender("held-4", InputSender{.account = "C0FFEE00-1111-2222-3333-444455556666", .name = "손님 c"});
  });
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Read), GuestsFixture::entry(kOther, WireShareRole::Write)}}});
  const std::vector<std::string> held = base::blocking(f.node->executor(), [&] {
    std::vector<std::string> ids;
    for (const auto& text : f.node->areas().sessions.host(f.first)->input().held()) ids.push_back(text.id);
    return ids;
  });
  EXPECT_EQ(held, (std::vector<std::string>{"held-2", "held-3"}));
  const auto lines = f.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "쓰기 권한을 잃은 손님이 보낸 붙잡아 둔 글 2개를 치지 않고 뺐어요 (세션 " +
                          f.first.text().substr(0, 8) + ")"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(NodeGuests, OwnersSeeAGuestViewingUntilItsConnectionEnds) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Read)}}});
  auto socket = std::make_shared<testing::RecordingSocket>();
  const GuestsFixture::Connected owner{socket, ClientConnection::create(socket, ClientOrigin{.onThisPC = true}, f.clock)};
  base::blocking(f.node->executor(), f.node->areas().clientDesk.connect(owner.client));
  f.receive(owner, ClientMessage::Auth{f.node->areas().pairing.issueAppToken("테스트", "owner").value().token});
  const auto viewing = [&]() -> std::optional<bool> {
    const auto all = received(*owner.socket);
    for (auto m = all.rbegin(); m != all.rend(); ++m)
      if (const auto* state = m->as<ServerMessage::State>())
        for (const auto& workspace : state->state.workspaces)
          for (const auto& session : workspace.sessions)
            if (session.id == f.first && session.shares && !session.shares->empty()) return session.shares->at(0).viewing;
    return std::nullopt;
  };
  auto g = f.guest();
  f.receive(g, ClientMessage::Auth{""});
  f.receive(g, ClientMessage::Focus{.session = f.first});
  EXPECT_TRUE(test_support::eventually([&] { return viewing() == true; }));
  base::blocking(f.node->executor(), f.node->areas().clientDesk.disconnect(g.client));
  // What the departure marked goes out with the next publish (its timer runs on the test's clock).
  base::blocking(f.node->executor(), [&] { f.node->areas().marks.publishNow(); });
  EXPECT_EQ(viewing(), std::nullopt);
}

// A cross-PC call the agent of a writer-shared session makes waits for the owner's card: the
// guest's answer is refused and decides nothing, nor does an answer naming another session;
// the owner's allow runs the call and hands its result back. The writer's removal refuses the
// next call before the change is acknowledged, with its log line.
TEST(NodeGuests, AWriterSessionsCrossPCCallWaitsForTheOwnersCard) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}}});
  auto socket = std::make_shared<testing::RecordingSocket>();
  const GuestsFixture::Connected owner{socket, ClientConnection::create(socket, ClientOrigin{.onThisPC = true}, f.clock)};
  base::blocking(f.node->executor(), f.node->areas().clientDesk.connect(owner.client));
  f.receive(owner, ClientMessage::Auth{f.node->areas().pairing.issueAppToken("테스트", "owner").value().token});
  auto g = f.guest();
  f.receive(g, ClientMessage::Auth{""});

  struct Outcome {
    std::mutex lock;
    std::optional<MCPServer::CallResult> result;
  };
  const auto call = [&](std::string tool) {
    auto outcome = std::make_shared<Outcome>();
    base::blocking(f.node->executor(), [&] {
      base::spawn(f.node->executor(), "gated call",
                  [gates = std::weak_ptr<ShareGates>(f.node->areas().gates), outcome, tool, session = f.first]() -> base::Task<void> {
                    auto held = gates.lock();
                    if (!held) co_return;
                    auto calling = held->call(tool, base::WireJSON::object(), session, [] { return false; });
                    held.reset();
                    auto result = co_await calling;
                    std::lock_guard hold(outcome->lock);
                    outcome->result = std::move(result);
                  });
    });
    return outcome;
  };
  const auto done = [](const std::shared_ptr<Outcome>& outcome) {
    std::lock_guard hold(outcome->lock);
    return outcome->result;
  };
  const auto cards = [&] {
    return base::blocking(f.node->executor(), [&] { return f.node->areas().gates->shareGateCards(f.first); });
  };
  const auto answer = [&](const GuestsFixture::Connected& who, base::Uuid session, base::Uuid card) {
    f.receive(who, ClientMessage::Answer{.session = session, .request = card,
                                         .decision = {.value = ClientMessage::Decision::Allow{}}});
  };

  auto listing = call("varnel_list_machines");
  ASSERT_TRUE(test_support::eventually([&] { return cards().size() == 1; }));
  const base::Uuid card = cards().at(0).id;
  // The owner's session detail shows the card.
  const auto detail = base::blocking(f.node->executor(), [&] { return NodeProbe::detail(*f.node, f.first); });
  ASSERT_TRUE(detail);
  EXPECT_TRUE(std::any_of(detail->permissions.begin(), detail->permissions.end(),
                          [&](const wire::WirePermission& p) { return p.id == card && p.kind == "shareGate"; }));

  answer(g, f.first, card);
  EXPECT_EQ(g.socket->types().back(), "error");
  answer(owner, f.second, card);
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_FALSE(done(listing));

  answer(owner, f.first, card);
  ASSERT_TRUE(test_support::eventually([&] { return done(listing).has_value(); }));
  EXPECT_FALSE(done(listing)->isError) << done(listing)->text;
  EXPECT_TRUE(cards().empty());

  auto refused = call("varnel_list_machines");
  ASSERT_TRUE(test_support::eventually([&] { return cards().size() == 1; }));
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Read)}}});
  // Refused by the time the change was taken: the waiting call only has to wake.
  EXPECT_TRUE(cards().empty());
  const auto lines = f.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "다른 PC 도구 부름을 거절했어요 (쓰기인 사람이 없어져): varnel_list_machines (세션 " +
                          f.first.text().substr(0, 8) + ")"),
            lines.end());
  ASSERT_TRUE(test_support::eventually([&] { return done(refused).has_value(); }));
  EXPECT_EQ(*done(refused), (MCPServer::CallResult{std::string(ShareGates::kRefused), true}));
}

TEST(NodeGuests, TheSenderBookIsReadAtStartAndGoesWithItsSession) {
  GuestsFixture f(GuestsFixture::Sessions::None);
  // The node starts with one session in its list and two sessions' names on disk.
  const base::Uuid listed = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-00000000000A");
  const base::Uuid other = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-00000000000B");
  std::filesystem::create_directories(f.folder.path() / "one");
  std::filesystem::create_directories(f.folder.path() / "data");
  std::ofstream(f.folder.path() / "data" / "workspaces.json")
      << R"({"version": 2, "workspaces": [{"id": "9A8B7C6D-0000-4000-8000-0000000000F0", "name": "one", "folderPath": ")"
      << (f.folder.path() / "one").string()
      << R"(", "sessions": [{"id": ")" << listed.text()
      << R"(", "claudeSessionID": "9A8B7C6D-0000-4000-8000-0000000000C0", "customTitle": false}]}]})";
  const std::filesystem::path senders = f.folder.path() / "data" / "senders";
  std::filesystem::create_directories(senders);
  const std::filesystem::path file = senders / (listed.lowerText() + ".json");
  std::ofstream(file) << R"({"u1":"손님 c"})";
  std::ofstream(senders / (other.text() + ".json")) << R"({"u9":"다른 손님"})";
  base::blocking(f.node->executor(), f.node->start(0));
  EXPECT_EQ(base::blocking(f.node->executor(), [&] { return f.node->areas().senders.names(listed); }),
            (SenderBook::Names{{"u1", "손님 c"}}));
  // Closing the session drops its names, and its file once the write lands.
  base::blocking(f.node->executor(), [&] {
    ASSERT_TRUE(f.node->areas().sessions.list().session(listed).has_value());
    f.node->areas().sessions.closeSession(listed);
  });
  EXPECT_TRUE(base::blocking(f.node->executor(), [&] { return f.node->areas().senders.names(listed).empty(); }));
  EXPECT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(file); }));
  EXPECT_EQ(base::blocking(f.node->executor(), [&] { return f.node->areas().senders.names(other); }),
            (SenderBook::Names{{"u9", "다른 손님"}}));
}

// A text a writer sends while the agent works waits in the agent's queue: the chat shows it
// there under the guest's name, as it shows the text once the transcript holds it. A text
// the agent queued that nobody sent through the node (typed at its terminal) has no name.
TEST(NodeGuests, AGuestsTextTheAgentHoldsQueuedCarriesTheGuestsName) {
  GuestsFixture f;
  f.share({{f.first, {GuestsFixture::entry(kGuest, WireShareRole::Write)}}});
  base::blocking(f.node->executor(), [&] {
    SessionHost* host = f.node->areas().sessions.host(f.first);
    // The agent runs (a stand-in screen and keys), past its start-up, in a turn.
    host->setStandIn(SessionHost::StandIn{controls_test::idleScreen(), std::make_shared<controls_test::KeyRecorder>()});
    host->processStarted(f.clock.wallDate());
    host->apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
    host->apply(core::HookEnvelope::decode(
                    R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"a long job"})")
                    .value(),
                f.clock.wallDate());
  });
  auto g = f.guest();
  f.receive(g, ClientMessage::Auth{""});
  f.receive(g, ClientMessage::Send{.session = f.first, .text = "from the guest"});
  const std::vector<wire::WireSegment> queued = base::blocking(f.node->executor(), [&] {
    SessionHost* host = f.node->areas().sessions.host(f.first);
    // The agent takes both texts into its queue, and the node's record of what it typed
    // learns that the first arrived.
    for (const char* text : {"from the guest", "typed at its terminal"}) {
      const std::string json = std::string(R"({"type":"queue-operation","operation":"enqueue",)") +
                               R"("timestamp":"2026-12-16T20:42:49.035Z","content":")" + text + R"("})";
      host->read(std::nullopt,
                 {core::ChatLog::Line{core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()),
                                      true}},
                 std::nullopt, f.clock.wallDate());
    }
    (void)host->input().settleSent(host->core().chat(), f.clock.wallDate());
    EXPECT_TRUE(host->input().sent().pending().empty());
    (void)f.node->areas().chat.updateChat(f.first);
    std::vector<wire::WireSegment> out;
    for (const wire::WireSegment& segment : host->chat().segments())
      if (segment.pending == wire::WireSegment::Pending::Queued) out.push_back(segment);
    return out;
  });
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].text, "from the guest");
  EXPECT_EQ(queued[0].sender, "손님 c");
  EXPECT_EQ(queued[1].text, "typed at its terminal");
  EXPECT_EQ(queued[1].sender, std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
