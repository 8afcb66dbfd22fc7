/*
 * Runs the receiving side of a copy that another PC's node asked for. startCopy checks the client,
 * makes the destination folder, chooses how the source is read and files the pull in that client's
 * state before starting it. The pull reports from its own thread; each report passes the gate, is
 * posted to the executor and reaches incomingCopyChanged, which sends it on to the client. Being
 * filed is what keeps a copy reporting: stopCopy takes the entry out first, so reports still
 * queued find nothing and are dropped.
 */
#include "node/kit/copy/local_copies.h"

#include <algorithm>
#include <utility>

#include "node/core/fileaccess/file_drop.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/copy/copy_paths.h"
#include "node/kit/copy/remote_copy_io.h"
#include "node/kit/net/gateway.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

// The copy in its client's state.
class LocalCopies::Copy final : public ClientRun {
 public:
  // Shares the pull, so the client's state can cancel it without knowing anything else about the
  // copy.
  explicit Copy(std::shared_ptr<core::AttachmentPull> pull) : pull(std::move(pull)) {}
  void stop() override { pull->cancel(); }
  std::shared_ptr<core::AttachmentPull> pull;
};

// The three problems are logged apart because each can occur beside the others: an unreadable
// list, files that could not be examined, and files that could not be removed. None of them keeps
// the book from being returned.
std::shared_ptr<core::PartFileBook> resumePartFiles(const std::filesystem::path& book, const platform::LogLines& log) {
  core::PartFileBook::Resumed done;
  auto resumed = core::PartFileBook::resume(book, &done);
  if (done.removed > 0) log.info("끝나지 않은 복사가 남긴 파일 " + std::to_string(done.removed) + "개를 지웠어요");
  // What could not be settled stays listed for the next start.
  if (done.unreadBook) log.warn("복사 중인 파일 목록을 읽지 못해 그대로 두었어요: " + done.unreadBook->text());
  if (done.unexaminedError) {
    log.warn("끝나지 않은 복사가 남긴 파일 " + std::to_string(done.unexamined) +
                "개를 지금 살펴보지 못해 목록에 남겼어요: " + done.unexaminedError->text());
  }
  if (done.unremovedError) {
    log.warn("끝나지 않은 복사가 남긴 파일 " + std::to_string(done.unremoved) +
                "개를 지우지 못해 목록에 남겼어요: " + done.unremovedError->text());
  }
  return resumed;
}

std::shared_ptr<LocalCopies> LocalCopies::create(Services services) {
  return std::shared_ptr<LocalCopies>(new LocalCopies(std::move(services)));
}

// Taking the lock waits for a report that is being posted right now. Later reports find the gate
// closed and leave without touching the executor, which they hold by plain reference.
LocalCopies::~LocalCopies() {
  std::lock_guard held(gate_->lock);
  gate_->open = false;
}

// The error travels without folder or items, and that alone ends the copy for the asking node.
void LocalCopies::refuse(const ClientConnection& client, const std::string& copy, std::string reason) {
  client.send(wire::ServerMessage::CopyProgress{{.copy = copy, .folder = std::nullopt, .items = {}, .error = std::move(reason)}});
}

void LocalCopies::startCopy(wire::WireCopyStart start, const std::shared_ptr<ClientConnection>& client) {
  // Only a request that came through the device network with this run's mesh mark is
  // another PC's node; a paired device or a process of this PC is not.
  if (!client->peer()) {
    refuse(*client, start.copy, std::string(kNotFromAPeer));
    return;
  }
  // A missing `shellsAllowed` counts as off, so a setup that forgot it refuses copies.
  if (!services_.shellsAllowed || !services_.shellsAllowed()) {
    refuse(*client, start.copy, std::string(kShellsOff));
    return;
  }
  ClientState* state = services_.clients.state(client->id());
  // Both cases end without an answer: the client is already gone, or the id is taken. Starting a
  // second pull under the same id would overwrite the entry through which the first can be
  // stopped.
  if (!state || state->copies.contains(start.copy)) return;
  if (start.paths.empty() || start.paths.size() > wire::WireCopyStart::maxPaths) {
    refuse(*client, start.copy,
           "there are no files to copy, or more than " + std::to_string(wire::WireCopyStart::maxPaths) + " paths");
    return;
  }
  // Worked out after the refusals above, so a refused start leaves no folder behind.
  const std::string folder = CopyPaths::receiveFolder(start.to, start.sourceName, services_.home);
  auto drop = core::FileDrop::prepare(folder, services_.partFiles);
  if (drop.isError()) {
    // Errors of the pull's own kind carry text meant for the other side; the rest are replaced by
    // the fixed sentence.
    const core::PullError& error = drop.error();
    refuse(*client, start.copy,
           error.source == core::PullError::Source::Pull ? error.description : std::string(kFolderFailed));
    return;
  }
  const wire::WireNet net = services_.network ? services_.network() : wire::WireNet::off();
  const bool all = start.includeAll == std::optional<bool>(true);
  core::AttachmentPull::Read read;
  core::AttachmentPull::Stream stream;
  core::AttachmentPull::ReadTree readTree;
  // A machine comes back when the source is another PC, and nothing when it is this one. The name
  // in the network record is preferred; `sourceName` from the request fills in for a machine the
  // record does not know.
  if (auto machine = core::AttachmentPull::source(start.source, services_.selfNode, net)) {
    std::string name = Gateway::isKnownPeer(net, *machine) ? Gateway::machineName(net, *machine) : start.sourceName;
    // `name` is copied here and moved on the next line, so the two lines cannot be swapped as they
    // stand.
    stream = RemoteCopyIO::peerStream(services_.access, *machine, name);
    readTree = RemoteCopyIO::peerTreeReader(services_.access, *machine, std::move(name), all);
  } else {
    // This PC is the source: read as another PC allowed anywhere here would.
    const core::FileReach reach = core::FileReach::fromPeer(true, services_.home);
    // The file service and the reach are captured by value, since the pull calls this on another
    // thread after startCopy has returned.
    read = [files = services_.files, reach](const std::string& path, std::int64_t offset,
                                           std::int64_t length) -> core::PullOutcome<core::AttachmentPull::Piece> {
      auto got = files.readRange(path, offset, length, reach);
      if (got.isError()) return core::PullError::of(got.error());
      return core::AttachmentPull::Piece{std::move(got.value().data), got.value().total, got.value().modified};
    };
    readTree = [files = services_.files, reach, all](const std::string& path) -> core::PullOutcome<wire::WireFolderTree> {
      auto got = files.tree(path, all, reach);
      if (got.isError()) return core::PullError::of(got.error());
      return got.releaseValue();
    };
  }
  const std::string shown = folder;
  std::vector<wire::WireAttachPull::Item> items;
  for (const std::string& path : start.paths) {
    // Matches by exact text: a path counts as a folder just when `folders` spells it the same way.
    const bool isFolder = std::find(start.folders.begin(), start.folders.end(), path) != start.folders.end();
    items.push_back(core::AttachmentPull::item(path, CopyPaths::entryName(path), isFolder));
  }
  const base::Uuid clientID = client->id();
  // The lock is held across the post, so the destructor cannot finish between the check and the
  // use of `executor`. The weak pointer lets a report that is already queued outlive this object
  // and do nothing.
  auto report = [weak = weak_from_this(), copy = start.copy, clientID, shown, &executor = services_.executor,
                 gate = gate_](wire::WireAttachPull snapshot) {
    std::lock_guard held(gate->lock);
    if (!gate->open) return;
    executor.post([weak, copy, clientID, shown, snapshot = std::move(snapshot)] {
      if (auto self = weak.lock()) self->incomingCopyChanged(snapshot, copy, clientID, shown);
    });
  };
  // Either `read` or `stream` is filled, depending on where the source is, while `readTree` is set
  // in both cases.
  auto pull = core::AttachmentPull::create(core::AttachmentPull::Setup{.request = start.copy,
                                                                       .session = base::Uuid::random(),
                                                                       .machine = start.source,
                                                                       .sink = drop.releaseValue(),
                                                                       .read = std::move(read),
                                                                       .stream = std::move(stream),
                                                                       .readTree = std::move(readTree),
                                                                       .texts = core::PullTexts::english(),
                                                                       .autoConfirm = true,
                                                                       .report = std::move(report),
                                                                       .clock = &services_.executor.clock()},
                                           std::move(items));
  // Filed before the start, because incomingCopyChanged drops the report of a copy that its
  // client's state does not hold.
  state->copies[start.copy] = std::make_shared<Copy>(pull);
  pull->start(services_.runPull);
  services_.log.info(start.callerMachineName + "의 세션이 이 PC로 파일 " + std::to_string(start.paths.size()) +
                     "개를 보내요 (" + start.copy.substr(0, 8) + ")");
}

void LocalCopies::incomingCopyChanged(const wire::WireAttachPull& report, const std::string& copy,
                                      const base::Uuid& client, const std::string& folder) {
  ClientState* state = services_.clients.state(client);
  if (!state || !state->copies.contains(copy)) return;
  // The last report takes the entry out before it is sent. `report` is a snapshot of its own, so
  // it stays valid when the filed pull goes.
  if (report.isFinished()) state->copies.erase(copy);
  if (auto connection = services_.clients.client(client))
    connection->send(wire::ServerMessage::CopyProgress{
        {.copy = report.request, .folder = folder, .items = report.items, .error = std::nullopt}});
}

void LocalCopies::stopCopy(const std::string& copy, const ClientConnection& client) {
  ClientState* state = services_.clients.state(client.id());
  if (!state) return;
  auto found = state->copies.find(copy);
  if (found == state->copies.end()) return;
  // Moved out and erased before stop() runs, so the copy is no longer filed by the time the cancel
  // has any effect.
  std::shared_ptr<ClientRun> stopping = std::move(found->second);
  state->copies.erase(found);
  if (stopping) stopping->stop();
}

void LocalCopies::stopAllIncomingCopies() {
  for (const auto& [id, client] : services_.clients.all())
    if (ClientState* state = services_.clients.state(id)) state->stopCopies();
}

}  // namespace varnel::kit
