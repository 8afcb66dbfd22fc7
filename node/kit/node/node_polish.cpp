// Prompt polish: the "prompt.polish" row and one non-interactive agent run per request. Only
// a client's latest request is answered; an older one ends "dropped", before its run when
// it can, else when its answer comes back.
#include <chrono>

#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"
#include "node/core/chat/chat_item.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/core/workspace/prompt_vocabulary.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/node/node.h"
#include "node/kit/polish/polish_answer.h"
#include "node/wire/message/client_message.h"
#include "platform/node/node_paths.h"
#include "platform/process/claude_command.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;

namespace {

// Counted after filtering, so chat items other than user and assistant messages use up none of the
// 40.
constexpr std::size_t kPolishChatTexts = 40;
constexpr std::size_t kPolishTerms = 600;

void rowPolishPrompt(DispatchAreas& node, const ClientMessage& message,
                     const std::shared_ptr<ClientConnection>& client) {
  // Dereferenced unchecked: addPolishRows puts this handler in the PolishPrompt row alone.
  const auto* polish = message.as<ClientMessage::PolishPrompt>();
  node.polishPrompt(polish->request, polish->session, polish->text, polish->language, client);
}

// The texts of the session's last user and assistant messages, oldest first.
std::vector<std::string> polishChatOf(const SessionHost* host) {
  std::vector<std::string> texts;
  // A session without a host still gets its polish, only with no chat to draw terms from.
  if (!host) return texts;
  for (const core::ChatItem& item : host->core.chat().items()) {
    if (const auto* user = item.as<core::ChatItem::User>()) texts.push_back(user->text);
    else if (const auto* reply = item.as<core::ChatItem::Assistant>()) texts.push_back(reply->text);
  }
  // Cuts from the front, so the newest texts stay in order: with 43 texts the first 3 go and 40
  // remain.
  if (texts.size() > kPolishChatTexts)
    texts.erase(texts.begin(), texts.end() - static_cast<std::ptrdiff_t>(kPolishChatTexts));
  return texts;
}

// Carries the off-thread step's results back to runPolish, which alone writes the path cache, once
// it holds the node again.
struct PolishPrepared {
  std::optional<std::vector<std::string>> scanned;  // set when the folder was walked now
  std::string input;
};

}  // namespace

void addPolishRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::PolishPrompt>].now = rowPolishPrompt;
}

void Node::polishPrompt(std::string request, base::Uuid session, std::string text,
                        std::string language, const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = screens_->state(client->id());
  if (!state) return;
  // Set before the refusal check: answerPolish drops an answer whose request is not the recorded
  // one, refusals included. Overwriting the value is also what supersedes an older run.
  state->polishRequest = request;
  const auto since = clock_.steadyNow();
  const std::optional<core::Workspace> workspace = sessions_->list().workspace(session);
  const bool ready = sessions_->setup() == core::ClaudeSetup::Ready && sessions_->claudePath();
  // The unchecked dereferences of the workspace and the claude path below rely on a refusal
  // returning here when either is absent.
  if (auto refused = PolishAnswer::refusal(request, workspace.has_value(), text, ready)) {
    answerPolish(std::move(*refused), since, client);
    return;
  }
  // Copies what the preparation needs out of the node now, so that the off-thread work never
  // touches node state.
  PolishRun run{.request = std::move(request),
                .claude = *sessions_->claudePath(),
                .folder = workspace->folderPath,
                .text = std::move(text),
                .language = std::move(language),
                .chat = polishChatOf(sessions_->host(session)),
                .cachedPaths = polishPaths_.paths(workspace->folderPath, clock_.steadyNow()),
                .home = platform::NodePaths::homeFor(configuration_.environment),
                .workFolder = folders_.dataDirectory / "polish",
                .since = since};
  base::spawn(*executor_, runPolish(weak_from_this(), std::move(run), client));
}

// Takes its arguments by value because they must outlive each suspension; the references below
// point into this coroutine's own copy of the run. Node and client are held weakly and locked
// again after a wait, so a pending polish keeps neither alive.
base::Task<void> Node::runPolish(std::weak_ptr<Node> weak, PolishRun polish,
                                 std::weak_ptr<ClientConnection> weakClient) {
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
      // A copy, since the terms below still need the paths.
      prepared.scanned = paths;
    }
    std::error_code ignored;
    std::filesystem::create_directories(workFolder, ignored);
    prepared.input = core::PromptPolish::input(
        text, language, core::PromptVocabulary::terms(paths, chat, kPolishTerms));
    return prepared;
  };
  auto preparing = base::offThread(std::move(prepare));
  PolishPrepared prepared = co_await preparing;
  auto self = weak.lock();
  if (!self) co_return;
  // Stored before the check for a newer request, so a walk of the folder is kept even when its
  // request is dropped.
  if (prepared.scanned) self->polishPaths_.store(std::move(*prepared.scanned), folder, self->clock_.steadyNow());
  auto client = weakClient.lock();
  ClientState* state = client ? self->screens_->state(client->id()) : nullptr;
  // If "b" arrives while "a" is being prepared, the recorded request is "b", so "a" ends here and
  // no agent is started for it.
  if (!state || state->polishRequest != request) {
    self->log_.info(PolishAnswer::logLine("dropped", self->clock_.steadyNow() - since));
    co_return;
  }
  client.reset();
  const double timeout = self->configuration_.polishTimeout;
  const auto runStart = self->clock_.steadyNow();
  // Built while the node is still locked, because the spawner, pool and environment come from it.
  auto running = platform::ClaudeCommand::run(
      *self->spawner_, *self->pool_, polish.claude, core::PromptPolish::arguments(), workFolder.string(),
      timeout, self->configuration_.environment, std::move(prepared.input));
  auto judge = self->polishJudge;
  base::Clock* clock = &self->clock_;
  // Releases the node for the length of the run; the clock pointer is read only after the lock
  // below succeeds.
  self.reset();
  std::optional<platform::ClaudeCommand::Result> run = co_await running;
  self = weak.lock();
  if (!self) co_return;
  // Covers the agent run alone, whereas the logged time counts from since and includes the
  // preparation.
  const double seconds = std::chrono::duration<double>(clock->steadyNow() - runStart).count();
  auto judging = [request, run, seconds, text, language, judge] {
    return PolishAnswer::judge(request, run, seconds, text, language, judge);
  };
  self.reset();
  auto judged = base::offThread(std::move(judging));
  wire::WirePromptPolished answer = co_await judged;
  self = weak.lock();
  if (!self) co_return;
  // Only a vanished client is handled here; a request overtaken during the run is caught in
  // answerPolish.
  client = weakClient.lock();
  if (!client) {
    self->log_.info(PolishAnswer::logLine("dropped", self->clock_.steadyNow() - since));
    co_return;
  }
  self->answerPolish(std::move(answer), since, client);
}

// Shared end of refusals and finished runs, and the last check that the request is still the
// client's latest.
void Node::answerPolish(wire::WirePromptPolished answer, base::Clock::SteadyTime since,
                        const std::shared_ptr<ClientConnection>& client) {
  ClientState* state = screens_->state(client->id());
  if (!state || state->polishRequest != answer.request) {
    log_.info(PolishAnswer::logLine("dropped", clock_.steadyNow() - since));
    return;
  }
  // Clears the record so that the same request cannot be answered twice.
  state->polishRequest.reset();
  // Must precede the send, which moves the answer away.
  log_.info(PolishAnswer::logLine(PolishAnswer::outcome(answer), clock_.steadyNow() - since));
  client->send(ServerMessage::PromptPolished{std::move(answer)});
}

}  // namespace varnel::kit
