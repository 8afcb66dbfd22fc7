/*
 * Keeps what is known about one connected client and carries messages to its socket. A chat
 * message is first rewritten to fit the client's features, then encoded as JSON, then queued;
 * other messages skip the rewriting. The features are read at the moment of sending, so
 * setFeatures must run before a chat message that should keep its thoughts. The changeable fields
 * share one mutex, and each accessor holds it only for its own step, so two calls in a row are not
 * one atomic step. ClientBroadcast follows the same path but reuses the encoded text between
 * clients.
 */
#include "node/kit/client/client_connection.h"

#include <algorithm>

#include <chrono>

namespace varnel::kit {

using wire::ServerMessage;

// The constructor is private, which std::make_shared cannot reach, hence the plain `new`.
std::shared_ptr<ClientConnection> ClientConnection::create(std::shared_ptr<ClientSocket> socket,
                                                   ClientOrigin origin,
                                                   const base::Clock& clock) {
  return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(socket), std::move(origin), clock));
}

// The clock is kept by reference and must outlive the connection. storedReceivedAt_ copies
// connectedAt_, which is declared earlier and so already set; silence is thus counted from the
// moment of connecting.
ClientConnection::ClientConnection(std::shared_ptr<ClientSocket> socket, ClientOrigin origin,
                           const base::Clock& clock)
    : id_(base::Uuid::random()),
      origin_(std::move(origin)),
      socket_(std::move(socket)),
      clock_(clock),
      connectedAt_(clock.steadyNow()),
      storedReceivedAt_(connectedAt_) {}

// `compatible` relies on this list: its last branch assumes that whatever passes here and is
// neither Chat nor AgentChat is OlderChat.
bool ClientConnection::isChatMessage(const ServerMessage& message) {
  return message.is<ServerMessage::Chat>() || message.is<ServerMessage::OlderChat>() ||
         message.is<ServerMessage::AgentChat>();
}

ServerMessage ClientConnection::compatible(const ServerMessage& message) const {
  if (!isChatMessage(message) || knows("thoughtSegments")) return message;
  constexpr auto without = wire::ThoughtSupport::Unsupported;
  if (const auto* chat = message.as<ServerMessage::Chat>())
    return ServerMessage::Chat{chat->session, chat->delta.compatible(without)};
  if (const auto* agent = message.as<ServerMessage::AgentChat>())
    return ServerMessage::AgentChat{agent->session, agent->agent, agent->delta.compatible(without)};
  // Not tested for null, since isChatMessage leaves only this type. A type added there needs a
  // branch above this line.
  const auto* older = message.as<ServerMessage::OlderChat>();
  // Segments are rewritten one for one, so their number is kept and `before` and `hasMore` still
  // fit the page.
  ServerMessage::OlderChat out{older->session, older->before, {}, older->hasMore};
  out.segments.reserve(older->segments.size());
  for (const auto& segment : older->segments) out.segments.push_back(segment.compatible(without));
  return out;
}

std::optional<std::string> ClientConnection::text(const ServerMessage& message) {
  auto encoded = message.encoded();
  // The error is reduced to "no text", which both `send` and ClientBroadcast answer by queueing
  // nothing.
  if (encoded.isError()) return std::nullopt;
  return encoded.releaseValue();
}

void ClientConnection::send(const ServerMessage& message) const {
  // Checking the type first spares other messages the copy that `compatible` returns.
  std::optional<std::string> encoded =
      isChatMessage(message) ? text(compatible(message)) : text(message);
  if (encoded) socket_->sendText(*encoded);
}

void ClientConnection::sendBinary(std::string_view frame) const { socket_->sendBinary(frame); }

void ClientConnection::finish() const { socket_->finish(2.0); }

// Returns a copy, so the caller can go on reading it after another thread clears the device.
std::optional<Pairing::Device> ClientConnection::device() const {
  std::lock_guard guard(lock_);
  return storedDevice_;
}
void ClientConnection::setDevice(Pairing::Device device) {
  std::lock_guard guard(lock_);
  storedDevice_ = std::move(device);
}
void ClientConnection::clearDevice() {
  std::lock_guard guard(lock_);
  storedDevice_.reset();
}
// The answer holds only for the moment of the call. Code that needs the device itself should call
// device() once and test that result.
bool ClientConnection::isAuthenticated() const {
  std::lock_guard guard(lock_);
  return storedDevice_.has_value();
}
std::optional<base::Uuid> ClientConnection::focus() const {
  std::lock_guard guard(lock_);
  return storedFocus_;
}
// Leaves focusedAt as it was; that time is set separately through setFocusedAt.
void ClientConnection::setFocus(std::optional<base::Uuid> focus) {
  std::lock_guard guard(lock_);
  storedFocus_ = focus;
}
bool ClientConnection::isActive() const {
  std::lock_guard guard(lock_);
  return storedActive_;
}
void ClientConnection::setActive(bool active) {
  std::lock_guard guard(lock_);
  storedActive_ = active;
}
bool ClientConnection::followsRemote() const {
  std::lock_guard guard(lock_);
  return storedFollowsRemote_;
}
void ClientConnection::setFollowsRemote(bool follows) {
  std::lock_guard guard(lock_);
  storedFollowsRemote_ = follows;
}
std::optional<bool> ClientConnection::attentive() const {
  const auto now = clock_.steadyNow();
  std::lock_guard guard(lock_);
  // An unset or false report is returned as it is; only a reported true can lapse.
  if (!storedAttentive_ || !*storedAttentive_) return storedAttentive_;
  const double silent = std::chrono::duration<double>(now - storedReceivedAt_).count();
  // Worked out on each read and never stored, so the next frame makes the client attentive again
  // without a new report. For a pinging client 50 s of silence still gives true and 51 s gives
  // false; a client that has never pinged stays true however long it is silent.
  return !(storedPings_ && silent > kAttentiveSilence);
}
void ClientConnection::setStoredAttentive(std::optional<bool> attentive) {
  std::lock_guard guard(lock_);
  storedAttentive_ = attentive;
}
base::Clock::SteadyTime ClientConnection::focusedAt() const {
  std::lock_guard guard(lock_);
  return storedFocusedAt_;
}
void ClientConnection::setFocusedAt(base::Clock::SteadyTime at) {
  std::lock_guard guard(lock_);
  storedFocusedAt_ = at;
}
base::Clock::SteadyTime ClientConnection::receivedAt() const {
  std::lock_guard guard(lock_);
  return storedReceivedAt_;
}
void ClientConnection::noteReceived() {
  const auto now = clock_.steadyNow();
  std::lock_guard guard(lock_);
  storedReceivedAt_ = now;
}
bool ClientConnection::pings() const {
  std::lock_guard guard(lock_);
  return storedPings_;
}
// One-way: nothing in this class turns the flag off again, so a single ping puts the client under
// the silence rule for the rest of the connection.
void ClientConnection::notePing() {
  std::lock_guard guard(lock_);
  storedPings_ = true;
}
std::set<std::string, std::less<>> ClientConnection::features() const {
  std::lock_guard guard(lock_);
  return storedFeatures_;
}
// Replaces the whole set, so a feature missing from the new one is no longer known.
void ClientConnection::setFeatures(std::set<std::string, std::less<>> features) {
  std::lock_guard guard(lock_);
  storedFeatures_ = std::move(features);
}
bool ClientConnection::knows(std::string_view feature) const {
  std::lock_guard guard(lock_);
  // The set's std::less<> comparison lets find take the string_view without building a
  // std::string.
  return storedFeatures_.find(feature) != storedFeatures_.end();
}
std::optional<std::int64_t> ClientConnection::chatPage() const {
  std::lock_guard guard(lock_);
  return storedChatPage_;
}
void ClientConnection::setChatPage(std::optional<std::int64_t> page) {
  std::lock_guard guard(lock_);
  storedChatPage_ = page;
}

std::optional<ChatWindow> ClientConnection::chatWindow(const base::Uuid& session) const {
  std::lock_guard guard(lock_);
  auto found = storedChatWindows_.find(session);
  if (found == storedChatWindows_.end()) return std::nullopt;
  return found->second;
}

// Leaves the session in chatOrder_, where it keeps its place and still counts towards the limit
// until recordChat or forgetChat is called.
std::optional<ChatWindow> ClientConnection::takeChatWindow(const base::Uuid& session) {
  std::lock_guard guard(lock_);
  auto found = storedChatWindows_.find(session);
  if (found == storedChatWindows_.end()) return std::nullopt;
  // The move must come before the erase, which makes `found` invalid.
  ChatWindow window = std::move(found->second);
  storedChatWindows_.erase(found);
  return window;
}

void ClientConnection::recordChat(const base::Uuid& session, ChatWindow window) {
  std::lock_guard guard(lock_);
  storedChatWindows_[session] = std::move(window);
  // A session that is already newest needs no reordering, which spares the usual case of repeated
  // updates to one chat a search. Otherwise its old entry is erased first, so each session appears
  // once.
  if (chatOrder_.empty() || chatOrder_.back() != session) {
    std::erase(chatOrder_, session);
    chatOrder_.push_back(session);
  }
  // A 13th session makes the size 13, above 12, so the front one goes from both containers. The
  // session just recorded sits at the back and is not the one dropped.
  while (chatOrder_.size() > kChatWindows) {
    // The map entry goes first, because its key is read from the front of chatOrder_.
    storedChatWindows_.erase(chatOrder_.front());
    chatOrder_.erase(chatOrder_.begin());
  }
}

// Clears both containers; an entry left in chatOrder_ would go on using up one of the 12 places.
void ClientConnection::forgetChat(const base::Uuid& session) {
  std::lock_guard guard(lock_);
  storedChatWindows_.erase(session);
  std::erase(chatOrder_, session);
}

void ClientBroadcast::sendTo(const ClientConnection& client) {
  // Form 1 is needed only for a chat message to a client without the feature; everything else
  // shares form 0.
  const int form = ClientConnection::isChatMessage(message_) && !client.knows("thoughtSegments") ? 1 : 0;
  // Kept apart from texts_ because a failed encoding leaves no text: without this flag each
  // further client would repeat the failed attempt.
  if (!tried_[form]) {
    tried_[form] = true;
    texts_[form] = ClientConnection::text(form == 1 ? client.compatible(message_) : message_);
  }
  if (texts_[form]) client.socket().sendText(*texts_[form]);
}

}  // namespace varnel::kit
