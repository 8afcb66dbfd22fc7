#pragma once
// The links of the sessions' side of the node: what only the node knows, as those areas reach
// it (`NodeWork`: the node implements it, holding itself weakly), the sessions hub's asks and
// events over it and the areas' links, the controls' view of the areas their folder does not
// include (`AroundForControls`), and the single answers the sender book and the memos take.
//
//   auto hub = SessionHub::createHoldingState({..., .asks = hubAsks(links, keeping, work),
//                                              .events = hubEvents(links, executor, work)});
//   auto controls = SessionControls::create(executor, log, marks, hub, projects,
//                                           std::make_shared<AroundForControls>(links, log));
//
// Thread safety: affine to the node actor, as the areas they link.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/client/client_desk.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/dispatch/area_links.h"
#include "node/kit/dispatch/book_links.h"
#include "node/kit/publish/client_publisher.h"
#include "node/kit/session/session_hub.h"
#include "platform/instance/log_lines.h"

namespace varnel::base {
class Executor;
}  // namespace varnel::base

namespace varnel::kit {

class ChatDelivery;
struct NodeBookKeeping;

// What only the node knows: the clients' work (the dispatch table, the shown state, the
// marks, the lag watch, the tick), the state it publishes and a session's detail, its port
// (0 before it started) and when a session's turn started (the hook desk's word: the desk is
// made after the controls that ask), and what the books' side asks of it (`NodeForBooks`).
// Once the node is gone each answer is empty and each action does nothing.
class NodeWork : public ClientWork, public PublishedNode, public NodeForBooks {
 public:
  // Declared by more than one of the views: one answer serves them all.
  using ClientWork::ensureTicking;
  using ClientWork::markState;
  using ClientWork::noteWork;
  using PublishedNode::detail;
  virtual std::uint16_t port() = 0;
};

// The sessions hub's asks (the books' keeping, made before the hub; the node's port) and
// events (a host added wakes the node's tick loop).
std::shared_ptr<SessionHubAsks> hubAsks(std::shared_ptr<const AreaLinks> links,
                                        std::weak_ptr<NodeBookKeeping> keeping,
                                        std::shared_ptr<NodeWork> node);
std::shared_ptr<SessionHubEvents> hubEvents(std::shared_ptr<const AreaLinks> links, base::Executor& executor,
                                            std::shared_ptr<NodeWork> node);

// What the controls reach through the links (filled before any client can send): the clients,
// the books' catalogue, the sender book and the hook desk's turn start; a guest's typing is
// audited in `log`.
class AroundForControls final : public ControlsAround {
 public:
  AroundForControls(std::shared_ptr<const AreaLinks> links, platform::LogLines log)
      : links_(std::move(links)), log_(std::move(log)) {}
  void reply(const base::Uuid& client, wire::ServerMessage message) override;
  std::string title(core::SessionSwitches::Kind kind, const std::string& value) override;
  std::optional<base::Date> turnStartedAt(const base::Uuid& session) override;
  void sent(const std::string& text, const base::Uuid& session,
            const std::optional<InputSender>& sender) override;

 private:
  const std::shared_ptr<const AreaLinks> links_;
  const platform::LogLines log_;
};

// Whether a session has share entries (the sender book's `shared`: texts of sessions nobody
// shares are never noted); the share book is made after the sender book.
std::function<bool(const base::Uuid&)> sharedSessions(std::shared_ptr<const AreaLinks> links);
// Brings a hosted session's chat up to date and sends what changed to its viewers (the memo
// editor's `updateChat`), held weakly.
std::function<void(const base::Uuid&)> chatUpdates(std::weak_ptr<ChatDelivery> chat);

}  // namespace varnel::kit
