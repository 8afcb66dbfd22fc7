/*
 * Runs the history desk end to end against recorded transcripts and real memo books, and checks
 * the frames one client receives. The fixture enters the desk through the executor, as its
 * affinity requires, while answers arrive later from pool threads, so the tests poll the collected
 * frames until a done batch or the expected windows are there. Between them the tests cover the
 * order of batches, the silence of stopped searches, and opening a window from a hit.
 */
#include "node/kit/history/history_desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/memo/memo_editor.h"
#include "node/kit/session/test_desk_ground.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ServerMessage;
using wire::WireMemoAdd;

const fs::path kTranscripts = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";

// The history desk over a real sessions hub and real memo books in a temporary folder, on
// a manual clock; its answers go to one client's collected frames, as its rows send them.
struct HistoryFixture : testing::DeskGround {
  std::shared_ptr<MemoDesk> memos;
  std::shared_ptr<MemoEditor> editor;
  std::shared_ptr<HistoryDesk> desk;
  std::shared_ptr<testing::RecordingSocket> socket;
  std::shared_ptr<ClientConnection> client;

  // The desk and the editor hold references to the hub and to `memos`, so those exist first. The
  // client connects last.
  HistoryFixture() : DeskGround("varnel-history") {
    fs::create_directories(folder.path() / "projects");
    memos = MemoDesk::create(sessions.executor, folder.path() / "data" / "memos", platform::LogLines{},
                             clock, MemoDesk::Hooks{});
    editor = MemoEditor::create(MemoEditor::Services{
        .executor = sessions.executor, .clock = clock, .sessions = *sessions.hub, .desk = *memos});
    desk = HistoryDesk::create(HistoryDesk::Services{
        .executor = sessions.executor,
        .pool = sessions.pool,
        .sessions = *sessions.hub,
        .memos = *memos,
        .claudeProjects = folder.path() / "projects",
        .searchSlot = [this](const base::Uuid& clientID) -> std::shared_ptr<HistorySearchJob>* {
          // The slot comes straight from the ground's client hub through `this`, so the fixture
          // must stay in place while the desk lives.
          ClientState* state = clients.state(clientID);
          return state ? &state->historySearch : nullptr;
        }});
    const Connected connected = connect();
    socket = connected.socket;
    client = connected.client;
  }
  // Teardown runs in reverse: the desk and the editor refer to `*memos`, so the memo desk is
  // released last.
  ~HistoryFixture() {
    sessions.end([&] {
      closeClients();
      desk.reset();
      editor.reset();
      memos.reset();
    });
  }

  HistoryDesk::Reply reply() {
    // Captures its own shared pointer to the client, not the fixture, because a pool thread may
    // call it after the calling test step has returned.
    return [client = client](const ServerMessage& message) { client->send(message); };
  }
  void search(std::string request, std::string query) {
    // Returns once `desk->search` has run, not when the search is finished; wait for `done` to see
    // its batches.
    base::blocking(sessions.executor, [&] { desk->search(request, query, client->id(), reply()); });
  }
  void cancel(const std::string& request) {
    base::blocking(sessions.executor, [&] { desk->cancel(request, client->id()); });
  }
  std::vector<ServerMessage> of(std::string_view type) {
    return testing::messagesOf(*socket, type);
  }
  // Keeps the order of arrival, which the tests rely on when they index the batches.
  std::vector<wire::WireHistoryHits> batches(const std::string& request) {
    std::vector<wire::WireHistoryHits> found;
    for (const ServerMessage& message : of("historyHits")) {
      const auto& hits = message.as<ServerMessage::HistoryHits>()->result;
      if (hits.request == request) found.push_back(hits);
    }
    return found;
  }
  bool done(const std::string& request) {
    auto got = batches(request);
    // Only the last batch counts: a search that has sent hits but no closing batch is still
    // running.
    return !got.empty() && got.back().done;
  }
};

TEST(HistoryDesk, SearchFindsTranscriptsAndMemosAndEndsWithADoneBatch) {
  HistoryFixture f;
  // Transcripts the real CLI wrote, in their project folders.
  for (const char* project : {"16-narrow", "10-plan-mode"})
    fs::copy(kTranscripts / project / "projects", f.folder.path() / "projects",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
  const base::Uuid session = f.addWorkspace();
  // The memo is stored before the search starts, and its capitals differ from the query, so the
  // hit also shows that matching ignores case.
  base::blocking(f.sessions.executor,
                 f.editor->add(WireMemoAdd{WireMemoAdd::Note{.text = "the long CLEANUP command again"}},
                               session, f.client));
  f.search("r1", "cleanup command");
  ASSERT_TRUE(test_support::eventually([&] { return f.done("r1"); }));
  const auto got = f.batches("r1");
  // At least three: the memo batch, one or more batches of transcript hits, and the closing one.
  ASSERT_GE(got.size(), 3u);
  // The memo batch comes first because `runSearch` sends it before it starts the scan.
  EXPECT_EQ(got[0].hits.at(0).role, wire::WireHistoryHit::Role::Memo);
  EXPECT_EQ(got[0].hits.at(0).session, session);
  const wire::WireHistoryHit& hit = got[1].hits.at(0);
  EXPECT_EQ(hit.conversation, *base::Uuid::parse("b2a8ece2-07a6-4e8d-a512-b295770d5b8a"));
  EXPECT_NE(hit.snippet.find("cleanup command"), std::string::npos);
  // With no place in the workspace list, the hit is named by the fallback that reads the
  // transcript itself.
  EXPECT_EQ(hit.session, std::nullopt);  // no workspace runs that conversation
  EXPECT_EQ(hit.folder.empty(), false);  // taken from the transcript's head
  EXPECT_FALSE(got.back().truncated);
}

TEST(HistoryDesk, ShortQueriesNewSearchesAndCancelsStopTheRunningOne) {
  HistoryFixture f;
  // A finder that holds the first search inside a transcript until it is stopped.
  std::atomic<bool> inside{false};
  base::blocking(f.sessions.executor, [&] {
    f.desk->finder = [&inside](const HistoryFile&, const core::TranscriptSearch&, std::size_t,
                               const std::function<bool()>& shouldStop) {
      // Tells the test that the scan is now on a pool thread, so the following steps act on a
      // search that is truly under way.
      inside = true;
      while (!shouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Returns a hit even though it was stopped, so a scan that ignored its flag would have
      // something to send and the test would notice.
      return std::vector<core::TranscriptHit>{core::TranscriptHit{}};
    };
  });
  fs::copy(kTranscripts / "16-narrow" / "projects", f.folder.path() / "projects",
           fs::copy_options::recursive);
  f.search("r1", "cleanup");
  ASSERT_TRUE(test_support::eventually([&] { return inside.load(); }));
  // A cancel of another request changes nothing; a one-letter query stops the search.
  f.cancel("other");
  // Trimmed, this is a single letter, which the search refuses. It must still stop r1, whose scan
  // would otherwise wait in the finder forever.
  f.search("r2", " x\n");
  // No polling needed: a refused query is answered inside `search`, before the blocking call
  // returns.
  const auto r2 = f.batches("r2");
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0], (wire::WireHistoryHits{.request = "r2", .done = true, .truncated = false}));
  // The stopped search sends nothing more.
  inside = false;
  f.search("r3", "cleanup");
  ASSERT_TRUE(test_support::eventually([&] { return inside.load(); }));
  f.cancel("r3");
  // Give a stopped scan the chance to (wrongly) send: a later search's done batch comes
  // from the same pool, after the stopped ones have looked at their flags.
  base::blocking(f.sessions.executor, [&] { f.desk->finder = HistorySearch::scanFile; });
  f.search("r4", "cleanup");
  ASSERT_TRUE(test_support::eventually([&] { return f.done("r4"); }));
  // Empty means no done batch either: a stopped search ends in silence.
  EXPECT_TRUE(f.batches("r1").empty());
  EXPECT_TRUE(f.batches("r3").empty());
}

TEST(HistoryDesk, OpeningASearchHitShowsItsLine) {
  HistoryFixture f;
  fs::copy(kTranscripts / "16-narrow" / "projects", f.folder.path() / "projects",
           fs::copy_options::recursive);
  f.search("s", "cleanup command");
  ASSERT_TRUE(test_support::eventually([&] { return f.done("s"); }));
  // This test adds no memos, so the first batch already holds transcript hits, with the offset and
  // segment that `open` needs.
  const wire::WireHistoryHit hit = f.batches("s").at(0).hits.at(0);
  base::blocking(f.sessions.executor, [&] {
    f.desk->open("w1", hit.conversation, hit.offset, hit.segment, f.client->id(), f.reply());
    // A random id stands for a conversation that has no transcript; it must be answered with an
    // error, not left without an answer.
    f.desk->open("w2", base::Uuid::random(), std::nullopt, std::nullopt, f.client->id(), f.reply());
  });
  ASSERT_TRUE(test_support::eventually([&] { return f.of("historyWindow").size() == 2; }));
  // Windows are told apart by request id, so the check does not depend on which arrives first.
  for (const ServerMessage& message : f.of("historyWindow")) {
    const wire::WireHistoryWindow& window = message.as<ServerMessage::HistoryWindow>()->window;
    SCOPED_TRACE(window.request);
    if (window.request == "w2") {
      ASSERT_TRUE(window.error.has_value());
      EXPECT_EQ(window.error->code(), "history.notFound");
      continue;
    }
    EXPECT_EQ(window.conversation, hit.conversation);
    // Search and window must name a conversation alike, here both without a workspace session to
    // take the title from.
    EXPECT_EQ(window.title, hit.title);
    // No session of the node has this conversation, so `open` finds no place and reports it as not
    // running.
    EXPECT_FALSE(window.running);
    ASSERT_TRUE(window.target.has_value());
    // The target has to be among the segments sent, and its text must hold the words searched for;
    // an offset that led to a neighbouring line would fail here.
    const auto shown = std::find_if(window.segments.begin(), window.segments.end(),
                                    [&](const wire::WireSegment& s) { return s.id == *window.target; });
    ASSERT_NE(shown, window.segments.end());
    EXPECT_NE(shown->text.value_or("").find("cleanup command"), std::string::npos);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
