#pragma once
// ClientState: the work the node runs for one connected client, so that closing the client
// ends all of it: its feed subscriptions, its sub-agent watch, its history search, its view
// of an outside session and the commands it runs on this PC (another PC's node's runs).
//
//   state.noteSubscribed([hub, id] { hub->unsubscribe(id); });   // first call only
//   state.close();                                              // runs the action once
//
// Thread safety: affine to the node actor.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/spawn.h"
#include "node/kit/chat/agent_watch.h"
#include "node/kit/client/history_search_job.h"

namespace varnel::kit {

// A command a client runs on this PC, or a copy it asked this PC to carry out; closing the
// client stops it (a command's end is still reported to whoever listens).
class ClientRun {
 public:
  virtual ~ClientRun() = default;
  virtual void stop() = 0;
};

class ClientState {
 public:
  // The first call records `unsubscribe`; later calls drop theirs.
  void noteSubscribed(std::function<void()> unsubscribe);
  bool subscribed() const { return subscribed_; }
  // Ends every piece of work; a second call does nothing visible.
  void close();
  // The sub-agent chat the client follows; setting another (or none) cancels the old one.
  const std::shared_ptr<AgentWatch>& agentWatch() const { return agentWatch_; }
  void setAgentWatch(std::shared_ptr<AgentWatch> watch);

  // The client's history search; a new one stops the one before (see HistoryDesk::search).
  std::shared_ptr<HistorySearchJob> historySearch;
  // The id of the client's latest prompt-polish request: only its answer is sent.
  std::optional<std::string> polishRequest;
  // The client's live view of an outside session's chat (its polling task); cancelled on
  // close or when the client opens another.
  std::optional<base::SpawnHandle> externalWatch;
  // The commands the client started here, by the run handle it chose; each stays until its
  // end was sent.
  std::map<std::string, std::shared_ptr<ClientRun>> runs;
  // The copies another PC's node asked this PC to pull, by the copy id it chose; each stays
  // until all its items are final or it is stopped.
  std::map<std::string, std::shared_ptr<ClientRun>> copies;
  // Stops and forgets every copy.
  void stopCopies();

 private:
  std::vector<std::function<void()>> subscriptions_;
  bool subscribed_ = false;
  std::shared_ptr<AgentWatch> agentWatch_;
};

}  // namespace varnel::kit
