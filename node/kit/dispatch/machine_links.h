#pragma once
// The links of the cross-machine areas whose own folders may not include what they reach:
// each implements one area's interface by forwarding to the areas that serve it, held weakly
// (once the node dropped one, its lookups answer as for a PC with nothing: no name, not
// muted, remote sessions refused).
//
//   auto desk = RemoteDesk::create({..., .here = std::make_shared<HereForRemote>(identity, books)});
//
// Thread safety: as the areas they link (the identity store locks itself; the books desk is
// affine to the node actor).

#include <memory>
#include <string>

#include "node/kit/files/file_area.h"
#include "node/kit/power/power_desk.h"
#include "node/kit/push/push_notifier.h"
#include "node/kit/remote/remote_desk.h"

namespace varnel::platform {
class IdentityStore;
}  // namespace varnel::platform

namespace varnel::kit {

class BooksDesk;
class NetSupervisor;
class PublishSchedule;
class SessionHub;
class SessionPrompts;

// This PC as the remote desk asks of it: the identity and the books.
class HereForRemote final : public RemoteDesk::Here {
 public:
  HereForRemote(std::weak_ptr<platform::IdentityStore> identity, std::weak_ptr<BooksDesk> books)
      : identity_(std::move(identity)), books_(std::move(books)) {}
  std::string nodeName() const override;
  base::Uuid nodeID() const override;
  bool callerMuted(const base::Uuid& caller) const override;
  RemoteDesk::Admission admission() const override;

 private:
  const std::weak_ptr<platform::IdentityStore> identity_;
  const std::weak_ptr<BooksDesk> books_;
};

// What the power desk reads of the device network, the sessions' counts (as the prompts give
// them) and the node's state mark. The marks live as long as the node.
class AroundForPower final : public PowerDesk::Around {
 public:
  struct Areas {
    std::weak_ptr<NetSupervisor> net;
    std::weak_ptr<SessionPrompts> prompts;
    PublishSchedule& marks;
  };
  explicit AroundForPower(Areas areas) : areas_(std::move(areas)) {}
  std::optional<std::string> machineName(const std::string& machine) const override;
  bool anySessionWorking() const override;
  void stateChanged() override;

 private:
  Areas areas_;
};

// What the file area reads of the sessions (their workspaces' folders) and of the device
// network (its record, and the readers of another PC's files over the supervisor, which they
// hold weakly: a pull's copy thread may outlive the node).
class AroundForFiles final : public FileArea::Around {
 public:
  AroundForFiles(std::weak_ptr<SessionHub> sessions, std::weak_ptr<NetSupervisor> net, std::string secret)
      : sessions_(std::move(sessions)), net_(std::move(net)), secret_(std::move(secret)) {}
  std::optional<std::filesystem::path> sessionFolder(const base::Uuid& session) const override;
  std::vector<std::string> workspaceFolders() const override;
  wire::WireNet network() const override;
  FileArea::PeerReaders peerReaders(const std::string& machine, bool includeAll) const override;

 private:
  const std::weak_ptr<SessionHub> sessions_;
  const std::weak_ptr<NetSupervisor> net_;
  const std::string secret_;
};

// The push queue's sends through the device network's remembered sign-in; the service's
// refusals are logged there, never the push's texts. The supervisor is made after the queue:
// `net` is filled once it stands, and each send holds it only while it runs.
class SendsForPush final : public PushNotifier::Sends {
 public:
  explicit SendsForPush(std::shared_ptr<const std::weak_ptr<NetSupervisor>> net) : net_(std::move(net)) {}
  base::Task<PushNotifier::Outcome> post(PushEvent event) override;
  base::Task<void> seen(base::Uuid node, std::string id) override;

 private:
  const std::shared_ptr<const std::weak_ptr<NetSupervisor>> net_;
};

}  // namespace varnel::kit
