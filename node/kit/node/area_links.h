#pragma once
// The links between areas that the node wires: each small interface one area's Services
// names (`HookSessions`, `HookSwitches`, `HookPrompts`, `ChatSessions`, ...) implemented by forwarding to
// the area that serves it. A link holds that area weakly: once the node dropped it, a link's
// lookups find nothing and its actions do nothing.
//
//   auto hub = std::make_shared<HubForHooks>(sessions);   // sessions: shared_ptr<SessionHub>
//   HookDesk::create({.sessions = hub, ...});
//
// Thread safety: affine to the node actor, as the areas they link.

#include <memory>

#include "node/kit/hooks/hook_desk.h"
#include "node/kit/publish/chat_delivery.h"

namespace varnel::kit {

class SessionControls;
class SessionHub;
class SessionPrompts;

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

class HubForChat final : public ChatSessions {
 public:
  explicit HubForChat(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}
  SessionHost* host(const base::Uuid& sessionID) override;
  std::vector<base::Uuid> hostedIDs() const override;
  std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const override;

 private:
  std::weak_ptr<SessionHub> hub_;
};

class ControlsForHooks final : public HookSwitches {
 public:
  explicit ControlsForHooks(std::weak_ptr<SessionControls> controls)
      : controls_(std::move(controls)) {}
  void flushSwitches(const base::Uuid& sessionID, base::Date now) override;
  void switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                   base::Date now) override;

 private:
  std::weak_ptr<SessionControls> controls_;
};

class PromptsForHooks final : public HookPrompts {
 public:
  explicit PromptsForHooks(std::weak_ptr<SessionPrompts> prompts) : prompts_(std::move(prompts)) {}
  void waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) override;
  void askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                     base::Date now) override;
  void leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                      base::Date now) override;
  void answeredHere(SessionHost& host, base::Date now) override;

 private:
  std::weak_ptr<SessionPrompts> prompts_;
};

}  // namespace varnel::kit
