#pragma once
// PolishDesk: prompt polish for clients ("prompt.polish"): one non-interactive agent run per
// request, fed the session's recent chat and the workspace's vocabulary, judged, then
// answered as "promptPolished". Only a client's latest request is answered; an older one
// ends "dropped", before its run when it can, else when its answer comes back. A client has
// at most one run at a time, on its own pool lane: a request made meanwhile waits for it,
// and a newer one takes the waiting one's place, so one device's burst never fills the pool.
//
//   auto desk = PolishDesk::create({.executor = actor, .sessions = hub, .clients = hub, ...});
//   desk->polish(request, sessionID, text, language, client);   // answers later
//
// The desk keeps the workspaces' path lists (PolishPathCache); a client's latest request
// lives in its ClientState, so it goes with the client.
//
// Thread safety: affine to the executor in its services (the node actor). A run holds the
// desk weakly and checks it after every pause; the agent run itself waits on the pool, its
// time counted from when a worker starts it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/polish/polish_path_cache.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/session/wire_prompt_polished.h"
#include "platform/instance/log_lines.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

class PolishDesk : public std::enable_shared_from_this<PolishDesk> {
 public:
  // Decides whether the agent's cleaned text may be used: (original, polished, language).
  using Judge = std::function<bool(std::string_view, std::string_view, std::string_view)>;

  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // The workspace of the session, the agent's path and setup, the session's chat.
    SessionHub& sessions;
    // Each client's latest request (ClientState::polishRequest).
    ClientHub& clients;
    platform::ProcessSpawner& spawner;
    // The agent runs wait here.
    base::BlockingPool& pool;
    std::map<std::string, std::string> environment;
    // Seconds an agent run may take.
    double timeout = 20;
    // The user's home (paths under it are not walked) and the runs' working folder.
    std::filesystem::path home;
    std::filesystem::path workFolder;
    // None: the prompt polish's own rule (core::PromptPolish::accept).
    Judge judge = {};
  };

  static std::shared_ptr<PolishDesk> create(Services services);
  // As the node makes it: the home from `environment`, the runs' folder "polish" in the data
  // folder.
  struct Areas {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    SessionHub& sessions;
    ClientHub& clients;
    platform::ProcessSpawner& spawner;
    base::BlockingPool& pool;
    std::map<std::string, std::string> environment;
    double timeout = 20;
    std::filesystem::path dataFolder;
  };
  static std::shared_ptr<PolishDesk> create(Areas areas);

  // "prompt.polish": refused at once (unknown session, empty text, agent not ready) or
  // answered once the run is judged; a newer request of the client drops this one.
  void polish(std::string request, base::Uuid session, std::string text, std::string language,
              const std::shared_ptr<ClientConnection>& client);

 private:
  explicit PolishDesk(Services services) : services_(std::move(services)) {}

  struct Run {
    std::string request, claude, folder, text, language;
    std::vector<std::string> chat;
    std::optional<std::vector<std::string>> cachedPaths;  // the folder's fresh path list
    std::filesystem::path home, workFolder;
    base::Clock::SteadyTime since;
  };
  static base::Task<void> run(std::weak_ptr<PolishDesk> weak, Run run,
                              std::weak_ptr<ClientConnection> client, base::Uuid clientID);
  // Starts `polish` now, or keeps it as the client's next when a run of the client is going.
  void start(Run polish, const std::shared_ptr<ClientConnection>& client);
  // A client's run ended: its waiting request (if any) starts.
  void ended(const base::Uuid& clientID);
  void answer(wire::WirePromptPolished answer, base::Clock::SteadyTime since,
              const std::shared_ptr<ClientConnection>& client);

  Services services_;
  PolishPathCache paths_;
  // The clients with a run going, and the request each has waiting for it.
  struct Waiting {
    Run polish;
    std::weak_ptr<ClientConnection> client;
  };
  std::map<base::Uuid, std::optional<Waiting>> running_;
};

}  // namespace varnel::kit
