#pragma once
// The links of the areas made early (the sessions hub, update restarts, the books): the views
// they name (`SessionHubAsks`, `SessionHubEvents`, `RestartScreens`, `BooksReach`), each
// implemented by forwarding to the areas that serve it. Those areas are made later: the links
// take an `AreaLinks` the node fills once they stand, and until then (and once the node
// dropped an area) find nothing there.
//
//   auto links = std::make_shared<AreaLinks>();
//   auto hub = SessionHub::create({..., .asks = std::make_shared<HubAsksForNode>(links, keeping,
//                                  port), .events = std::make_shared<HubEventsForNode>(links,
//                                  executor, woken)});
//   *links = AreaLinks{...};  // once every area stands, before the node starts
//
// Thread safety: affine to the node actor, as the areas they link; the links are filled on
// the thread that makes the node, before it starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>

#include "node/kit/books/books_desk.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/publish/guest_views.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::base {
class Executor;
}  // namespace varnel::base

namespace varnel::kit {

class ClientHub;
class ExternalHub;
class GuestDesk;
class UpdateRestarts;
class LocalCopies;
class LocalRuns;
class NetSupervisor;
class ReceivedDesk;
class RemoteDesk;
class SenderDesk;
class SessionControls;
class SessionPrompts;
class ShareDesk;
class ShareGates;
struct NodeBookKeeping;

// The areas the early areas' links reach, all made after them; held weakly.
struct AreaLinks {
  std::weak_ptr<ClientHub> clients;
  std::weak_ptr<SessionControls> controls;
  std::weak_ptr<SessionPrompts> prompts;
  std::weak_ptr<RemoteDesk> remote;
  std::weak_ptr<ShareGates> gates;
  std::weak_ptr<ExternalHub> outside;
  std::weak_ptr<BooksDesk> books;
  std::weak_ptr<ShareDesk> shares;
  std::weak_ptr<SenderDesk> senders;
  std::weak_ptr<NetSupervisor> net;
  std::weak_ptr<ReceivedDesk> received;
  std::weak_ptr<LocalRuns> runs;
  std::weak_ptr<LocalCopies> copies;
  std::weak_ptr<GuestDesk> guests;
  std::weak_ptr<HookDesk> hooks;
};

class HubAsksForNode final : public SessionHubAsks {
 public:
  // `port`: the node's port (0 before it started); the books' keeping is made before the hub.
  HubAsksForNode(std::shared_ptr<const AreaLinks> links, std::weak_ptr<NodeBookKeeping> keeping,
                 std::function<std::uint16_t()> port)
      : links_(std::move(links)), keeping_(std::move(keeping)), port_(std::move(port)) {}
  std::optional<std::string> chosenClaudePath() const override;
  std::uint16_t port() const override { return port_(); }
  core::SessionDefaults sessionDefaults() const override;
  std::optional<std::string> systemPrompt(const core::WorkspaceSession& session) const override;
  std::optional<core::PermissionMode> launchMode(const base::Uuid& id) const override;
  bool isViewed(const base::Uuid& id) const override;

 private:
  const std::shared_ptr<const AreaLinks> links_;
  const std::weak_ptr<NodeBookKeeping> keeping_;
  const std::function<std::uint16_t()> port_;
};

class HubEventsForNode final : public SessionHubEvents {
 public:
  // `executor`: the node's actor, where a closed session's shares end; `woken`: a host was
  // added (the node's tick loop wakes for it).
  HubEventsForNode(std::shared_ptr<const AreaLinks> links, base::Executor& executor, std::function<void()> woken)
      : links_(std::move(links)), executor_(executor), woken_(std::move(woken)) {}
  void sessionsChanged() override { woken_(); }
  void transcriptShown(const base::Uuid& id) override;
  bool agentExited(const base::Uuid& id, SessionHost& host, int code) override;
  void agentEnded(const base::Uuid& id) override;
  void claudeSessionRetired(const base::Uuid& previous) override;
  void setupChecked(SetupAccount account) override;
  void sessionClosing(const core::WorkspaceSession& session) override;

 private:
  const std::shared_ptr<const AreaLinks> links_;
  base::Executor& executor_;
  const std::function<void()> woken_;
};

// What update restarts read of the screens: the prompts' records and cards, the controls'
// switch cards; held weakly.
class ScreensForRestarts final : public RestartScreens {
 public:
  ScreensForRestarts(std::weak_ptr<SessionControls> controls, std::weak_ptr<SessionPrompts> prompts)
      : controls_(std::move(controls)), prompts_(std::move(prompts)) {}
  std::optional<core::ClaudeSessionRecord> record(SessionHost& host, base::Date now) override;
  bool promptOnScreen(SessionHost& host) override;
  bool switchCard(const base::Uuid& id) const override;
  bool terminalCard(const base::Uuid& id) const override;

 private:
  const std::weak_ptr<SessionControls> controls_;
  const std::weak_ptr<SessionPrompts> prompts_;
};

// What the books reach: the commands other PCs run here, the sign-in, received shares and
// the cross-machine sessions, the share book; a session's detail and the push watch are the
// node's own.
class BooksReachForNode final : public BooksReach {
 public:
  using Detail = std::function<std::optional<wire::WireSessionDetail>(const base::Uuid&)>;
  BooksReachForNode(std::shared_ptr<const AreaLinks> links, Detail detail, std::function<void()> pushChanged)
      : links_(std::move(links)), detail_(std::move(detail)), pushChanged_(std::move(pushChanged)) {}
  void shellsTurnedOff() override;
  bool signedIn() const override;
  void ownerMuteChanged(const OwnerMuteChange& change) override;
  const ShareBook* shareBook() const override;
  bool guestAnswerable(const base::Uuid& session) const override;
  void pushChanged() override { pushChanged_(); }

 private:
  const std::shared_ptr<const AreaLinks> links_;
  const Detail detail_;
  const std::function<void()> pushChanged_;
};

// The single answers the later areas' Services take, each holding the areas it reads weakly
// and answering nothing once they are gone:
// whether an owner's active client looks at a session (the hook desk's `activelyViewed`);
std::function<bool(const base::Uuid&)> activelyViewed(std::weak_ptr<ClientHub> clients);
// a status line came (the hook desk's `statusLineSeen`): a restart onto an updated agent is
// confirmed, and a name typed in the session's terminal (/rename) shows there first;
std::function<void(const base::Uuid&, base::Date)> statusLineSeen(std::weak_ptr<UpdateRestarts> updates,
                                                                  std::weak_ptr<ExternalHub> outside);
// the guests' names beside a session's messages and on the inputs its agent holds queued (chat
// delivery's `senders`);
std::function<ChatNames(const base::Uuid&)> chatSenders(std::weak_ptr<SenderDesk> senders);
// a guest's mutes and notices as the books keep them (the guests' desk's `notices`);
std::function<void(const std::string&, GuestShares&)> guestNotices(std::weak_ptr<BooksDesk> books);
// the shares a guest account holds (the publisher's `guestShares`; the guests' desk is made
// after the publisher);
std::function<std::optional<GuestShares>(const std::string&)> guestShares(std::shared_ptr<const AreaLinks> links);
// the shares other accounts gave this one, added to a state (the publisher's `direct`; the
// received desk is made after the publisher).
std::function<void(wire::WireState&)> receivedShares(std::shared_ptr<const AreaLinks> links);

}  // namespace varnel::kit
