/*
 * Searches past conversations for a client and reads a window on one of them, answering through
 * the callback that comes with the request. A search first takes over the client's slot, then runs
 * as a coroutine: it lists transcripts off the actor, returns there to match memos, sends those
 * hits, and hands the transcripts to a scan on the pool. The slot, the coroutine and the scan
 * share one job, whose stop flag lets a newer search or a cancel end the work. Session state is
 * read on the actor and reaches the pool as copies.
 */
#include "node/kit/history/history_desk.h"

#include <algorithm>

#include "base/async/spawn.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/history/history_window.h"

namespace varnel::kit {

using wire::ServerMessage;

// The private constructor rules out `make_shared`. The desk must be owned by a `shared_ptr`, or
// `weak_from_this` in `search` would give a pointer that never locks and the search would end at
// once.
std::shared_ptr<HistoryDesk> HistoryDesk::create(Services services) {
  return std::shared_ptr<HistoryDesk>(new HistoryDesk(std::move(services)));
}

std::shared_ptr<HistoryDesk> HistoryDesk::create(base::Executor& executor, base::BlockingPool& pool,
                                                 SessionHub& sessions, MemoDesk& memos,
                                                 std::filesystem::path claudeProjects,
                                                 std::weak_ptr<ClientHub> clients) {
  return create(Services{.executor = executor,
                         .pool = pool,
                         .sessions = sessions,
                         .memos = memos,
                         .claudeProjects = std::move(claudeProjects),
                         .searchSlot = clientSlots(std::move(clients))});
}

std::function<std::shared_ptr<HistorySearchJob>*(const base::Uuid&)> HistoryDesk::clientSlots(
    std::weak_ptr<ClientHub> clients) {
  // The returned pointer borrows from the ClientState and does not keep the client alive, so use
  // it within the same call and do not hold it across a suspension.
  return [hub = std::move(clients)](const base::Uuid& clientID) -> std::shared_ptr<HistorySearchJob>* {
    auto held = hub.lock();
    ClientState* state = held ? held->state(clientID) : nullptr;
    return state ? &state->historySearch : nullptr;
  };
}

std::vector<std::filesystem::path> HistoryDesk::roots() const {
  // This PC's projects folder only: the node keeps no WSL registry, so no roots inside WSL
  // distributions.
  return {services_.claudeProjects};
}

// Reads the hub's live sessions, so call it on the actor and give other threads the returned map.
std::map<base::Uuid, HistoryPlace> HistoryDesk::places() const {
  std::map<base::Uuid, HistoryPlace> places;
  SessionHub& sessions = services_.sessions;
  for (const core::Workspace& workspace : sessions.list().workspaces) {
    for (const core::WorkspaceSession& session : workspace.sessions) {
      std::optional<std::string> firstPrompt;
      // Only a hosted session can supply its first prompt; for the others `displayTitle` gets
      // nullopt and titles the session without it.
      if (const SessionHost* host = sessions.host(session.id)) {
        if (auto text = host->core().chat().firstUserText())
          firstPrompt = core::AttachmentReference::split(*text).text;
      }
      // Assignment, not emplace: if two sessions carry the same conversation id, the later one in
      // list order wins.
      places[session.claudeSessionID] = HistoryPlace{
          .session = session.id, .title = session.displayTitle(firstPrompt), .folder = workspace.folderPath};
    }
  }
  return places;
}

void HistoryDesk::search(std::string request, std::string query, const base::Uuid& clientID,
                         Reply reply) {
  std::shared_ptr<HistorySearchJob>* slot = services_.searchSlot(clientID);
  // An unregistered client gets no answer at all, not even a done batch.
  if (!slot) return;
  std::optional<core::TranscriptSearch> search = core::TranscriptSearch::create(query);
  // A refused query still replaces the running search: the old job is stopped and the slot left
  // empty before the done answer goes out, all within this call.
  if (!search) {
    if (auto old = std::move(*slot)) old->stop();
    slot->reset();
    reply(ServerMessage::HistoryHits{
        wire::WireHistoryHits{.request = std::move(request), .done = true, .truncated = false}});
    return;
  }
  auto job = std::make_shared<HistorySearchJob>(std::move(request));
  // The slot holds the new job before the old one is told to stop, so the slot already names the
  // current search by then.
  std::shared_ptr<HistorySearchJob> old = std::exchange(*slot, job);
  if (old) old->stop();
  // The coroutine gets the desk weakly, so a running search does not prolong the desk's life; the
  // job is shared with the slot, which is how `stop` reaches it.
  base::spawn(services_.executor, runSearch, weak_from_this(), job, std::move(*search),
              base::PoolLane::of(clientID), std::move(reply));
}

void HistoryDesk::cancel(const std::string& request, const base::Uuid& clientID) {
  std::shared_ptr<HistorySearchJob>* slot = services_.searchSlot(clientID);
  // A late cancel for a search that was already replaced names another request, so it leaves the
  // newer search running. A cancel sends no reply.
  if (!slot || !*slot || (*slot)->request() != request) return;
  std::shared_ptr<HistorySearchJob> job = std::move(*slot);
  slot->reset();
  job->stop();
}

void HistoryDesk::open(std::string request, base::Uuid conversation,
                       std::optional<std::int64_t> offset, std::optional<std::string> segment,
                       const base::Uuid& clientID, Reply reply) {
  std::optional<HistoryPlace> place;
  // The place and the running flag are worked out here on the actor, since the pool task must not
  // touch the hub. An unknown conversation leaves `place` empty and is still passed on, so the
  // window builder gives the answer.
  std::map<base::Uuid, HistoryPlace> all = places();
  if (auto found = all.find(conversation); found != all.end()) place = std::move(found->second);
  // A conversation of no session of the node could run only as an outside session, which
  // the node does not follow: it reads as not running.
  const bool running =
      place && place->session && services_.sessions.host(*place->session) != nullptr;
  services_.pool.run([request = HistoryWindow::Request{std::move(request), conversation, offset,
                                                       std::move(segment)},
                      roots = roots(), place = std::move(place), running,
                      reply = std::move(reply)] {
    reply(ServerMessage::HistoryWindow{HistoryWindow::build(request, roots, place, running)});
  }, base::Job(), base::PoolLane::of(clientID));
}

// Static, with its parameters by value, so they live in the coroutine frame and outlast the call
// that spawned it. The desk is locked only between pauses; if it is gone, the search ends without
// a done batch.
base::Task<void> HistoryDesk::runSearch(std::weak_ptr<HistoryDesk> weak,
                                        std::shared_ptr<HistorySearchJob> job,
                                        core::TranscriptSearch search, base::PoolLane lane,
                                        Reply reply) {
  std::vector<std::filesystem::path> roots;
  {
    // The strong reference ends with this block, before the listing is awaited.
    auto desk = weak.lock();
    if (!desk) co_return;
    roots = desk->roots();
  }
  auto lister = [roots] { return HistoryFiles::list(roots); };
  auto listing = base::offThread(lane, std::move(lister));
  std::vector<HistoryFile> files = co_await listing;
  // The listing may have taken long: the client can have cancelled or searched again meanwhile.
  if (job->isStopped()) co_return;
  auto desk = weak.lock();
  if (!desk) co_return;
  std::map<base::Uuid, HistoryPlace> places = desk->places();
  std::map<base::Uuid, base::Date> modified;
  // Gives memo hits the last activity of the conversation they belong to.
  for (const HistoryFile& file : files) modified.emplace(file.conversation, file.modified);

  // Memo hits: every session with memos, in the order of its id's text.
  std::vector<base::Uuid> withMemos;
  for (const auto& [session, count] : desk->services_.memos.counts().counts()) withMemos.push_back(session);
  std::sort(withMemos.begin(), withMemos.end(),
            [](const base::Uuid& a, const base::Uuid& b) { return a.text() < b.text(); });
  desk.reset();
  std::vector<wire::WireHistoryHit> memoHits;
  for (const base::Uuid& memoSession : withMemos) {
    // Each round locks the desk anew and lets go before awaiting the book, so a slow load does not
    // keep the desk alive.
    desk = weak.lock();
    if (!desk) co_return;
    auto loading = desk->services_.memos.book(memoSession);
    desk.reset();
    const MemoBook book = co_await loading;
    desk = weak.lock();
    if (!desk) co_return;
    const std::optional<core::WorkspaceSession> entry = desk->services_.sessions.list().session(memoSession);
    // The session may have been removed while its book loaded; its memos are then skipped.
    if (!entry) continue;
    const auto placed = places.find(entry->claudeSessionID);
    std::string title;
    std::string folder;
    // `places` was taken before the books loaded, so a session added or moved to another
    // conversation since may be missing from it. Title and folder then come from the current list.
    if (placed != places.end()) {
      title = placed->second.title;
      folder = placed->second.folder;
    } else {
      title = entry->displayTitle(std::nullopt);
      if (auto workspace = desk->services_.sessions.list().workspace(memoSession)) folder = workspace->folderPath;
    }
    for (const wire::WireMemoPiece& piece : book.pieces) {
      std::string text;
      // Blocks are joined by newlines before matching: "a" and "b" are searched as "a\nb", and an
      // excerpt is taken from that joined text.
      for (std::size_t i = 0; i < piece.blocks.size(); ++i) {
        if (i > 0) text += "\n";
        text += piece.blocks[i];
      }
      const std::optional<core::TranscriptSearch::Excerpt> excerpt = search.excerpt(text);
      if (!excerpt) continue;
      // A piece that names no conversation counts as part of the session's current one.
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
  // The cut keeps the first hits in session id order, not the newest.
  if (memoHits.size() > HistorySearch::kMaxHits) memoHits.resize(HistorySearch::kMaxHits);
  // Catches a stop that came while the memos were read, before any hit is sent.
  if (job->isStopped()) co_return;
  if (!memoHits.empty())
    reply(ServerMessage::HistoryHits{
        wire::WireHistoryHits{.request = job->request(), .hits = memoHits}});

  desk = weak.lock();
  if (!desk) co_return;
  // Copied on the actor, where `finder` may be replaced; a scan already running keeps the one it
  // started with.
  const HistorySearch::Finder finder = desk->finder;
  desk.reset();
  // `memoHits` was copied into the reply, not moved, so its size still tells the scan how many
  // hits have already gone out.
  const std::size_t memoCount = memoHits.size();
  auto scan = [files = std::move(files), search = std::move(search), places = std::move(places),
               job, finder, reply, memoCount] {
    // Runs on the pool against the captured snapshot. A conversation that no listed session has is
    // named from the head of its own transcript file, which is why this is left to the scan.
    const HistorySearch::Namer namer = [&places](const HistoryFile& file) {
      auto found = places.find(file.conversation);
      return found != places.end() ? found->second
                                    : HistorySearch::placeFromHead(file.conversation, file.path);
    };
    HistorySearch::scanTranscripts(files, search, memoCount, *job, finder, namer,
                                   [&reply](wire::WireHistoryHits batch) {
                                     reply(ServerMessage::HistoryHits{std::move(batch)});
                                   });
  };
  auto scanning = base::offThread(lane, std::move(scan));
  co_await scanning;
}

}  // namespace varnel::kit
