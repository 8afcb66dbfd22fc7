#pragma once
// LocalCopies: the copies this PC carries out for other PCs' nodes. An agent on another PC
// runs varnel_put_files; its node connects here as a client through the device network and
// sends "copy.start"; this node makes the destination folder, pulls every listed file or
// folder from the source PC (or reads its own, when it is the source) and reports to that
// client with "copy.progress" until every item is final. "copy.stop" from the same client,
// the client's disconnect and "Open terminals" turned off cancel the copy; the pull then
// removes what it had half written. Refusals are one "copy.progress" with the reason.
//
//   auto copies = LocalCopies::create({.executor = node, .clients = hub, ...});
//   copies->startCopy(start, client);   // started or refused
//   copies->stopCopy("…", *client);      // that client's copy only
//
// Only a client with a mesh peer identity (the route found a valid mesh mark) may start a
// copy, and only while shells from other devices are allowed here.
//
// Thread safety: affine to the node actor. Each pull copies on a blocking thread and reports
// through the gate onto the actor while the copies stand.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/blocking_pool.h"
#include "base/uuid.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/core/fileaccess/file_service.h"
#include "node/core/fileaccess/part_file_book.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/net/peer_files.h"
#include "node/wire/files/wire_copy.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class LocalCopies : public std::enable_shared_from_this<LocalCopies> {
 public:
  static constexpr std::string_view kNotFromAPeer = "only another PC's node can copy files here";
  static constexpr std::string_view kShellsOff =
      "shells from other devices are turned off on this PC (its \"Open terminals\" setting)";
  static constexpr std::string_view kFolderFailed = "could not make the folder";

  struct Services {
    base::Executor& executor;
    platform::LogLines log;
    ClientHub& clients;
    std::function<bool()> shellsAllowed;
    // The receiving user's home folder.
    std::string home;
    // This node's id: a source naming it is this PC.
    base::Uuid selfNode;
    // The device network as it is now, and the way to other PCs' file routes.
    std::function<wire::WireNet()> network;
    PeerFiles::Access access;
    // This PC's files, for a copy whose source is this PC.
    core::FileService files;
    // Where a pull copies: a blocking thread of the pool.
    std::function<void(std::function<void()>)> runPull;
    // The part files in progress, written down in the data folder for the next start.
    std::shared_ptr<core::PartFileBook> partFiles = nullptr;
  };

  static std::shared_ptr<LocalCopies> create(Services services);
  // The copies over the node's areas: the device network (held weakly) for its record and the
  // file routes, pulls on one lane of the pool of their own (apart from the agents' copies),
  // and the part-file book in the data folder, cleaned of what a run before left before any
  // copy can start.
  struct Areas {
    base::Executor& executor;
    platform::LogLines log;
    ClientHub& clients;
    std::function<bool()> shellsAllowed;
    std::string home;
    base::Uuid selfNode;
    std::weak_ptr<NetSupervisor> net;
    std::string secret;
    core::FileService files;
    base::BlockingPool& pool;
    std::filesystem::path dataFolder;
  };
  static std::shared_ptr<LocalCopies> create(Areas areas);
  ~LocalCopies();

  void startCopy(wire::WireCopyStart start, const std::shared_ptr<ClientConnection>& client);
  // That client's copy with that id stops; another client's, or an unknown id, is ignored.
  void stopCopy(const std::string& copy, const ClientConnection& client);
  // A pull's report: the copy leaves its client's state once every item is final, and the
  // client hears it while the copy is still filed.
  void incomingCopyChanged(const wire::WireAttachPull& report, const std::string& copy, const base::Uuid& client,
                           const std::string& folder);
  // Every client's copies stop ("Open terminals" turned off, the node's stop).
  void stopAllIncomingCopies();

  class Copy;

 private:
  explicit LocalCopies(Services services) : services_(std::move(services)) {}
  static void refuse(const ClientConnection& client, const std::string& copy, std::string reason);

  Services services_;
  struct Gate {
    std::mutex lock;
    bool open = true;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The book of part files at `book` for this run, once the part files a killed earlier run
// left were removed (said in the log). Blocks on the file system: for the node's start.
std::shared_ptr<core::PartFileBook> resumePartFiles(const std::filesystem::path& book, const platform::LogLines& log);

}  // namespace varnel::kit
