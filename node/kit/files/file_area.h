#pragma once
// FileArea: the node's file side for clients. It owns the file service over the allowed
// roots (the home folder and each `--root`, the workspace folders, the files attached by
// path), the attachment store of uploads, the book of files attached by path, and the pulls
// that clients start ("attach.fromMachine") with their progress ("attachPull"). The server's
// file routes and the client rows reach it; the node's tick keeps its workspace folders
// current and sweeps old attachments every 6 hours.
//
//   auto files = FileArea::create({.executor = actor, .pool = pool, ...});
//   co_await files->start();                 // reads attached-files.json
//   files->list(request, path, reply);       // "files.list", answered from the pool
//
// Threading contract: affine to the node's actor, except `service()` and `store()`, which
// are thread-safe and used by the routes on the blocking pool. Pull reports cross to the
// actor as one posted job each, holding the area weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/date.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/core/fileaccess/attached_file_book.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/core/fileaccess/attachment_store.h"
#include "node/core/fileaccess/file_service.h"
#include "node/kit/settings/write_turns.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

class FileArea : public std::enable_shared_from_this<FileArea> {
 public:
  // Sends one message to the client that asked; thread-safe.
  using Reply = std::function<void(const wire::ServerMessage&)>;

  struct PeerReaders {
    core::AttachmentPull::Read read;
    core::AttachmentPull::ReadTree readTree;
    core::AttachmentPull::Stream stream;  // when set, pieces come through it, not `read`
  };

  // How often the attachment folders are swept.
  static constexpr double kSweepEvery = 21600;

  struct Services {
    base::Executor& executor;  // the node's actor
    base::BlockingPool& pool;
    const base::Clock& clock;
    platform::LogLines log;
    // The node's data folder: "attachment-uploads" and "attached-files.json" live there.
    std::filesystem::path dataFolder;
    // The configured roots (the home folder, then each `--root`), and the places never served
    // (the node's data, state and settings folders, the agent CLI's credentials and session
    // records).
    std::vector<std::string> roots;
    std::vector<std::string> hidden;
    // The folder of the workspace that holds a session; nothing when none does. On the actor.
    std::function<std::optional<std::filesystem::path>(const base::Uuid& session)> sessionFolder;
    // Every workspace's folder, in list order. On the actor.
    std::function<std::vector<std::string>()> workspaceFolders;
    // This node's id: a pull naming it reads from this PC.
    base::Uuid selfNode;
    // The device network as it is now (on the actor); none: this PC is in no network.
    std::function<wire::WireNet()> network = nullptr;
    // The readers of another PC's files, for a machine id of the network (on the actor);
    // none: there is no way to another PC and every such read fails as "not joined".
    std::function<PeerReaders(const std::string& machine, bool includeAll)> peerReaders = nullptr;
    // Writes the attached-file book (on the pool); none: `file` is replaced with `text`.
    std::function<base::Result<void>(const std::filesystem::path& file, const std::string& text)> saveBook = nullptr;
  };

  static std::shared_ptr<FileArea> create(Services services);
  // What the area reads of areas its folder does not reach, on the actor: the sessions'
  // folders and the device network, as Services' members of the same names say.
  class Around {
   public:
    virtual ~Around() = default;
    virtual std::optional<std::filesystem::path> sessionFolder(const base::Uuid& session) const = 0;
    virtual std::vector<std::string> workspaceFolders() const = 0;
    virtual wire::WireNet network() const = 0;
    virtual PeerReaders peerReaders(const std::string& machine, bool includeAll) const = 0;
  };
  // The area over the node's areas, through `around` (held as long as the area).
  struct Areas;
  static std::shared_ptr<FileArea> create(Areas areas);
  // The roots the node serves (the usual ones under the home folder of `environment`, then
  // `extraRoots`) and the places it never serves, whatever the roots: the node's own data
  // and state, this run's agent settings (they carry the hook token), and the agent CLI's
  // credentials and session records, in its configured folder (the parent of
  // `claudeProjects`) as in the usual one. A folder not given (an empty path) hides nothing:
  // read as relative, it would stand for the working folder.
  struct Places {
    std::vector<std::string> roots;
    std::vector<std::string> hidden;
  };
  struct Areas {
    base::Executor& executor;
    base::BlockingPool& pool;
    const base::Clock& clock;
    platform::LogLines log;
    std::filesystem::path dataFolder;
    Places places;
    base::Uuid selfNode;
    std::shared_ptr<Around> around;
  };
  static Places places(const std::map<std::string, std::string>& environment, const std::filesystem::path& dataFolder,
                       const std::filesystem::path& settingsFolder, const std::filesystem::path& claudeProjects,
                       const std::vector<std::string>& extraRoots);
  // Stops every pull (on the actor); no report reaches the actor afterwards.
  ~FileArea();

  // Reads the attached-file book and lets the file service read its files.
  base::Task<void> start();

  // Thread-safe: the routes copy the service and use the store from the blocking pool.
  const core::FileService& service() const { return service_; }
  core::AttachmentStore& store() { return *store_; }
  // Shared with the routes' pool jobs, which may outlive a request's wait.
  const std::shared_ptr<core::AttachmentStore>& sharedStore() const { return store_; }
  // The folder of the workspace holding the session; nothing when none does.
  std::optional<std::filesystem::path> sessionFolder(const base::Uuid& session) const {
    return services_.sessionFolder(session);
  }
  // The configured roots and the WSL homes, for a client's hello.
  std::vector<std::string> shownRoots() const { return service_.shownRoots(); }
  base::Date now() const;

  // The node's tick: the workspace folders as they are now, and the 6-hourly sweep.
  void tick(base::Date now);

  // "files.list": answered with "files" from the blocking pool, in the client's own lane.
  void list(std::string request, std::string path, const base::Uuid& clientID, Reply reply);

  // "attach.fromMachine" of a client; a refusal is answered "error". A running request id of
  // that client is ignored.
  void attachFromMachine(const wire::ClientMessage::AttachFromMachine& message, const base::Uuid& client,
                         Reply reply);
  // A pull of the files an agent fetches into its session's folder, with English texts (not
  // started: its owner starts, confirms and cancels it), or the refusal's text.
  std::variant<std::shared_ptr<core::AttachmentPull>, std::string> agentPull(
      const wire::ClientMessage::AttachFromMachine& message, core::AttachmentPull::Report report) {
    return makePull(message, std::move(report), core::PullTexts::english());
  }
  // "attach.confirm" and "attach.cancel".
  void confirm(const std::string& request, const base::Uuid& client);
  void cancel(const std::string& request, const base::Uuid& client);
  // A client went away: its pulls stop.
  void clientLeft(const base::Uuid& client);

  // A message sent by a client on this PC carried files attached by their path: those whose
  // mention is in the text and matches the path are remembered, and become readable.
  base::Task<void> rememberAttachedFiles(std::vector<wire::WireAttachedFile> files, std::string text,
                                         base::Uuid session);
  // The session's remembered mentions, for its chat.
  std::map<std::string, wire::WireAttachedFile> placed(const base::Uuid& session) const;
  const core::AttachedFileBook& book() const { return book_; }

  // The pulls running now (for tests and the node's shutdown).
  std::size_t pullCount() const;

 private:
  explicit FileArea(Services services);
  struct Pull {
    std::shared_ptr<core::AttachmentPull> pull;
    Reply reply;
  };
  std::variant<std::shared_ptr<core::AttachmentPull>, std::string> makePull(
      const wire::ClientMessage::AttachFromMachine& message, core::AttachmentPull::Report report,
      core::PullTexts texts = core::PullTexts::korean());
  void pullChanged(wire::WireAttachPull snapshot, const base::Uuid& client);

  struct PostGate {
    std::mutex lock;
    bool open = true;
  };

  Services services_;
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
  core::FileService service_;
  std::shared_ptr<core::AttachmentStore> store_;
  core::AttachedFileBook book_;
  bool bookWritable_ = true;  // false when an unreadable book could not be moved aside
  WriteTurns bookSaves_;      // one save of the book at a time, in the order they asked
  std::map<base::Uuid, std::map<std::string, Pull>> pulls_;
  std::optional<base::Date> sweptAt_;
  std::vector<std::string> workspaceFolders_;
};

}  // namespace varnel::kit
