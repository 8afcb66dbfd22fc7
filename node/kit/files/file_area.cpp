#include "node/kit/files/file_area.h"

#include <chrono>
#include <utility>

#include "base/async/blocking_pool.h"
#include "base/files/atomic_file.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/core/workspace/attachment_reference.h"

namespace varnel::kit {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPullPaths = 200;
constexpr std::string_view kBookFile = "attached-files.json";

}  // namespace

FileArea::~FileArea() {
  {
    std::lock_guard held(gate_->lock);
    gate_->open = false;
  }
  for (auto& [client, byRequest] : pulls_) {
    for (auto& [request, entry] : byRequest) entry.pull->cancel();
  }
}

std::shared_ptr<FileArea> FileArea::create(Services services) {
  return std::shared_ptr<FileArea>(new FileArea(std::move(services)));
}

FileArea::FileArea(Services services)
    : services_(std::move(services)),
      service_(services_.roots, core::FileService::kMaxReadBytes, services_.hidden),
      store_(std::make_shared<core::AttachmentStore>(services_.dataFolder / "attachment-uploads")) {}

base::Date FileArea::now() const {
  return services_.clock.wallDate();
}

base::Task<void> FileArea::start() {
  const fs::path file = services_.dataFolder / std::string(kBookFile);
  const base::Date at = now();
  // Bound before awaiting: GCC 12 destroys captures of an awaited temporary twice.
  auto loading = base::offThread(services_.pool, [file, at] { return core::AttachedFileBook::load(file, at); });
  auto loaded = co_await loading;
  if (loaded.isError()) {
    // Kept for a person to look at: nothing is saved over it this run.
    bookWritable_ = false;
    services_.log.error("붙인 같은 PC 파일 목록을 읽지 못했어요: " + loaded.error().text());
  } else {
    if (loaded.value().movedAside) {
      services_.log.error("붙인 같은 PC 파일 목록을 읽지 못해 옆에 남기고 새로 시작해요: " +
                          loaded.value().movedAside->filename().string());
    }
    book_ = std::move(loaded.value().book);
  }
  service_.attached().set(book_.filePaths());
  tick(now());
}

void FileArea::tick(base::Date at) {
  std::vector<std::string> folders = services_.workspaceFolders();
  if (folders != workspaceFolders_) {
    workspaceFolders_ = folders;
    service_.workspaces().set(folders);
  }
  if (sweptAt_ && at.secondsSince(*sweptAt_) < kSweepEvery) return;
  sweptAt_ = at;
  std::vector<fs::path> paths(folders.begin(), folders.end());
  services_.pool.run([store = store_, paths = std::move(paths), at] { store->sweep(paths, at); });
}

void FileArea::list(std::string request, std::string path, const base::Uuid& clientID,
                    Reply reply) {
  services_.pool.run([service = service_, request = std::move(request), path = std::move(path),
                      reply = std::move(reply)] {
    wire::ServerMessage::Files answer{.request = request, .path = path};
    auto listed = service.list(path);
    if (listed.isOk()) {
      answer.entries = std::move(listed.value());
    } else {
      answer.error = listed.error().text();
    }
    reply(wire::ServerMessage(std::move(answer)));
  }, base::Job(), base::PoolLane::of(clientID));
}

std::variant<std::shared_ptr<core::AttachmentPull>, std::string> FileArea::makePull(
    const wire::ClientMessage::AttachFromMachine& message, core::AttachmentPull::Report report,
    core::PullTexts texts) {
  const auto folder = services_.sessionFolder(message.session);
  if (!folder) return std::string("이 PC에 없는 세션이에요");
  if (message.paths.empty() || message.paths.size() > kMaxPullPaths || message.request.empty()) {
    return std::string("가져올 파일을 골라 주세요");
  }
  std::optional<std::string> wanted;
  if (message.place) wanted = message.place->subfolder;
  auto target = core::AttachmentStore::placement(wanted);
  if (target.isError()) return core::PullTexts::korean().describe(core::PullError::of(target.error()));
  const bool includeAll = message.place && message.place->includeAll == true;

  core::AttachmentPull::Read read;
  core::AttachmentPull::Stream stream;
  core::AttachmentPull::ReadTree readTree;
  const wire::WireNet net = services_.network ? services_.network() : wire::WireNet::off();
  const std::optional<std::string> source = core::AttachmentPull::source(message.machine, services_.selfNode, net);
  if (source && services_.peerReaders) {
    PeerReaders readers = services_.peerReaders(*source, includeAll);
    read = std::move(readers.read);
    stream = std::move(readers.stream);
    readTree = std::move(readers.readTree);
  } else if (source) {
    // This node has no way to another PC.
    read = [](const std::string&, std::int64_t, std::int64_t) -> core::PullOutcome<core::AttachmentPull::Piece> {
      return core::PullError::failure("기기 네트워크에 들어가 있지 않아요");
    };
    readTree = [](const std::string&) -> core::PullOutcome<wire::WireFolderTree> {
      return core::PullError::failure("기기 네트워크에 들어가 있지 않아요");
    };
  } else {
    read = [service = service_](const std::string& path, std::int64_t offset,
                                std::int64_t length) -> core::PullOutcome<core::AttachmentPull::Piece> {
      auto slice = service.readRange(path, offset, length);
      if (slice.isError()) return core::PullError::of(slice.error());
      return core::AttachmentPull::Piece{std::move(slice.value().data), slice.value().total,
                                         slice.value().modified};
    };
    readTree = [service = service_, includeAll](const std::string& path) -> core::PullOutcome<wire::WireFolderTree> {
      auto tree = service.tree(path, includeAll);
      if (tree.isError()) return core::PullError::of(tree.error());
      return tree.releaseValue();
    };
  }
  std::vector<wire::WireAttachPull::Item> items;
  for (const std::string& path : message.paths) {
    const bool isFolder = std::find(message.folders.begin(), message.folders.end(), path) != message.folders.end();
    items.push_back(core::AttachmentPull::item(path, core::AttachmentReference::sanitizedName(path), isFolder));
  }
  auto sink = std::make_shared<core::AttachmentSink>(store_, *folder, message.session, target.value(),
                                                     services_.clock);
  return core::AttachmentPull::create({.request = message.request,
                                       .session = message.session,
                                       .machine = message.machine,
                                       .sink = std::move(sink),
                                       .read = std::move(read),
                                       .stream = std::move(stream),
                                       .readTree = std::move(readTree),
                                       .texts = texts,
                                       .autoConfirm = false,
                                       .report = std::move(report),
                                       .clock = &services_.clock},
                                      std::move(items));
}

void FileArea::attachFromMachine(const wire::ClientMessage::AttachFromMachine& message, const base::Uuid& client,
                                 Reply reply) {
  if (pulls_[client].contains(message.request)) return;
  std::weak_ptr<FileArea> weak = weak_from_this();
  base::Executor& executor = services_.executor;
  // The copy thread may report after the area (and the node's actor) are gone: the gate,
  // closed by the area's destructor on the actor, keeps it from posting then.
  auto report = [weak, client, &executor, gate = gate_](wire::WireAttachPull snapshot) {
    std::lock_guard held(gate->lock);
    if (!gate->open) return;
    executor.post([weak, client, snapshot = std::move(snapshot)]() mutable {
      if (auto self = weak.lock()) self->pullChanged(std::move(snapshot), client);
    });
  };
  auto made = makePull(message, std::move(report));
  if (auto* refusal = std::get_if<std::string>(&made)) {
    reply(wire::ServerMessage(wire::ServerMessage::Error{*refusal}));
    return;
  }
  auto pull = std::get<std::shared_ptr<core::AttachmentPull>>(std::move(made));
  pulls_[client][message.request] = Pull{pull, std::move(reply)};
  base::BlockingPool& pool = services_.pool;
  // In the client's lane: a copy may hold its thread while it waits for the person's yes,
  // and the lane's limit keeps one client's waiting copies from holding every thread.
  pull->start([&pool, lane = base::PoolLane::of(client)](std::function<void()> run) {
    pool.run(std::move(run), base::Job(), lane);
  });
}

void FileArea::pullChanged(wire::WireAttachPull snapshot, const base::Uuid& client) {
  auto byClient = pulls_.find(client);
  if (byClient == pulls_.end()) return;
  auto entry = byClient->second.find(snapshot.request);
  if (entry == byClient->second.end()) return;
  Reply reply = entry->second.reply;
  if (snapshot.isFinished()) {
    byClient->second.erase(entry);
    if (byClient->second.empty()) pulls_.erase(byClient);
  }
  reply(wire::ServerMessage(wire::ServerMessage::AttachPull{std::move(snapshot)}));
}

void FileArea::confirm(const std::string& request, const base::Uuid& client) {
  auto byClient = pulls_.find(client);
  if (byClient == pulls_.end()) return;
  if (auto entry = byClient->second.find(request); entry != byClient->second.end()) entry->second.pull->confirm();
}

void FileArea::cancel(const std::string& request, const base::Uuid& client) {
  auto byClient = pulls_.find(client);
  if (byClient == pulls_.end()) return;
  auto entry = byClient->second.find(request);
  if (entry == byClient->second.end()) return;
  auto pull = entry->second.pull;
  byClient->second.erase(entry);
  if (byClient->second.empty()) pulls_.erase(byClient);
  // The sink's clean-up deletes files: off the actor, and in the shared lane, never behind
  // the client's own copies that the cancel may be what ends.
  services_.pool.run([pull] { pull->cancel(); });
}

void FileArea::clientLeft(const base::Uuid& client) {
  auto byClient = pulls_.find(client);
  if (byClient == pulls_.end()) return;
  std::vector<std::shared_ptr<core::AttachmentPull>> stopping;
  for (auto& [request, entry] : byClient->second) stopping.push_back(entry.pull);
  pulls_.erase(byClient);
  services_.pool.run([stopping = std::move(stopping)] {
    for (const auto& pull : stopping) pull->cancel();
  });
}

std::size_t FileArea::pullCount() const {
  std::size_t count = 0;
  for (const auto& [client, byRequest] : pulls_) count += byRequest.size();
  return count;
}

base::Task<void> FileArea::rememberAttachedFiles(std::vector<wire::WireAttachedFile> files, std::string text,
                                                 base::Uuid session) {
  const auto folder = services_.sessionFolder(session);
  if (!folder || files.empty()) co_return;
  const std::vector<std::string> roots = {folder->string(), core::PathCanon::canonical(folder->string())};
  const base::Date at = now();
  auto finding = base::offThread(services_.pool, [files = std::move(files), text = std::move(text), roots, at] {
    return core::AttachedFileBook::entriesOf(files, text, roots, at);
  });
  auto found = co_await finding;
  for (const std::string& mention : found.mismatched) {
    services_.log.info("같은 PC 파일 언급이 경로와 맞지 않아 기억하지 않아요: " + mention);
  }
  if (found.entries.empty()) co_return;
  core::AttachedFileBook changed = book_;
  changed.add(found.entries, session);
  if (changed == book_) co_return;
  book_ = std::move(changed);
  service_.attached().set(book_.filePaths());
  if (!bookWritable_) co_return;
  // Saves take turns, each writing the book as it is when its turn comes: two on the pool at
  // once could rename in either order, and an older book would outlive the newer one.
  auto claiming = bookSaves_.take(services_.clock);
  WriteTurns::Turn turn = co_await claiming;
  if (!turn) co_return;
  const fs::path file = services_.dataFolder / std::string(kBookFile);
  auto saving = base::offThread(services_.pool, [file, text = book_.encode(), save = services_.saveBook] {
    if (save) return save(file, text);
    return base::requireReplaced(base::replaceFile(file, text));
  });
  auto saved = co_await saving;
  if (saved.isError()) services_.log.info("보낸 같은 PC 파일을 저장하지 못했어요: " + saved.error().text());
}

std::map<std::string, wire::WireAttachedFile> FileArea::placed(const base::Uuid& session) const {
  return book_.placed(session);
}

}  // namespace varnel::kit
