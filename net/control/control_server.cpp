/*
 * Runs a mesh control server from start to shutdown, and holds the client call that asks a running
 * one for an invite. serveControl prepares keys, certificates and the store in one folder, brings
 * up the nebula lighthouse, then the HTTP services and the cleanup thread, and blocks until its
 * context is cancelled. The request handlers, the cleanup thread and the management API share one
 * ControlNetwork, which must outlive them. The server leaves its admin address and secret in
 * admin.json, and requestInvite reads that file to reach the admin endpoint.
 */
#include "net/control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/date.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/text/hex.h"
#include "http/client/http_client.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "net/addresses.h"
#include "net/control/control_network.h"
#include "net/control/manage/manage_api.h"
#include "net/control/workers.h"
#include "net/mesh/nebula_config.h"
#include "net/mesh/nebula_engine.h"
#include "platform/secure_random.h"

namespace varnel::net {

using base::WireJSON;
namespace fs = std::filesystem;

namespace {

// Wall-clock time, not steady time, because invite expiry is written out as a date and the cleanup
// baseline is derived from it.
std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Binds and closes the TCP and UDP ports, so a port in use is reported before anything starts.
base::Result<void, Failure> checkPorts(const std::string& tcp, const std::string& udp) {
  // Gives an empty string on success and the reason otherwise. Nothing is listened on or kept
  // open: the bind alone tells whether the port can be taken.
  auto bindPort = [](const std::string& address, int type) -> std::string {
    auto split = splitHostPort(address);
    auto port = portOf(address);
    if (!split || !port) return "주소가 이상해요";
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(*port);
    // An address such as ":8443" has an empty host and means every IPv4 interface. Host names are
    // not resolved here; inet_pton accepts dotted IPv4 only.
    std::string host = split->first.empty() ? "0.0.0.0" : split->first;
    if (::inet_pton(AF_INET, host.c_str(), &bound.sin_addr) != 1) {
      ::close(fd);
      return "IPv4 주소가 아니에요";
    }
    int yes = 1;
    // On Linux this lets the probe bind while old connections of the port are still in TIME_WAIT,
    // so a quick restart is not refused; a live listener still makes bind fail. UDP has no such
    // state, and there the option could hide a port already in use.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    std::string error;
    // The text is taken before close, which may change errno.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) error = std::strerror(errno);
    ::close(fd);
    return error;
  };
  if (std::string error = bindPort(tcp, SOCK_STREAM); !error.empty()) {
    return Failure{"조정 서버 포트(" + tcp + ")를 열지 못했어요: " + error};
  }
  if (std::string error = bindPort(udp, SOCK_DGRAM); !error.empty()) {
    return Failure{"STUN 포트(" + udp + ")를 열지 못했어요: " + error};
  }
  return {};
}

// Keys keep the order in which they were set. A value that cannot be written becomes an empty
// object, so callers always get JSON text.
std::string jsonText(const WireJSON& value) {
  auto text = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : "{}";
}

// Replies carry invites and per-device node lists, so no-store keeps caches from holding them or
// answering a poll with an old list.
http::HTTPServer::Response jsonResponse(std::string body, int status = 200) {
  http::HTTPServer::Response response{.status = status, .body = std::move(body)};
  response.headers["Content-Type"] = "application/json";
  response.headers["Cache-Control"] = "no-store";
  return response;
}

// In bytes: a body of 16384 is accepted, one of 16385 gets a 413.
constexpr std::size_t kMaxEnrollBody = 16 * 1024;
// How long a /nodes request may stay open without a change before it is answered anyway.
constexpr auto kPollHold = std::chrono::seconds(25);

}  // namespace

// The order of the steps matters: ports are checked before keys are made, keys exist before the
// lighthouse that uses them, and the lighthouse is up before devices can enroll. Cancelling the
// context is a normal end and gives success; a part that cannot start gives a Failure with text
// meant for the user.
base::Result<void, Failure> serveControl(RunContext& context, const ServerOptions& options) {
  auto log = [&](std::string_view line) {
    if (options.log) options.log(line);
  };
  // Used with the non-throwing filesystem calls. Later removals reuse it and ignore the outcome,
  // since a file that was not there is fine; finish writes to it too.
  std::error_code error;
  fs::path dir = fs::absolute(options.dir, error);
  fs::create_directories(dir, error);
  if (error) return Failure{"제어 폴더를 만들지 못했어요: " + error.message()};
  ::chmod(dir.c_str(), 0700);

  // In public mode the URL is not known until the exposure exists, so serverURL holds an empty
  // string until then. In the other modes a URL that cannot be resolved ends the start here.
  const bool isPublic = options.serverURL == "public";
  auto serverURL = isPublic ? base::Result<std::string, Failure>(std::string())
                            : resolveURL(options.serverURL, options.listenAddr);
  if (serverURL.isError()) return serverURL.releaseError();
  // The address on the local network, worked out in every mode. Its failure is not fatal: the uses
  // below check isOk and go on without it.
  auto localCandidate = resolveURL("auto", options.listenAddr);
  // So far only the folder has been made, so a port conflict ends the start without leaving a
  // certificate authority or a database behind.
  TRY(checkPorts(options.listenAddr, options.stunAddr));
  auto listenSplit = splitHostPort(options.listenAddr);
  auto listenPort = portOf(options.listenAddr);
  auto stunPort = portOf(options.stunAddr);
  auto stunSplit = splitHostPort(options.stunAddr);
  // The split and port values are dereferenced from here on without further checks, so both
  // addresses must have parsed.
  if (!listenSplit || !listenPort) return Failure{"듣는 주소가 이상해요: " + options.listenAddr};
  if (!stunPort || !stunSplit) return Failure{"STUN 주소가 이상해요: " + options.stunAddr};

  // The public exposure: the router forwards both ports for as long as the server runs.
  std::unique_ptr<Exposure> exposure;
  std::string localURL;
  if (isPublic) {
    // The options are const, so the settings are copied before being moved into the exposure.
    PublicSettings settings = options.publicSettings;
    auto exposed = Exposure::expose(std::move(settings), *listenPort, *stunPort);
    if (exposed.isError()) return exposed.releaseError();
    exposure = exposed.releaseValue();
    // A cancel during the exposure is a normal stop: the forwarding is taken down and success
    // returned, before any key is made.
    if (context.cancelled()) {
      exposure->close();
      return {};
    }
    serverURL = exposure->url(*listenPort);
    // Devices at home reach the lighthouse by its address there, and invites carry it.
    auto publicHost = urlHostPort(serverURL.value());
    auto localHost = localCandidate.isOk() ? urlHostPort(localCandidate.value()) : std::nullopt;
    // Set only when the two hosts differ. With the same host in both URLs a second one would add
    // nothing, and localURL stays empty.
    if (publicHost && localHost && publicHost->first != localHost->first) localURL = localCandidate.value();
  }

  auto spawner = platform::ProcessSpawner::create();
  if (spawner.isError()) return Failure{"프로세스를 시작할 수 없어요: " + spawner.error().text()};
  NebulaCert certs(*spawner.value(), options.nebulaCert);
  fs::path caCert = dir / "ca.crt";
  fs::path caKey = dir / "ca.key";
  // Certificate and key are only usable as a pair, so if either is missing the other is removed
  // and both are made anew. Certificates signed by an earlier authority do not verify under a new
  // one, so an existing pair must be kept across starts.
  if (!fs::exists(caCert) || !fs::exists(caKey)) {
    fs::remove(caCert, error);
    fs::remove(caKey, error);
    if (auto made = certs.makeCA(caCert, caKey, "Varnel"); made.isError()) return Failure{made.error()};
  }
  fs::path lighthouseKey = dir / "lighthouse.key";
  fs::path lighthousePub = dir / "lighthouse.pub";
  fs::path lighthouseCert = dir / "lighthouse.crt";
  // The same pair rule as for the authority, but a new lighthouse key costs nothing: its
  // certificate is signed again below in any case.
  if (!fs::exists(lighthouseKey) || !fs::exists(lighthousePub)) {
    fs::remove(lighthouseKey, error);
    fs::remove(lighthousePub, error);
    if (auto made = certs.keygen(lighthouseKey, lighthousePub); made.isError()) return Failure{made.error()};
  }
  // The certificate is issued afresh at each start from the current authority and public key, so
  // it matches them even if one was just remade.
  fs::remove(lighthouseCert, error);
  if (auto made = certs.sign({.caCert = caCert, .caKey = caKey, .name = "lighthouse",
                              .cidr = "100.64.0.1/10", .groups = {"lighthouse"},
                              .publicKey = lighthousePub, .outCert = lighthouseCert});
      made.isError()) {
    return Failure{made.error()};
  }
  // Loaded only now, because on a first start the two files were made a few steps above.
  auto signer = NebulaSigner::load(caCert, caKey);
  if (signer.isError()) return signer.releaseError();
  auto serverKey = ServerKey::loadOrCreate(dir / "server.key");
  if (serverKey.isError()) return serverKey.releaseError();
  auto store = ControlStore::open(dir / "db.sqlite");
  if (store.isError()) return store.releaseError();
  auto baseline = cleanupSince(dir, nowMilliseconds());
  if (baseline.isError()) return Failure{"기기 정리 기준을 정하지 못했어요: " + baseline.error().text};

  // Devices reach the lighthouse at the host of each URL they know, on nebula's UDP port.
  std::vector<std::string> lighthouseHosts;
  // The server URL comes first, then the local one. An unresolved local candidate becomes an empty
  // string, which has no host and is skipped. The URL's own port is replaced: a server on 8443
  // with the default stunAddr gives "host:3478". When both URLs name the same host, it is listed
  // once.
  for (const std::string& url : {serverURL.value(), localCandidate.isOk() ? localCandidate.value() : std::string()}) {
    auto hostPort = urlHostPort(url);
    if (!hostPort) continue;
    std::string host = hostPort->first + ":" + std::to_string(*stunPort);
    if (std::find(lighthouseHosts.begin(), lighthouseHosts.end(), host) == lighthouseHosts.end()) {
      lighthouseHosts.push_back(host);
    }
  }

  fs::path lighthouseConfig = dir / "lighthouse.yml";
  std::unique_ptr<NebulaEngine> lighthouse;
  // Guards the lighthouse pointer and the rewriting of its configuration, since a blocklist change
  // can come from a worker thread while the engine is being created.
  std::mutex lighthouseMutex;
  // Writes the whole configuration each time; only the blocklist varies between calls. With the
  // tun device disabled the lighthouse itself carries no traffic as a mesh member and only helps
  // others find and reach each other.
  auto writeLighthouse = [&](const std::vector<std::string>& blocklist) {
    NebulaConfig config{.caPath = caCert.string(), .certPath = lighthouseCert.string(),
                        .keyPath = lighthouseKey.string(), .blocklist = blocklist,
                        .amLighthouse = true,
                        .listenHost = stunSplit->first.empty() ? "0.0.0.0" : stunSplit->first,
                        .listenPort = *stunPort, .amRelay = true, .tunDisabled = true};
    return base::replaceFile(lighthouseConfig, nebulaConfigYAML(config), base::FileAccess::Private);
  };
  // Stays null until the lighthouse is up, which makes the blocklist callback do nothing during
  // the start. The callback cannot name the network directly as it is part of its construction.
  ControlNetwork* networkPointer = nullptr;
  ControlNetwork network({.store = store.value().get(), .certs = &certs, .signer = signer.value().get(),
                          .serverKey = serverKey.value().get(), .caCert = caCert, .caKey = caKey,
                          .workFolder = dir, .serverURL = serverURL.value(), .localURL = localURL,
                          .lighthouseHosts = lighthouseHosts, .baseline = baseline.value(),
                          .now = nowMilliseconds,
                          .onBlocklistChanged = [&] {
                            std::lock_guard lock(lighthouseMutex);
                            if (networkPointer == nullptr || !lighthouse) return;
                            // The engine reloads only after a successful write; if the write fails
                            // it keeps running on the configuration it has.
                            if (writeLighthouse(networkPointer->blocklist()).isOk()) lighthouse->reload();
                          }});
  // The engine below is given this path, so the file must exist with the current blocklist before
  // it starts.
  if (auto written = writeLighthouse(network.blocklist()); written.isError()) {
    return Failure{"설정을 쓰지 못했어요: " + written.error().text()};
  }
  {
    std::lock_guard lock(lighthouseMutex);
    lighthouse = NebulaEngine::create(*spawner.value(),
                                      {.program = options.nebula, .configPath = lighthouseConfig,
                                       .id = "lighthouse", .hostname = "lighthouse",
                                       .log = [&](std::string_view line) {
                                         // nebula's info lines (handshakes, tunnels) are its own
                                         // business; warnings and errors are ours to show.
                                         if (line.find("level=info") != std::string_view::npos) return;
                                         log("nebula: " + std::string(line));
                                       }});
  }
  // The HTTP service starts only after this succeeds, so no device is enrolled while the
  // lighthouse it would be sent to is down.
  if (auto up = lighthouse->up(std::chrono::seconds(20)); up.isError()) {
    return Failure{"조정 서버를 만들지 못했어요: " + up.error()};
  }
  networkPointer = &network;

  // Runs the handlers that call into the network, as a poll may be held for 25 seconds. Jobs hold
  // the network by reference and their connection by shared pointer, so finish must drain them
  // before the network goes away.
  Workers workers;
  // The enrollment and node-list service, on the address other devices use.
  http::HTTPServer service(
      {.host = listenSplit->first.empty() ? "0.0.0.0" : listenSplit->first, .port = *listenPort},
      [&](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
        // Answered in place, without a worker, so held polls cannot delay the readiness check.
        if (request.path == "/health" && request.method == "GET") {
          return connection->respond(jsonResponse("{\"ok\":true}\n"));
        }
        if (request.path == "/enroll" && request.method == "POST") {
          if (request.body.size() > kMaxEnrollBody) {
            return connection->respond(http::HTTPServer::Response::text("요청이 너무 커요", 413));
          }
          return workers.run([&network, connection, body = std::move(request.body)] {
            auto reply = network.enroll(body);
            if (reply.isOk()) return connection->respond(jsonResponse(reply.value()));
            // A refusal is the device's problem and gives 403; everything else is the server's and
            // gives 500. The node-list and leaving requests follow the same rule.
            int status = reply.error().kind == NetworkError::Kind::Refused ? 403 : 500;
            connection->respond(http::HTTPServer::Response::text(reply.error().text, status));
          });
        }
        if (request.path == "/nodes" && request.method == "GET") {
          return workers.run([&network, &context, connection, query = std::move(request.query)] {
            auto node = network.checkPoll(query);
            if (node.isError()) {
              int status = node.error().kind == NetworkError::Kind::Refused ? 403 : 500;
              return connection->respond(http::HTTPServer::Response::text(node.error().text, status));
            }
            // A missing or unreadable version counts as 0, so the poll is answered as soon as the
            // network's version is above 0. With version=7, the request is held while the network
            // is at 7 and answered at once if it is at 8.
            std::int64_t seen = 0;
            try {
              seen = std::stoll(query.at("version"));
            } catch (...) {
            }
            auto run = query.find("run");
            // Paired with pollEnded below. A refused poll returns before this point, so it is
            // never counted as started.
            network.pollStarted(node.value(), run == query.end() ? std::string() : run->second);
            auto deadline = std::chrono::steady_clock::now() + kPollHold;
            // Wakes at each change, at the deadline, or when the server stops.
            while (network.version() <= seen && std::chrono::steady_clock::now() < deadline &&
                   !context.cancelled() && !connection->hasHungUp()) {
              // Each wait is cut to at most 500 ms, because a cancelled context or a closed
              // connection is only noticed by the loop condition. The deadline still wins when it
              // is nearer.
              network.waitForChange(seen, std::min(deadline, std::chrono::steady_clock::now() +
                                                                 std::chrono::milliseconds(500)));
            }
            // The second argument tells a device that dropped its connection from one whose poll
            // ran to its end.
            network.pollEnded(node.value().id, connection->hasHungUp());
            // The reply is built after the wait, so it shows the current list. It is sent at the
            // deadline too, even if nothing changed.
            connection->respond(jsonResponse(network.pollReply(node.value(), query.at("nonce"))));
          });
        }
        if (request.path == "/bye" && request.method == "POST") {
          return workers.run([&network, connection, query = std::move(request.query)] {
            auto left = network.leaving(query);
            if (left.isOk()) return connection->respond(jsonResponse("{}\n"));
            int status = left.error().kind == NetworkError::Kind::Refused ? 403 : 500;
            connection->respond(http::HTTPServer::Response::text(left.error().text, status));
          });
        }
        // A known path with another method ends up here as well: GET /enroll gives 404.
        connection->respond(http::HTTPServer::Response::text("없는 경로예요", 404));
      });
  // Can still fail although checkPorts passed, since the port was released in between and another
  // process may have taken it.
  if (auto started = service.start(); started.isError()) {
    return Failure{"조정 서버 포트(" + options.listenAddr + ")를 열지 못했어요: " +
                   started.error().description()};
  }

  // The admin endpoint: loopback only, behind a fresh secret in admin.json.
  std::string adminSecret = base::text::hexEncoded(platform::secureRandomBytes(32));
  // Port 0 lets the system pick a free port; start returns it, and clients learn it from
  // admin.json.
  http::HTTPServer admin({.host = "127.0.0.1", .port = 0, .timeouts = {.head = 5}},
                         [&](std::shared_ptr<http::HTTPConnection> connection,
                             http::HTTPServer::Request request) {
                           if (request.path != "/invite") {
                             return connection->respond(http::HTTPServer::Response::text("없는 경로예요", 404));
                           }
                           if (request.method != "POST") {
                             return connection->respond(http::HTTPServer::Response::text("허용되지 않는 메서드예요", 405));
                           }
                           auto header = request.headers.find("x-varnel-admin");
                           // Header names are case-insensitive in HTTP; requestInvite sends this
                           // one as X-Varnel-Admin. The comparison takes constant time so its
                           // duration does not tell how much of a guess was right.
                           if (header == request.headers.end() || !constantTimeEqual(header->second, adminSecret)) {
                             return connection->respond(http::HTTPServer::Response::text("권한이 없어요", 403));
                           }
                           // A missing and an empty user both mean "varnel".
                           std::string user = request.query.count("user") ? request.query["user"] : "";
                           if (user.empty()) user = "varnel";
                           workers.run([&network, connection, user] {
                             auto made = network.invite(user, std::chrono::hours(24));
                             if (made.isError()) {
                               // requestInvite relies on the 400: it shows the body of that status
                               // to the user as the reason.
                               int status = made.error().kind == NetworkError::Kind::BadUser ? 400 : 500;
                               return connection->respond(http::HTTPServer::Response::text(made.error().text, status));
                             }
                             WireJSON answer = WireJSON::object();
                             answer.set("expires", WireJSON::string(base::Date::fromMilliseconds(
                                 static_cast<double>(made.value().expires)).iso8601Milliseconds()));
                             answer.set("invite", WireJSON::string(made.value().code));
                             connection->respond(jsonResponse(jsonText(answer)));
                           });
                         });
  auto adminPort = admin.start();
  if (adminPort.isError()) return Failure{"관리 창구를 열지 못했어요: " + adminPort.error().description()};
  WireJSON adminInfo = WireJSON::object();
  adminInfo.set("addr", WireJSON::string("127.0.0.1:" + std::to_string(adminPort.value())));
  adminInfo.set("secret", WireJSON::string(adminSecret));
  // Written after the admin endpoint has started, because only then is the port known.
  if (auto written = base::replaceFile(dir / "admin.json", jsonText(adminInfo) + "\n", base::FileAccess::Private);
      written.isError()) {
    return Failure{"admin.json을 쓰지 못했어요: " + written.error().text()};
  }

  std::unique_ptr<ManageServer> manage;
  if (!options.manageListen.empty()) {
    // The management API is off when no address is given, and never starts without a token.
    if (options.manageToken.empty()) return Failure{"관리 API에는 관리 비밀이 필요해요"};
    auto started = ManageServer::start(options.manageListen, options.manageToken, network);
    if (started.isError()) return started.releaseError();
    manage = started.releaseValue();
  }

  // The cleanup loop: the first pass one period after the start.
  RunContext cleanupStop;
  // Once this thread runs, every return must go through finish: destroying a std::thread that was
  // not joined ends the process.
  std::thread cleanup([&] {
    while (!cleanupStop.waitFor(options.cleanupEvery)) {
      auto [cleaned, errors] = network.cleanup();
      for (const CleanedNode& node : cleaned) {
        // A reason other than the first two is logged as a signed-out device.
        const char* phrase = node.reason == "replaced"     ? "같은 PC를 다시 설정하기 전 등록을"
                             : node.reason == "superseded" ? "다시 로그인하기 전 등록을"
                                                           : "로그아웃한 기기를";
        log(std::string(phrase) + " 지웠어요: " + node.hostname + " (기기 ID " + std::to_string(node.id) + ")");
      }
      // Errors are logged and the loop goes on, so a failed pass is tried again one period later.
      if (!errors.empty()) log("기기를 정리하지 못했어요: " + errors);
      auto [count, inviteErrors] = network.cleanupInvites();
      if (!inviteErrors.empty()) {
        log("지난 초대를 정리하지 못했어요: " + inviteErrors);
      } else if (count > 0) {
        log("기한이 지난 초대 " + std::to_string(count) + "개를 지웠어요");
      }
    }
  });

  // The one way out once everything runs. Outside forwarding goes first; then the cleanup thread
  // is joined and the servers stop, so no new work arrives while the workers drain. The lighthouse
  // is closed after them, because their jobs can still change the blocklist and reload it.
  // Removing admin.json makes requestInvite report that no server is running.
  auto finish = [&](base::Result<void, Failure> result) -> base::Result<void, Failure> {
    if (exposure) exposure->close();
    cleanupStop.cancel();
    cleanup.join();
    service.stop();
    admin.stop();
    manage.reset();
    workers.drain();
    lighthouse->close();
    fs::remove(dir / "admin.json", error);
    return result;
  };

  // Ready once the service answers its own health check.
  std::string healthHost = listenSplit->first.empty() || listenSplit->first == "0.0.0.0"
                               ? std::string("127.0.0.1")
                               : listenSplit->first;
  auto waitUntil = std::chrono::steady_clock::now() + options.healthWait;
  for (;;) {
    // True means the context was cancelled during the pause, which ends the start as a normal
    // stop.
    if (context.waitFor(std::chrono::milliseconds(100))) return finish({});
    auto answer = http::HTTPClient::send(healthHost, *listenPort, "GET", "/health", {}, "", 1.0);
    if (answer.isOk() && answer.value().status == 200) break;
    // Checked after the request, so at least one attempt is made even with a healthWait of zero.
    // The message divides to whole seconds: 30000 ms reads "30s".
    if (std::chrono::steady_clock::now() >= waitUntil) {
      return finish(Failure{"조정 서버가 " + std::to_string(options.healthWait.count() / 1000) +
                            "s 안에 답하지 않았어요"});
    }
  }
  // Called on the thread that called serveControl, so a callback that blocks also delays the
  // reaction to a cancel.
  if (options.onReady) {
    ServeReady ready{.url = serverURL.value(),
                     .localURL = localCandidate.isOk() ? localCandidate.value() : serverURL.value()};
    if (exposure) {
      ready.mapped = exposure->mapped();
      ready.loopback = exposure->loopback(serverURL.value());
    }
    options.onReady(ready);
  }
  context.wait();
  return finish({});
}

// Finds the server through admin.json and posts to its admin endpoint. An empty user sends no
// query, leaving the default to the server.
base::Result<RequestedInvite, Failure> requestInvite(const fs::path& dir, const std::string& user) {
  std::ifstream in(dir / "admin.json");
  if (!in) return Failure{"이 기기에서 제어 서버가 돌고 있지 않아요"};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = WireJSON::parse(text);
  // These pointers refer into parsed, which must stay alive while they are used. Unparsable text
  // gives null for both and fails below like a missing field.
  const WireJSON* addr = parsed.isOk() ? parsed.value()["addr"] : nullptr;
  const WireJSON* secret = parsed.isOk() ? parsed.value()["secret"] : nullptr;
  if (addr == nullptr || secret == nullptr || !addr->isString() || !secret->isString()) {
    return Failure{"admin.json을 읽지 못했어요"};
  }
  auto hostPort = splitHostPort(*addr->stringValue());
  auto port = portOf(*addr->stringValue());
  if (!hostPort || !port) return Failure{"admin.json을 읽지 못했어요"};
  std::string target = "/invite";
  if (!user.empty()) {
    target += "?user=";
    // Percent-encodes byte by byte all but the unreserved URL characters: "a b" becomes "a%20b",
    // and a two-byte UTF-8 letter becomes two escapes. The byte must be unsigned, as isalnum is
    // undefined for negative values and %02X would print them with extra digits.
    for (unsigned char c : user) {
      if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '~') {
        target += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the closing null.
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        target += escaped;
      }
    }
  }
  auto answer = http::HTTPClient::send(hostPort->first, *port, "POST", target,
                                       {{"X-Varnel-Admin", *secret->stringValue()}}, "", 10.0);
  if (answer.isError()) return Failure{"제어 서버에 닿지 못했어요: " + answer.error().description()};
  const auto& response = answer.value();
  if (response.status == 400) {
    // The server's own explanation of a bad user name, cut to 512 bytes and without trailing white
    // space.
    std::string body = response.body.substr(0, 512);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    return Failure{body};
  }
  auto reply = WireJSON::parse(response.body);
  const WireJSON* invite = reply.isOk() ? reply.value()["invite"] : nullptr;
  const WireJSON* expires = reply.isOk() ? reply.value()["expires"] : nullptr;
  // Other refusals, such as a 403, have a plain text body that does not parse as JSON; they end
  // here with their status in the message.
  if (response.status != 200 || invite == nullptr || expires == nullptr || !invite->isString() ||
      !expires->isString()) {
    return Failure{"초대 코드를 받지 못했어요 (HTTP " + std::to_string(response.status) + ")"};
  }
  return RequestedInvite{*invite->stringValue(), *expires->stringValue()};
}

}  // namespace varnel::net
