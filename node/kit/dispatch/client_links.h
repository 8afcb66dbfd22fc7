#pragma once
// The links of the clients' desk: the views its Services name (`ClientSessions`,
// `ClientHelloFacts`, `ClientLogin`), each implemented by forwarding to the areas that serve
// it. A link holds those areas weakly: once the node dropped one, its lookups find nothing
// (an empty catalogue, the network off) and its actions do nothing.
//
//   auto sessions = std::make_shared<SessionsForClients>(hub, chat, memoEditor);
//   auto desk = ClientDesk::create({..., .sessions = sessions, ...});
//
// Thread safety: affine to the node actor, as the areas they link.

#include <memory>

#include "node/kit/client/client_desk.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::kit {

class BooksDesk;
class ChatDelivery;
class ControlCheck;
class FileArea;
class MemoEditor;
class NetSupervisor;
class PortService;
class ReceivedDesk;
class ScreenReadinessWatch;
class SessionGroupsHub;
class SessionHub;
class TerminalFontCatalog;

class SessionsForClients final : public ClientSessions {
 public:
  SessionsForClients(std::weak_ptr<SessionHub> sessions, std::weak_ptr<ChatDelivery> chat,
                     std::weak_ptr<MemoEditor> memoEditor)
      : sessions_(std::move(sessions)), chat_(std::move(chat)), memoEditor_(std::move(memoEditor)) {}
  ChatStream* chat(const base::Uuid& session) override;
  void quickenTranscriptWatch(const base::Uuid& session) override;
  void markViewed(const base::Uuid& session, base::Date now) override;
  void deliverChat(const base::Uuid& session, const ClientConnection* except) override;
  void sendMemos(const base::Uuid& session, const std::shared_ptr<ClientConnection>& client) override;

 private:
  std::weak_ptr<SessionHub> sessions_;
  std::weak_ptr<ChatDelivery> chat_;
  std::weak_ptr<MemoEditor> memoEditor_;
};

class HelloForClients final : public ClientHelloFacts {
 public:
  struct Areas {
    std::weak_ptr<platform::IdentityStore> identity;
    std::weak_ptr<BooksDesk> books;
    // Lives as long as the node: held as it is.
    std::shared_ptr<TerminalFontCatalog> fonts;
    std::weak_ptr<FileArea> files;
    std::weak_ptr<ScreenReadinessWatch> screenReadiness;
  };
  explicit HelloForClients(Areas areas) : areas_(std::move(areas)) {}
  platform::NodeIdentity identity() const override;
  std::vector<wire::WireModel> catalog() const override;
  std::optional<wire::WireTerminalFont> terminalFont() const override;
  std::vector<std::string> roots() const override;
  bool screenServable() const override;

 private:
  Areas areas_;
};

class LoginForClients final : public ClientLogin {
 public:
  struct Areas {
    std::weak_ptr<ReceivedDesk> received;
    std::weak_ptr<NetSupervisor> net;
    std::weak_ptr<ControlCheck> controlCheck;
    std::weak_ptr<PortService> ports;
    std::weak_ptr<SessionGroupsHub> groups;
    std::weak_ptr<ClientHub> clients;
    std::weak_ptr<FileArea> files;
  };
  explicit LoginForClients(Areas areas) : areas_(std::move(areas)) {}
  void addDirect(wire::WireState& state) override;
  wire::WireNet network() const override;
  std::optional<wire::WireControlCheck> controlCheck() const override;
  void subscribePorts(const std::shared_ptr<ClientConnection>& client) override;
  void subscribeGroups(const std::shared_ptr<ClientConnection>& client) override;
  void clientLeft(const base::Uuid& client) override;

 private:
  Areas areas_;
};

}  // namespace varnel::kit
