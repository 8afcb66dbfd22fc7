#pragma once
// HubForHooks: the sessions hub as the hook desk reaches it (`HookSessions`), held weakly:
// once the node dropped the hub, its lookups find nothing and its actions do nothing.
//
//   HookDesk::create({.sessions = std::make_shared<HubForHooks>(sessions), ...});
//
// Thread safety: affine to the node actor, as the hub.

#include <memory>

#include "node/kit/hooks/hook_desk.h"

namespace varnel::kit {

class SessionHub;

class HubForHooks final : public HookSessions {
 public:
  explicit HubForHooks(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}
  SessionHost* host(const base::Uuid& sessionID) override;
  std::optional<core::Workspace> workspace(const base::Uuid& sessionID) const override;
  std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const override;
  std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const override;
  void quickenTranscriptWatch(const base::Uuid& sessionID) override;
  void follow(const base::Uuid& sessionID, const std::string& path) override;
  void readTranscriptNow(const base::Uuid& sessionID) override;
  void awaitTurnReply(const base::Uuid& sessionID) override;
  void adoptClaudeSession(const base::Uuid& sessionID, const base::Uuid& claudeID) override;
  void refreshBranch(const core::Workspace& workspace) override;
  void retitleFromAgent(const base::Uuid& sessionID, const std::string& name) override;

 private:
  std::weak_ptr<SessionHub> hub_;
};

}  // namespace varnel::kit
