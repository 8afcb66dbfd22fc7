// The node's history: the "history.search", "history.cancel" and "history.open" rows, the roots and
// places a search names its hits by, the memo hits, and the search as one job per client
// whose transcript half runs on the blocking pool and streams its batches from there.
#include <algorithm>

#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/history/history_window.h"
#include "node/kit/node/node.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

// The handler reads the `as` result without a null check, so it relies on being stored in the
// SearchHistory slot, where the message has that type. The message is const, so the request id and
// query are copied into searchHistory, which can then keep them beyond this call.
void rowSearchHistory(DispatchAreas& node, const ClientMessage& message,
                      const std::shared_ptr<ClientConnection>& client) {
  const auto* search = message.as<ClientMessage::SearchHistory>();
  node.searchHistory(search->request, search->query, client);
}

void rowCancelHistory(DispatchAreas& node, const ClientMessage& message,
                      const std::shared_ptr<ClientConnection>& client) {
  // The client is passed by reference here because cancelling finishes within the call, while
  // search and open share ownership for replies sent later.
  node.cancelHistory(message.as<ClientMessage::CancelHistory>()->request, *client);
}

void rowOpenHistory(DispatchAreas& node, const ClientMessage& message,
                    const std::shared_ptr<ClientConnection>& client) {
  const auto* open = message.as<ClientMessage::OpenHistory>();
  node.openHistory(open->request, open->conversation, open->offset, open->segment, client);
}

}  // namespace

// These handlers are plain functions that return nothing, so they go into `now`, not the `awaited`
// member that the memo rows use. Search and open hand their slow part to a spawned task or the
// pool and return without waiting for it.
void addHistoryRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::SearchHistory>].now = rowSearchHistory;
  rows[dispatchRow<ClientMessage::CancelHistory>].now = rowCancelHistory;
  rows[dispatchRow<ClientMessage::OpenHistory>].now = rowOpenHistory;
}

std::vector<std::filesystem::path> Node::historyRoots() const {
  // This PC's projects folder only: the node keeps no WSL registry, so no roots inside WSL
  // distributions.
  return {folders_.claudeProjects};
}

// The map is keyed by the conversation id (`claudeSessionID`), not by the node's own session id,
// because transcript files are matched by conversation. If two sessions carried the same
// conversation id, the one listed later would win.
std::map<base::Uuid, HistoryPlace> Node::historyPlaces() const {
  std::map<base::Uuid, HistoryPlace> places;
  for (const core::Workspace& workspace : sessions_->list().workspaces) {
    for (const core::WorkspaceSession& session : workspace.sessions) {
      std::optional<std::string> firstPrompt;
      // A first prompt is available only for a session that has a host and a first user text.
      // Otherwise displayTitle gets nullopt and has to name the session without it. Attachment
      // references are split off so that they don't end up in the title.
      if (const SessionHost* host = sessions_->host(session.id)) {
        if (auto text = host->core.chat().firstUserText())
          firstPrompt = core::AttachmentReference::split(*text).text;
      }
      places[session.claudeSessionID] = HistoryPlace{
          .session = session.id, .title = session.displayTitle(firstPrompt), .folder = workspace.folderPath};
    }
  }
  return places;
}

// Each client has one search slot, so a new search replaces the one before it. A query that yields
// no TranscriptSearch still stops the old job and is answered with an empty, finished result, so
// the client isn't left waiting.
void Node::searchHistory(std::string request, std::string query,
                         const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = screens_->state(client->id());
  if (!state) return;
  std::optional<core::TranscriptSearch> search = core::TranscriptSearch::create(query);
  if (!search) {
    if (auto old = std::move(state->historySearch)) old->stop();
    state->historySearch.reset();
    client->send(ServerMessage::HistoryHits{
        wire::WireHistoryHits{.request = std::move(request), .done = true, .truncated = false}});
    return;
  }
  auto job = std::make_shared<HistorySearchJob>(std::move(request));
  // The new job takes the slot before the old one is stopped, so a later cancel finds the new
  // request. Stopping is cooperative: the old coroutine ends when it next looks at its job, not at
  // this line.
  std::shared_ptr<HistorySearchJob> old = std::exchange(state->historySearch, job);
  if (old) old->stop();
  // The task gets only a weak pointer to the node, so a running search doesn't keep the node
  // alive.
  base::spawn(*executor_, runHistorySearch(weak_from_this(), job, std::move(*search), client));
}

void Node::cancelHistory(const std::string& request, ClientConnection& client) {
  ClientState* state = screens_->state(client.id());
  // The request id must match, because a cancel can arrive after its search was replaced. With "b"
  // in the slot, a late cancel for "a" changes nothing and "b" goes on.
  if (!state || !state->historySearch || state->historySearch->request() != request) return;
  std::shared_ptr<HistorySearchJob> job = std::move(state->historySearch);
  state->historySearch.reset();
  job->stop();
}

// Everything that needs the node's session state is worked out here, before the pool job starts.
// The job then works on its own copies and never touches the node. It shares ownership of the
// client so that the reply still has a connection object to go to.
void Node::openHistory(std::string request, base::Uuid conversation,
                       std::optional<std::int64_t> offset, std::optional<std::string> segment,
                       const std::shared_ptr<ClientConnection>& client) {
  std::optional<HistoryPlace> place;
  std::map<base::Uuid, HistoryPlace> places = historyPlaces();
  if (auto found = places.find(conversation); found != places.end()) place = std::move(found->second);
  // A conversation of no session of the node could run only as an outside session, which
  // the node does not follow: it reads as not running.
  const bool running = place && place->session && sessions_->host(*place->session) != nullptr;
  // `running` has to be computed before this point, since the capture moves `place` away.
  pool_->run([request = HistoryWindow::Request{std::move(request), conversation, offset, std::move(segment)},
              roots = historyRoots(), place = std::move(place), running, client] {
    client->send(ServerMessage::HistoryWindow{HistoryWindow::build(request, roots, place, running)});
  });
}

// The search runs in order: list the files off this thread, collect names, send the memo hits,
// then scan the transcripts on the pool. The parameters are taken by value because the coroutine
// outlives the searchHistory call that started it. The node is locked for short stretches and
// released before each wait; if it's gone at a later lock, the search ends without a further
// message.
base::Task<void> Node::runHistorySearch(std::weak_ptr<Node> weak,
                                        std::shared_ptr<HistorySearchJob> job,
                                        core::TranscriptSearch search,
                                        std::shared_ptr<ClientConnection> client) {
  std::vector<std::filesystem::path> roots;
  {
    // The inner scope drops the strong pointer before the listing is awaited, and the pool gets a
    // copy of the roots instead of the node.
    auto node = weak.lock();
    if (!node) co_return;
    roots = node->historyRoots();
  }
  auto lister = [roots] { return HistoryFiles::list(roots); };
  auto listing = base::offThread(std::move(lister));
  std::vector<HistoryFile> files = co_await listing;
  if (job->isStopped()) co_return;
  auto node = weak.lock();
  if (!node) co_return;
  std::map<base::Uuid, HistoryPlace> places = node->historyPlaces();
  std::map<base::Uuid, base::Date> modified;
  // `emplace` keeps the first entry, so if two files belong to one conversation, the date of the
  // one listed first is used.
  for (const HistoryFile& file : files) modified.emplace(file.conversation, file.modified);

  // Memo hits: every session with memos, in the order of its id's text.
  std::vector<base::Uuid> withMemos;
  // The ids are copied out because the loop below suspends, and the memo counts may change between
  // two books.
  for (const auto& [session, count] : node->memos_->counts().counts()) withMemos.push_back(session);
  std::sort(withMemos.begin(), withMemos.end(),
            [](const base::Uuid& a, const base::Uuid& b) { return a.text() < b.text(); });
  node.reset();
  std::vector<wire::WireHistoryHit> memoHits;
  for (const base::Uuid& memoSession : withMemos) {
    node = weak.lock();
    if (!node) co_return;
    auto loading = node->memos_->book(memoSession);
    node.reset();
    const MemoBook book = co_await loading;
    node = weak.lock();
    if (!node) co_return;
    // The session may have been closed while its book was loading, so it's looked up again and
    // skipped if it's no longer listed.
    const std::optional<core::WorkspaceSession> entry = node->sessions_->list().session(memoSession);
    if (!entry) continue;
    const auto placed = places.find(entry->claudeSessionID);
    std::string title;
    std::string folder;
    // `places` was taken before the books were loaded. A session that has since been added or
    // moved to another conversation isn't found there, so its title and folder come from the
    // current list, without a first prompt.
    if (placed != places.end()) {
      title = placed->second.title;
      folder = placed->second.folder;
    } else {
      title = entry->displayTitle(std::nullopt);
      if (auto workspace = node->sessions_->list().workspace(memoSession)) folder = workspace->folderPath;
    }
    for (const wire::WireMemoPiece& piece : book.pieces) {
      std::string text;
      // Blocks are joined with line breaks before matching, so the excerpt is taken from the whole
      // piece: "a" and "b" are searched as "a", a line break, "b".
      for (std::size_t i = 0; i < piece.blocks.size(); ++i) {
        if (i > 0) text += "\n";
        text += piece.blocks[i];
      }
      const std::optional<core::TranscriptSearch::Excerpt> excerpt = search.excerpt(text);
      if (!excerpt) continue;
      // Notes are stored without a conversation (see Node::addMemo), so they're shown under the
      // session's current one. If that conversation has no listed file, the piece's own time
      // stands in as the last activity.
      const base::Uuid conversation = piece.conversation.value_or(entry->claudeSessionID);
      const auto when = modified.find(conversation);
      memoHits.push_back(wire::WireHistoryHit{
          .conversation = conversation,
          .session = memoSession,
          .segment = piece.segment,
          .role = wire::WireHistoryHit::Role::Memo,
          .snippet = excerpt->snippet,
          .match = {excerpt->match.location, excerpt->match.length},
          .at = piece.at,
          .offset = std::nullopt,
          .piece = piece.id,
          .title = title,
          .folder = folder,
          .lastActivity = when != modified.end() ? when->second : piece.at,
      });
    }
  }
  // Memo hits are cut to the limit here, in id order, before anything is sent.
  if (memoHits.size() > HistorySearch::kMaxHits) memoHits.resize(HistorySearch::kMaxHits);
  if (job->isStopped()) co_return;
  if (!memoHits.empty())
    client->send(ServerMessage::HistoryHits{
        wire::WireHistoryHits{.request = job->request(), .hits = memoHits}});

  node = weak.lock();
  if (!node) co_return;
  const HistorySearch::Finder finder = node->historyFinder;
  node.reset();
  // The count is taken after the cut, so the scan is told how many hits the client has already
  // been sent.
  const std::size_t memoCount = memoHits.size();
  // The closure owns the files, the search and the places, because it runs on another thread.
  // `namer` refers to the closure's own `places`, which stays valid for the whole scan. A
  // conversation that no session has is named from the head of its transcript file.
  auto scan = [files = std::move(files), search = std::move(search), places = std::move(places),
               job, finder, client, memoCount] {
    const HistorySearch::Namer namer = [&places](const HistoryFile& file) {
      auto found = places.find(file.conversation);
      return found != places.end() ? found->second
                                    : HistorySearch::placeFromHead(file.conversation, file.path);
    };
    HistorySearch::scanTranscripts(files, search, memoCount, *job, finder, namer,
                                   [&client](wire::WireHistoryHits batch) {
                                     client->send(ServerMessage::HistoryHits{std::move(batch)});
                                   });
  };
  auto scanning = base::offThread(std::move(scan));
  co_await scanning;
}

}  // namespace varnel::kit
