#pragma once
// ClientConnection: one connected app window, i.e. one WebSocket accepted on GET /ws. It carries
// who the client is (a paired device of this PC or elsewhere; a device-network peer and a
// share guest are recorded when the route recognises them), what it told the node about
// itself (presence, features, focus, chat page size) and the socket its messages are
// queued on. ("Screen" means an app window, not the remote desktop.)
//
//   auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
//   client->send(wire::ServerMessage::Pong{});     // encoded once, queued, never blocks
//   client->isAuthenticated();                      // false until "auth" succeeds
//
// Every JSON message reaches the client through `send` (or a ClientBroadcast), which adapts
// it to the client's declared features and queues it as one text frame. Terminal output goes
// as binary frames through `sendBinary`. The socket's own queue limit (32 MiB) drops a client
// that does not read.
//
// Thread safety: thread-safe. The fields below `lock_` are read and written only under it;
// the lock is never held while encoding or queueing. Identity fields never change.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "base/async/clock.h"
#include "base/uuid.h"
#include "node/kit/access/pairing.h"
#include "node/kit/chat/chat_paging.h"
#include "node/wire/message/server_message.h"

namespace varnel::http {
class ServerWebSocket;
}

namespace varnel::kit {

// Where a client's frames are queued. The node's clients sit on an http::ServerWebSocket;
// tests may collect the frames instead.
//
// Thread safety: implementations are thread-safe and never block on the network.
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;
  virtual void sendText(std::string_view text) = 0;
  virtual void sendBinary(std::string_view bytes) = 0;
  // Closes once what is queued is written, at most `grace` seconds from now.
  virtual void finish(double grace) = 0;
  // WebSocket close codes the node closes clients with.
  static constexpr std::uint16_t kNormal = 1000;
  static constexpr std::uint16_t kGoingAway = 1001;
  static constexpr std::uint16_t kPolicy = 1008;
  // Closes now with a WebSocket close code and a short reason, dropping what is queued.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // The client logged in: the limits kept for strangers (message size, login deadline) end.
  virtual void admit() {}
  // The WebSocket underneath, which terminals queue their shared output frames on; none
  // for a socket that is not one (tests) or once it is gone.
  virtual std::shared_ptr<http::ServerWebSocket> webSocket() const { return nullptr; }
};

// The other PC a client came through (device network).
struct MeshPeer {
  std::string id;
  std::string name;
  bool operator==(const MeshPeer&) const = default;
};

// The share guest a client belongs to.
struct ShareGuest {
  std::string account;
  std::string name;
  std::string email;
  bool operator==(const ShareGuest&) const = default;
};

// What the accepting route knows about the caller. At most one of peer and guest is set.
struct ClientOrigin {
  std::optional<MeshPeer> peer;
  std::optional<ShareGuest> guest;
  bool onThisPC = false;
};

class ClientConnection {
 public:
  // A pinging client that has sent nothing for longer than this is no longer attentive.
  static constexpr double kAttentiveSilence = 50;

  static std::shared_ptr<ClientConnection> create(std::shared_ptr<ClientSocket> socket,
                                              ClientOrigin origin, const base::Clock& clock);

  const base::Uuid& id() const { return id_; }
  const std::optional<MeshPeer>& peer() const { return origin_.peer; }
  const std::optional<ShareGuest>& guest() const { return origin_.guest; }
  bool onThisPC() const { return origin_.onThisPC; }
  base::Clock::SteadyTime connectedAt() const { return connectedAt_; }
  ClientSocket& socket() const { return *socket_; }

  // Adapts, encodes and queues one message. A message that cannot be encoded is dropped.
  void send(const wire::ServerMessage& message) const;
  // Queues one binary frame as it is.
  void sendBinary(std::string_view frame) const;
  // Closes after what is queued, at the latest 2 s from now.
  void finish() const;
  // The message as this client can read it: chat, chatOlder and agentChat lose their thought
  // segments unless the client knows "thoughtSegments"; every other message is unchanged.
  wire::ServerMessage compatible(const wire::ServerMessage& message) const;
  // True for the three messages `compatible` may rewrite.
  static bool isChatMessage(const wire::ServerMessage& message);
  // The JSON text of a message (sorted keys); nothing when it cannot be encoded.
  static std::optional<std::string> text(const wire::ServerMessage& message);

  // ---- locked fields ----
  std::optional<Pairing::Device> device() const;
  void setDevice(Pairing::Device device);
  // The device's token was revoked: the client is a stranger again.
  void clearDevice();
  bool isAuthenticated() const;
  std::optional<base::Uuid> focus() const;
  void setFocus(std::optional<base::Uuid> focus);
  bool isActive() const;
  void setActive(bool active);
  // Another PC's node following a session it opened here (it never counts as a viewer).
  bool followsRemote() const;
  void setFollowsRemote(bool follows);
  // None until the client reports; a reported true turns false when the client pings and has
  // sent nothing for more than 50 s.
  std::optional<bool> attentive() const;
  void setStoredAttentive(std::optional<bool> attentive);
  base::Clock::SteadyTime focusedAt() const;
  void setFocusedAt(base::Clock::SteadyTime at);
  base::Clock::SteadyTime receivedAt() const;
  // Called by the socket reader for every data frame, whether or not it decodes.
  void noteReceived();
  bool pings() const;
  void notePing();
  std::set<std::string, std::less<>> features() const;
  void setFeatures(std::set<std::string, std::less<>> features);
  bool knows(std::string_view feature) const;
  std::optional<std::int64_t> chatPage() const;
  void setChatPage(std::optional<std::int64_t> page);
  // What the client holds of a session's chat; nothing before it was sent any.
  std::optional<ChatWindow> chatWindow(const base::Uuid& session) const;
  // The window moved out (recordChat puts the next one back): no copy of its prints.
  std::optional<ChatWindow> takeChatWindow(const base::Uuid& session);
  // Keeps windows of at most kChatWindows sessions: the one recorded longest ago goes first
  // (the client then gets that chat again from its start).
  static constexpr std::size_t kChatWindows = 12;
  void recordChat(const base::Uuid& session, ChatWindow window);
  // The session's chat was dropped from memory: the client gets it again from its start.
  void forgetChat(const base::Uuid& session);

 private:
  ClientConnection(std::shared_ptr<ClientSocket> socket, ClientOrigin origin, const base::Clock& clock);

  const base::Uuid id_;
  const ClientOrigin origin_;
  const std::shared_ptr<ClientSocket> socket_;
  const base::Clock& clock_;
  const base::Clock::SteadyTime connectedAt_;
  mutable std::mutex lock_;
  std::optional<Pairing::Device> storedDevice_;
  std::optional<base::Uuid> storedFocus_;
  bool storedActive_ = true;
  bool storedFollowsRemote_ = false;
  std::optional<bool> storedAttentive_;
  base::Clock::SteadyTime storedReceivedAt_;
  bool storedPings_ = false;
  base::Clock::SteadyTime storedFocusedAt_{};
  std::set<std::string, std::less<>> storedFeatures_;
  std::optional<std::int64_t> storedChatPage_;
  std::map<base::Uuid, ChatWindow> storedChatWindows_;
  // The sessions of the windows, the one recorded longest ago first.
  std::vector<base::Uuid> chatOrder_;
};

// One server message on its way to several clients: encoded at most once per form (as it is,
// and without thought segments).
//
// Thread safety: a local value of one delivery pass; use from one thread.
class ClientBroadcast {
 public:
  explicit ClientBroadcast(wire::ServerMessage message) : message_(std::move(message)) {}
  void sendTo(const ClientConnection& client);
  const wire::ServerMessage& message() const { return message_; }

 private:
  wire::ServerMessage message_;
  std::optional<std::string> texts_[2];  // [0] as it is, [1] the compatible form
  bool tried_[2] = {false, false};
};

}  // namespace varnel::kit
