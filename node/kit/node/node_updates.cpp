// Agent CLI updates on the node: the restart row wired to the node's sessions, terminals,
// screen prompts and settings (UpdateRestarts decides; the node answers and launches).
#include "node/core/launch/wsl_path.h"
#include "node/kit/agent/update_restarts.h"
#include "node/kit/node/node.h"
#include "node/kit/node/node_book_keeping.h"
#include "node/kit/prompt/session_prompts.h"

namespace varnel::kit {

std::unique_ptr<UpdateRestarts> Node::makeUpdates() {
  // The restarts are the node's own member: the node is named plainly, as every service
  // runs inside a call of the node on its actor.
  Node* owner = this;
  return std::make_unique<UpdateRestarts>(UpdateRestarts::Services{
      .log = log_,
      .sessionIDs = [owner] {
        std::vector<base::Uuid> ids;
        for (const auto& [id, host] : owner->sessions_->hosts()) ids.push_back(id);
        return ids;
      },
      .host = [owner](const base::Uuid& id) { return owner->sessions_->host(id); },
      .entry = [owner](const base::Uuid& id) { return owner->sessions_->list().session(id); },
      .inWSL =
          [owner](const base::Uuid& id) {
            auto workspace = owner->sessions_->list().workspace(id);
            return workspace && core::WSLPath::fromWindowsPath(workspace->folderPath).has_value();
          },
      .lastKeystroke = [owner](const base::Uuid& id) { return owner->terminals_.lastInput(id); },
      .record = [owner](SessionHost& host,
                        base::Date now) { return owner->prompts_->claudeSessionRecord(host, now); },
      .promptOnScreen = [owner](SessionHost& host) {
        return owner->prompts_->terminalPrompt(host).has_value();
      },
      .start =
          [owner](const base::Uuid& id, std::optional<core::PermissionMode> mode) {
            owner->sessions_->startClaude(id, SessionHub::KeptMode{mode});
          },
      .noted = [owner](const base::Uuid& id) { owner->markChat(id); },
  });
}

bool Node::tickUpdates(base::Date now) {
  const NodeSettings& settings = books_->books.settings.settings();
  const UpdateRestarts::NodeFacts facts{
      .enabled = settings.autoApplyClaudeUpdates && sessions_->setup() == core::ClaudeSetup::Ready,
      .installed = sessions_->claudeVersion(),
      .allowBypass = settings.allowBypassPermissions};
  // The books hold the node's one timing (the version probe reads it too).
  updates_->timing = books_->updateTiming;
  return updates_->apply(facts, now);
}

}  // namespace varnel::kit
