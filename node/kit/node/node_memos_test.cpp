// What the node wires around the memo books, through its clients' desk on a real node actor,
// real blocking pool and a temporary data folder: a focus sends the book, a changed book
// reaches every viewer and the session list's count, a change and a title are shown only
// once on disk, picks match the chat that chat delivery builds, and the close rows ask the
// editor first. Frames are collected instead of written to a socket. (The editor alone:
// node/kit/memo; history search and polish alone: node/kit/history, node/kit/polish.)
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/blocking.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/memo/memo_store.h"
#include "node/kit/node/node.h"
#include "node/kit/node/test_probe.h"
#include "node/kit/testing/test_folder.h"
#include "node/wire/message/client_message.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/session/session_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ClientMessage;
using testing::noticeCode;
using wire::ServerMessage;
using wire::WireMemoAdd;

struct MemoFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  NodeOwner node;
  base::Uuid session;

  MemoFixture() {
    fs::create_directories(folder.path() / "work");
    fs::create_directories(folder.path() / "projects");
    node = Node::create(
        {folder.path() / "data", folder.path() / "settings", folder.path() / "projects"}, {},
        clock, pool, platform::LogLines{});
  }
  ~MemoFixture() { base::blocking(node->executor(), node->stop()); }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(node->executor(), node->areas().clientDesk.receive(std::move(message), c.client));
  }
  // An authenticated client; with `memos` it announces "chatMemos"; with a session it
  // focuses it.
  Connected client(bool memos, std::optional<base::Uuid> focus,
                   std::function<void(const std::string&)> onFrame = {}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    socket->onFrame = std::move(onFrame);
    auto screen = ClientConnection::create(socket, {.onThisPC = true}, clock);
    base::blocking(node->executor(), node->areas().clientDesk.connect(screen));
    Connected c{socket, screen};
    receive(c, ClientMessage::Auth{node->areas().pairing.issueAppToken("테스트", "e2e-" + std::to_string(++apps)).value().token});
    if (memos) receive(c, ClientMessage::ScreenFeatures{{"chatMemos"}});
    if (focus) receive(c, ClientMessage::Focus{.session = focus});
    return c;
  }
  // Each client logs in with an app of its own: a second token for one app revokes the first.
  int apps = 0;
  // A workspace on the temporary folder; its one session.
  base::Uuid addWorkspace(const Connected& c) {
    receive(c, ClientMessage::AddWorkspace{.path = (folder.path() / "work").string()});
    return base::blocking(node->executor(), [this] {
      return node->areas().sessions.list().workspaces.at(0).sessions.at(0).id;
    });
  }
  std::vector<ServerMessage> of(const Connected& c, std::string_view type) {
    return testing::messagesOf(*c.socket, type);
  }
  // Waits (10 s at most) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The session's host reads these transcript lines; nothing publishes them at once.
  void read(const base::Uuid& session, const std::vector<std::string>& jsons) {
    base::blocking(node->executor(), [&] {
      std::vector<core::ChatLog::Line> lines;
      for (const std::string& json : jsons)
        lines.push_back(core::ChatLog::Line{core::TranscriptParser::parseLine(json),
                                            static_cast<std::int64_t>(json.size()), true});
      node->areas().sessions.host(session)->read(std::nullopt, std::move(lines), std::nullopt,
                                                  NodeProbe::now(*node));
    });
  }
  fs::path memoFile(const base::Uuid& id) {
    return folder.path() / "data" / "memos" / (id.lowerText() + ".json");
  }
  // The last book `c` was sent once it has `pieces` pieces (10 s at most).
  std::optional<wire::WireMemo> memoWith(const Connected& c, std::size_t pieces) {
    std::optional<wire::WireMemo> last;
    eventually([&] {
      auto memos = of(c, "memo");
      if (memos.empty()) return false;
      last = memos.back().as<ServerMessage::Memo>()->memo;
      return last->pieces.size() == pieces;
    });
    if (!last || last->pieces.size() != pieces) return std::nullopt;
    return last;
  }
};

TEST(NodeMemos, ANoteReachesEveryViewerThatShowsMemosAndIsWritten) {
  MemoFixture f;
  auto owner = f.client(true, std::nullopt);
  const base::Uuid session = f.addWorkspace(owner);
  auto a = f.client(true, session);
  auto b = f.client(true, session);
  auto old = f.client(false, session);  // an app that does not show memos
  // Focusing sends the (empty) book at once to clients that show memos.
  ASSERT_EQ(f.of(a, "memo").size(), 1u);
  EXPECT_EQ(f.of(old, "memo").size(), 0u);

  f.receive(a, ClientMessage::AddMemo{.session = session,
                                      .add = WireMemoAdd{WireMemoAdd::Note{.text = "  다음에 볼 것\n"}}});
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(MemoFixture::eventually([&] { return f.of(*c, "memo").size() == 2; }));
    auto memos = f.of(*c, "memo");
    const wire::WireMemo book = memos.back().as<ServerMessage::Memo>()->memo;
    EXPECT_EQ(book.version, 1);
    ASSERT_EQ(book.pieces.size(), 1u);
    EXPECT_EQ(book.pieces[0].blocks, std::vector<std::string>{"다음에 볼 것"});
  }
  EXPECT_EQ(f.of(old, "memo").size(), 0u);
  EXPECT_TRUE(fs::exists(f.memoFile(session)));
  // The session list shows the count.
  const wire::WireState state = base::blocking(f.node->executor(), [&] { return NodeProbe::state(*f.node); });
  EXPECT_EQ(state.workspaces.at(0).sessions.at(0).memos, 1);
}

// A client is shown a memo change or a session title only once it is on disk, so a node
// killed right after the client saw it loses nothing the client saw.
TEST(NodeMemos, MemosAndTitlesAreShownOnlyOnceOnDisk) {
  MemoFixture f;
  auto owner = f.client(true, std::nullopt);
  const base::Uuid session = f.addWorkspace(owner);
  const fs::path list = f.folder.path() / "data" / "workspaces.json";
  const std::string title = "새 이름";
  const auto titleOnDisk = [&] {
    std::ifstream in(list);
    auto saved = core::WorkspaceList::decode(std::string(std::istreambuf_iterator<char>(in), {}));
    const auto entry = saved.isOk() ? saved.value().session(session) : std::nullopt;
    return entry && entry->title ? *entry->title : std::string();
  };
  std::mutex lock;
  std::vector<std::string> faults;
  std::int64_t shownVersion = 0;
  bool titleShown = false;
  auto viewer = f.client(true, session, [&](const std::string& frame) {
    auto decoded = ServerMessage::decode(frame);
    if (!decoded.isOk()) return;
    if (const auto* memo = decoded.value().as<ServerMessage::Memo>()) {
      auto stored = MemoStore::read(f.memoFile(session), platform::LogLines{}, f.clock.wallNow());
      const std::int64_t onDisk = stored.isOk() ? stored.value().version : -1;
      std::lock_guard guard(lock);
      shownVersion = memo->memo.version;
      if (onDisk < memo->memo.version)
        faults.push_back("memo v" + std::to_string(memo->memo.version) + " shown, v" +
                         std::to_string(onDisk) + " on disk");
    }
    if (const auto* state = decoded.value().as<ServerMessage::State>()) {
      const auto& workspaces = state->state.workspaces;
      if (workspaces.empty() || workspaces[0].sessions.empty() ||
          workspaces[0].sessions[0].title != title)
        return;
      const std::string stored = titleOnDisk();
      std::lock_guard guard(lock);
      titleShown = true;
      if (stored != title) faults.push_back("title shown, \"" + stored + "\" on disk");
    }
  });
  for (int i = 1; i <= 20; ++i)
    f.receive(owner, ClientMessage::AddMemo{.session = session,
                                            .add = WireMemoAdd{WireMemoAdd::Note{.text = "n" + std::to_string(i)}}});
  EXPECT_TRUE(MemoFixture::eventually([&] {
    std::lock_guard guard(lock);
    return shownVersion == 20;
  }));
  // A publish asked for in the rename's own turn, before the list can have been written,
  // leaves the title out; it is shown once written. So does the first state of a client that
  // logs in during that turn.
  auto lateSocket = std::make_shared<testing::RecordingSocket>();
  auto late = ClientConnection::create(lateSocket, {.onThisPC = true}, f.clock);
  base::blocking(f.node->executor(), f.node->areas().clientDesk.connect(late));
  const std::string lateToken = f.node->areas().pairing.issueAppToken("테스트", "e2e-late").value().token;
  const bool shownAtOnce = base::blocking(f.node->executor(), [&] {
    f.node->areas().sessions.renameSession(session, title);
    f.node->areas().marks.publishNow();
    f.node->areas().clientDesk.authenticate(late, lateToken);
    std::lock_guard guard(lock);
    return titleShown;
  });
  EXPECT_FALSE(shownAtOnce);
  const auto lateStates = MemoFixture::Connected{lateSocket, late};
  const auto firstStates = f.of(lateStates, "state");
  ASSERT_FALSE(firstStates.empty());
  const auto& firstState = firstStates.front().as<ServerMessage::State>()->state;
  ASSERT_FALSE(firstState.workspaces.empty());
  EXPECT_NE(firstState.workspaces[0].sessions.at(0).title, title) << "a client logging in saw the title before the disk";
  // The fixture's clock stands still: the publish the write asks for is driven by hand.
  EXPECT_TRUE(MemoFixture::eventually([&] {
    base::blocking(f.node->executor(), [&] { f.node->areas().marks.publishNow(); });
    std::lock_guard guard(lock);
    return titleShown;
  }));
  // The late client too, once it is on disk.
  const auto states = f.of(lateStates, "state");
  ASSERT_FALSE(states.empty());
  const auto& lastState = states.back().as<ServerMessage::State>()->state;
  ASSERT_FALSE(lastState.workspaces.empty());
  EXPECT_EQ(lastState.workspaces[0].sessions.at(0).title, title);
  std::lock_guard guard(lock);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// Picks of the agent's reply are matched against the session's chat: an answer is gathered
// with its question, and a range keeps the chat's text over the one the client sent. What
// bringing the chat up to date for a pick brought goes to the viewers too, or they keep the
// older chat until the next change.
TEST(NodeMemos, PicksOfAReplyComeFromTheSessionsChat) {
  MemoFixture f;
  auto a = f.client(true, std::nullopt);
  const base::Uuid session = f.addWorkspace(a);
  f.receive(a, ClientMessage::Focus{.session = session});
  const std::string message = "a05e8d9e-0000-4000-8000-00000000a002";
  const std::string reply = message + "#0";  // the first segment of that message
  f.read(session,
         {R"({"type":"user","message":{"role":"user","content":"Write the note"},)"
          R"("uuid":"a05e8d9e-0000-4000-8000-00000000a001","timestamp":"2026-12-16T20:41:53.536Z"})",
          R"({"type":"assistant","message":{"role":"assistant","content":)"
          R"([{"type":"text","text":"alpha words"}]},"uuid":")" + message +
              R"(","timestamp":"2026-12-16T20:41:54.536Z"})"});
  const auto showsReply = [&] {
    for (const ServerMessage& sent : f.of(a, "chat"))
      for (const wire::WireSegment& segment : sent.as<ServerMessage::Chat>()->delta.segments)
        if (segment.id == reply) return true;
    return false;
  };
  ASSERT_FALSE(showsReply()) << "the read alone is published later, on the schedule";

  f.receive(a, ClientMessage::AddMemo{.session = session,
                                      .add = WireMemoAdd{WireMemoAdd::Answer{.segment = reply}}});
  ASSERT_TRUE(f.of(a, "notice").empty()) << *noticeCode(f.of(a, "notice").back());
  ASSERT_TRUE(f.memoWith(a, 1));
  EXPECT_TRUE(showsReply());
  wire::WireMemo book = *f.memoWith(a, 1);
  EXPECT_EQ(book.pieces[0].kind, wire::WireMemoPiece::Kind::Answer);
  EXPECT_EQ(book.pieces[0].blocks, std::vector<std::string>{"alpha words"});
  EXPECT_EQ(book.pieces[0].question, "Write the note");

  f.receive(a, ClientMessage::AddMemo{
                   .session = session,
                   .add = WireMemoAdd{WireMemoAdd::Range{.from = {.segment = reply, .line = 0},
                                                         .to = {.segment = reply, .line = 0},
                                                         .texts = {{.segment = reply, .text = "beta"}}}}});
  ASSERT_TRUE(f.of(a, "notice").empty()) << *noticeCode(f.of(a, "notice").back());
  ASSERT_TRUE(f.memoWith(a, 2));
  book = *f.memoWith(a, 2);
  EXPECT_EQ(book.pieces[1].kind, wire::WireMemoPiece::Kind::Range);
  EXPECT_EQ(book.pieces[1].blocks, std::vector<std::string>{"alpha words"});
  EXPECT_EQ(book.pieces[1].question, "Write the note");
}

TEST(NodeMemos, ClosingASessionWithMemosNeedsTheirDiscard) {
  MemoFixture f;
  auto a = f.client(true, std::nullopt);
  const base::Uuid session = f.addWorkspace(a);
  f.receive(a, ClientMessage::Focus{.session = session});
  auto old = f.client(false, std::nullopt);
  f.receive(a, ClientMessage::AddMemo{.session = session, .add = WireMemoAdd{WireMemoAdd::Note{.text = "남길 것"}}});
  ASSERT_TRUE(MemoFixture::eventually([&] { return fs::exists(f.memoFile(session)); }));
  const base::Uuid workspace =
      base::blocking(f.node->executor(), [&] { return f.node->areas().sessions.list().workspaces.at(0).id; });

  struct Case {
    const char* name;
    MemoFixture::Connected* client;
    ClientMessage message;
    const char* code;
  } cases[] = {
      {"close, app shows memos", &a, ClientMessage::CloseSession{.session = session}, "memo.closeHasMemos"},
      {"close, old app", &old, ClientMessage::CloseSession{.session = session}, "memo.closeNeedsUpdate"},
      {"remove workspace", &a, ClientMessage::RemoveWorkspace{.workspace = workspace}, "memo.closeHasMemos"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.receive(*c.client, c.message);
    EXPECT_EQ(noticeCode(f.of(*c.client, "notice").back()), c.code);
    EXPECT_TRUE(base::blocking(f.node->executor(), [&] { return f.node->areas().sessions.list().session(session).has_value(); }));
  }

  f.receive(a, ClientMessage::CloseSession{.session = session, .discardMemos = true});
  ASSERT_TRUE(MemoFixture::eventually([&] { return !fs::exists(f.memoFile(session)); }));
  ASSERT_TRUE(f.memoWith(a, 0));
  const wire::WireMemo emptied = *f.memoWith(a, 0);
  EXPECT_EQ(emptied, (wire::WireMemo{.version = 2, .pieces = {}}));
  EXPECT_FALSE(base::blocking(f.node->executor(), [&] { return f.node->areas().sessions.list().session(session).has_value(); }));
  EXPECT_TRUE(MemoFixture::eventually([&] { return !fs::exists(f.memoFile(session)); }));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
