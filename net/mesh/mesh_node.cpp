#include "net/mesh/mesh_node.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/async/detached_thread.h"
#include "base/base64.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "http/server/http_server.h"
#include "net/addresses.h"
#include "net/invite/enrollment.h"
#include "net/invite/invite.h"
#include "net/mesh/nebula_cert.h"
#include "net/mesh/nebula_config.h"
#include "net/mesh/nebula_engine.h"
#include "net/mesh/path_watch.h"
#include "net/window/splice.h"
#include "net/window/tunnel.h"
#include "net/window/window_proof.h"
#include "platform/process/process_spawner.h"

namespace varnel::net {

namespace fs = std::filesystem;
using base::WireJSON;

namespace {

constexpr std::string_view kNotJoined = "아직 합류하지 않았어요. 제어 PC의 초대 코드가 필요해요";
// How long a PC has to answer a look for a way to it: a tunnel nebula holds answers within a
// round trip, while a PC without one stays silent (nobody tells nebula where it is).
constexpr std::chrono::milliseconds kPathLimit{1500};

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string memberText(const WireJSON& record, std::string_view key) {
  const WireJSON* value = record[key];
  return value != nullptr && value->stringValue() != nullptr ? *value->stringValue() : "";
}

base::Result<void, std::string> writePrivate(const fs::path& path, const WireJSON& record) {
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  if (text.isError()) return std::string("JSON을 쓰지 못했어요");
  auto written = base::replaceFile(path, text.value(), base::FileAccess::Private);
  if (written.isError()) return path.string() + "을 쓰지 못했어요";
  return {};
}

// "host:port" → host and port; "localhost" is the IPv4 loopback.
std::pair<std::string, std::uint16_t> splitAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host == "localhost" || host.empty()) host = "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  return {host, static_cast<std::uint16_t>(port)};
}

std::vector<WindowPeer> windowPeers(const MeshStatus& status, const PathWatch& paths) {
  std::vector<WindowPeer> peers;
  for (const MeshPeer& peer : status.peers) {
    WindowPeer entry{.id = std::to_string(peer.id),
                     .hostname = peer.name,
                     .online = peer.online,
                     .os = peer.os,
                     .hardware = peer.hardware,
                     .windowKey = peer.window,
                     .noPath = paths.noPath(peer.id)};
    if (!peer.address.empty()) entry.ips.push_back(peer.address);
    peers.push_back(std::move(entry));
  }
  std::stable_sort(peers.begin(), peers.end(), [](const WindowPeer& a, const WindowPeer& b) {
    return std::tie(a.hostname, a.id) < std::tie(b.hostname, b.id);
  });
  return peers;
}

// The enrolled device and the control URL to poll: from the invite (enrolling now) or from
// what an earlier join saved.
base::Result<std::pair<EnrolledDevice, std::string>, std::string> resolveDevice(
    const MeshNodeOptions& options, platform::ProcessSpawner& spawner) {
  if (!options.invite.empty()) {
    auto invite = Invite::parse(options.invite);
    if (invite.isError()) return invite.error();
    auto saved = saveControlFile(options.dir, {invite.value().controlURL, invite.value().localURL});
    if (saved.isError()) return saved.error();
    NebulaCert certs(spawner, "nebula-cert");
    auto device = enrollDevice(invite.value(), options.dir, options.hostname, "Linux",
                               options.hardware, certs);
    if (device.isError()) return device.error().text;
    if (auto kept = saveEnrolledDevice(options.dir, device.value()); kept.isError())
      return kept.error();
    const std::string url =
        options.controlURL.empty() ? invite.value().controlURL : options.controlURL;
    return std::pair{device.releaseValue(), url};
  }
  auto control = loadControlFile(options.dir);
  if (control.isError()) return control.error();
  auto device = loadEnrolledDevice(options.dir);
  if (device.isError()) return device.error();
  const std::string url =
      options.controlURL.empty() ? control.value().controlURL : options.controlURL;
  return std::pair{device.releaseValue(), url};
}

// Runs `bind` again while the mesh address is not on the TUN device yet (nebula reports
// its interface active a moment before the address can be bound), for at most 10 s.
template <class Bind>
auto untilAddressReady(Bind bind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto bound = bind();
    if (bound.isOk() || bound.error().code != EADDRNOTAVAIL ||
        std::chrono::steady_clock::now() >= deadline) {
      return bound;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The node list: peers, online states and hardware tags, and the blocklist. A long poll
// answers when the list changes (or after the server's hold): a peer coming online or
// saying bye is a change; one that vanished without a word goes offline only once its
// online window passes, so a full list every 15 s beside it keeps that state fresh. Any
// answer proves the control link open, any failure closes it until the next answer.
// Both followers run on threads nobody joins: a long poll in flight cannot be cut short,
// and a join that is ending must not wait out the server's hold.
struct NodeListFollow {
  NodeListFollow(std::shared_ptr<NebulaEngine> engine, EnrolledDevice device, std::string url,
                 std::function<bool(const std::vector<std::string>&)> writeConfig)
      : engine(std::move(engine)),
        device(std::move(device)),
        url(std::move(url)),
        writeConfig(std::move(writeConfig)) {}

  const std::shared_ptr<NebulaEngine> engine;
  const EnrolledDevice device;
  const std::string url;
  const std::string run = randomToken(12);  // names this run's polls and its bye
  const std::function<bool(const std::vector<std::string>&)> writeConfig;

  std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;               // guarded by mutex
  NodeListOrder order;                 // guarded by mutex
  std::vector<std::string> blocklist;  // guarded by mutex
  std::chrono::steady_clock::time_point answeredAt =
      std::chrono::steady_clock::now();  // guarded by mutex

  void stop() {
    {
      std::lock_guard guard(mutex);
      stopping = true;
    }
    stopped.notify_all();
  }
  // Waits up to `duration`; true once stopping.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock guard(mutex);
    return stopped.wait_for(guard, duration, [&] { return stopping; });
  }
  // Whether any poll answered within `window`.
  bool answeredWithin(std::chrono::seconds window) {
    std::lock_guard guard(mutex);
    return std::chrono::steady_clock::now() - answeredAt <= window;
  }
  // An answer or a failure; nothing changes once stopping (the engine is closed then).
  void take(base::Result<NodeList, Failure>& list) {
    std::lock_guard guard(mutex);
    if (stopping) return;
    engine->setControlLink(list.isOk());
    if (list.isError()) {
      order.failed();
      return;
    }
    answeredAt = std::chrono::steady_clock::now();
    if (!order.apply(list.value().version)) return;
    std::vector<MeshPeer> peers;
    for (MeshPeer& peer : list.value().nodes) {
      if (peer.id != device.id) peers.push_back(std::move(peer));
    }
    engine->setPeers(std::move(peers));
    if (list.value().blocklist != blocklist) {
      blocklist = list.value().blocklist;
      if (writeConfig(blocklist)) engine->reload();
    }
  }
};

bool followNodeList(const std::shared_ptr<NodeListFollow>& follow) {
  // One whole list first, so that the peers and the link's state are known when the
  // watchdog takes its first sample and the window opens.
  auto first = pollNodes(follow->url, follow->device, 0, 5.0, follow->run);
  follow->take(first);
  auto longPolls = base::DetachedThread::start("node-list-poll", [follow] {
    std::int64_t version = 0;
    while (!follow->pause(std::chrono::milliseconds(0))) {
      // Held up to 25 s by the server; waiting longer tells a dead link from a held poll.
      auto list = pollNodes(follow->url, follow->device, version, 35.0, follow->run);
      follow->take(list);
      if (list.isOk()) {
        version = list.value().version;
        continue;
      }
      version = 0;  // the next poll answers at once with the whole list
      follow->pause(std::chrono::seconds(1));
    }
  });
  if (longPolls.isError()) return false;
  auto fullLists = base::DetachedThread::start("node-list-full", [follow] {
    while (!follow->pause(std::chrono::seconds(15))) {
      auto list = pollNodes(follow->url, follow->device, 0, 5.0, follow->run);
      follow->take(list);
    }
  });
  if (fullLists.isError()) {
    follow->stop();
    return false;
  }
  return true;
}

}  // namespace

base::Result<void, std::string> saveControlFile(const fs::path& dir, const ControlFile& file) {
  WireJSON record = WireJSON::object();
  record.set("controlURL", WireJSON::string(file.controlURL));
  if (!file.localURL.empty()) record.set("localURL", WireJSON::string(file.localURL));
  return writePrivate(dir / "control.json", record);
}

base::Result<ControlFile, std::string> loadControlFile(const fs::path& dir) {
  auto text = readWholeFile(dir / "control.json");
  if (!text) return std::string(kNotJoined);
  auto parsed = WireJSON::parse(*text);
  if (parsed.isError()) return parsed.error().description();
  if (!parsed.value().isObject() || memberText(parsed.value(), "controlURL").empty())
    return std::string(kNotJoined);
  return ControlFile{memberText(parsed.value(), "controlURL"),
                     memberText(parsed.value(), "localURL")};
}

base::Result<void, std::string> saveEnrolledDevice(const fs::path& dir,
                                                   const EnrolledDevice& device) {
  WireJSON record = WireJSON::object();
  record.set("id", WireJSON::integer(static_cast<std::int64_t>(device.id)));
  record.set("address", WireJSON::string(device.address));
  record.set("group", WireJSON::string(device.group));
  record.set("lighthouse", WireJSON::string(device.lighthouse));
  WireJSON hosts = WireJSON::array();
  for (const auto& host : device.lighthouseHosts) hosts.push(WireJSON::string(host));
  record.set("lighthouseHosts", std::move(hosts));
  record.set("pollKey", WireJSON::string(base::base64UrlEncode(device.pollKey)));
  record.set("serverKey", WireJSON::string(base::base64UrlEncode(device.serverKey)));
  return writePrivate(dir / "device.json", record);
}

base::Result<EnrolledDevice, std::string> loadEnrolledDevice(const fs::path& dir) {
  auto text = readWholeFile(dir / "device.json");
  if (!text) return std::string(kNotJoined);
  auto parsed = WireJSON::parse(*text);
  if (parsed.isError()) return parsed.error().description();
  const WireJSON& record = parsed.value();
  const WireJSON* id = record["id"];
  auto pollKey = base::base64UrlDecode(memberText(record, "pollKey"));
  auto serverKey = base::base64UrlDecode(memberText(record, "serverKey"));
  if (id == nullptr || !id->integerValue() || !pollKey || !serverKey ||
      memberText(record, "address").empty()) {
    return std::string("저장된 기기 정보가 이상해요: ") + (dir / "device.json").string();
  }
  EnrolledDevice device{.id = static_cast<std::uint64_t>(*id->integerValue()),
                        .address = memberText(record, "address"),
                        .group = memberText(record, "group"),
                        .lighthouse = memberText(record, "lighthouse"),
                        .pollKey = *pollKey,
                        .serverKey = *serverKey,
                        .dir = dir};
  if (const WireJSON* hosts = record["lighthouseHosts"]; hosts != nullptr && hosts->isArray()) {
    for (const WireJSON& host : *hosts->arrayValue()) {
      if (host.isString()) device.lighthouseHosts.push_back(*host.stringValue());
    }
  }
  return device;
}

PeerCache::PeerCache(Read read, Clock now, std::chrono::milliseconds ttl)
    : read_(std::move(read)), now_(std::move(now)), ttl_(ttl) {}

base::Result<std::vector<WindowPeer>, std::string> PeerCache::snapshot(bool fresh) {
  const auto start = now_();
  {
    std::lock_guard guard(mutex_);
    if (!fresh && stored_ && start - at_ < ttl_) return peers_;
  }
  std::lock_guard refreshing(fetch_);
  {
    std::lock_guard guard(mutex_);
    if (stored_ && at_ >= start) return peers_;
  }
  auto read = read_();
  if (read.isError()) return read.error();
  store(read.value(), now_());
  return read;
}

void PeerCache::store(std::vector<WindowPeer> peers, std::chrono::steady_clock::time_point at) {
  std::lock_guard guard(mutex_);
  if (stored_ && at <= at_) return;
  peers_ = std::move(peers);
  at_ = at;
  stored_ = true;
}

bool controlAnswers(const std::string& controlURL) {
  std::string url = controlURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto target = urlHostPort(url);
  if (!target) return false;
  const std::size_t authority = url.find("://");
  const std::size_t path = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  const std::string prefix = path == std::string::npos ? "" : url.substr(path);
  auto answer =
      http::HTTPClient::send(target->first, target->second, "GET", prefix + "/health", {}, "", 3.0);
  return answer.isOk() && answer.value().status == 200;
}

namespace {

// The run itself; `restart` is set when the watchdog ended it.
base::Result<void, std::string> runMeshNodeOnce(const RunContext& context,
                                                const MeshNodeOptions& options, bool& restart) {
  if (options.secret.empty())
    return std::string("VARNEL_MESH_SECRET이 없어요. 노드가 띄울 때 넘겨요");
  if (auto loopback = checkLoopback(options.localAddr); loopback.isError()) return loopback.error();
  std::error_code error;
  fs::create_directories(options.dir, error);
  if (error) return options.dir.string() + " 폴더를 만들지 못했어요: " + error.message();
  ::chmod(options.dir.c_str(), 0700);
  const LogFunction log = options.log ? options.log : [](std::string_view) {};

  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) return spawner.error().text();
  auto resolved = resolveDevice(options, *spawner.value());
  if (resolved.isError()) return resolved.error();
  // The key this PC's connections to the others prove themselves with; its public half
  // reaches them through the node list.
  auto windowKey = loadWindowKey(options.dir);
  if (windowKey.isError()) return windowKey.error();
  EnrolledDevice enrolled = resolved.value().first;
  enrolled.windowKey = windowPublicText(*windowKey.value());
  const EnrolledDevice device = std::move(enrolled);
  const std::string controlURL = resolved.value().second;
  const std::string selfId = std::to_string(device.id);

  // A PC the control server has deleted still holds a valid certificate and would come up
  // on it; the server's refusal of its poll is what tells it that it is no longer a member.
  // Any other failure (an unreachable server) leaves it to come up on what it saved.
  if (auto member = pollNodes(controlURL, device, 0, 5.0);
      member.isError() && controlForgotDevice(member.error())) {
    return "기기 네트워크에 붙지 못했어요 (" + controlURL + "): " + member.error().text;
  }

  const fs::path config = options.dir / "nebula.yml";
  auto writeConfig = [config, device,
                      tunDevice = options.tunDevice](const std::vector<std::string>& blocklist) {
    return base::replaceFile(config,
                             nebulaConfigYAML(deviceNebulaConfig(device, blocklist, tunDevice)),
                             base::FileAccess::Private);
  };
  if (writeConfig({}).isError()) return std::string("nebula 설정을 쓰지 못했어요");
  std::shared_ptr<NebulaEngine> engine = NebulaEngine::create(
      *spawner.value(), {.program = options.nebulaProgram,
                         .guard = options.nebulaGuard,
                         .configPath = config,
                         .id = std::to_string(device.id),
                         .hostname = options.hostname,
                         .address = device.address,
                         .credentials = {options.dir / "host.key", options.dir / "host.crt"},
                         .log = log});
  if (auto up = engine->up(std::chrono::seconds(60)); up.isError()) {
    engine->close();
    return "기기 네트워크에 붙지 못했어요 (" + controlURL + "): " + up.error();
  }
  const MeshStatus first = engine->status();
  log("기기 네트워크에 붙었어요: " + options.hostname + " [" + device.address + "]");

  auto follow = std::make_shared<NodeListFollow>(
      engine, device, controlURL,
      [writeConfig](const std::vector<std::string>& list) { return writeConfig(list).isOk(); });
  if (!followNodeList(follow)) {
    engine->close();
    return std::string("기기 목록을 따라갈 스레드를 만들지 못했어요");
  }

  // The ways to the other PCs while the link is down, looked at in each of the watchdog's
  // samples before its state is kept: whoever reads the link down from /status finds them.
  auto paths = std::make_shared<PathWatch>(
      [port = static_cast<std::uint16_t>(options.nodePort)](const std::vector<std::string>& addresses) {
        return meshPathsAnswer(addresses, port, kPathLimit);
      });
  // The control-link watchdog, on the node-list link's health.
  ControlWatcher watcher({.link =
                              [engine, follow, paths] {
                                MeshHealth health = engine->health();
                                // A poll stuck in a connect that a dead uplink swallows fails
                                // nothing, while a live link answers at least every 15 s.
                                if (!follow->answeredWithin(std::chrono::seconds(20))) {
                                  health.inMapPoll = false;
                                }
                                paths->linkRead(health.inMapPoll, engine->status().peers);
                                return health;
                              },
                          .reachable = [controlURL] { return controlAnswers(controlURL); },
                          .selfHeal = options.selfHeal,
                          .log = log,
                          .onChange = options.onControl});
  std::atomic<bool> restartAsked = false;
  std::string restartText;  // written before restartAsked is set
  std::thread watchdog([&] {
    if (auto asked = watcher.run()) {
      restartText = std::move(*asked);
      restartAsked = true;
    }
  });
  auto shutDown = [&] {
    watcher.stop();
    watchdog.join();
    follow->stop();
    engine->close();
  };

  const WhoisFunction whois =
      [engine](const std::string& address) -> base::Result<PeerIdentity, std::string> {
    auto peer = engine->whois(address);
    if (!peer) return std::string("기기 정보가 없어요");
    return PeerIdentity{std::to_string(peer->id), peer->name, peer->window};
  };
  const DialFunction dial = [](const std::string& host, std::uint16_t port, double seconds) {
    return dialTCP(host, port, seconds);
  };
  const auto [nodeHost, nodePort] = splitAddress(options.nodeAddr);
  (void)nodeHost;

  std::unique_ptr<http::HTTPServer> inbound;
  if (!options.nodeAddr.empty()) {
    auto started = untilAddressReady([&]() -> http::SocketResult<std::uint16_t> {
      inbound = std::make_unique<http::HTTPServer>(
          http::HTTPServer::Options{.host = device.address,
                                    .port = static_cast<std::uint16_t>(options.nodePort)},
          inboundHandler({.nodeAddress = options.nodeAddr,
                          .secret = options.secret,
                          .selfId = selfId,
                          .windowKey = windowKey.value(),
                          .whois = whois,
                          .log = log,
                          .dial = dial}));
      return inbound->start();
    });
    if (started.isError()) {
      inbound.reset();
      shutDown();
      return started.error().description();
    }
  }

  auto peerCache = std::make_shared<PeerCache>(
      [engine, paths]() -> base::Result<std::vector<WindowPeer>, std::string> {
        return windowPeers(engine->status(), *paths);
      },
      [] { return std::chrono::steady_clock::now(); });
  LocalWindow window{
      .secret = options.secret,
      .peerPort = options.nodePort,
      .tunnelPort = options.tunnelPort,
      .status = [engine, peerCache, paths, &watcher]() -> base::Result<WindowStatus, std::string> {
        const auto at = std::chrono::steady_clock::now();
        MeshStatus status = engine->status();
        WindowStatus answer{.id = status.id,
                            .hostname = status.hostname,
                            .ips = status.addresses,
                            .peers = windowPeers(status, *paths),
                            .control = controlStateJSON(watcher.current())};
        peerCache->store(answer.peers, at);
        return answer;
      },
      .peers = [peerCache](bool fresh) { return peerCache->snapshot(fresh); },
      .logout = [engine]() { return engine->logout(); },
      .shares = options.shares,
      .dial = dial,
      .log = log,
      .selfId = selfId,
      .windowKey = windowKey.value(),
  };
  const auto [localHost, localPort] = splitAddress(options.localAddr);
  auto windowServer = std::make_unique<http::HTTPServer>(
      http::HTTPServer::Options{.host = localHost, .port = localPort}, window.handler());
  auto windowStarted = windowServer->start();
  if (windowStarted.isError()) {
    windowServer.reset();
    inbound.reset();
    shutDown();
    return "로컬 창구(" + options.localAddr +
           ")를 열지 못했어요: " + windowStarted.error().description();
  }
  const std::uint16_t boundPort = windowStarted.value();

  std::shared_ptr<http::Socket> tunnelListener;
  std::thread tunnelThread;
  std::atomic<bool> tunnelEnded = false;
  std::string tunnelError;
  if (options.tunnelPort > 0) {
    auto listened = untilAddressReady([&] {
      return http::Socket::listen(device.address, static_cast<std::uint16_t>(options.tunnelPort),
                                  64);
    });
    if (listened.isError()) {
      windowServer.reset();
      inbound.reset();
      shutDown();
      return listened.error().description();
    }
    tunnelListener = listened.releaseValue();
    // The node and the local window trust the loopback; a tunnel into them would let a
    // peer act as if it sat at this PC.
    TunnelServer tunnel{.whois = whois,
                        .log = log,
                        .refusedPorts = {nodePort, boundPort},
                        .selfId = selfId,
                        .windowKey = windowKey.value()};
    tunnelThread = std::thread([&, tunnel] {
      auto ended = tunnel.serve(tunnelListener);
      tunnelError = ended.description();
      tunnelEnded = true;
    });
  }

  const std::string local = localHost + ":" + std::to_string(boundPort);
  log("로컬 창구: " + local);
  if (options.onReady) {
    options.onReady({.local = local,
                     .id = std::to_string(device.id),
                     .hostname = options.hostname,
                     .ips = first.addresses.empty() ? std::vector<std::string>{device.address}
                                                    : first.addresses});
  }

  while (!context.waitFor(std::chrono::milliseconds(250))) {
    if (tunnelEnded || restartAsked) break;
  }
  const bool asked = restartAsked && !context.cancelled();
  const bool failed = !asked && tunnelEnded && !context.cancelled();
  if (context.cancelled()) {
    // A clean stop: members see this PC offline now, not once its online window has passed.
    // No poll starts after this; one still on the way carries this run's name, which the
    // bye outlasts.
    follow->stop();
    if (auto said = sayBye(controlURL, device, follow->run, 2.0); said.isError()) {
      log("제어 서버에 끝낸다고 알리지 못했어요: " + said.error().text);
    }
  }
  windowServer.reset();
  if (tunnelListener) tunnelListener->close();
  if (tunnelThread.joinable()) tunnelThread.join();
  inbound.reset();
  shutDown();
  if (asked) {
    restart = true;
    return restartText;
  }
  if (failed) return "포트 연결 창구가 닫혔어요: " + tunnelError;
  return {};
}

}  // namespace

base::Result<void, MeshRunFailure> runMeshNode(const RunContext& context,
                                               const MeshNodeOptions& options) {
  bool restart = false;
  auto ran = runMeshNodeOnce(context, options, restart);
  if (ran.isError()) return MeshRunFailure{ran.error(), restart};
  return {};
}

}  // namespace varnel::net
