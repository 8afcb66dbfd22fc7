/*
 * Keeps a persisted list of forwarded ports and at most one tunnel for each entry, joined by the
 * entry's id. open(), close(), restore() and follow() change `settings_` and `tunnels_` under
 * `lock_`, save when the file's content changed, and call publish() once the lock is free. run()
 * is the loop that sends the published lists, gathers bursts of connection changes and starts the
 * sweeps. create() loads the file before that thread exists, and loaded entries have no tunnel
 * until restore() runs. Sweeps, following and tunnel callbacks enter `running_` first, which lets
 * stop() wait for them.
 */
#include "node/kit/ports/port_service.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/async/detached_thread.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/whitespace.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

using base::WireJSON;

namespace {

// Leaves `running` at the end of a scope that entered it.
struct Inside {
  // Build this only after enter() returned true: the destructor's leave() pairs with that one
  // call, on early returns as well.
  RunningThreads& running;
  ~Inside() { running.leave(); }
};

constexpr std::string_view kNotJoined = "기기 네트워크에 들어가 있지 않아요";

std::string portTrimmed(std::string_view text) {
  return std::string(base::text::trimmingWhitespaceAndNewlines(text));
}

// The cast starts from a double, so fractions survive down to the clock's tick: 0.2 becomes 200
// ms, not zero.
std::chrono::steady_clock::duration portSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A missing member and a null one both read as absent and leave `bad` alone. Another type sets
// `bad`, which is not cleared here, so one flag can gather several members and be tested once.
const std::string* stringMember(const WireJSON& object, std::string_view key, bool& bad) {
  const WireJSON* value = object[key];
  if (!value || value->isNull()) return nullptr;
  if (!value->isString()) bad = true;
  return value->stringValue();
}

}  // namespace

// ---- ports.json ----

std::string PortService::encode(const Settings& settings) {
  WireJSON ports = WireJSON::array();
  for (const Saved& saved : settings.ports) {
    WireJSON entry = WireJSON::object();
    entry.set("id", WireJSON::string(saved.id.text()));
    entry.set("machine", WireJSON::string(saved.machine));
    // Absent optionals are left out instead of written as null; decode() reads both as absent, so
    // an entry comes back as it was.
    if (saved.machineName) entry.set("machineName", WireJSON::string(*saved.machineName));
    if (saved.machineHardware) entry.set("machineHardware", WireJSON::string(*saved.machineHardware));
    entry.set("port", WireJSON::integer(saved.port));
    entry.set("localPort", WireJSON::integer(saved.localPort));
    if (saved.label) entry.set("label", WireJSON::string(*saved.label));
    if (saved.keep) entry.set("keep", WireJSON::boolean(*saved.keep));
    ports.push(std::move(entry));
  }
  WireJSON root = WireJSON::object();
  root.set("allowIncoming", WireJSON::boolean(settings.allowIncoming));
  root.set("ports", std::move(ports));
  auto written = base::writeJson(root, {.keyOrder = base::KeyOrder::Sorted, .layout = base::Layout::Pretty});
  // Empty text stands for failure. It cannot be mistaken for a result, as an object is at least a
  // pair of braces, and save() tests for it before it touches the file.
  return written.isOk() ? written.value() : std::string();
}

// All or nothing: one malformed entry rejects the whole text, so load() sets the file aside
// instead of losing that entry at the next save. A missing or null `allowIncoming` keeps the
// default of true, and a missing or null `ports` gives an empty list.
std::optional<PortService::Settings> PortService::decode(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError() || !parsed.value().isObject()) return std::nullopt;
  const WireJSON& root = parsed.value();
  Settings settings;
  if (const WireJSON* allow = root["allowIncoming"]; allow && !allow->isNull()) {
    if (!allow->boolValue()) return std::nullopt;
    settings.allowIncoming = *allow->boolValue();
  }
  const WireJSON* ports = root["ports"];
  if (!ports || ports->isNull()) return settings;
  if (!ports->isArray()) return std::nullopt;
  for (const WireJSON& entry : *ports->arrayValue()) {
    if (!entry.isObject()) return std::nullopt;
    bool bad = false;
    const std::string* id = stringMember(entry, "id", bad);
    const std::string* machine = stringMember(entry, "machine", bad);
    const WireJSON* port = entry["port"];
    const WireJSON* localPort = entry["localPort"];
    if (!id || !machine || !port || !localPort || !port->integerValue() || !localPort->integerValue())
      return std::nullopt;
    auto uuid = base::Uuid::parse(*id);
    if (!uuid) return std::nullopt;
    Saved saved{.id = *uuid, .machine = *machine, .port = *port->integerValue(),
                .localPort = *localPort->integerValue()};
    if (const std::string* name = stringMember(entry, "machineName", bad)) saved.machineName = *name;
    if (const std::string* tag = stringMember(entry, "machineHardware", bad)) saved.machineHardware = *tag;
    if (const std::string* label = stringMember(entry, "label", bad)) saved.label = *label;
    if (const WireJSON* keep = entry["keep"]; keep && !keep->isNull()) {
      if (!keep->boolValue()) return std::nullopt;
      saved.keep = *keep->boolValue();
    }
    // Tested after the optional members, because a name, tag or label of the wrong type has only
    // set the flag up to here.
    if (bad) return std::nullopt;
    settings.ports.push_back(std::move(saved));
  }
  return settings;
}

// ---- machines ----

base::Result<wire::WireNet::Machine, PortService::Failure> PortService::resolve(
    const std::string& typed, const std::vector<wire::WireNet::Machine>& machines) {
  // Tries the exact id, then the name, then the host name, and stops at the first step that
  // matches anything. With machines named "desk" and "Desk", typing "DESK" fails and lists both
  // ids, even if a third machine has that host name. Typing one of those ids works, since ids are
  // compared first and with their case.
  const std::string key = portTrimmed(typed);
  for (const auto& machine : machines)
    if (machine.id == key) return machine;
  const std::string folded = base::text::lowercased(key);
  // Nothing means that no machine matched and the next field may be tried. A result, be it the
  // single match or the failure for several, ends the search.
  const auto byField = [&](auto field) -> std::optional<base::Result<wire::WireNet::Machine, Failure>> {
    std::vector<const wire::WireNet::Machine*> found;
    for (const auto& machine : machines) {
      const std::optional<std::string> value = field(machine);
      if (value && base::text::lowercased(*value) == folded) found.push_back(&machine);
    }
    if (found.empty()) return std::nullopt;
    if (found.size() == 1) return base::Result<wire::WireNet::Machine, Failure>(*found.front());
    std::string ids;
    for (const auto* machine : found) ids += (ids.empty() ? "" : ", ") + machine->id;
    return base::Result<wire::WireNet::Machine, Failure>(
        Failure{"'" + key + "' 이름의 기기가 여럿이에요. 기기 ID로 골라 주세요: " + ids});
  };
  if (auto named = byField([](const wire::WireNet::Machine& m) { return std::optional(m.name); }))
    return std::move(*named);
  if (auto hosted = byField([](const wire::WireNet::Machine& m) { return m.hostname; }))
    return std::move(*hosted);
  return Failure{"기기 네트워크에 그런 기기가 없어요: " + key};
}

PortService::Saved PortService::learned(Saved saved, const wire::WireNet::Machine& machine,
                                        const std::map<std::string, std::string>& hardware) {
  saved.machineName = machine.name;
  // A machine that is not in the map keeps the tag saved earlier, so a tag that is unknown for now
  // does not erase what successor() matches on.
  if (auto tag = hardware.find(machine.id); tag != hardware.end()) saved.machineHardware = tag->second;
  return saved;
}

std::optional<wire::WireNet::Machine> PortService::successor(
    const Saved& saved, const std::vector<wire::WireNet::Machine>& machines,
    const std::map<std::string, std::string>& hardware) {
  // A saved tag decides alone: when it matches no other machine the name is not tried, so a
  // different machine that happens to have the same name does not take the entry over. Names count
  // only for entries without a tag.
  std::vector<const wire::WireNet::Machine*> found;
  if (saved.machineHardware) {
    for (const auto& machine : machines) {
      if (machine.id == saved.machine) continue;
      auto tag = hardware.find(machine.id);
      if (tag != hardware.end() && tag->second == *saved.machineHardware) found.push_back(&machine);
    }
  } else if (saved.machineName && !portTrimmed(*saved.machineName).empty()) {
    const std::string name = base::text::lowercased(portTrimmed(*saved.machineName));
    for (const auto& machine : machines) {
      if (machine.id == saved.machine) continue;
      if (base::text::lowercased(machine.name) == name ||
          (machine.hostname && base::text::lowercased(*machine.hostname) == name))
        found.push_back(&machine);
    }
  }
  // Two candidates are treated like none: with two new machines named "desk" the entry keeps its
  // old id, and a later record that leaves just one of them can still settle it.
  if (found.size() != 1) return std::nullopt;
  return *found.front();
}

// ---- life ----

std::shared_ptr<PortService> PortService::create(Services services) {
  std::shared_ptr<PortService> service(new PortService(std::move(services)));
  service->load();
  // The thread gets a raw pointer because a shared one would keep the service alive for as long as
  // the loop runs, and the destructor that ends the loop would never start.
  service->thread_ = std::thread([raw = service.get()] { raw->run(); });
  return service;
}

PortService::PortService(Services services) : services_(std::move(services)) {
  startedAt_ = now();
  sweepAt_ = services_.clock.steadyNow() + portSeconds(services_.sweepInterval);
}

PortService::~PortService() {
  stop();
  if (thread_.joinable()) thread_.detach();
}

base::Date PortService::now() const {
  const auto since = services_.clock.wallNow().time_since_epoch();
  return base::Date::fromSecondsSince1970(std::chrono::duration<double>(since).count());
}

// Called from create() before the thread starts, so it writes `settings_` and `saving_` without
// `lock_`. A missing file leaves the defaults, with incoming allowed. A file that does not decode
// blocks incoming instead, as it may have said so.
void PortService::load() {
  std::error_code missing;
  const bool exists = std::filesystem::exists(services_.settingsFile, missing);
  if (!exists) return;
  auto text = base::readWholeFile(services_.settingsFile);
  std::optional<Settings> decoded = text.isOk() ? decode(text.value()) : std::nullopt;
  if (decoded) {
    settings_ = std::move(*decoded);
    return;
  }
  settings_ = Settings{.allowIncoming = false};
  std::filesystem::path aside = services_.settingsFile;
  aside += ".unreadable-" + now().iso8601();
  std::error_code failed;
  std::filesystem::rename(services_.settingsFile, aside, failed);
  if (failed) {
    saving_ = false;
    services_.log.error("ports.json을 읽지 못했어요. 다른 기기가 이 PC 포트에 붙는 것을 막아 둬요: " +
                        services_.settingsFile.string() + " (옮기지도 못해 이번에는 쓰지 않아요: " +
                        failed.message() + ")");
    return;
  }
  services_.log.error("ports.json을 읽지 못했어요. 다른 기기가 이 PC 포트에 붙는 것을 막아 둬요: " +
                      services_.settingsFile.string() + " (" + aside.filename().string() + "로 옮겨 뒀어요)");
}

// Writes the whole list each time. A failure is only logged, so the list in memory and the running
// tunnels can be ahead of the file until a later save succeeds.
void PortService::save() {
  if (!saving_) return;
  const std::string text = encode(settings_);
  if (text.empty()) {
    services_.log.error("ports.json을 쓰지 못했어요: JSON을 만들지 못했어요");
    return;
  }
  auto replaced = base::replaceFile(services_.settingsFile, text + "\n");
  if (replaced.isError()) services_.log.error("ports.json을 쓰지 못했어요: " + replaced.error().text());
}

// ---- the list ----

std::optional<base::Date> PortService::closesAt(const Saved& saved) const {
  // A missing `keep` counts as true here and wherever else it is read, so such an entry has no
  // closing time and sweep() passes it by.
  if (saved.keep.value_or(true)) return std::nullopt;
  if (auto tunnel = tunnels_.find(saved.id); tunnel != tunnels_.end()) {
    const auto idle = tunnel->second->idleSince();
    if (!idle) return std::nullopt;
    return idle->adding(services_.idleLimit);
  }
  // An entry without a tunnel counts as idle since the service started: with a limit of 600 s and
  // a start at 12:00:00 it is due at 12:10:00. sweep() applies the same rules, so the time shown
  // is when the port becomes due; a sweep after that closes it.
  return startedAt_.adding(services_.idleLimit);
}

wire::WirePort PortService::wireOf(const Saved& saved, const wire::WireNet& network) const {
  wire::WirePort port{.id = saved.id, .machine = saved.machine, .port = saved.port,
                      .localPort = saved.localPort, .label = saved.label};
  // The record's current name wins, then the name last saved, then the bare id, so a machine that
  // left the record still shows a readable name.
  port.machineName = network.machineName(saved.machine).value_or(saved.machineName.value_or(saved.machine));
  auto tunnel = tunnels_.find(saved.id);
  port.connections = tunnel == tunnels_.end() ? 0 : tunnel->second->connections();
  port.keep = saved.keep.value_or(true);
  port.closesAt = closesAt(saved);
  return port;
}

std::vector<wire::WirePort> PortService::makeList(const wire::WireNet& network) const {
  std::vector<wire::WirePort> out;
  for (const Saved& saved : settings_.ports) out.push_back(wireOf(saved, network));
  return out;
}

std::vector<wire::WirePort> PortService::list() const {
  const wire::WireNet network = services_.network ? services_.network() : wire::WireNet{};
  std::lock_guard held(lock_);
  return makeList(network);
}

bool PortService::allowsIncoming() const {
  std::lock_guard held(lock_);
  return settings_.allowIncoming;
}

std::optional<std::string> PortService::target(const base::Uuid& id) const {
  std::lock_guard held(lock_);
  for (const Saved& saved : settings_.ports)
    if (saved.id == id) return saved.machine;
  return std::nullopt;
}

// ---- clients ----

void PortService::publish() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard held(lock_);
    // The ticket is drawn before the record is read. Say publish 1 reads an old record and publish
    // 2 a newer one, and 2 gets the lock first: `publishPosted_` is then 2, and publish 1 gives up
    // at the test below instead of sending the old names last.
    ticket = ++publishesBegun_;
  }
  const wire::WireNet network = services_.network ? services_.network() : wire::WireNet{};
  std::lock_guard held(lock_);
  // A publish that began later read the record later and made its list after this one's
  // changes: this one's list could only be older.
  if (ticket < publishPosted_) return;
  publishPosted_ = ticket;
  std::vector<wire::WirePort> list = makeList(network);
  // An equal list is not sent again. `listsMade_` stays as it is too, so subscribe() does not
  // repeat a list its client already has.
  if (sent_ && *sent_ == list) return;
  sent_ = list;
  ++listsMade_;
  std::vector<std::shared_ptr<ClientConnection>> clients;
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (auto client = it->second.client.lock()) {
      if (it->second.ready) clients.push_back(std::move(client));
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
  if (clients.empty()) return;
  // Posted under `lock_` so the service's thread sends the lists in the order they were made.
  post([clients = std::move(clients), list = std::move(list)] {
    const wire::ServerMessage message{wire::ServerMessage::Ports{list}};
    for (const auto& client : clients) client->send(message);
  });
}

void PortService::subscribe(const std::shared_ptr<ClientConnection>& client) {
  const base::Uuid id = client->id();
  const wire::WireNet network = services_.network ? services_.network() : wire::WireNet{};
  std::vector<wire::WirePort> list;
  std::uint64_t made = 0;
  {
    std::lock_guard held(lock_);
    std::erase_if(subscribers_, [](const auto& entry) { return entry.second.client.expired(); });
    // Done in the same lock hold that makes the list and notes `listsMade_`. A later change raises
    // the counter, so no list can slip in between unseen. Subscribing again under the same id
    // starts over as not ready.
    subscribers_[id] = Subscriber{.client = client};
    list = makeList(network);
    made = listsMade_;
  }
  // Sent here, on the caller's thread and outside the lock, so the login's messages stay in
  // one order. Lists published meanwhile passed this client by: the newest of them follows,
  // and from then on the service's thread sends it every list after it.
  for (;;) {
    client->send(wire::ServerMessage{wire::ServerMessage::Ports{list}});
    std::lock_guard held(lock_);
    auto entry = subscribers_.find(id);
    if (entry == subscribers_.end()) return;
    if (listsMade_ != made && sent_) {
      list = *sent_;
      made = listsMade_;
      continue;
    }
    // Set in the lock hold that found the counter unchanged. A publish is therefore either
    // earlier, and caught by this loop, or later, and finds the client ready.
    entry->second.ready = true;
    return;
  }
}

std::size_t PortService::subscriberCount() const {
  std::lock_guard held(lock_);
  return subscribers_.size();
}

void PortService::connectionsChanged() {
  {
    std::lock_guard held(lock_);
    // The first change of a burst sets the time and later ones return here, so the delay is not
    // pushed back: with 0.2 s, changes at 0, 0.05 and 0.15 s lead to one publish at about 0.2 s.
    if (publishPending_) return;
    publishPending_ = true;
  }
  {
    std::lock_guard held(jobsLock_);
    publishAt_ = services_.clock.steadyNow() + portSeconds(services_.publishDelay);
  }
  jobsChanged_.notify_all();
}

void PortService::post(std::function<void()> job) {
  {
    std::lock_guard held(jobsLock_);
    jobs_.push_back(std::move(job));
  }
  jobsChanged_.notify_all();
}

void PortService::run() {
  std::unique_lock held(jobsLock_);
  for (;;) {
    // Jobs come before the test of `ending_`, so lists already queued are still sent before the
    // thread returns. The lock is released around a job so that others can post meanwhile, and the
    // loop then looks at everything anew.
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      held.unlock();
      job();
      held.lock();
      continue;
    }
    if (ending_) return;
    const auto at = services_.clock.steadyNow();
    if (publishAt_ && *publishAt_ <= at) {
      publishAt_.reset();
      held.unlock();
      {
        std::lock_guard state(lock_);
        // Cleared before publish() rather than after it: a connection change that arrives while
        // the list is being made then schedules another publish instead of being swallowed.
        publishPending_ = false;
      }
      publish();
      held.lock();
      continue;
    }
    if (sweepAt_ <= at) {
      // Set to the far end of time while a sweep runs, so the loop cannot start a second one. The
      // sweep's thread sets the next time when it is done; if that thread does not start, the
      // error branch below sets it, or no sweep would follow.
      sweepAt_ = base::Clock::SteadyTime::max();
      // `lock_` comes before `jobsLock_`: never taken while holding it.
      held.unlock();
      bool stopped = false;
      {
        std::lock_guard state(lock_);
        stopped = stopped_;
      }
      held.lock();
      // A sweep that was still running when stop() came may have set a new time afterwards.
      // `sweepAt_` is already back at its maximum here, so nothing more is started.
      if (stopped) continue;
      // A sweep closes tunnels under `operation`, which an open may hold for seconds: it
      // runs on its own thread and the next is timed from its end.
      auto started = base::DetachedThread::start("ports-sweep", [running = running_, this] {
        if (!running->enter()) return;
        const Inside inside{*running};
        sweep();
        {
          std::lock_guard again(jobsLock_);
          sweepAt_ = services_.clock.steadyNow() + portSeconds(services_.sweepInterval);
        }
        jobsChanged_.notify_all();
      });
      if (started.isError()) sweepAt_ = at + portSeconds(services_.sweepInterval);
      continue;
    }
    // Waits for the earlier of the sweep and the publish. Waking without a cause does no harm,
    // because the loop tests every condition again from the top.
    auto wake = sweepAt_;
    if (publishAt_ && *publishAt_ < wake) wake = *publishAt_;
    // Stopped, with nothing timed: no wait on the clock is left behind.
    if (wake == base::Clock::SteadyTime::max())
      jobsChanged_.wait(held);
    else
      services_.clock.waitUntil(jobsChanged_, held, wake);
  }
}

// ---- tunnels ----

std::shared_ptr<PortTunnel> PortService::makeTunnel(const base::Uuid& id, const std::string& machine,
                                                    std::int64_t port, const std::vector<int>& preferred,
                                                    const std::string& name) {
  // Binds the listener and builds the tunnel but does not start it: the caller first stores it in
  // `tunnels_`, then calls start(). Gives nullptr when no listener could be had.
  auto listener = PortTunnel::listen(preferred);
  if (!listener) return nullptr;
  // The tunnel's threads reach the service only from inside `running_`, which stop() closes.
  PortTunnel::Open open = [running = running_, this, id, machine,
                           port](const PortTunnel::Hold& hold) -> base::Result<PortTunnel::Far, PortTunnel::Failure> {
    if (!running->enter()) return PortTunnel::Failure{std::string(kNotJoined)};
    const Inside inside{*running};
    const std::optional<NetWindow> window = services_.window ? services_.window() : std::nullopt;
    if (!window) return PortTunnel::Failure{std::string(kNotJoined)};
    // Looked up for each connection, so once follow() has moved the entry to a new machine id, new
    // connections go there through the same tunnel and local port. The id captured at creation
    // serves when the entry is not found. target() takes `lock_`, so this callback must not run
    // under it.
    const std::string to = target(id).value_or(machine);
    return PortTunnel::connect(window->host, window->port, services_.secret ? services_.secret() : "", to,
                               static_cast<int>(port), services_.connectTimeout, hold);
  };
  PortTunnel::Options options{.clock = services_.clock, .log = services_.log};
  if (services_.owner) options.owner = *services_.owner;
  options.peerOwner = services_.peerOwner;
  return PortTunnel::create(id, *listener, name + " " + std::to_string(port), std::move(open),
                            [running = running_, this] {
                              if (!running->enter()) return;
                              const Inside inside{*running};
                              connectionsChanged();
                            },
                            std::move(options));
}

base::Result<wire::WirePort, PortService::Failure> PortService::open(const std::string& typed, std::int64_t port,
                                                                     std::optional<std::string> label, bool keep) {
  // Held for the whole call, which makes the search for an existing entry and the later insert one
  // step. Without it two calls for the same machine and port could both find nothing and make two
  // tunnels.
  std::lock_guard serial(operation_);
  if (port < 1 || port > 65535) return Failure{"포트는 1~65535예요: " + std::to_string(port)};
  const wire::WireNet network = services_.network ? services_.network() : wire::WireNet{};
  // A record that lists machines is used in any phase; the call fails here only when the phase is
  // not Joined and the list is empty as well.
  if (network.phase != wire::WireNet::Phase::Joined && network.machines.empty())
    return Failure{std::string(kNotJoined)};
  auto resolved = resolve(typed, network.machines);
  if (resolved.isError()) return resolved.error();
  const wire::WireNet::Machine machine = resolved.releaseValue();
  if (label) {
    label = portTrimmed(*label);
    if (label->empty()) label.reset();
  }
  {
    std::unique_lock held(lock_);
    for (Saved& saved : settings_.ports) {
      if (saved.machine != machine.id || saved.port != port) continue;
      // Opening a pair that exists gives back its entry with id, local port and label unchanged;
      // the label passed in is not used. `keep` moves one way: true makes an unkept port kept,
      // false does not take that back.
      if (keep && !saved.keep.value_or(true)) {
        saved.keep = true;
        save();
      }
      // publish() locks `lock_` itself and the mutex is not recursive, so it is released first.
      // `saved` stays valid meanwhile, because entries are added and removed only under
      // `operation_`, which is still held.
      held.unlock();
      publish();
      held.lock();
      for (const Saved& now : settings_.ports)
        if (now.id == saved.id) return wireOf(now, network);
      break;
    }
  }
  const base::Uuid id = base::Uuid::random();
  auto tunnel = makeTunnel(id, machine.id, port,
                           PortTunnel::preferredLocalPorts(static_cast<int>(port), std::nullopt), machine.name);
  if (!tunnel) return Failure{"이 PC에서 포트를 열지 못했어요"};
  std::optional<std::string> hardware;
  if (services_.hardware) {
    const auto tags = services_.hardware();
    if (auto tag = tags.find(machine.id); tag != tags.end()) hardware = tag->second;
  }
  Saved entry{.id = id, .machine = machine.id, .machineName = machine.name, .machineHardware = hardware,
              .port = port, .localPort = tunnel->localPort(), .label = label, .keep = keep};
  wire::WirePort result;
  {
    std::unique_lock held(lock_);
    // Tested in the lock hold that stores the tunnel. stop() sets the flag and takes the map under
    // the same lock, so a tunnel is either in the map for stop() to end or ended here, before
    // anything was saved for it.
    if (stopped_) {
      held.unlock();
      tunnel->stop();
      return Failure{"노드가 끝나는 중이에요"};
    }
    tunnels_[id] = tunnel;
    settings_.ports.push_back(entry);
    save();
    result = wireOf(entry, network);
  }
  // Started once the entry is stored, so the first connection already finds its target and is
  // counted in the list, and outside `lock_`, which the tunnel's callbacks take.
  tunnel->start();
  services_.log.info("포트 연결을 열었어요: " + machine.name + "의 " + std::to_string(port) + " → 127.0.0.1:" +
                     std::to_string(entry.localPort));
  publish();
  return result;
}

// The entry and its tunnel leave in one lock hold, and the file is written before the tunnel is
// stopped. False means the id is unknown, as on a second close, and then nothing is saved or
// published.
bool PortService::close(const base::Uuid& id, std::optional<std::string> reason) {
  std::lock_guard serial(operation_);
  std::shared_ptr<PortTunnel> tunnel;
  {
    std::lock_guard held(lock_);
    auto found = std::find_if(settings_.ports.begin(), settings_.ports.end(),
                              [&](const Saved& saved) { return saved.id == id; });
    if (found == settings_.ports.end()) return false;
    settings_.ports.erase(found);
    save();
    if (auto running = tunnels_.find(id); running != tunnels_.end()) {
      tunnel = running->second;
      tunnels_.erase(running);
    }
  }
  if (tunnel) tunnel->stop();
  services_.log.info(reason.value_or("포트 연결을 닫았어요") + " (127.0.0.1:" +
                     std::to_string(tunnel ? tunnel->localPort() : 0) + ")");
  publish();
  return true;
}

void PortService::sweep() {
  const base::Date at = now();
  // Ids are gathered first and closed after the lock is released, since close() takes `operation_`
  // and then `lock_` itself. With a limit of 600 s, a port idle since 12:00:00 is left by a sweep
  // at 12:09:45 and gathered by one at 12:10:15.
  std::vector<base::Uuid> due;
  {
    std::lock_guard held(lock_);
    for (const Saved& saved : settings_.ports) {
      if (saved.keep.value_or(true)) continue;
      auto tunnel = tunnels_.find(saved.id);
      if (tunnel != tunnels_.end()) {
        const auto idle = tunnel->second->idleSince();
        if (idle && idle->adding(services_.idleLimit).secondsSince1970() <= at.secondsSince1970())
          due.push_back(saved.id);
      } else if (startedAt_.adding(services_.idleLimit).secondsSince1970() <= at.secondsSince1970()) {
        due.push_back(saved.id);
      }
    }
  }
  const std::string reason =
      std::to_string(static_cast<long long>(services_.idleLimit / 60)) + "분 동안 쓰지 않아 포트 연결을 닫았어요";
  for (const base::Uuid& id : due) close(id, reason);
}

void PortService::restore() {
  std::lock_guard serial(operation_);
  std::vector<Saved> candidates;
  {
    std::lock_guard held(lock_);
    // Entries that have a tunnel are left out, so a repeated call tries only those still missing
    // one.
    for (const Saved& saved : settings_.ports)
      if (!tunnels_.contains(saved.id)) candidates.push_back(saved);
  }
  std::vector<Saved> reopened;
  bool moved = false;
  for (Saved saved : candidates) {
    const std::string name = saved.machineName.value_or(saved.machine);
    auto tunnel = makeTunnel(saved.id, saved.machine, saved.port,
                             PortTunnel::preferredLocalPorts(static_cast<int>(saved.port),
                                                             static_cast<int>(saved.localPort)),
                             name);
    if (!tunnel) {
      services_.log.error("포트 연결을 다시 열지 못했어요: " + name + "의 " + std::to_string(saved.port));
      // The entry stays in `settings_` and so in the file, and a later restore() can try it again.
      continue;
    }
    // Another local port is accepted, not treated as a failure: an entry saved with 3000 that
    // comes up on 3001 is changed to 3001, and the file is written once after the loop.
    if (tunnel->localPort() != saved.localPort) {
      services_.log.info("127.0.0.1:" + std::to_string(saved.localPort) + "을 다른 프로그램이 써서 " +
                         std::to_string(tunnel->localPort()) + "로 열었어요");
      saved.localPort = tunnel->localPort();
      moved = true;
    }
    {
      std::unique_lock held(lock_);
      // Tunnels stored earlier in this loop are in the map that stop() took, so just this one is
      // left to stop here.
      if (stopped_) {
        held.unlock();
        tunnel->stop();
        return;
      }
      tunnels_[saved.id] = tunnel;
    }
    tunnel->start();
    reopened.push_back(saved);
  }
  {
    std::lock_guard held(lock_);
    for (Saved& saved : settings_.ports)
      for (const Saved& again : reopened)
        if (again.id == saved.id) saved.localPort = again.localPort;
    if (moved) save();
  }
  if (!reopened.empty()) services_.log.info("포트 연결 " + std::to_string(reopened.size()) + "개를 다시 열었어요");
  publish();
}

void PortService::stop() {
  // The order matters. `stopped_` is set first so that open() and restore() store no more tunnels;
  // the tunnels taken out are then stopped outside `lock_`, which their callbacks may need.
  // `settings_` is not touched, so restore() can bring the ports back at the next start.
  std::map<base::Uuid, std::shared_ptr<PortTunnel>> taken;
  {
    std::lock_guard held(lock_);
    stopped_ = true;
    taken.swap(tunnels_);
  }
  {
    std::lock_guard held(jobsLock_);
    sweepAt_ = base::Clock::SteadyTime::max();
  }
  jobsChanged_.notify_all();
  for (auto& [id, tunnel] : taken) tunnel->stop();
  // From here no sweep, following or tunnel callback runs in the service, and its own
  // thread ends once the lists already made are sent: nothing of `services_` is used
  // after stop() returns.
  running_->close();
  {
    std::lock_guard held(jobsLock_);
    // Set after `running_` is closed, so a list posted by the last sweep or callback is already
    // queued and goes out before the loop ends.
    ending_ = true;
  }
  jobsChanged_.notify_all();
  std::lock_guard joining(joinLock_);
  // `joinLock_` makes a second stop() wait for the first one's join, after which the thread is no
  // longer joinable. A thread cannot join itself, hence the comparison of ids.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---- following the machines ----

void PortService::networkChanged(const wire::WireNet& record) {
  publish();
  // follow() has to wait for `operation_`, which an open may hold for long, so it gets a thread of
  // its own, and only when an entry would need it.
  if (!needsFollow(record.machines)) return;
  auto started = base::DetachedThread::start("ports-follow", [running = running_, this] {
    if (!running->enter()) return;
    const Inside inside{*running};
    follow();
  });
  (void)started;
}

bool PortService::needsFollow(const std::vector<wire::WireNet::Machine>& machines) const {
  // An empty list is not taken as news that machines are gone; without this test each saved target
  // would look lost. follow() makes the same test on the record it reads.
  if (machines.empty()) return false;
  const auto hardware = services_.hardware ? services_.hardware() : std::map<std::string, std::string>{};
  std::lock_guard held(lock_);
  for (const Saved& saved : settings_.ports) {
    auto machine = std::find_if(machines.begin(), machines.end(),
                                [&](const wire::WireNet::Machine& m) { return m.id == saved.machine; });
    // True even when no successor exists, so follow() may run and find nothing to change.
    if (machine == machines.end()) return true;
    if (learned(saved, *machine, hardware) != saved) return true;
  }
  return false;
}

void PortService::follow() {
  std::lock_guard serial(operation_);
  // Reads the record anew instead of taking the one networkChanged() got, which may be outdated by
  // the time `operation_` is free.
  const wire::WireNet network = services_.network ? services_.network() : wire::WireNet{};
  if (network.machines.empty()) return;
  const auto hardware = services_.hardware ? services_.hardware() : std::map<std::string, std::string>{};
  std::vector<std::pair<Saved, wire::WireNet::Machine>> changes;
  {
    std::lock_guard held(lock_);
    if (stopped_) return;
    bool changed = false;
    for (Saved& saved : settings_.ports) {
      auto machine = std::find_if(network.machines.begin(), network.machines.end(),
                                  [&](const wire::WireNet::Machine& m) { return m.id == saved.machine; });
      if (machine != network.machines.end()) {
        Saved refreshed = learned(saved, *machine, hardware);
        if (refreshed != saved) {
          saved = std::move(refreshed);
          changed = true;
        }
        continue;
      }
      auto next = successor(saved, network.machines, hardware);
      if (!next) continue;
      // Keeps each pair of machine and port unique, which open() relies on when it looks for an
      // existing entry. If an entry for port 3000 would move from id A to id B and B already has
      // an entry for 3000, it stays on A.
      const bool taken = std::any_of(settings_.ports.begin(), settings_.ports.end(), [&](const Saved& other) {
        return other.machine == next->id && other.port == saved.port;
      });
      if (taken) continue;
      Saved before = saved;
      // Id and local port stay the same and the tunnel is not rebuilt; it picks up the new machine
      // at its next connection.
      saved.machine = next->id;
      saved = learned(std::move(saved), *next, hardware);
      changes.emplace_back(std::move(before), *next);
      changed = true;
    }
    if (changed) save();
  }
  for (const auto& [before, next] : changes) {
    std::int64_t localPort = before.localPort;
    services_.log.info(next.name + "이(가) 다시 등록해 포트 연결 대상을 바꿨어요: " + before.machine + " → " + next.id +
                       " (" + std::to_string(before.port) + " → 127.0.0.1:" + std::to_string(localPort) + ")");
  }
  // Only moved targets need a list here. A mere change of name was covered by the publish in
  // networkChanged(), as wireOf() takes names from the record first.
  if (!changes.empty()) publish();
}

}  // namespace varnel::kit
