// The node's hook routes and hook handling end to end inside the process: a real node and
// server on a loopback port, hooks posted over HTTP as the agent posts them, a client that
// looks at the session and answers its cards. It needs a whole node: the route, the hook
// desk, the controls, the prompts and the client desk meet only there. (The hook desk alone,
// on fakes of what it reaches: node/kit/hooks.)
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <utility>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback_client.h"
#include "http/client/http_client.h"
#include "node/core/launch/claude_setup.h"
#include "node/core/launch/hook_response.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/varnel_tool.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/hooks/hook_lanes.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/server/node_server.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using http::HTTPClient;
using wire::ClientMessage;
using wire::ServerMessage;
using test_support::eventually;

class NodeHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder.path() / "work");
    NodeFolders folders{folder.path() / "data", folder.path() / "settings", folder.path() / "p"};
    std::filesystem::create_directories(folders.settingsDirectory);
    Node::Configuration configuration;
    configuration.claudePath = (folder.path() / "no-claude").string();  // nothing is launched
    if (agent) {
      configuration.claudePath = (folder.path() / "claude").string();
      std::ofstream(*configuration.claudePath) << *agent;
      std::filesystem::permissions(*configuration.claudePath, std::filesystem::perms::owner_all);
      configuration.environment = {{"HOME", folder.path().string()}, {"PATH", "/usr/bin:/bin"}};
      // The launch's settings files hold the hook secret: their folder is the user's alone.
      std::filesystem::permissions(folders.settingsDirectory, std::filesystem::perms::owner_all);
    }
    node = Node::create(folders, configuration, clock, pool, platform::LogLines{});
    server = std::make_unique<NodeServer>(node, "secret", std::nullopt, pool, platform::LogLines{});
    port = server->start("127.0.0.1", 0).value();
    auto adding = node->areas().sessions.addWorkspace((folder.path() / "work").string(), std::nullopt);
    ASSERT_EQ(base::blocking(node->executor(), std::move(adding)), std::nullopt);
    session = base::blocking(node->executor(), [&] {
      return node->areas().sessions.list().workspaces.at(0).sessions.at(0).id;
    });
  }
  void TearDown() override {
    server->stop();
    server.reset();
  }

  std::string token(const base::Uuid& route) {
    return core::HookToken::forRoute(node->areas().hookToken, route);
  }
  HTTPClient::Response post(const std::string& kind, const base::Uuid& route,
                            const std::string& body, std::optional<std::string> given = {}) {
    auto response = HTTPClient::send("127.0.0.1", port, "POST", "/" + kind + "/" + route.text(),
                                     {{"X-Varnel-Token", given.value_or(token(route))}}, body,
                                     test_support::kPatienceSeconds);
    EXPECT_TRUE(response.isOk());
    return response.isOk() ? response.value() : HTTPClient::Response{};
  }
  // Sends a hook request on a socket of its own and leaves it open: closing the socket is the
  // agent hanging up. -1 when it could not be sent.
  int openHook(const std::string& body) {
    const int fd = test_support::connectLoopback(port, 1 << 16);
    if (fd < 0) return -1;
    const std::string request = "POST /hook/" + session.text() + " HTTP/1.1\r\nHost: x\r\n" +
                                "X-Varnel-Token: " + token(session) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) return fd;
    ::close(fd);
    return -1;
  }
  std::future<HTTPClient::Response> postLater(const std::string& body) {
    return std::async(std::launch::async, [this, body] { return post("hook", session, body); });
  }
  std::vector<core::PendingPermission> cards() {
    return base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      return host ? host->core().permissions() : std::vector<core::PendingPermission>{};
    });
  }
  std::size_t heldCount() {
    return base::blocking(node->executor(), [&] {
      const SessionHooks* part = node->areas().hooks.findPart(session);
      return part ? part->held.size() : 0u;
    });
  }

  struct Viewer {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Viewer viewer(bool looking = true, std::function<void(const std::string&)> onFrame = {}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    socket->onFrame = std::move(onFrame);
    auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(client));
    const std::string device = node->areas().pairing.issueAppToken("테스트", "hooks").value().token;
    base::blocking(node->executor(), node->areas().clientDesk.receive(ClientMessage::Auth{device}, client));
    if (looking)
      base::blocking(node->executor(), node->areas().clientDesk.receive(ClientMessage::Focus{session, std::nullopt}, client));
    return {socket, client};
  }
  void answer(const Viewer& v, const base::Uuid& card, ClientMessage::Decision decision) {
    base::blocking(node->executor(),
                   node->areas().clientDesk.receive(ClientMessage::Answer{session, card, std::move(decision)}, v.client));
  }
  std::optional<wire::WireSessionDetail> lastDetail(const Viewer& v) {
    std::optional<wire::WireSessionDetail> last;
    for (const std::string& frame : v.socket->frames())
      if (auto message = ServerMessage::decode(frame); message.isOk())
        if (const auto* s = message.value().as<ServerMessage::Session>()) last = s->detail;
    return last;
  }

  // Changes the node's settings as a client on this PC would.
  void change(wire::WireNodeSettingsChange change) {
    auto result = base::blocking(node->executor(), [&] {
      return node->areas().books.keeping().books.settings.change(change, Requester::ThisPC,
                                                           [](const std::string&) { return true; });
    });
    ASSERT_TRUE(result.isOk());
  }
  std::string permissionRequest(const std::string& tool, const std::string& input) {
    return R"({"hook_event_name":"PermissionRequest","session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10","tool_name":")" +
           tool + R"(","tool_input":)" + input + "}";
  }

  // A stand-in for the agent CLI that the session may launch; none launches nothing.
  std::optional<std::string> agent;
  testing::TestFolder folder;
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node;
  std::unique_ptr<NodeServer> server;
  std::uint16_t port = 0;
  base::Uuid session;
};

TEST_F(NodeHooks, RefusalsAreUnauthorisedAndQueueNothing) {
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s"})";
  const base::Uuid other = base::Uuid::random();
  EXPECT_EQ(post("hook", session, stop, "wrong").status, 401);
  // Another session's own token does not open this one.
  EXPECT_EQ(post("hook", session, stop, token(other)).status, 401);
  auto notUuid = HTTPClient::send("127.0.0.1", port, "POST", "/hook/not-a-uuid",
                                  {{"X-Varnel-Token", token(session)}}, stop, 60);
  EXPECT_EQ(notUuid.value().status, 401);
  EXPECT_EQ(node->areas().hooks.lanes()->laneCount(), 0u);
  EXPECT_EQ(post("hook", session, "{}").status, 400);
}

TEST_F(NodeHooks, AHookIsAnsweredAndApplied) {
  auto response = post("hook", session,
                       R"({"hook_event_name":"UserPromptSubmit","session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10","prompt":"안녕"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers["content-type"], "application/json");
  // The agent's own session id is taken over, and the turn has started.
  EXPECT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      auto entry = node->areas().sessions.list().session(session);
      return entry && entry->claudeSessionID ==
                          base::Uuid::parse("5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10") &&
             node->areas().hooks.turnStartedAt(session).has_value();
    });
  }));
}

// The agent's answer goes out before the work that does not decide it: here the publish of
// the turn's start to a client whose socket holds it (the node would answer only once the
// publish ended, on an idle node never while it is held).
TEST_F(NodeHooks, TheAnswerDoesNotWaitForThePublishBehindIt) {
  // Shared with the node's thread, which may still be inside the wait when the test ends.
  struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::atomic<bool> held{false};
    std::atomic<bool> inside{false};
  };
  const auto gate = std::make_shared<Gate>();
  Viewer v = viewer(true, [gate](const std::string&) {
    const std::shared_ptr<Gate> kept = gate;
    if (!kept->holding.load()) return;
    kept->inside = true;
    kept->held = true;
    kept->released.wait();
    kept->inside = false;
  });
  // Nothing of the client's own start still on its way.
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] { return node->areas().hooks.marks().pending().empty(); });
  }));
  gate->holding = true;
  auto answer = postLater(
      R"({"hook_event_name":"UserPromptSubmit","session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10","prompt":"안녕"})");
  const bool answered = answer.wait_for(std::chrono::duration<double>(test_support::kPatienceSeconds)) ==
                        std::future_status::ready;
  // The publish did reach the client's socket and is held there.
  const bool publishHeld = eventually([&] { return gate->held.load(); });
  gate->holding = false;
  gate->release.set_value();
  EXPECT_TRUE(eventually([&] { return !gate->inside.load(); }));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(publishHeld);
  EXPECT_EQ(answer.get().status, 200);
}

// A turn whose start and stop reach the node within one publish delay is still shown as
// working before it is shown as finished (the finished notice needs both).
TEST_F(NodeHooks, AShortTurnIsPublishedAsWorkingThenFinished) {
  Viewer v = viewer(false);  // a session nobody looks at stays finished
  const auto hook = [&](const std::string& body) {
    auto envelope = core::HookEnvelope::decode(body);
    EXPECT_TRUE(envelope.isOk());
    return core::RoutedMessage{.routeID = session,
                               .payload = core::RoutedMessage::Payload::Hook{envelope.value()},
                               .requestID = std::nullopt};
  };
  const std::string id = R"("session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10")";
  auto start = hook(R"({"hook_event_name":"UserPromptSubmit",)" + id + R"(,"prompt":"안녕"})");
  auto stop = hook(R"({"hook_event_name":"Stop",)" + id + "}");
  // Both in one job of the actor: no timed publish can come between them. A write of the
  // session list in flight (the fixture's workspace, the launch) holds every state publish
  // until it ends, and a turn shorter than that write is shown finished only: the job runs
  // when none is (the turn here is shorter than a publish delay, not than a disk write).
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      if (node->areas().sessions.holdsState()) return false;
      node->areas().hooks.handle(start, nullptr);
      node->areas().hooks.handle(stop, nullptr);
      return true;
    });
  }));
  const auto shown = [&] {
    std::vector<wire::WireDisplay::State> states;
    for (const std::string& frame : v.socket->frames()) {
      auto message = ServerMessage::decode(frame);
      if (!message.isOk()) continue;
      const auto* state = message.value().as<ServerMessage::State>();
      if (!state) continue;
      for (const auto& workspace : state->state.workspaces)
        for (const auto& listed : workspace.sessions)
          if (listed.id == session &&
              (states.empty() || states.back() != listed.display.state))
            states.push_back(listed.display.state);
    }
    return states;
  };
  ASSERT_TRUE(eventually([&] {
    const auto states = shown();
    return !states.empty() && states.back() == wire::WireDisplay::State::Finished;
  }));
  const auto states = shown();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], wire::WireDisplay::State::Working);
}

TEST_F(NodeHooks, AllowAnswersTheHeldRequestAndClearsTheCard) {
  Viewer v = viewer();
  auto waiting = postLater(permissionRequest("Write", R"({"file_path":"/w/a.txt","content":"x"})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
  // The card reached the client that looks at the session at once.
  ASSERT_TRUE(eventually([&] {
    auto detail = lastDetail(v);
    return detail && detail->permissions.size() == 1;
  }));
  const wire::WirePermission card = lastDetail(v)->permissions.at(0);
  EXPECT_EQ(card.toolName, "Write");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  answer(v, card.id, {ClientMessage::Decision::Allow{}});
  const auto response = waiting.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, core::HookResponse::allow("Write", WireJSON::object()));
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(heldCount(), 0u);
  ASSERT_TRUE(eventually([&] { return lastDetail(v)->permissions.empty(); }));
  // A second answer to the same card finds nothing.
  answer(v, card.id, {ClientMessage::Decision::Deny{}});
}

TEST_F(NodeHooks, DenyAndTerminalAnswerWithTheirBodies) {
  Viewer v = viewer();
  struct Case {
    const char* name;
    ClientMessage::Decision decision;
    std::string body;
  } cases[] = {
      {"deny", {ClientMessage::Decision::Deny{}},
       core::HookResponse::permission(core::PermissionDecision::deny(
           std::string(core::HookResponse::kDenialMessage)))},
      {"terminal", {ClientMessage::Decision::Terminal{}}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    answer(v, cards().at(0).id, c.decision);
    const auto response = waiting.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(cards().empty());
  }
}

// A writer guest answers the agent's ordinary cards; a card its own view marks owner-only
// (one of the node's own tools) stays the owner's, whatever the guest sends.
TEST_F(NodeHooks, AWriterGuestAnswersExactlyTheCardsItsViewLeavesToIt) {
  const std::string writer = "c0ffee00-1111-2222-3333-444455556666";
  ShareBook book;
  book.sessions[session.text()] = {ShareEntry{.account = writer, .name = "손님", .role = wire::WireShareRole::Write}};
  base::blocking(node->executor(), [&]() -> base::Task<void> {
    auto applying = node->areas().shares.applyShares(book);
    (void)co_await applying;
  }());
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto guest = ClientConnection::create(
      socket, ClientOrigin{.guest = ShareGuest{.account = writer, .name = "손님", .email = "g@example.com"}}, clock);
  base::blocking(node->executor(), node->areas().clientDesk.connect(guest));
  base::blocking(node->executor(), node->areas().clientDesk.receive(ClientMessage::Auth{""}, guest));
  ASSERT_TRUE(guest->isAuthenticated());
  base::blocking(node->executor(),
                 node->areas().clientDesk.receive(ClientMessage::Focus{session, std::nullopt}, guest));
  const Viewer seen{socket, guest};
  Viewer owner = viewer();
  struct Case {
    std::string tool;
    bool ownerOnly;
  } cases[] = {
      {"Bash", false},
      {core::VarnelTool::qualified("varnel_run"), true},
      {core::VarnelTool::qualified("varnel_put_files"), true},
      {core::VarnelTool::qualified("varnel_get_files"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto waiting = postLater(permissionRequest(c.tool, R"({"command":"ls"})"));
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    const base::Uuid id = cards().at(0).id;
    ASSERT_TRUE(eventually([&] {
      const auto detail = lastDetail(seen);
      return detail && detail->permissions.size() == 1 && detail->permissions.at(0).id == id;
    }));
    EXPECT_EQ(lastDetail(seen)->permissions.at(0).ownerOnly.value_or(false), c.ownerOnly);
    const std::size_t errorsBefore = testing::errorTexts(*socket).size();
    answer(seen, id, {ClientMessage::Decision::Allow{}});
    const std::vector<std::string> errors = testing::errorTexts(*socket);
    if (c.ownerOnly) {
      EXPECT_EQ(errors.size(), errorsBefore + 1);
      if (errors.size() > errorsBefore) {
        EXPECT_EQ(errors.back(), ClientText::guestRefused);
      }
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      ASSERT_EQ(cards().size(), 1u) << "the card stays up for the owner";
      answer(owner, id, {ClientMessage::Decision::Deny{}});
    } else {
      EXPECT_EQ(errors.size(), errorsBefore);
    }
    const auto response = waiting.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(cards().empty());
  }
}

// After an answer the agent's own prompt of the request lingers on its screen: the watch
// stays quiet a moment instead of offering it as a new card. Left to the terminal, a
// question's questions stay for the form the agent shows there.
TEST_F(NodeHooks, AnAnswerQuietsTheScreenWatchAndATerminalAnswerKeepsTheQuestions) {
  Viewer v = viewer();
  const auto watch = [&] {
    return base::blocking(node->executor(), [&] { return node->areas().prompts.part(session).terminalPrompt; });
  };
  auto asking = postLater(permissionRequest(
      "AskUserQuestion",
      R"({"questions":[{"question":"어느 쪽?","header":"고르기","multiSelect":false,)"
      R"("options":[{"label":"왼쪽","description":"L"},{"label":"오른쪽","description":"R"}]}]})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
  answer(v, cards().at(0).id, {ClientMessage::Decision::Terminal{}});
  EXPECT_EQ(asking.get().body, "");
  ASSERT_TRUE(watch().askedQuestions && watch().askedQuestions->size() == 1);
  EXPECT_EQ(watch().askedQuestions->at(0).question, "어느 쪽?");
  EXPECT_FALSE(watch().quietUntil);

  auto waiting = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
  const base::Date before = base::blocking(node->executor(), [&] { return NodeProbe::now(*node); });
  answer(v, cards().at(0).id, {ClientMessage::Decision::Allow{}});
  EXPECT_EQ(waiting.get().status, 200);
  ASSERT_TRUE(watch().quietUntil);
  EXPECT_GE(watch().quietUntil->secondsSince(before), core::TerminalPromptWatch::kQuiet);
}

TEST_F(NodeHooks, AnAgentThatHangsUpTakesItsCardAlong) {
  const int fd = openHook(permissionRequest("Bash", R"({"command":"ls"})"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return cards().size() == 1 && heldCount() == 1; }));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return cards().empty() && heldCount() == 0; }));
}

// The person's interrupt (Escape at the agent's terminal) shows only in the transcript: the
// turn ends there with its cards, and the request held for one of them is answered empty.
TEST_F(NodeHooks, AnInterruptTheTranscriptShowsAnswersTheHeldRequest) {
  const std::filesystem::path transcript = folder.path() / "transcript.jsonl";
  std::ofstream(transcript) << R"({"type":"user","uuid":"a05e8d9e-0000-4000-8000-00000000b001",)"
                               R"("message":{"role":"user","content":"list the folder"},)"
                               R"("timestamp":"2026-12-16T20:41:53.536Z"})"
                            << "\n";
  const std::string agentSession = R"("session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10","transcript_path":")" +
                                   transcript.string() + "\"";
  auto waiting = postLater(R"({"hook_event_name":"PermissionRequest",)" + agentSession +
                           R"(,"tool_name":"Bash","tool_input":{"command":"ls"}})");
  ASSERT_TRUE(eventually([&] {
    return cards().size() == 1 && base::blocking(node->executor(), [&] {
             return !node->areas().sessions.host(session)->core().chat().items().empty();
           });
  }));
  std::ofstream(transcript, std::ios::app)
      << R"({"type":"user","uuid":"a05e8d9e-0000-4000-8000-00000000b002","message":{"role":"user",)"
         R"("content":[{"type":"text","text":"[Request interrupted by user]"}]},)"
         R"("timestamp":"2026-12-16T20:41:55.536Z"})"
      << "\n";
  // A hook that settles no card has the transcript read.
  EXPECT_EQ(post("hook", session,
                 R"({"hook_event_name":"Notification",)" + agentSession +
                     R"(,"notification_type":"idle_prompt","message":"m"})")
                .status,
            200);
  ASSERT_EQ(waiting.wait_for(test_support::kPatience), std::future_status::ready);
  const auto response = waiting.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(heldCount(), 0u);
}

// Holds the node's actor in a job of its own from when that job starts until `release` (or
// the end of the object, so that no path of a test leaves the actor held). The job shares
// the state and may outlive the object.
class ActorHold {
 public:
  explicit ActorHold(base::Executor& executor) : state_(std::make_shared<State>()) {
    executor.post([state = state_] {
      state->entered.set_value();
      state->released.wait();
    });
  }
  ~ActorHold() { release(); }
  ActorHold(const ActorHold&) = delete;
  ActorHold& operator=(const ActorHold&) = delete;
  // Whether the job holds the actor now.
  bool holding() {
    return state_->holding.wait_for(std::chrono::duration<double>(test_support::kPatienceSeconds)) ==
           std::future_status::ready;
  }
  void release() {
    if (std::exchange(released_, true)) return;
    state_->release.set_value();
  }

 private:
  struct State {
    std::promise<void> entered;
    std::future<void> holding = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_;
  bool released_ = false;
};

// A person's answer that crosses the agent's hang-up reaches nobody: the client is told it
// came too late. The actor is held so that the answer is handled once the route has answered
// the hung-up request and before the request's close reaches the node: a client's message
// hops onto the actor once before it is handled, so its hop is queued behind a second hold,
// and the close, which comes while that hold stands, behind the hop.
TEST_F(NodeHooks, AnAnswerCrossingTheAgentsHangUpIsReportedTooLate) {
  Viewer v = viewer();
  const int fd = openHook(permissionRequest("Bash", R"({"command":"ls"})"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return cards().size() == 1 && heldCount() == 1; }));
  const base::Uuid card = cards().at(0).id;
  const std::shared_ptr<http::HTTPConnection> connection =
      base::blocking(node->executor(), [&] { return node->areas().hooks.findPart(session)->held.at(card); });
  {
    ActorHold first(node->executor());
    ASSERT_TRUE(first.holding());
    base::spawn(node->executor(), "answer",
                [&desk = node->areas().clientDesk, client = v.client, id = session, card]() -> base::Task<void> {
                  co_await desk.receive(ClientMessage::Answer{id, card, {ClientMessage::Decision::Allow{}}}, client);
                });
    ActorHold second(node->executor());
    first.release();
    ASSERT_TRUE(second.holding());
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return connection->isFinished(); }));
  }
  const auto toldTooLate = [&] {
    for (const std::string& frame : v.socket->frames())
      if (auto message = ServerMessage::decode(frame); message.isOk())
        if (const auto* error = message.value().as<ServerMessage::Error>())
          if (error->message == ClientText::answerTooLate) return true;
    return false;
  };
  EXPECT_TRUE(eventually(toldTooLate));
  EXPECT_TRUE(eventually([&] { return cards().empty() && heldCount() == 0; }));
}

TEST_F(NodeHooks, TheToolRunningAfterATerminalAnswerClearsTheCardAndAnswersItsConnection) {
  auto waiting = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
  // The person answered in the terminal: the agent runs the tool with the hook still open.
  // The card goes, and its held request is answered empty (no decision from the hook), as a
  // going session's are, rather than left open for the agent to wait on.
  EXPECT_EQ(post("hook", session,
                 R"({"hook_event_name":"PostToolUse","session_id":"5f0c7c1e-3c1f-4a57-9d7e-2c1b8f3a9e10","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{}})")
                .status,
            200);
  EXPECT_TRUE(eventually([&] { return cards().empty(); }));
  const auto response = waiting.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(heldCount(), 0u);
}

// The node stops while the agent holds permission requests open: each is answered as a
// going session's are (200, empty body) before the stop ends, never cut off.
TEST_F(NodeHooks, StoppingTheNodeAnswersEveryHeldRequest) {
  auto first = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
  auto second = postLater(permissionRequest("Bash", R"({"command":"pwd"})"));
  ASSERT_TRUE(eventually([&] { return heldCount() == 2; }));
  server->stop();
  for (auto* waiting : {&first, &second}) {
    const auto response = waiting->get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_EQ(heldCount(), 0u);
}

// A stopped session's held requests are answered empty when its host ends: after the host
// left the hub's list and before any listener added after the node's areas hears of the end
// (the hook desk's part, answering in request-id order, is gone by then).
TEST_F(NodeHooks, AStoppedSessionAnswersItsHeldRequestsBeforeLaterListenersHear) {
  auto first = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
  auto second = postLater(permissionRequest("Bash", R"({"command":"pwd"})"));
  ASSERT_TRUE(eventually([&] { return heldCount() == 2; }));
  struct Told {
    base::Uuid session;
    std::vector<std::shared_ptr<http::HTTPConnection>> held;
    std::vector<std::string> seen;
  };
  auto told = std::make_shared<Told>();
  told->session = session;
  base::blocking(node->executor(), [&] {
    for (const auto& [id, connection] : node->areas().hooks.findPart(session)->held)
      told->held.push_back(connection);
    node->areas().sessions.onSessionEnded([told, owner = node.get()](const base::Uuid& id) {
      if (id != told->session) return;
      told->seen.push_back(owner->areas().sessions.host(id) ? "listed" : "not listed");
      told->seen.push_back(owner->areas().hooks.findPart(id) ? "part kept" : "part dropped");
      for (const auto& connection : told->held)
        told->seen.push_back(connection->isFinished() ? "answered" : "open");
    });
    node->areas().sessions.stopSession(session);
  });
  EXPECT_EQ(told->seen,
            (std::vector<std::string>{"not listed", "part dropped", "answered", "answered"}));
  EXPECT_EQ(first.get().body, "");
  EXPECT_EQ(second.get().body, "");
}

TEST_F(NodeHooks, ARequestForNoHostedSessionIsAnsweredAtOnce) {
  const base::Uuid stranger = base::Uuid::random();
  auto response = post("hook", stranger, permissionRequest("Bash", R"({"command":"ls"})"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
}

TEST_F(NodeHooks, APlanFileIsReadForThePlanCard) {
  const auto plan = folder.path() / "plan.md";
  std::ofstream(plan) << "# 계획\n1. 읽기";
  auto waiting = postLater(permissionRequest(
      "ExitPlanMode", R"({"planFilePath":")" + plan.string() + R"("})"));
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      auto detail = NodeProbe::detail(*node, session);
      return detail && detail->permissions.size() == 1 && detail->permissions[0].plan &&
             detail->permissions[0].plan->text == "# 계획\n1. 읽기";
    });
  }));
  Viewer v = viewer();
  answer(v, cards().at(0).id, {ClientMessage::Decision::KeepPlanning{"더"}});
  EXPECT_EQ(waiting.get().body,
            core::HookResponse::plan(core::PlanDecision::keepPlanning("더"),
                                     WireJSON::parse(R"({"planFilePath":")" + plan.string() + R"("})").value()));
  EXPECT_TRUE(base::blocking(node->executor(), [&] { return node->areas().hooks.planTexts(session).empty(); }));
}

TEST_F(NodeHooks, StatusLinesSetTheAgentsTitleButNotTheUsers) {
  EXPECT_EQ(post("statusline", session, R"({"session_name":"버그 고치기","model":{"display_name":"Opus"}})").status, 200);
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      return node->areas().sessions.list().session(session)->title == std::optional<std::string>("버그 고치기");
    });
  }));
  base::blocking(node->executor(), [&] { node->areas().sessions.renameSession(session, "내 이름"); });
  EXPECT_EQ(post("statusline", session, R"({"session_name":"다른 이름"})").status, 200);
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      auto status = node->areas().sessions.host(session)->core().status();
      return status && status->sessionName == std::optional<std::string>("다른 이름");
    });
  }));
  EXPECT_EQ(base::blocking(node->executor(), [&] { return node->areas().sessions.list().session(session)->title; }),
            std::optional<std::string>("내 이름"));
}

// A switch dialog's card is among the published cards, and "permission.answer" reaches it
// by its labels (or allow / deny) before the terminal cards are tried.
TEST_F(NodeHooks, ASwitchDialogsCardIsPublishedAndAnsweredByItsLabels) {
  const core::TerminalScreen dialog(std::vector<std::string>{
      "PreModelSwitch hook asked you to confirm", "Reason:", "costs", "",
      " ❯ 1. Yes, switch to Opus", "   2. No, go back"});
  const core::SwitchPrompt prompt = core::SwitchPrompt::detect(dialog).value();
  auto keys = std::make_shared<controls_test::KeyRecorder>();
  Viewer v = viewer();
  const std::string question = "PreModelSwitch 훅이 확인을 요청했어요. Opus 모델로 바꿀까요?";
  struct Case {
    const char* name;
    ClientMessage::Decision decision;
    std::string keys;  // what reaches the agent's terminal
  } cases[] = {
      {"change by label", {ClientMessage::Decision::Answers{{{question, "바꾸기"}}}}, "\r"},
      {"allow", {ClientMessage::Decision::Allow{}}, "\r"},
      {"keep by label", {ClientMessage::Decision::Answers{{{question, "그대로 두기"}}}}, "\x1b"},
      {"deny", {ClientMessage::Decision::Deny{}}, "\x1b"},
      {"terminal", {ClientMessage::Decision::Terminal{}}, ""},
      {"a plan decision", {ClientMessage::Decision::ApprovePlan{"default"}}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys->bytes.clear();
    const base::Uuid card = base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      host->setStandIn(SessionHost::StandIn{dialog, keys});
      // A model switch in flight, as the node's tick keeps a card only for one.
      host->requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
      host->markSwitchSent(core::SessionSwitches::Kind::Model, NodeProbe::now(*node).secondsSince1970());
      node->areas().controls.part(session).switchPrompt.card = SwitchCard::make(prompt, core::SessionSwitches::Kind::Model,
                                                 NodeProbe::now(*node));
      node->areas().marks.markDetails(session);
      return node->areas().controls.switchCard(session)->id;
    });
    ASSERT_TRUE(eventually([&] {
      auto detail = lastDetail(v);
      return detail && detail->permissions.size() == 1 && detail->permissions[0].id == card;
    }));
    const wire::WirePermission shown = lastDetail(v)->permissions[0];
    EXPECT_EQ(shown.toolName, "ModelSwitch");
    EXPECT_EQ(shown.title, question);
    ASSERT_TRUE(shown.questions && shown.questions->size() == 1);
    answer(v, card, c.decision);
    EXPECT_TRUE(eventually([&] { return lastDetail(v)->permissions.empty(); }));
    // Keys go through the input pipeline, paced: what it pressed once it is idle.
    const auto pressed = [&] {
      return base::blocking(node->executor(), [&]() -> std::optional<std::string> {
        if (node->areas().sessions.host(session)->input().busy()) return std::nullopt;
        return keys->bytes;
      });
    };
    ASSERT_TRUE(eventually([&] { return pressed().has_value(); }));
    EXPECT_EQ(pressed(), c.keys);
  }
}

// The card's options: "바꾸기" only when the dialog can be confirmed, and the dialog's
// detail on the first option there is.
TEST(SwitchCards, OptionsFollowWhetherTheDialogCanBeConfirmed) {
  for (const bool canConfirm : {true, false}) {
    SCOPED_TRACE(canConfirm ? "confirmable" : "not confirmable");
    const SwitchCard card{base::Uuid::random(), core::SessionSwitches::Kind::Model, base::Date(),
                          "질문", "크레딧 10", canConfirm};
    const wire::WirePermission shown = card.permission();
    EXPECT_EQ(shown.id, card.id);
    EXPECT_TRUE(shown.answerableQuestion);
    ASSERT_TRUE(shown.questions && shown.questions->size() == 1);
    const wire::WireQuestion& asked = shown.questions->at(0);
    EXPECT_EQ(asked.question, "질문");
    EXPECT_EQ(asked.header, std::optional<std::string>("모델 바꾸기"));
    std::vector<wire::WireQuestion::Option> expected;
    if (canConfirm) expected.push_back({"바꾸기", "크레딧 10"});
    expected.push_back({"그대로 두기", canConfirm ? std::nullopt : std::optional<std::string>("크레딧 10")});
    EXPECT_EQ(asked.options, expected);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// A session whose mode line shows bypassed permissions; `follow` is the node's setting that
// sub-agents follow the session's mode, `allowBypass` whether bypass is allowed.
class NodeHooksInBypass : public NodeHooks {
 protected:
  void SetUp() override {
    NodeHooks::SetUp();
    base::blocking(node->executor(), [&] {
      node->areas().sessions.host(session)->setStandIn(SessionHost::StandIn{
          core::TerminalScreen(std::vector<std::string>{
              "● done", controls_test::rule(), "❯ ", controls_test::rule(),
              "  ⏵⏵ bypass permissions on (shift+tab to cycle)"}),
          nullptr});
    });
  }
  std::vector<std::string> notes() {
    return base::blocking(node->executor(), [&] {
      std::vector<std::string> texts;
      for (const auto& note : node->areas().sessions.host(session)->chat().notes().notes()) texts.push_back(note.text);
      return texts;
    });
  }
};

// A sub-agent's request in a bypass session is allowed at once while the setting is on; the
// main agent's requests, questions to the user and everything with the setting off wait for
// a person.
TEST_F(NodeHooksInBypass, ASubagentsRequestIsAllowedByTheSessionsMode) {
  const std::string input = R"({"command":"ls"})";
  const auto request = [&](const std::string& tool, bool subagent) {
    std::string body = permissionRequest(tool, input);
    if (subagent) body.insert(1, R"("agent_id":"a1b2c3",)");
    return body;
  };
  auto answered = postLater(request("Bash", true));
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)),
            std::future_status::ready)
      << "left waiting for a person";
  const auto response = answered.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, core::HookResponse::allowAsRequested("Bash", WireJSON::parse(input).value()));
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(heldCount(), 0u);
  EXPECT_EQ(notes(), std::vector<std::string>{"자동 허용됨 — 서브에이전트 · Bash ls"});

  struct Case {
    const char* name;
    std::string body;
    bool follow;
  };
  const std::vector<Case> cases{{"main agent", request("Bash", false), true},
                                {"a question", request("AskUserQuestion", true), true},
                                {"setting off", request("Bash", true), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change({.subagentsFollowSessionMode = c.follow});
    auto waiting = postLater(c.body);
    ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Viewer v = viewer();
    answer(v, cards().at(0).id, {ClientMessage::Decision::Deny{}});
    EXPECT_EQ(waiting.get().status, 200);
  }
  EXPECT_EQ(notes().size(), 1u);
}

// A stand-in for the agent CLI: answers the setup commands, draws the agent's idle screen
// without a mode line and reads every key it is sent.
constexpr char kIdleAgent[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
stty -echo -icanon -isig -ixon -icrnl min 1
rule='────────────────────────────────────────'
printf '\033[H\033[2J● done\r\n%s\r\n❯ \r\n%s\r\n  ? for shortcuts\r\n' "$rule" "$rule"
exec cat > /dev/null
)sh";

class NodeHooksWithAgent : public NodeHooks {
 protected:
  NodeHooksWithAgent() { agent = kIdleAgent; }
  // The stand-in answers the setup check as signed in, so the node launches the agent as the
  // session is added. A test that started it again would replace a running agent, and could
  // read the first one's screen just before the second took its place.
  void SetUp() override {
    NodeHooks::SetUp();
    ASSERT_EQ(base::blocking(node->executor(), [&] { return node->areas().sessions.setup(); }),
              core::ClaudeSetup::Ready);
  }
  void TearDown() override {
    base::blocking(node->executor(), node->stop());
    NodeHooks::TearDown();
    // The agent's end reaches the node's actor after the stop, in a job that holds the node:
    // letting go waits for it, and the node ends off its actor.
    node.reset();
  }
};

// A switch to bypass that never shows on the mode line of a session launched without the
// skipping flag ends with the notice of whether bypass is allowed on this node now.
TEST_F(NodeHooksWithAgent, AFailedSwitchToBypassSaysWhetherItIsAllowed) {
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      if (!host || !host->terminal() || !host->terminal()->running()) return false;
      const auto lines = host->terminalScreen().lines;
      return std::find(lines.begin(), lines.end(), "  ? for shortcuts") != lines.end();
    });
  }));
  ASSERT_FALSE(base::blocking(node->executor(), [&] { return node->areas().sessions.host(session)->launchedWithBypass(); }));
  const auto notice = [&] {
    return base::blocking(node->executor(), [&] { return node->areas().hooks.notice(session); });
  };
  struct Case {
    bool allowed;
    wire::WireText::Code code;
  } cases[] = {{true, wire::WireText::Code::BypassAllowed}, {false, wire::WireText::Code::BypassOff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed ? "allowed" : "not allowed");
    change({.allowBypassPermissions = c.allowed});
    base::blocking(node->executor(), [&] {
      node->areas().hooks.part(session).notice.reset();
      node->areas().hooks.setPermissionMode("bypassPermissions", session);
    });
    ASSERT_TRUE(eventually([&] { return notice().has_value(); })) << base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      if (!host) return std::string("no session");
      std::string seen = "shift-tabs " + std::to_string(node->areas().hooks.part(session).shiftTabsSent) +
                         (host->terminal() && host->terminal()->running() ? ", running" : ", not running") +
                         ", serial " + std::to_string(host->serial()) + "\n";
      for (const std::string& line : host->terminalScreen().lines) seen += line + "\n";
      return seen;
    });
    EXPECT_EQ(notice()->known(), c.code);
  }
}

// The agent's end takes its cards along: a request still held for one (its hook's own
// process may outlive the agent) is answered empty rather than left to wait for a day.
TEST_F(NodeHooksWithAgent, TheAgentsEndAnswersItsHeldRequests) {
  const auto running = [&] {
    return base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      return host && host->hasProcess();
    });
  };
  ASSERT_TRUE(eventually(running));
  auto waiting = postLater(permissionRequest("Bash", R"({"command":"ls"})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1 && heldCount() == 1; }));
  base::blocking(node->executor(), [&] { node->areas().sessions.host(session)->terminal()->terminate(std::chrono::milliseconds(0)); });
  ASSERT_EQ(waiting.wait_for(test_support::kPatience), std::future_status::ready);
  const auto response = waiting.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(running());
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(heldCount(), 0u);
}

class NodeHooksOnAPrompt : public NodeHooksWithAgent {
 protected:
  NodeHooksOnAPrompt() {
    agent = controls_test::kScreenAgent;  // the real CLI's prompt for a Write, never redrawn
    std::filesystem::copy_file(std::filesystem::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "screens" /
                                   "09-edit-write-prompts" / "02-write-prompt.ansi",
                               folder.path() / "screen.ansi");
  }
};

// A text sent just after a hook's card was answered, while the agent's own prompt of that
// request still shows: the text waits for the prompt to go, and the prompt gets no card of
// its own (answering it would press keys into whatever follows the prompt).
TEST_F(NodeHooksOnAPrompt, ATextAfterAHookCardsAnswerWaitsWithoutACardForTheAgentsPrompt) {
  ASSERT_TRUE(eventually([&] {
    return base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      return host && host->terminal() && host->terminal()->running();
    });
  }));
  // The agent's status line, sent again until it is taken, as the agent sends it on every
  // change: the node reads prompts only of an agent that has shown one, and one sent while the
  // launch is still being set up can be lost.
  ASSERT_TRUE(eventually([&] {
    const bool open = base::blocking(node->executor(), [&] {
      SessionHost* host = node->areas().sessions.host(session);
      return host && host->terminal() && host->terminal()->running() && host->openPrompt().has_value();
    });
    if (!open) post("statusline", session, R"({"model":{"display_name":"Opus"}})");
    return open;
  })) << base::blocking(node->executor(), [&] {
    std::string shown;
    if (SessionHost* host = node->areas().sessions.host(session); host && host->terminal())
      for (const std::string& line : host->terminalScreen().lines) shown += line + "\n";
    return shown;
  });
  Viewer v = viewer();
  auto waiting = postLater(permissionRequest("Write", R"({"file_path":"/w/a.txt","content":"x"})"));
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }));
  answer(v, cards().at(0).id, {ClientMessage::Decision::Allow{}});
  EXPECT_EQ(waiting.get().status, 200);
  const ControlRequester owner{base::Uuid::random(), std::nullopt};
  base::blocking(node->executor(), [&] { node->areas().controls.send("write the note", session, owner); });
  base::blocking(node->executor(), [&] {
    SessionHost* host = node->areas().sessions.host(session);
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(node->areas().prompts.terminalCard(session)) << "a card for the prompt the hook's answer settled";
    EXPECT_EQ(host->input().held().size(), 1u);
  });
  std::ifstream keys(folder.path() / "keys");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keys), {}), "") << "no key pressed into the prompt";
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
