#include "node/kit/node/node.h"

#include <chrono>

#include "base/async/blocking.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "node/kit/client/hello_features.h"
#include "node/kit/client/screen_hub.h"
#include "node/kit/hooks/hook_lanes.h"
#include "node/kit/node/state_files.h"
#include "node/kit/publish/client_publisher.h"

namespace varnel::kit {

namespace {

double secondsSince1970(const base::Clock& clock) {
  return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

NodeIdentity loadOrCreateIdentity(const std::filesystem::path& dataDirectory, double now,
                                  const LogLines& log) {
  auto file = dataDirectory / "node.json";
  auto read = platform::readStateFile(file);
  if (read.isOk() && read.value()) {
    if (auto identity = NodeIdentity::decode(*read.value())) return *identity;
    // Other PCs and the desktop app know this node by the id inside: keep the damaged
    // file for a person to look at instead of silently writing over it.
    const auto at = base::Clock::WallTime(std::chrono::seconds(static_cast<long long>(now)));
    auto moved = platform::renameBroken(file, at);
    if (moved.isOk())
      log.error("node.json을 읽지 못해 " + moved.value().filename().string() +
                "로 옮기고 새 노드 ID를 만들었어요");
    else
      log.error("node.json을 읽지 못했어요: " + moved.error().text());
  } else if (read.isError()) {
    log.error("node.json을 읽지 못했어요: " + read.error().text());
  }
  NodeIdentity identity{base::Uuid::random(), NodeIdentity::defaultName()};
  auto written = replaceStateFile(file, identity.encoded(), FileSecrecy::Shared);
  if (written.isError()) log.error("node.json을 쓰지 못했어요: " + written.error().text());
  return identity;
}

std::shared_ptr<Node> Node::create(NodeFolders folders, Configuration configuration,
                                   base::Clock& clock, base::BlockingPool& pool,
                                   LogLines log) {
  NodeIdentity identity =
      loadOrCreateIdentity(folders.dataDirectory, secondsSince1970(clock), log);
  std::shared_ptr<Node> node(new Node(std::move(folders), std::move(configuration), clock,
                                      std::move(log), std::move(identity)));
  node->executor_->useBlockingPool(pool);
  node->reactor_ = MUST(http::IoReactor::create());
  node->spawner_ = MUST(platform::ProcessSpawner::create());
  node->marks_ = std::make_unique<PublishSchedule>(*node->executor_);
  node->marks_->setPublisher(std::make_shared<ClientPublisher>(*node));
  std::weak_ptr<Node> weak = node;
  // Hooks: each lane's messages reach `handle` on the actor, in order. The lanes' jobs run
  // on the node's own executor, which ends (first of the members) before the node goes, so
  // the node is named plainly: a strong reference dropped there could end the node on its
  // own thread.
  node->hookLanes_ = HookLanes::create(
      *node->executor_, [owner = node.get()](core::RoutedMessage message,
                                             std::shared_ptr<http::HTTPConnection> held) {
        owner->handle(std::move(message), std::move(held));
      });
  node->sessions_ = SessionHub::create(SessionHub::Services{
      .executor = *node->executor_,
      .pool = pool,
      .log = node->log_,
      .marks = *node->marks_,
      .terminals = node->terminals_,
      .reactor = *node->reactor_,
      .spawner = *node->spawner_,
      .dataDirectory = node->folders_.dataDirectory,
      .settingsDirectory = node->folders_.settingsDirectory,
      .claudeProjects = node->folders_.claudeProjects,
      .claudePath = node->configuration_.claudePath,
      .environment = node->configuration_.environment,
      .terminalSize = node->configuration_.terminalSize,
      .runSecret = node->hookToken_,
      .port = [weak]() -> std::uint16_t {
        auto owner = weak.lock();
        return owner ? owner->port_ : 0;
      },
      .sessionsChanged = [weak] {
        if (auto owner = weak.lock()) owner->ensureTicking();
      }});
  return node;
}

Node::Node(NodeFolders folders, Configuration configuration, base::Clock& clock, LogLines log,
           NodeIdentity identity)
    : folders_(std::move(folders)),
      configuration_(std::move(configuration)),
      clock_(clock),
      log_(std::move(log)),
      identity_(std::move(identity)),
      pairing_(folders_.dataDirectory / "devices.json",
               [&clock] { return base::Date::fromSecondsSince1970(secondsSince1970(clock)); },
               [this](const std::string& message) { log_.error(message); }),
      hookToken_(Pairing::randomToken()),
      terminalFonts_(TerminalFontCatalog::create(
          configuration_.terminalFonts
              ? *configuration_.terminalFonts
              : TerminalFontCatalog::Sources::system(configuration_.environment),
          folders_.dataDirectory / "terminal-font.json", clock, log_)),
      screens_(std::make_unique<ScreenHub>()),
      hiddenFeatures_(featuresNotServed()),
      executor_(std::make_unique<base::SerialExecutor>("varnel-node", clock)) {}

Node::~Node() {
  ticker_.cancel();
  // On the actor, where every job that touches them runs (a publish timer may fire at any
  // time and reads the sessions): publishing stops, then the sessions hub is dropped with
  // its terminals while the reactor they are watched on still runs (stop() has ended their
  // programs).
  base::blocking(*executor_, [this] {
    if (marks_) marks_->setPublisher(nullptr);
    sessions_.reset();
  });
  // What the dropped terminals handed the reactor (stop watching, end the group, close the
  // pty) runs now, before the spawner and the executor go.
  reactor_->stop();
  // A font scan logs and reads the clock the node was given; both may end with the node.
  terminalFonts_->waitForScans();
  // The probe thread waits on the actor while it asks: it must end before the executor.
  if (lagProbe_) {
    lagProbe_->stop();
    lagProbe_->waitStopped();
  }
}

base::Task<void> Node::start(std::uint16_t port) {
  co_await executor();
  if (started_) co_return;
  started_ = true;
  port_ = port;
  co_await sessions_->start();
  ensureTicking();
  // The first scan runs on a thread of its own; clients get the font once it is done.
  terminalFonts_->refresh();
  // Last, once everything else runs: the probe watches the actor's answers from now on.
  lagWatch_ = std::make_shared<platform::LagWatch>(
      [log = log_](const std::string& line) { log.warn(line); }, clock_);
  lagProbe_ = platform::LagProbe::start(*executor_, clock_, lagWatch_);
}

base::Task<void> Node::stop() {
  co_await executor();
  if (stopped_) co_return;
  stopped_ = true;
  ticker_.cancel();
  if (lagProbe_) lagProbe_->stop();  // never waits; the thread ends at its next look
  // Each client's connection then ends as usual: its inbox drains, then it is disconnected.
  for (const auto& [id, client] : screens_->all()) client->socket().close();
  co_await sessions_->stop();
  // This run's agent-settings folder goes with the run; an error is of no consequence.
  if (!folders_.settingsDirectory.empty()) {
    // Awaited as a named awaiter: GCC 12 double-frees temporaries with members in a
    // co_await expression.
    auto removal = base::offThread([folder = folders_.settingsDirectory] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    co_await removal;
  }
}

base::Task<std::uint16_t> Node::port() {
  co_await executor();
  co_return port_;
}

base::Task<Node::SessionCounts> Node::sessionCounts() {
  co_await executor();
  const auto [running, busy] = sessions_->sessionCounts();
  co_return SessionCounts{running, busy};
}

// One pass a second, counted from the end of the previous one; missed seconds are not
// made up. A cancelled sleep still lets one more pass run before the loop ends. The loop
// also ends when no row has anything to look at (no hosted session).
base::Task<void> Node::runTicks(std::weak_ptr<Node> weak) {
  while (true) {
    const base::SleepEnd slept = co_await base::sleepFor(std::chrono::seconds(1));
    auto node = weak.lock();
    if (node) node->tick();
    if (slept == base::SleepEnd::Cancelled) co_return;
    if (node && !node->tickHasWork()) {
      node->tickerRunning_ = false;
      co_return;
    }
  }
}

bool Node::tickHasWork() const { return !sessions_->hosts().empty(); }

void Node::ensureTicking() {
  if (!started_ || stopped_ || tickerRunning_ || !tickHasWork()) return;
  tickerRunning_ = true;
  ticker_ = base::spawn(*executor_, runTicks(weak_from_this()));
}

void Node::tick() {
  const base::Date now = base::Date::fromSecondsSince1970(secondsSince1970(clock_));
  // The rows whose owners exist in this build, in their order: the status-line nudge,
  // closing dead clients.
  sessions_->nudgeQuietSessions(now);
  closeDeadClients();
}

base::Task<Node::Rename> Node::renameNode(std::string name) {
  co_await executor();
  auto valid = NodeIdentity::validName(name);
  if (!valid) co_return Rename{RenameOutcome::Invalid, {}};
  NodeIdentity renamed = identity_.current();
  renamed.name = *valid;
  auto file = folders_.dataDirectory / "node.json";
  auto write = base::offThread(
      [file, bytes = renamed.encoded()] { return replaceStateFile(file, bytes, FileSecrecy::Shared); });
  auto written = co_await write;
  if (written.isError()) {
    // Only a file left as it was fails the rename; one that already holds the new name
    // keeps it, so the name we show is the name the next start reads.
    if (written.error().stage == base::ReplaceStage::NotReplaced) {
      co_return Rename{RenameOutcome::SaveFailed, written.error().text()};
    }
    log_.error("node.json을 바꿨지만 디스크에 확실히 남기지 못했어요: " + written.error().text());
  }
  identity_.replace(renamed);
  log_.info("노드 이름을 '" + renamed.name + "'(으)로 바꿨어요");
  markState();
  co_return Rename{RenameOutcome::Renamed, {}};
}

}  // namespace varnel::kit
