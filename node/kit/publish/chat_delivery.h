#pragma once
// ChatDelivery: a hosted session's chat on its way to the clients. `updateChat` brings the
// session's chat stream up to date with its log and tail; `catchUpChat` brings each viewer
// (owners, then guests) up to date within its own window (a paged window only within its
// page); viewers that need the same delta share one encoding. Sub-agent chats follow
// their own transcript for one client, the file read off the actor.
//
//   auto chat = ChatDelivery::create({.executor = actor, .sessions = hosted, ...});
//   chat->deliverChat(sessionID, nullptr);                  // a mark's publish
//   chat->focusAgent(client, sessionID, "agent-1", std::nullopt);
//
// Thread safety: affine to the executor in its services (the node actor). A sub-agent
// watch's task holds the desk and the client weakly and looks both up after every pause.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/chat/agent_watch.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_host.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::kit {

class SessionControls;
class SessionHub;

// The hosted sessions as the chat reaches them (the node's sessions hub). Affine to the
// chat's executor. After the hub is gone `host` is null and there are no ids.
class ChatSessions {
 public:
  virtual ~ChatSessions() = default;
  // The hosted session, or null.
  virtual SessionHost* host(const base::Uuid& sessionID) = 0;
  // Every hosted session, in the hub's order.
  virtual std::vector<base::Uuid> hostedIDs() const = 0;
  // The folder the agent runs in (the chat names files relative to it); none when unknown.
  virtual std::optional<std::string> sessionFolder(const base::Uuid& sessionID) const = 0;
};

// The share guests' names in one session's chat.
struct ChatNames {
  // Beside its user items, by item id.
  ChatSenders items{};
  // One per input the agent holds queued, in the queue's order (none: nobody the node knows).
  std::vector<std::optional<std::string>> queued{};
};

class ChatDelivery : public std::enable_shared_from_this<ChatDelivery> {
 public:
  struct Services {
    base::Executor& executor;
    std::shared_ptr<ChatSessions> sessions;
    ClientHub& clients;
    PublishSchedule& marks;
    // Sent texts, queued and held inputs of the chat's tail.
    const SessionControls& controls;
    // The note of a restart onto an updated agent while it stands (the first of the tail).
    std::function<std::vector<wire::WireSegment>(SessionHost&)> updateNote;
    std::function<base::Date()> now;
    // The share guests' names beside the session's user items, matched first with the texts
    // sent since, and on the inputs the agent holds queued (none: the owner typed everything).
    std::function<ChatNames(const base::Uuid&)> senders = {};
  };

  static std::shared_ptr<ChatDelivery> create(Services services);
  // As the node makes it: over the hub (held weakly), the time from `clock` (which outlives
  // the delivery).
  static std::shared_ptr<ChatDelivery> create(
      base::Executor& executor, std::weak_ptr<SessionHub> sessions, ClientHub& clients,
      PublishSchedule& marks, const SessionControls& controls, base::Clock& clock,
      std::function<std::vector<wire::WireSegment>(SessionHost&)> updateNote,
      std::function<ChatNames(const base::Uuid&)> senders);

  // Brings a hosted session's chat stream up to date with its log (and its tail); nothing
  // when the session is not hosted or nothing changed.
  std::optional<ChatStream::Update> updateChat(const base::Uuid& sessionID);
  // Catches every viewer (owners, then guests) of the session up with an update, skipping
  // `except`; viewers that need the same delta share one encoding.
  void catchUpChat(const base::Uuid& sessionID, const ChatStream::Update& update,
                   const ClientConnection* except);
  // updateChat, then catchUpChat when there was a change.
  void deliverChat(const base::Uuid& sessionID, const ClientConnection* except);
  // The segments after the transcript (see chat_tail.h): the note of a restart onto an
  // updated agent while it stands, the reply being written, then the inputs the transcript
  // does not hold yet, the queued ones named by `queuedSenders`. `cwd` is the session's
  // folder (attachment paths).
  std::vector<wire::WireSegment> tailSegments(SessionHost& host, const std::optional<std::string>& cwd,
                                              const std::vector<std::optional<std::string>>& queuedSenders = {});
  // The tick's row for the sessions clients look at: a session whose reply may still grow
  // (a working turn without a pending permission request, or a live segment still shown)
  // is marked for a chat update.
  void refreshLiveReplies(const std::set<base::Uuid>& sessionIDs);
  // The tick's row for the sessions no client looks at: one out of every client's focus
  // for kIdleChatSeconds (on the dates the tick gives) loses its built chat and every
  // client's window of it; focusing it again restarts its idle time.
  static constexpr double kIdleChatSeconds = 600;
  void dropIdleChats(const std::set<base::Uuid>& focused, base::Date now);
  // Follows (or, with neither id, stops following) a sub-agent's chat for one client.
  void focusAgent(const std::shared_ptr<ClientConnection>& client, const base::Uuid& session,
                  std::optional<std::string> agent, std::optional<std::string> toolUseID);
  // One poll of a client's sub-agent watch, in two steps around the file read on the pool
  // (AgentPoll::read); a stale key does nothing.
  std::optional<AgentPoll::Ask> askAgent(const base::Uuid& key, const ClientConnection& client);
  void pollAgent(const base::Uuid& key, ClientConnection& client, AgentPoll::Found found);

 private:
  explicit ChatDelivery(Services services) : services_(std::move(services)) {}

  Services services_;
  // Since when each hosted session nobody looks at has been out of every focus.
  std::map<base::Uuid, base::Date> unviewedSince_;
};

}  // namespace varnel::kit
