/*
 * Keeps a nebula process running for the mesh and answers questions about it. up() ends a process
 * left by an earlier run, launches nebula and starts a supervisor thread, which reads nebula's
 * output, reaps it when it ends and launches it again unless the engine is closing. The output
 * line saying the interface is active is what lets up() succeed. The child, the state flags and
 * the peer list are shared under mutex_, and changed_ wakes up(), close() and the supervisor's
 * back-off.
 */
#include "net/mesh/nebula_engine.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <thread>

#include "base/files/atomic_file.h"
#include "net/mesh/nebula_guard.h"
#include "platform/foreign_processes.h"

namespace varnel::net {

std::unique_ptr<NebulaEngine> NebulaEngine::create(platform::ProcessSpawner& spawner,
                                                   NebulaEngineOptions options) {
  return std::unique_ptr<NebulaEngine>(new NebulaEngine(spawner, std::move(options)));
}

NebulaEngine::NebulaEngine(platform::ProcessSpawner& spawner, NebulaEngineOptions options)
    : spawner_(spawner),
      options_(std::move(options)),
      repair_({.address = options_.address, .spacing = options_.repairSpacing}) {}

NebulaEngine::~NebulaEngine() { close(); }

void NebulaEngine::logLine(std::string_view line) const {
  if (options_.log) options_.log(line);
}

// Copies the environment without the entries that hold secrets, so nebula does not inherit them.
// Names are matched with their equals sign: VARNEL_TOKEN=x is dropped, VARNEL_TOKENS=x is kept. A
// null parent gives an empty list.
std::vector<std::string> NebulaEngine::childEnvironment(const char* const* parent) {
  static constexpr std::string_view kSecrets[] = {"VARNEL_MESH_SECRET=", "VARNEL_INVITE=",
                                                  "VARNEL_TOKEN="};
  std::vector<std::string> kept;
  for (const char* const* entry = parent; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool secret = false;
    for (std::string_view name : kSecrets) secret = secret || text.starts_with(name);
    if (!secret) kept.emplace_back(text);
  }
  return kept;
}

base::Result<platform::Child, std::string> NebulaEngine::launch() {
  std::vector<std::string> arguments = {"-config", options_.configPath.string()};
  const bool guarded = !options_.guard.empty();
  // The guard becomes the program run, with the arguments in this order: guard command, nebula
  // program, -config, path.
  if (guarded) arguments.insert(arguments.begin(), {std::string(kNebulaGuardCommand), options_.program});
  // A guard's input is the pipe whose end tells it this process is gone: its writing end
  // stays in the Child, close-on-exec, so no other child holds it open.
  auto child = spawner_.launch({.program = guarded ? options_.guard : options_.program,
                                .arguments = std::move(arguments),
                                .environment = childEnvironment(environ),
                                .input = guarded ? platform::StreamMode::Pipe : platform::StreamMode::Null,
                                .output = platform::StreamMode::Pipe,
                                .errorToOutput = true});
  if (child.isError()) return "nebula를 실행하지 못했어요: " + child.error().text();
  const platform::ForeignProcesses procs;
  // The pid is stored with the process's start time, so that a later run can tell this process
  // from another that was given the same pid. A failed write is logged and nebula runs on.
  if (auto facts = procs.facts(child.value().pid())) {
    const std::string record = std::to_string(child.value().pid()) + " " + std::to_string(facts->startTicks) + "\n";
    if (auto written = base::replaceFile(recordPath(options_.configPath), record, base::FileAccess::Private);
        written.isError()) {
      logLine("nebula 기록을 쓰지 못했어요: " + written.error().text());
    }
  }
  return child.releaseValue();
}

std::filesystem::path NebulaEngine::recordPath(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "nebula.pid";
}

// Ends the nebula recorded by an earlier run. A missing or unreadable record does nothing, and
// neither does a pid of 1 or less: zero and negative numbers address groups of processes in a
// signal call.
void NebulaEngine::endStaleNebula() {
  const std::filesystem::path record = recordPath(options_.configPath);
  std::ifstream in(record);
  long long pid = 0;
  std::uint64_t ticks = 0;
  if (!(in >> pid >> ticks) || pid <= 1) return;
  in.close();
  const platform::ForeignProcesses procs;
  auto facts = procs.facts(static_cast<pid_t>(pid));
  // Both numbers must match. If the record holds pid 4321 with ticks 900 and pid 4321 now has
  // ticks 5000, the pid was reused and that process is left alone.
  if (facts && facts->startTicks == ticks) {
    logLine("지난번 join이 남긴 nebula를 끝내요 (pid " + std::to_string(pid) + ")");
    procs.send(platform::EndStep::terminate, static_cast<pid_t>(pid), ticks);
    // Its TUN device is free only once it is gone: up to 5 s for its own shutdown, then killed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (procs.isAlive(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (procs.isAlive(static_cast<pid_t>(pid))) {
      procs.send(platform::EndStep::kill, static_cast<pid_t>(pid), ticks);
      const auto killedBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (procs.isAlive(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < killedBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove(record, ignored);
}

base::Result<void, std::string> NebulaEngine::up(std::chrono::milliseconds deadline) {
  {
    std::unique_lock lock(mutex_);
    // started_ is not cleared again, even by close() or a failed start, so an engine can be
    // brought up once.
    if (started_) return std::string("이미 켜져 있어요");
    started_ = true;
  }
  endStaleNebula();
  auto child = launch();
  if (child.isError()) return child.releaseError();
  {
    std::lock_guard lock(mutex_);
    child_ = child.releaseValue();
    starts_ = 1;
  }
  supervisor_ = std::thread([this] { supervise(); });
  std::unique_lock lock(mutex_);
  // The wait ends on the active line, on a close from another thread, or on nebula's first exit,
  // which sets lastError_. A nebula that dies at once thus fails up() without using the whole
  // deadline.
  bool ready = changed_.wait_for(lock, deadline, [&] {
    return active_ || closing_ || !lastError_.empty();
  });
  if (active_) return {};
  std::string why = !lastError_.empty() ? lastError_ : std::string("시간 안에 켜지지 않았어요");
  // close() locks mutex_ itself and joins the supervisor, which needs it too, so the lock must be
  // released first.
  lock.unlock();
  (void)ready;
  close();
  return "nebula가 켜지지 않았어요: " + why;
}

void NebulaEngine::supervise() {
  std::chrono::seconds backoff(1);
  for (;;) {
    int output = -1;
    {
      std::lock_guard lock(mutex_);
      if (!child_) return;
      // release() hands the descriptor to this loop, which closes it once reading ends.
      output = child_->takeOutput().release();
    }
    // Read nebula's lines until it ends (its output closes).
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      // One read can carry several lines or stop in the middle of one; the unfinished part stays
      // in pending until its line break arrives.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find("Nebula interface is active") != std::string::npos) {
          std::lock_guard lock(mutex_);
          active_ = true;
          changed_.notify_all();
        }
        logLine(line);
        if (!options_.address.empty()) repairIfStuck(line);
      }
    }
    ::close(output);
    platform::ExitStatus status;
    {
      // The wait for the exit runs without the lock, so close(), status() and the setters are not
      // held up by it. The reference stays valid because, once this thread runs, child_ is reset
      // and replaced only here.
      std::unique_lock lock(mutex_);
      platform::Child& child = *child_;
      lock.unlock();
      auto waited = child.wait();
      lock.lock();
      if (waited.isOk()) status = waited.value();
      active_ = false;
      child_.reset();
      // Tested before repairing_, so a close that arrives during a repair restart wins.
      if (closing_) {
        changed_.notify_all();
        return;
      }
      if (repairing_) {
        // Ended on purpose: started again at once, and the back-off of failures is kept.
        repairing_ = false;
        changed_.notify_all();
        lock.unlock();
        if (relaunch()) continue;
        return;
      }
      lastError_ = "nebula가 끝났어요 (코드 " + std::to_string(status.shellCode()) + ")";
      changed_.notify_all();
      logLine(lastError_ + ". " + std::to_string(backoff.count()) + "초 뒤에 다시 켜요");
      // True here means closing_ was set, so close() cuts the delay short.
      if (changed_.wait_for(lock, backoff, [&] { return closing_; })) return;
    }
    // The delays run 1, 2, 4, 8 and 16 s, then stay at 30 s because 32 is capped.
    backoff = std::min(backoff * 2, std::chrono::seconds(30));
    if (!relaunch()) return;
  }
}

// Launches without the lock, then takes it to publish the child. close() may have run in between
// and found no child to signal, so in that case the new one is ended here. False makes supervise()
// leave.
bool NebulaEngine::relaunch() {
  auto child = launch();
  std::lock_guard lock(mutex_);
  if (closing_) {
    if (child.isOk()) (void)child.value().terminateGroup(std::chrono::seconds(2));
    return false;
  }
  if (child.isError()) {
    lastError_ = child.error();
    logLine(lastError_);
    return false;
  }
  child_ = child.releaseValue();
  lastError_.clear();
  ++starts_;
  return true;
}

// Called by the supervisor for each line when the engine has an address. The SIGTERM ends nebula
// and closes its output, which brings supervise() to the reap, where repairing_ selects an
// immediate restart. The tests before repair_ keep lines away from it while a close or a restart
// is under way.
void NebulaEngine::repairIfStuck(std::string_view line) {
  const base::Clock::SteadyTime now =
      options_.clock ? options_.clock->steadyNow() : std::chrono::steady_clock::now();
  std::string stuck;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || repairing_ || !child_ || !repair_.line(line, peers_, now)) return;
    repairing_ = true;
    stuck = repair_.stuckPeer();
    child_->signalGroup(SIGTERM);
  }
  logLine("온라인인 기기 " + stuck + "에 터널이 이어지지 않아 nebula를 다시 켜요");
}

// SIGHUP tells nebula to read its config file again. It goes to the child's pid alone, while stop
// signals go to its group.
void NebulaEngine::reload() {
  std::lock_guard lock(mutex_);
  if (child_) ::kill(child_->pid(), SIGHUP);
}

// messages_ counts the calls, so it rises even when the list is unchanged.
void NebulaEngine::setPeers(std::vector<MeshPeer> peers) {
  std::lock_guard lock(mutex_);
  peers_ = std::move(peers);
  ++messages_;
}

void NebulaEngine::setControlLink(bool open) {
  std::lock_guard lock(mutex_);
  controlLink_ = open;
}

std::optional<int> NebulaEngine::childPid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

int NebulaEngine::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

MeshStatus NebulaEngine::status() const {
  std::lock_guard lock(mutex_);
  MeshStatus status{.running = active_, .id = options_.id, .hostname = options_.hostname};
  if (!options_.address.empty()) status.addresses.push_back(options_.address);
  status.peers = peers_;
  return status;
}

std::optional<MeshPeer> NebulaEngine::whois(const std::string& address) const {
  std::lock_guard lock(mutex_);
  for (const MeshPeer& peer : peers_) {
    if (peer.address == address) return peer;
  }
  return std::nullopt;
}

http::SocketResult<std::shared_ptr<http::Socket>> NebulaEngine::listen(std::uint16_t port) {
  return http::Socket::listen(options_.address, port, 64);
}

http::SocketResult<std::shared_ptr<http::Socket>> NebulaEngine::dial(const std::string& address,
                                                                    std::uint16_t port) {
  return http::Socket::connect(address, port);
}

// The poll counts as live only while the control link is open and nebula's interface is active.
MeshHealth NebulaEngine::health() const {
  std::lock_guard lock(mutex_);
  return {.inMapPoll = controlLink_ && active_, .messages = messages_};
}

// Nebula is stopped before its credentials go. A file already gone is no error, so a repeated
// logout can finish what a failed one left; the first file that cannot be removed ends the loop.
base::Result<void, std::string> NebulaEngine::logout() {
  close();
  for (const auto& path : options_.credentials) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) return "인증서를 지우지 못했어요: " + error.message();
  }
  return {};
}

void NebulaEngine::close() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    // SIGTERM to nebula; the supervisor reaps it and leaves. One that does not end within
    // the grace is killed.
    if (child_) child_->signalGroup(SIGTERM);
    // The wait lets go of mutex_, which the supervisor needs to reset child_. With no child it
    // returns at once.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !child_.has_value(); })) {
      if (child_) child_->signalGroup(SIGKILL);
    }
  }
  // A thread cannot join itself, hence the id test.
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) {
    supervisor_.join();
  }
  std::lock_guard lock(mutex_);
  // An engine that was never started has no record of its own and must leave one from another run
  // in place.
  if (started_ && !child_) {
    std::error_code ignored;
    std::filesystem::remove(recordPath(options_.configPath), ignored);
  }
}

}  // namespace varnel::net
