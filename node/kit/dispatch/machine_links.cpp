#include "node/kit/dispatch/machine_links.h"

#include "node/kit/books/books_desk.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/net/peer_files.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/push/push_body.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/state/session_key.h"
#include "platform/instance/node_identity.h"

namespace varnel::kit {

namespace {

// Each send takes the slot by value: the queue (and the sends with it) may go while it waits.
base::Task<PushNotifier::Outcome> postThrough(std::shared_ptr<const std::weak_ptr<NetSupervisor>> slot,
                                              PushEvent event) {
  auto net = slot->lock();
  if (!net) co_return PushNotifier::Outcome::SignedOut;
  auto sending = net->sendPush(pushBody(event));
  auto result = co_await sending;
  co_return pushOutcome(result);
}

base::Task<void> seenThrough(std::shared_ptr<const std::weak_ptr<NetSupervisor>> slot, base::Uuid node,
                             std::string id) {
  auto net = slot->lock();
  if (!net) co_return;
  auto sending = net->sendPushSeen(node, std::move(id));
  (void)co_await sending;
}

}  // namespace

std::string HereForRemote::nodeName() const {
  auto store = identity_.lock();
  return store ? store->current().name : std::string{};
}

base::Uuid HereForRemote::nodeID() const {
  auto store = identity_.lock();
  return store ? store->current().id : base::Uuid{};
}

bool HereForRemote::callerMuted(const base::Uuid& caller) const {
  auto books = books_.lock();
  return books && books->ownerMuted(wire::SessionKey::session(caller));
}

RemoteDesk::Admission HereForRemote::admission() const {
  auto books = books_.lock();
  if (!books) return RemoteDesk::Admission{.remoteSessions = false};
  const NodeSettings& settings = books->settings();
  return RemoteDesk::Admission{.remoteSessions = settings.allowRemoteSessions,
                               .bypassPermissions = settings.allowBypassPermissions};
}

std::optional<std::string> AroundForPower::machineName(const std::string& machine) const {
  auto net = areas_.net.lock();
  return (net ? net->current() : wire::WireNet::off()).machineName(machine);
}

bool AroundForPower::anySessionWorking() const {
  auto prompts = areas_.prompts.lock();
  return prompts && prompts->sessionCounts().busy > 0;
}

void AroundForPower::stateChanged() { areas_.marks.markState(); }

std::optional<std::filesystem::path> AroundForFiles::sessionFolder(const base::Uuid& session) const {
  auto sessions = sessions_.lock();
  auto workspace = sessions ? sessions->list().workspace(session) : std::nullopt;
  if (!workspace) return std::nullopt;
  return std::filesystem::path(workspace->folderPath);
}

std::vector<std::string> AroundForFiles::workspaceFolders() const {
  std::vector<std::string> folders;
  if (auto sessions = sessions_.lock())
    for (const auto& workspace : sessions->list().workspaces) folders.push_back(workspace.folderPath);
  return folders;
}

wire::WireNet AroundForFiles::network() const {
  auto net = net_.lock();
  return net ? net->current() : wire::WireNet::off();
}

FileArea::PeerReaders AroundForFiles::peerReaders(const std::string& machine, bool includeAll) const {
  const PeerFiles::Access access = PeerFiles::through(net_, secret_);
  return FileArea::PeerReaders{.read = nullptr,
                               .readTree = PeerFiles::treeReader(access, machine, includeAll),
                               .stream = PeerFiles::stream(access, machine)};
}

base::Task<PushNotifier::Outcome> SendsForPush::post(PushEvent event) { return postThrough(net_, std::move(event)); }

base::Task<void> SendsForPush::seen(base::Uuid node, std::string id) { return seenThrough(net_, node, std::move(id)); }

}  // namespace varnel::kit
