/*
 * Carries a polish request from its first checks to the client's answer. `polish` snapshots what
 * the run needs, `start` claims the client's slot or parks the request, and the coroutine `run`
 * alternates between worker threads (folder walk, agent, judging) and the executor, where the
 * desk's state is touched. The slot in `running_` must be given back through `ended` once per run,
 * while `polishRequest` in the client's state decides whether a result is still wanted.
 */
#include "node/kit/polish/polish_desk.h"

#include <chrono>

#include "base/async/spawn.h"
#include "node/core/chat/chat_item.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/core/workspace/prompt_vocabulary.h"
#include "node/kit/polish/polish_answer.h"
#include "node/wire/message/server_message.h"
#include "platform/instance/node_paths.h"
#include "platform/process/claude_command.h"

namespace varnel::kit {

using wire::ServerMessage;

namespace {

constexpr std::size_t kPolishChatTexts = 40;
constexpr std::size_t kPolishTerms = 600;

// The texts of the session's last user and assistant messages, oldest first.
std::vector<std::string> polishChatOf(const SessionHost* host) {
  std::vector<std::string> texts;
  if (!host) return texts;
  for (const core::ChatItem& item : host->core().chat().items()) {
    if (const auto* user = item.as<core::ChatItem::User>()) texts.push_back(user->text);
    else if (const auto* reply = item.as<core::ChatItem::Assistant>()) texts.push_back(reply->text);
  }
  // Drops from the front, so the newest texts stay: of 45 texts the first 5 go.
  if (texts.size() > kPolishChatTexts)
    texts.erase(texts.begin(), texts.end() - static_cast<std::ptrdiff_t>(kPolishChatTexts));
  return texts;
}

struct PolishPrepared {
  std::optional<std::vector<std::string>> scanned;  // set when the folder was walked now
  std::string input;
};

}  // namespace

std::shared_ptr<PolishDesk> PolishDesk::create(Services services) {
  // Filled in here so that `run` can hand the judge on without testing for an empty function.
  if (!services.judge)
    services.judge = [](std::string_view original, std::string_view polished, std::string_view language) {
      return core::PromptPolish::accept(original, polished, language);
    };
  return std::shared_ptr<PolishDesk>(new PolishDesk(std::move(services)));
}

std::shared_ptr<PolishDesk> PolishDesk::create(Areas areas) {
  // Worked out first, because the environment is moved away in the initializer below.
  const std::filesystem::path home = platform::NodePaths::homeFor(areas.environment);
  return create(Services{.executor = areas.executor,
                         .clock = areas.clock,
                         .log = std::move(areas.log),
                         .sessions = areas.sessions,
                         .clients = areas.clients,
                         .spawner = areas.spawner,
                         .pool = areas.pool,
                         .environment = std::move(areas.environment),
                         .timeout = areas.timeout,
                         .home = home,
                         .workFolder = areas.dataFolder / "polish"});
}

void PolishDesk::polish(std::string request, base::Uuid session, std::string text,
                        std::string language, const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = services_.clients.state(client->id());
  if (!state) return;
  // Set before the checks, since `answer` sends only when the ids match. A newer request therefore
  // displaces an older one even if it is itself refused.
  state->polishRequest = request;
  base::Clock& clock = services_.clock;
  const auto since = clock.steadyNow();
  SessionHub& sessions = services_.sessions;
  const std::optional<core::Workspace> workspace = sessions.list().workspace(session);
  // The path is part of readiness: once past the refusal, both `*sessions.claudePath()` and
  // `workspace->` below are known to hold a value.
  const bool ready = sessions.setup() == core::ClaudeSetup::Ready && sessions.claudePath();
  if (auto refused = PolishAnswer::refusal(request, workspace.has_value(), text, ready)) {
    answer(std::move(*refused), since, client);
    return;
  }
  // Chat and cached paths are taken now, not when the run starts, so a request that waits runs
  // with what was current when it was made.
  Run polish{.request = std::move(request),
             .claude = *sessions.claudePath(),
             .folder = workspace->folderPath,
             .text = std::move(text),
             .language = std::move(language),
             .chat = polishChatOf(sessions.host(session)),
             .cachedPaths = paths_.paths(workspace->folderPath, clock.steadyNow()),
             .home = services_.home,
             .workFolder = services_.workFolder,
             .since = since};
  start(std::move(polish), client);
}

void PolishDesk::start(Run polish, const std::shared_ptr<ClientConnection>& client) {
  // A key in the map means a run is going; its value is the request waiting behind it, if any.
  // With "first" running, "second" is parked, then "third" logs "second" as dropped and takes its
  // place.
  auto [slot, free] = running_.try_emplace(client->id());
  if (!free) {
    if (slot->second)
      services_.log.info(PolishAnswer::logLine("dropped", services_.clock.steadyNow() - slot->second->polish.since));
    slot->second = Waiting{std::move(polish), client};
    return;
  }
  // The id travels apart from the weak client, so the slot can be freed after the client has gone.
  base::spawn(services_.executor, run, weak_from_this(), std::move(polish),
              std::weak_ptr<ClientConnection>(client), client->id());
}

void PolishDesk::ended(const base::Uuid& clientID) {
  auto slot = running_.find(clientID);
  if (slot == running_.end()) return;
  // Taken out and the slot erased before `start` is called; with the key still there, `start`
  // would park the request again behind a run that is over.
  std::optional<Waiting> waiting = std::move(slot->second);
  running_.erase(slot);
  if (!waiting) return;
  if (auto client = waiting->client.lock()) {
    start(std::move(waiting->polish), client);
  } else {
    services_.log.info(PolishAnswer::logLine("dropped", services_.clock.steadyNow() - waiting->polish.since));
  }
}

base::Task<void> PolishDesk::run(std::weak_ptr<PolishDesk> weak, Run polish,
                                 std::weak_ptr<ClientConnection> weakClient, base::Uuid clientID) {
  const base::PoolLane lane = base::PoolLane::of(clientID);
  // These references point into `polish`, a by-value parameter kept in the coroutine frame, so
  // they stay valid across each `co_await`. The lambdas for the workers capture copies instead.
  const std::string& request = polish.request;
  const std::string& folder = polish.folder;
  const std::string& text = polish.text;
  const std::string& language = polish.language;
  const std::filesystem::path& workFolder = polish.workFolder;
  const base::Clock::SteadyTime since = polish.since;
  auto prepare = [cached = polish.cachedPaths, folder, home = polish.home, workFolder,
                  chat = polish.chat, text, language] {
    PolishPrepared prepared;
    std::vector<std::string> paths;
    if (cached) {
      paths = *cached;
    } else {
      paths = PolishPathCache::scan(folder, home);
      prepared.scanned = paths;
    }
    std::error_code ignored;
    // The error code keeps a failure from throwing; preparation simply goes on.
    std::filesystem::create_directories(workFolder, ignored);
    prepared.input = core::PromptPolish::input(
        text, language, core::PromptVocabulary::terms(paths, chat, kPolishTerms));
    return prepared;
  };
  auto preparing = base::offThread(lane, std::move(prepare));
  PolishPrepared prepared = co_await preparing;
  auto self = weak.lock();
  if (!self) co_return;
  // Points at the clock the services refer to, not into the desk, so the worker can use it while
  // the desk is not held. The clock has to outlive the runs.
  base::Clock* clock = &self->services_.clock;
  // Stored before the check for a newer request, so the walk still serves later requests when this
  // one is dropped.
  if (prepared.scanned) self->paths_.store(std::move(*prepared.scanned), folder, clock->steadyNow());
  auto client = weakClient.lock();
  ClientState* state = client ? self->services_.clients.state(client->id()) : nullptr;
  if (!state || state->polishRequest != request) {
    self->services_.log.info(PolishAnswer::logLine("dropped", clock->steadyNow() - since));
    // Without this the slot would stay taken and the client's later requests would wait forever.
    self->ended(clientID);
    co_return;
  }
  // Let go so that the run does not keep the client alive while the agent works.
  client.reset();
  // Timed from when a worker takes it: waiting in the lane is not the agent's time.
  struct Ran {
    std::optional<platform::ClaudeCommand::Result> done;
    double seconds = 0;
  };
  auto agent = [&spawner = self->services_.spawner, clock, claude = polish.claude, workFolder,
                timeout = self->services_.timeout, environment = self->services_.environment,
                input = std::move(prepared.input)] {
    const auto runStart = clock->steadyNow();
    Ran ran;
    ran.done = platform::ClaudeCommand::runNow(spawner, claude, core::PromptPolish::arguments(),
                                               workFolder.string(), timeout, environment, input, {});
    // Only this span counts against the limit, while the log counts from the request: after 30 s
    // of waiting and a 5 s run, `seconds` is 5 and the log says about 35000ms.
    ran.seconds = std::chrono::duration<double>(clock->steadyNow() - runStart).count();
    return ran;
  };
  auto running = base::offThread(self->services_.pool, lane, std::move(agent));
  // Copied while the desk is still held; it is called on a worker, not on the executor.
  auto judge = self->services_.judge;
  self.reset();
  Ran ran = co_await running;
  self = weak.lock();
  if (!self) co_return;
  // Freed before judging, so the waiting request can start meanwhile. No path after this may call
  // `ended` again, as it would release the slot of that next run.
  self->ended(clientID);
  auto judging = [request, done = std::move(ran.done), seconds = ran.seconds, text, language, judge] {
    return PolishAnswer::judge(request, done, seconds, text, language, judge);
  };
  self.reset();
  auto judged = base::offThread(lane, std::move(judging));
  wire::WirePromptPolished answer = co_await judged;
  self = weak.lock();
  if (!self) co_return;
  client = weakClient.lock();
  if (!client) {
    self->services_.log.info(PolishAnswer::logLine("dropped", clock->steadyNow() - since));
    co_return;
  }
  self->answer(std::move(answer), since, client);
}

void PolishDesk::answer(wire::WirePromptPolished answer, base::Clock::SteadyTime since,
                        const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = services_.clients.state(client->id());
  const auto elapsed = services_.clock.steadyNow() - since;
  // Checked again because a newer request may have come during the run: if "second" arrived while
  // "first" ran, the result of "first" ends here.
  if (!state || state->polishRequest != answer.request) {
    services_.log.info(PolishAnswer::logLine("dropped", elapsed));
    return;
  }
  // Cleared so that this request is answered once.
  state->polishRequest.reset();
  services_.log.info(PolishAnswer::logLine(PolishAnswer::outcome(answer), elapsed));
  client->send(ServerMessage::PromptPolished{std::move(answer)});
}

}  // namespace varnel::kit
