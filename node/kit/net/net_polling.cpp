// The supervisor's poll of the local window while `join` is ready: the other machines, this
// PC's mesh name and id, the peers' hardware tags, their names (peers.json) and their LAN
// interfaces for waking them (the wake book), and the restart of a join the watchdog finds
// stuck.
#include <algorithm>

#include "base/async/sleep.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "node/kit/net/net_supervisor.h"
#include "platform/instance/node_paths.h"
#include "platform/instance/state_files.h"

namespace varnel::kit {

namespace {

// Both endings are appended to the watchdog's reason in the log, so each begins with the full stop
// that closes that sentence.
const std::string kUnreachableControl = ". 제어 서버에 닿지 않아 다시 띄우지 않아요 (인터넷 연결을 기다려요)";
const std::string kRestarting = ". 기기 네트워크 도우미를 다시 띄워요";

// Phones and tablets answer no node questions: they run no node.
bool isMobile(const std::optional<std::string>& os) {
  // A machine that reports no system counts as not mobile, so it is still asked for its name and
  // interfaces.
  if (!os) return false;
  const std::string lower = base::text::asciiLowercased(*os);
  return lower == "ios" || lower == "android";
}

// All or nothing: one member that is not text discards the whole map. {"a":"x","b":3} gives an
// empty map, not the name of "a" alone, and peerNames() then starts from nothing.
std::map<std::string, std::string> decodePeerNames(std::string_view text) {
  auto parsed = base::WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return {};
  std::map<std::string, std::string> names;
  for (const auto& [id, value] : *parsed.value().objectValue()) {
    if (!value.isString()) return {};
    names[id] = *value.stringValue();
  }
  return names;
}

// The map iterates in id order and AsWritten keeps that order, so the same names give the same
// bytes. An empty result means the writing failed, since even an empty map encodes as an object;
// writePeerNames() relies on that to leave the file alone.
std::string encodePeerNames(const std::map<std::string, std::string>& names) {
  base::WireJSON object = base::WireJSON::object();
  for (const auto& [id, name] : names) object.set(id, base::WireJSON::string(name));
  auto text = base::writeJson(object, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.releaseValue() : std::string();
}

}  // namespace

// Gives out a copy made under the lock, because poll() swaps the map while other threads may be
// reading it.
std::map<std::string, std::string> NetSupervisor::hardware() const {
  std::lock_guard guard(hubLock_);
  return hardware_;
}

void NetSupervisor::startPolling() {
  // Ends the earlier loop first, so a single loop is current, and advances the number that the new
  // loop is given below.
  stopPolling();
  poller_ = base::spawn(*executor_, pollLoop, this, pollGeneration_);
}

void NetSupervisor::stopPolling() {
  // The number is what pollLoop() compares itself with. A loop that is in the middle of a pass
  // when it is cancelled still finds itself outdated there and ends.
  ++pollGeneration_;
  poller_.cancel();
  poller_ = {};
}

// A root of the supervisor's own executor, which the supervisor destroys first.
base::Task<void> NetSupervisor::pollLoop(NetSupervisor* self, std::int64_t generation) {
  while (self->pollGeneration_ == generation) {
    auto pass = self->poll();
    co_await pass;
    // Without this check a loop outdated during its pass would first sleep out kPollEvery before
    // the loop condition ended it.
    if (self->pollGeneration_ != generation) co_return;
    if (co_await base::sleepFor(kPollEvery) == base::SleepEnd::Cancelled) co_return;
  }
}

base::Task<void> NetSupervisor::poll() {
  // Both are noted before the first wait. Other work runs on the executor while this poll waits,
  // so the window found afterwards may belong to another join; the later checks compare with these
  // copies.
  std::optional<NetWindow> asked;
  std::int64_t generation = 0;
  {
    std::lock_guard guard(hubLock_);
    asked = window_;
    generation = windowGeneration_;
  }
  if (!asked) co_return;
  // The window and the secret are copied into the closure, so the pool thread reads no field of
  // the supervisor.
  auto fetching = base::offThread(services_.pool, [window = *asked, secret = services_.mark.secret()] {
    return WindowStatus::fetch(window, secret);
  });
  base::Result<WindowStatus, std::string> status = co_await fetching;
  if (!joinReady()) co_return;
  {
    // A join restarted meanwhile: its window may even have the same address.
    std::lock_guard guard(hubLock_);
    if (!window_ || *window_ != *asked || windowGeneration_ != generation) co_return;
  }
  // A failed fetch is a reading too: the watchdog is told of the silence, so a helper whose window
  // stops answering can also be found stuck.
  const JoinWatchdog::Reading reading = status.isOk() ? JoinWatchdog::Reading::answer(status.value().control)
                                                      : JoinWatchdog::Reading::noAnswer();
  const JoinWatchdog::Verdict verdict = watchdog_.observe(reading, services_.clock.wallNow());
  // The second argument asks for the control check only when the window answered. A window that is
  // itself silent leads to a restart without asking the control server first.
  if (verdict.restart) {
    auto restarting = restartStuckJoin(verdict.reason, status.isOk());
    co_await restarting;
  }
  // A restart took the join away, so joinReady() is false and the pass ends here. When the restart
  // was declined and the window had answered, the pass goes on and uses that answer.
  if (status.isError() || !joinReady()) co_return;
  {
    // The control check waited: the join may have been replaced under the same address.
    std::lock_guard guard(hubLock_);
    if (!window_ || *window_ != *asked || windowGeneration_ != generation) co_return;
  }
  const WindowStatus& answer = status.value();

  // Cleared first, so an answer that carries no control part leaves no link from an earlier poll
  // behind.
  controlLink_.reset();
  if (answer.control) {
    controlLink_ = wire::WireNet::ControlLink{.online = answer.control->online,
                                              .offlineFor = answer.control->offlineFor,
                                              .resumedAt = answer.control->resumedAt,
                                              .slept = answer.control->slept};
  }
  machines_.clear();
  std::map<std::string, std::string> hardware;
  // A reference into the cached map, which learnPeerNames() changes on this same executor. It
  // stays valid for the loop because nothing is awaited before the loop ends.
  const std::map<std::string, std::string>& names = peerNames();
  for (const WindowStatus::Peer& peer : answer.peers) {
    // A learned name wins over the hostname. With none known yet the hostname stands in, and
    // learnPeerNames() replaces it in machines_ once an answer comes.
    const auto known = names.find(peer.id);
    machines_.push_back(wire::WireNet::Machine{
        .id = peer.id,
        .name = known != names.end() ? known->second : peer.hostname,
        .hostname = peer.hostname,
        .os = peer.os.value_or(""),
        .online = peer.online,
        .direct = peer.direct.value_or(false),
        .relay = peer.relay && !peer.relay->empty() ? peer.relay : std::nullopt});
    // Text that does not pass isHardwareTag() is left out, and emplace keeps the first tag should
    // an id appear twice.
    if (peer.hardware && isHardwareTag(*peer.hardware)) hardware.emplace(peer.id, *peer.hardware);
  }
  {
    // The new map was built aside, so the lock is held just for the move and readers get either
    // the old tags or the new ones, never a mixture.
    std::lock_guard guard(hubLock_);
    hardware_ = std::move(hardware);
  }
  // An empty name or id in the answer keeps the last one known instead of blanking it in the
  // record.
  if (!answer.hostname.empty()) name_ = answer.hostname;
  if (!answer.id.empty()) selfID_ = answer.id;
  // An empty list is more likely a helper that lost its map than every machine gone.
  if (!answer.peers.empty() && services_.wakeBook) {
    std::set<std::string> ids;
    for (const WindowStatus::Peer& peer : answer.peers) ids.insert(peer.id);
    auto keeping = base::offThread(services_.pool, [book = services_.wakeBook, ids = std::move(ids)] {
      return book->keep(ids);
    });
    co_await keeping;
    // keep() was waited for on the pool, so the join is checked once more before this pass
    // publishes or asks anything through the window. The guard ends with the block, before
    // publish() takes hubLock_ itself.
    std::lock_guard guard(hubLock_);
    if (!joinReady() || !window_ || *window_ != *asked || windowGeneration_ != generation) co_return;
  }
  publish();
  std::vector<std::string> asking;
  for (const WindowStatus::Peer& peer : answer.peers)
    if (peer.online && !isMobile(peer.os)) asking.push_back(peer.id);
  refreshPeerNames(asking, *asked);
  refreshWake(asking, *asked);
}

// Replaces a join the watchdog calls stuck. With needsControl the control server must answer
// first; otherwise the helper is left running and the reason is just logged. It does nothing while
// a command, a stop or another such check is under way.
base::Task<void> NetSupervisor::restartStuckJoin(std::string reason, bool needsControl) {
  if (watchdogChecking_ || busy_ || stopped_ || !joinReady()) co_return;
  // Where its control server is, the helper has never written: nothing to come back to.
  if (!isMember()) co_return;
  // Holding the pointer through the wait keeps the old object alive, so no new child can take its
  // address and pass for it in the comparison below.
  const std::shared_ptr<NetChild> before = joinChild();
  if (needsControl) {
    std::optional<std::string> url;
    // The control PC asks its own server through its listen address: ":8443" becomes port 8443 on
    // 127.0.0.1. Any other member, or a listen address that gives no URL, falls back on the
    // controlURL in control.json.
    if (settings_) url = ControlAddress::selfURL(NetSettings::listenOf(*settings_));
    if (!url) {
      auto read = platform::readStateFile(netDirectory() / "control.json");
      if (read.isError() || !read.value()) co_return;
      auto membership = NetSettings::decode(*read.value());
      if (!membership) co_return;
      url = membership->controlURL;
    }
    watchdogChecking_ = true;
    auto asking = base::offThread(services_.pool, [url = *url, environment = services_.environment] {
      return controlAnswers(url, environment);
    });
    // The flag is cleared right after the wait, before either outcome is handled, so a declined
    // restart does not block the next check.
    const bool answers = co_await asking;
    watchdogChecking_ = false;
    if (!answers) {
      services_.log.info(reason + kUnreachableControl);
      co_return;
    }
    // The check gave up the executor. A join replaced meanwhile, or a command now at work on it,
    // must not have its child taken away here.
    if (joinChild() != before || busy_ || stopped_) co_return;
  }
  services_.log.error(reason + kRestarting);
  watchdog_.noteRestart(services_.clock.wallNow());
  // Set by hand because joinExited() will not run for this child: takeJoin() empties join_, and
  // received() ignores the exit of a child that is not held.
  phase_ = wire::WireNet::Phase::Starting;
  // Armed before the record goes out, so whoever reads it finds the relaunch under way.
  relaunchJoinAfterStopping(takeJoin());
  publish();
}

// Reads peers.json on first use and keeps the map from then on. A missing or unreadable file is
// remembered as an empty map, so it is not read again.
std::map<std::string, std::string>& NetSupervisor::peerNames() {
  if (!peerNames_) {
    auto read = platform::readStateFile(services_.dataDirectory / "peers.json");
    peerNames_ = read.isOk() && read.value() ? decodePeerNames(*read.value()) : std::map<std::string, std::string>{};
  }
  return *peerNames_;
}

void NetSupervisor::refreshPeerNames(const std::vector<std::string>& ids, const NetWindow& window) {
  // The steady clock keeps the spacing right when the wall clock is set forward or back.
  const auto now = services_.clock.steadyNow();
  std::vector<std::string> due;
  for (const std::string& id : ids) {
    const auto at = peerNamesCheckedAt_.find(id);
    if (at == peerNamesCheckedAt_.end() || now - at->second >= kNamesEvery) due.push_back(id);
  }
  // A machine that is no longer in the online list is forgotten, so it is asked at once when it
  // comes back, however recently it last answered.
  std::erase_if(peerNamesCheckedAt_,
                [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
  // Marked before any answer: a failed ask waits its spacing like a good one.
  for (const std::string& id : due) peerNamesCheckedAt_[id] = now;
  if (due.empty()) return;
  base::spawn(*executor_, "peer names",
              [this, due, window, secret = services_.mark.secret()]() -> base::Task<void> {
                std::map<std::string, std::string> names;
                // The peers are asked one after another, and the names are learned together at the
                // end, so a round causes at most one publish.
                for (const std::string& id : due) {
                  auto asking = base::offThread(services_.pool, [id, window, secret] {
                    return PeerInfo::name(id, window, secret);
                  });
                  // No answer adds no entry, so the name already known for that peer stays.
                  if (std::optional<std::string> name = co_await asking) names[id] = std::move(*name);
                }
                learnPeerNames(names);
              });
}

// Compares each answer with the cached map and does nothing more when all match, which spares the
// file a write and the readers a record.
void NetSupervisor::learnPeerNames(const std::map<std::string, std::string>& names) {
  std::map<std::string, std::string>& known = peerNames();
  bool any = false;
  for (const auto& [id, name] : names) {
    auto& slot = known[id];
    if (slot == name) continue;
    slot = name;
    any = true;
  }
  if (!any) return;
  writePeerNames();
  // The current list is renamed as well, so the new name shows now and not after the next poll.
  for (auto& machine : machines_)
    if (auto named = known.find(machine.id); named != known.end()) machine.name = named->second;
  publish();
}

void NetSupervisor::writePeerNames() {
  // With a write under way the change is just marked as owed. Three changes during one write set
  // the flag three times and cause one further write, which holds all of them.
  if (peerNamesWriting_) {
    peerNamesOwed_ = true;
    return;
  }
  peerNamesWriting_ = true;
  // One write at a time, each of the names as they are when it begins: two on the pool at
  // once could land the older one last. A failed write leaves the names in memory; the next
  // changed name writes them all.
  base::spawn(*executor_, "peers.json", [this]() -> base::Task<void> {
    do {
      // Cleared before the names are encoded: a change that arrives during the write sets it
      // again, and the loop goes round once more.
      peerNamesOwed_ = false;
      const std::string bytes = encodePeerNames(peerNames());
      if (bytes.empty()) break;
      auto writing = base::offThread(services_.pool, [file = services_.dataDirectory / "peers.json", bytes] {
        return platform::replaceStateFile(file, bytes, platform::FileSecrecy::OwnerOnly);
      });
      co_await writing;
    } while (peerNamesOwed_);
    // Nothing is awaited between the loop's last test and this line, so no change can be marked as
    // owed after the test and then be left unwritten.
    peerNamesWriting_ = false;
  });
}

void NetSupervisor::refreshWake(const std::vector<std::string>& ids, const NetWindow& window) {
  const auto now = services_.clock.steadyNow();
  std::vector<std::string> due;
  for (const std::string& id : ids) {
    const auto at = wakeCheckedAt_.find(id);
    // Three reasons to ask: the machine was not online in the last poll, it has never been asked,
    // or its last ask is kWakeEvery old.
    if (!onlineBefore_.contains(id) || at == wakeCheckedAt_.end() || now - at->second >= kWakeEvery)
      due.push_back(id);
  }
  // Replaced after the loop above, which needs the previous poll's list to see who has just come
  // online.
  onlineBefore_ = std::set<std::string>(ids.begin(), ids.end());
  std::erase_if(wakeCheckedAt_, [&](const auto& entry) { return !onlineBefore_.contains(entry.first); });
  for (const std::string& id : due) wakeCheckedAt_[id] = now;
  if (due.empty() || !services_.wakeBook) return;
  base::spawn(*executor_, "peer wake", [this, due, window, secret = services_.mark.secret()]() -> base::Task<void> {
    std::map<std::string, std::vector<wire::WireLAN>> lans;
    for (const std::string& id : due) {
      auto asking = base::offThread(services_.pool, [id, window, secret] { return PeerInfo::lan(id, window, secret); });
      if (auto lan = co_await asking) lans[id] = std::move(*lan);
    }
    learnWake(lans);
  });
}

void NetSupervisor::learnWake(const std::map<std::string, std::vector<wire::WireLAN>>& lans) {
  if (!services_.wakeBook || lans.empty()) return;
  // Taken before the work goes to the pool, so the entries carry the time the answers came in, not
  // the time they were written.
  const base::Date seen = services_.clock.wallDate();
  base::spawn(*executor_, "wake book", [this, lans, seen]() -> base::Task<void> {
    auto recording = base::offThread(services_.pool, [book = services_.wakeBook, lans, seen] {
      bool any = false;
      // record() stands first on purpose. Written as `any || record(...)`, the first change would
      // short-circuit the rest and the remaining machines would not be recorded.
      for (const auto& [id, lan] : lans) any = book->record(id, lan, seen) || any;
      return any;
    });
    // The published machines are decorated from the wake book's entries, so a changed book needs a
    // new record even though machines_ is the same.
    if (co_await recording) publish();
  });
}

// Does not move to the executor first, so the window is read through the locking window() and not
// from the field.
base::Task<std::optional<ShareWindow>> NetSupervisor::shareWindow() {
  const std::optional<NetWindow> window = this->window();
  if (!window) co_return std::nullopt;
  auto asking = base::offThread(services_.pool, [window = *window, secret = services_.mark.secret()] {
    return ShareWindow::fetch(window, secret);
  });
  co_return co_await asking;
}

base::Task<std::optional<std::string>> NetSupervisor::shareWindowKey() {
  auto asking = shareWindow();
  std::optional<ShareWindow> answer = co_await asking;
  // An empty key counts as no key, so a caller that gets a value has one it can use.
  if (!answer || answer->key.empty()) co_return std::nullopt;
  co_return answer->key;
}

base::Task<std::optional<std::vector<SharedNodeStatus>>> NetSupervisor::setSharePasses(
    std::vector<std::string> passes) {
  const std::optional<NetWindow> window = this->window();
  // Without a window nothing is sent and the passes are dropped; the empty result tells the caller
  // so.
  if (!window) co_return std::nullopt;
  auto asking = base::offThread(services_.pool, [window = *window, secret = services_.mark.secret(),
                                                 passes = std::move(passes)] {
    return ShareWindow::setPasses(window, secret, passes);
  });
  co_return co_await asking;
}

}  // namespace varnel::kit
