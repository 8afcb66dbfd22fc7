#pragma once
// HistoryDesk: the agent's past conversations for clients: the history search
// ("history.search", "history.cancel"), one job per client whose memo half runs on the actor
// and whose transcript half runs on the blocking pool and streams its batches from there, and
// the window on one past conversation ("history.open"), read on the pool.
//
//   auto desk = HistoryDesk::create({.executor = actor, .pool = pool, .sessions = hub, ...});
//   desk->search(request, query, client->id(), reply);   // batches come through `reply`
//   desk->cancel(request, client->id());
//
// A client's running search lives in its ClientState (it stops when the client goes); the
// desk reaches it through `searchSlot`. Answers go through the `Reply` a call is given, which
// must be safe from any thread (a client's send is).
//
// Thread safety: affine to the executor in its services (the node actor). A search holds the
// desk weakly and checks it after every pause.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/blocking_pool.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/history/history_search.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

class HistoryDesk : public std::enable_shared_from_this<HistoryDesk> {
 public:
  // Sends one answer to the asking client; thread-safe.
  using Reply = std::function<void(const wire::ServerMessage&)>;

  struct Services {
    base::Executor& executor;
    // History windows are read here.
    base::BlockingPool& pool;
    // The workspace list names the hits; hosted sessions give first prompts and "running".
    SessionHub& sessions;
    // Memo hits come from the sessions' memo books.
    MemoDesk& memos;
    // The agent's projects folder on this PC.
    std::filesystem::path claudeProjects;
    // The client's running search (ClientState::historySearch); null when the client is not
    // registered.
    std::function<std::shared_ptr<HistorySearchJob>*(const base::Uuid& clientID)> searchSlot;
  };

  static std::shared_ptr<HistoryDesk> create(Services services);
  // As the node makes it: the searches kept by the connected clients (`clientSlots`).
  static std::shared_ptr<HistoryDesk> create(base::Executor& executor, base::BlockingPool& pool,
                                             SessionHub& sessions, MemoDesk& memos,
                                             std::filesystem::path claudeProjects,
                                             std::weak_ptr<ClientHub> clients);
  // The running searches as the connected clients keep them (held weakly: none once the
  // clients are gone).
  static std::function<std::shared_ptr<HistorySearchJob>*(const base::Uuid&)> clientSlots(
      std::weak_ptr<ClientHub> clients);

  // "history.search": stops the client's running search, then starts this one (an invalid
  // query is answered done with no hits at once).
  void search(std::string request, std::string query, const base::Uuid& clientID, Reply reply);
  // "history.cancel": stops the client's search when it is the named request.
  void cancel(const std::string& request, const base::Uuid& clientID);
  // "history.open": answers one "historyWindow" later, from the blocking pool in the
  // client's own lane (its bursts queue behind themselves); no job, no cancel.
  void open(std::string request, base::Uuid conversation, std::optional<std::int64_t> offset,
            std::optional<std::string> segment, const base::Uuid& clientID, Reply reply);

  // The agent's projects folders, this PC's first.
  std::vector<std::filesystem::path> roots() const;
  // Where each conversation of the workspace list lives, by conversation id.
  std::map<base::Uuid, HistoryPlace> places() const;

  // Finds the hits of one transcript; tests replace it.
  HistorySearch::Finder finder = HistorySearch::scanFile;

 private:
  explicit HistoryDesk(Services services) : services_(std::move(services)) {}
  static base::Task<void> runSearch(std::weak_ptr<HistoryDesk> weak,
                                    std::shared_ptr<HistorySearchJob> job,
                                    core::TranscriptSearch search, base::PoolLane lane,
                                    Reply reply);

  Services services_;
};

}  // namespace varnel::kit
