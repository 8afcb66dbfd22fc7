// The share desk over the node's areas: the owner's calls through the device network's
// remembered sign-in, the clients, and this node's identity and sessions, each held weakly.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "node/core/workspace/attachment_reference.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/message/server_message.h"
#include "platform/node/node_identity.h"

namespace varnel::kit {

namespace {

using ShareLookupResult = base::Result<ShareLookup, ShareLookupFailure>;
using Reply = base::Result<ShareSyncReply, AccountFailure>;
using Held = base::Result<OwnerShares, AccountFailure>;

// Each call takes the supervisor by value: the desk (and this way with it) may go while the
// service answers.
base::Task<bool> canShareThrough(std::weak_ptr<NetSupervisor> weak) {
  // The strong pointer lives in the coroutine's frame, so it holds the supervisor until the
  // awaited call below has ended.
  auto net = weak.lock();
  // A supervisor that is gone reads as "cannot share"; addShare then answers `unavailable` before
  // it looks anything up.
  if (!net) co_return false;
  auto checking = net->canShare();
  co_return co_await checking;
}
base::Task<ShareLookupResult> lookupThrough(std::weak_ptr<NetSupervisor> weak, std::string email) {
  auto net = weak.lock();
  // A gone supervisor is reported as a missing sign-in, so callers handle it as one more account
  // failure and need no case of their own for it.
  if (!net) co_return ShareLookupFailure{AccountFailure{AccountFailure::Kind::SignIn}};
  auto asking = net->lookupShare(std::move(email));
  co_return co_await asking;
}
base::Task<Reply> putThrough(std::weak_ptr<NetSupervisor> weak, ShareSync sync) {
  auto net = weak.lock();
  if (!net) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto sending = net->syncShares(std::move(sync));
  co_return co_await sending;
}
base::Task<Held> ownerSharesThrough(std::weak_ptr<NetSupervisor> weak, std::string node) {
  auto net = weak.lock();
  if (!net) co_return AccountFailure{AccountFailure::Kind::SignIn};
  auto asking = net->ownerShares(std::move(node));
  co_return co_await asking;
}

// The members are plain functions that hand a copy of the weak pointer to the coroutines above.
// Were they coroutines themselves, their frames would keep `this` and could outlive it across a
// co_await.
class NetAccount final : public ShareDesk::Account {
 public:
  explicit NetAccount(std::weak_ptr<NetSupervisor> net) : net_(std::move(net)) {}
  base::Task<bool> canShare() override { return canShareThrough(net_); }
  base::Task<ShareLookupResult> lookup(std::string email) override { return lookupThrough(net_, std::move(email)); }
  base::Task<Reply> put(ShareSync sync) override { return putThrough(net_, std::move(sync)); }
  base::Task<Held> ownerShares(std::string node) override { return ownerSharesThrough(net_, std::move(node)); }
  // Answers at once, from the supervisor's current record, without asking the service.
  // ShareDesk::ownerName falls back on it when the book names no owner.
  std::optional<std::string> rememberedEmail() const override {
    auto net = net_.lock();
    if (!net) return std::nullopt;
    // One local record serves both the checks and the answer, so the address returned belongs to
    // the account that was tested as remembered.
    const wire::WireNet record = net->current();
    if (!record.account || !record.account->remembered) return std::nullopt;
    return record.account->email;
  }

 private:
  const std::weak_ptr<NetSupervisor> net_;
};

class HubClients final : public ShareDesk::Clients {
 public:
  explicit HubClients(std::weak_ptr<ClientHub> clients) : clients_(std::move(clients)) {}
  // With the hub gone the notice is dropped and the caller is not told.
  void tellOwners(std::string text) override {
    if (auto hub = clients_.lock())
      ClientHub::send(wire::ServerMessage{wire::ServerMessage::Notice{.message = std::move(text)}}, hub->owners());
  }
  // Collects into a set, so a guest who views the session over two connections counts once. The
  // accounts keep the letter case of their connections; wireShares lowercases them before it
  // compares.
  std::set<std::string> guestViewers(const base::Uuid& session) const override {
    std::set<std::string> accounts;
    if (auto hub = clients_.lock())
      for (const auto& client : hub->guestViewers(session))
        if (client->guest()) accounts.insert(client->guest()->account);
    return accounts;
  }

 private:
  const std::weak_ptr<ClientHub> clients_;
};

class NodeHere final : public ShareDesk::Here {
 public:
  NodeHere(std::weak_ptr<platform::IdentityStore> identity, std::weak_ptr<SessionHub> sessions)
      : identity_(std::move(identity)), sessions_(std::move(sessions)) {}
  std::string nodeName() const override {
    // A store that is gone gives an empty name, which ownerName may then return as it is.
    auto store = identity_.lock();
    return store ? store->current().name : std::string{};
  }
  std::string nodeID() const override {
    auto store = identity_.lock();
    return store ? store->current().id.lowerText() : std::string{};
  }
  // Without a session hub no session counts as the node's own, so addShare refuses instead of
  // adding guests to a session it cannot confirm.
  bool ownSession(const base::Uuid& session) const override {
    auto sessions = sessions_.lock();
    return sessions && sessions->list().session(session).has_value();
  }
  // No title means that the session is not in the list or that the hub is gone; callers must be
  // ready for both.
  std::optional<std::string> sessionTitle(const base::Uuid& session) const override {
    auto sessions = sessions_.lock();
    if (!sessions) return std::nullopt;
    const auto entry = sessions->list().session(session);
    if (!entry) return std::nullopt;
    // Stays empty when the session has no host or its chat has no user text yet; displayTitle is
    // then called without a prompt. Otherwise just the text part of the split prompt goes in,
    // without its attachment references.
    std::optional<std::string> firstPrompt;
    if (const SessionHost* host = sessions->host(session))
      if (auto text = host->core().chat().firstUserText()) firstPrompt = core::AttachmentReference::split(*text).text;
    return entry->displayTitle(firstPrompt);
  }

 private:
  // Held weakly, so this object does not prolong the life of the store or the hub; each method
  // locks them anew and gives its empty answer when that fails.
  const std::weak_ptr<platform::IdentityStore> identity_;
  const std::weak_ptr<SessionHub> sessions_;
};

}  // namespace

std::shared_ptr<ShareDesk> ShareDesk::create(Areas areas) {
  // Built before the call because both arguments need it: the services keep a copy and load reads
  // from it. The order in which the two arguments are evaluated is not fixed, so load must not use
  // `areas`, whose members are moved from in the first one.
  const std::filesystem::path file = areas.dataFolder / std::string(ShareBook::kFileName);
  return create(Services{.executor = areas.executor,
                         .clock = areas.clock,
                         .pool = areas.pool,
                         .log = areas.log,
                         .file = file,
                         .clients = std::make_shared<HubClients>(std::move(areas.clients)),
                         .marks = std::move(areas.marks),
                         .account = std::make_shared<NetAccount>(std::move(areas.net)),
                         .here = std::make_shared<NodeHere>(std::move(areas.identity), std::move(areas.sessions)),
                         .leaveReceived = std::move(areas.leaveReceived),
                         .timing = areas.timing},
                load(file));
}

}  // namespace varnel::kit
