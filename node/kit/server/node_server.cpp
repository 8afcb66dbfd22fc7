#include "node/kit/server/node_server.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "base/async/blocking.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/grapheme.h"
#include "base/text/pieces.h"
#include "base/text/whitespace.h"
#include "http/server/http_connection.h"
#include "http/server/response_stream.h"
#include "node/core/fileaccess/attachment_pull.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/net/admin_login.h"
#include "node/kit/net/file_relay.h"
#include "node/kit/node/node.h"
#include "node/kit/server/client_route.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/port_route.h"
#include "node/wire/net/power_info.h"
#include "node/wire/message/net_command.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/net/wire_net_invite.h"
#include "node/kit/server/file_route.h"
#include "node/kit/fonts/terminal_font_route.h"
#include "node/kit/mcp/mcp_route.h"
#include "node/kit/gates/gated_tools.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/remote/node_tools.h"
#include "node/kit/hooks/hook_route.h"
#include "node/kit/server/origin_check.h"
#include "node/kit/server/screen_route.h"
#include "node/kit/shell/shell_command.h"
#include "platform/instance/node_info.h"

namespace varnel::kit {

namespace fs = std::filesystem;
using base::WireJSON;

namespace {

// The other PC whose files a file request asks for, read as a pull reads its machine (this
// PC's node id, its network id or "local" stay here; another node id is the network's
// machine of that host); nothing for this PC, no machine, or no file route.
std::optional<std::string> otherMachine(const http::HTTPServer::Request& request,
                                        const ServerServices& node) {
  if (!FileRelay::isFileRoute(request)) return std::nullopt;
  const auto machine = request.query.find("machine");
  if (machine == request.query.end() || machine->second.empty()) return std::nullopt;
  return core::AttachmentPull::source(machine->second, node.identity().id, node.net.current());
}

// Answers are written in declaration order; a value that cannot be written is a failure
// of ours, never an empty 200.
NodeServer::Response json(const WireJSON& value) {
  base::WriteOptions options;
  options.keyOrder = base::KeyOrder::AsWritten;
  auto bytes = base::writeJson(value, options);
  if (bytes.isError())
    return NodeServer::Response::text("답을 만들지 못했어요: " + bytes.error().message, 500);
  NodeServer::Response response;
  response.status = 200;
  response.headers["Content-Type"] = "application/json";
  response.body = bytes.releaseValue();
  return response;
}

WireJSON pairResponse(const Pairing::Paired& paired, const platform::NodeIdentity& identity) {
  WireJSON object = WireJSON::object();
  object.set("token", WireJSON::string(paired.token));
  object.set("deviceID", WireJSON::string(paired.device.id.text()));
  object.set("nodeID", WireJSON::string(identity.id.text()));
  object.set("nodeName", WireJSON::string(identity.name));
  return object;
}

std::string extensionOf(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// The pool lane of a caller known by a name (its address, another PC's id) rather than an id
// of ours; never the node's own lane 0.
base::PoolLane namedLane(std::string_view caller) {
  return base::PoolLane{std::hash<std::string_view>{}(caller) | 1u};
}

// A caller past its bound of open requests: it may try again shortly, once some have ended.
NodeServer::Response busy() {
  NodeServer::Response response = NodeServer::Response::text(NodeServer::tooManyRequests, 503);
  response.headers["Retry-After"] = "1";
  return response;
}

}  // namespace

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view piece : base::text::nonEmptyPieces(path, '/')) out.emplace_back(piece);
  return out;
}

// The handlers' state, shared by the server and every handler still running.
struct NodeServer::Routes {
  // The node's parts, not owned: handlers run on the node's own executor, which lets every
  // one of them end before the node goes. Owning it here could make a handler ending on that
  // executor drop the last reference, destroying the node on its own thread.
  ServerServices node;
  std::string adminSecret;
  std::optional<fs::path> webDirectory;  // resolved
  base::BlockingPool& pool;
  platform::LogLines log;
  // The agents' tools (/mcp/<route id>).
  std::shared_ptr<MCPHost> tools;

  // Requests with blocking work open per caller (by lane): counted on the node's actor, and
  // on the reactor for the file reads it starts itself.
  std::unique_ptr<std::mutex> openLock = std::make_unique<std::mutex>();
  std::map<std::uint64_t, int> openByCaller;  // guarded by openLock
  // A caller's place among its open requests, given back when the handler holding it ends
  // (any thread).
  class Admission {
   public:
    Admission(Routes& routes, base::PoolLane lane) : routes_(&routes), lane_(lane) {}
    Admission(Admission&& other) noexcept
        : routes_(std::exchange(other.routes_, nullptr)), lane_(other.lane_) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (!routes_) return;
      std::lock_guard held(*routes_->openLock);
      auto open = routes_->openByCaller.find(lane_.key);
      if (--open->second == 0) routes_->openByCaller.erase(open);
    }
    base::PoolLane lane() const { return lane_; }

   private:
    Routes* routes_;
    base::PoolLane lane_;
  };
  // The caller's lane for a request's blocking work: another PC of the mesh, a share guest
  // (by its account), the admin, a paired device (by the device its token names), or before
  // any of these the remote address. Nothing when the caller has `kCallerRequests` open already.
  std::optional<Admission> admit(const Request& request, const std::optional<std::string>& remoteAddress);

  base::Task<void> serve(std::shared_ptr<http::HTTPConnection> connection, Request request);
  // On the reactor: a paired device's read of a file of this PC, started from here (the
  // actor's turn came before its first byte, a thread woken more than nginx's one); false,
  // with nothing done, for every other request, which `serve` takes.
  bool readFileFromReactor(const std::shared_ptr<Routes>& self, const std::shared_ptr<http::HTTPConnection>& connection,
                           const Request& request);
  base::Task<Response> api(const Request& request, const std::vector<std::string>& segments,
                           const std::optional<std::string>& remoteAddress);
  base::Task<void> staticFile(std::shared_ptr<http::HTTPConnection> connection, Request request,
                              base::PoolLane lane);
  // A request carrying this run's mesh mark, or a paired device's token in "authorization"
  // ("Bearer " and the token), else in the query item "token".
  bool devicePaired(const Request& request) const;
  // How far a file route reads for this request: another PC's request (its mesh mark) in the
  // shell scope ("scope=shell", its copies) reads as that PC, from the user's home folder,
  // anywhere while shells from other devices are allowed, else the roots and what this PC
  // granted that PC; every other request reads as this PC's clients do. On the actor.
  core::FileReach fileReach(const Request& request) const;
  // The device whose token the request carries ("authorization", else the query's "token").
  std::optional<Pairing::Device> pairedDevice(const Request& request) const;
  // Blocking (file writes): run through offThread.
  Response pair(const Request& request);
  Response appToken(const Request& request);
  // GET /api/admin/devices and POST /api/admin/unpair {"device": id or name}.
  Response devices() const;
  Response unpair(const Request& request);
  // POST /api/admin/net/<action>: the body as a network command, run by the supervisor;
  // the request waits for its outcome (no thread waits: the handler is suspended).
  base::Task<Response> netAdmin(const Request& request, std::string action);

  // Where a web-app request leads: a file with its head, or a finished answer.
  struct Target {
    std::optional<Response> answer;
    fs::path file;
    std::uint64_t size = 0;
    Response head;
  };
  // Blocking (stat, canonical paths): run through offThread.
  Target staticTarget(const Request& request) const;
};

NodeServer::NodeServer(const NodeOwner& node, std::string adminSecret,
                       std::optional<fs::path> webDirectory, base::BlockingPool& pool,
                       platform::LogLines log)
    : NodeServer(servicesOf(node.share()), std::move(adminSecret), std::move(webDirectory), pool,
                 std::move(log)) {
  node_ = node.share();
}

NodeServer::NodeServer(const NodeProgram& node, std::string adminSecret,
                       std::optional<fs::path> webDirectory, base::BlockingPool& pool,
                       platform::LogLines log)
    : NodeServer(node.owner(), std::move(adminSecret), std::move(webDirectory), pool, std::move(log)) {}

NodeServer::NodeServer(Services services, std::string adminSecret,
                       std::optional<fs::path> webDirectory, base::BlockingPool& pool,
                       platform::LogLines log)
    : routes_(std::make_shared<Routes>(Routes{
          .node = services,
          .adminSecret = std::move(adminSecret),
          .webDirectory = webDirectory ? resolved(*webDirectory) : std::nullopt,
          .pool = pool,
          .log = std::move(log),
          .tools = std::make_shared<GatedTools>(std::make_shared<NodeTools>(NodeTools::Services{
                                                    .executor = services.executor,
                                                    .runSecret = services.hookToken,
                                                    .desk = services.remote}),
                                                services.gates)})) {}

namespace {

// A node's action while the node is there, `gone` once it is not. The share is held for the
// action's own run only; letting the node go waits for it.
template <typename T>
base::Task<T> whileThere(std::weak_ptr<Node> weak, std::function<base::Task<T>(Node&)> action,
                         T gone) {
  std::shared_ptr<Node> node = weak.lock();
  if (!node) co_return gone;
  base::Task<T> running = action(*node);
  co_return co_await running;
}

base::Task<void> whileThere(std::weak_ptr<Node> weak, std::function<base::Task<void>(Node&)> action) {
  std::shared_ptr<Node> node = weak.lock();
  if (!node) co_return;
  base::Task<void> running = action(*node);
  co_await running;
}

}  // namespace

NodeServer::Services NodeServer::servicesOf(const std::shared_ptr<Node>& node) {
  const std::weak_ptr<Node> weak = node->weak_from_this();
  const NodeAreas& areas = node->areas();
  return Services{
      // The node's own handle, not the owner's: a route that locks it and lets go last ends
      // the node off the route's thread.
      .alive = weak,
      .executor = node->executor(),
      .clock = areas.clock,
      .reactor = areas.reactor,
      .mark = areas.mark,
      .pairing = areas.pairing,
      .hookToken = areas.hookToken,
      .identity = [weak] {
        auto there = weak.lock();
        return there ? there->identity() : platform::NodeIdentity{};
      },
      .environment = node->configuration().environment,
      .sessions = areas.sessions,
      .clientDesk = areas.clientDesk,
      .terminals = areas.terminals,
      .files = areas.files,
      .power = areas.power,
      .books = areas.books,
      .terminalFonts = areas.terminalFonts,
      .screen = areas.screen,
      .hookLanes = areas.hooks.lanes(),
      .net = *areas.net,
      .netWeakly = areas.net,
      .relays = areas.relays,
      .sharedNodeRefused = [weak](const std::string& machine) {
        if (auto there = weak.lock()) there->areas().received.sharedNodeRefusedFromAnyThread(machine);
      },
      .sharedNode = [nodes = areas.received.nodes()](const std::string& machine) { return nodes->has(machine); },
      .remote = areas.remote,
      .gates = areas.gates,
      .sessionCounts = [weak] {
        return whileThere<SessionCounts>(weak, [](Node& there) { return there.sessionCounts(); }, {});
      },
      .rename = [weak](std::string name) {
        return whileThere<Node::Rename>(
            weak, [name = std::move(name)](Node& there) { return there.renameNode(name); },
            Node::Rename{Node::RenameOutcome::SaveFailed, {}});
      },
      .importWorkspaces = [weak](core::WorkspaceList list) {
        return whileThere<WorkspaceImportResult>(
            weak,
            [list = std::move(list)](Node& there) {
              const NodeAreas& parts = there.areas();
              return importWorkspaces(WorkspaceImportPlace{.executor = there.executor(),
                                                           .hub = parts.sessions.weak_from_this(),
                                                           .dataDirectory = there.folders().dataDirectory,
                                                           .log = parts.log},
                                      list);
            },
            WorkspaceImportResult{});
      },
      .start = [weak](std::uint16_t port) {
        return whileThere(weak, [port](Node& there) { return there.start(port); });
      },
      .stop = [weak] { return whileThere(weak, [](Node& there) { return there.stop(); }); },
      .ports = areas.ports};
}

// Closing the server closes its connections: handlers still streaming see their streams
// closed and end; what they hold is shared, so nothing waits here.
NodeServer::~NodeServer() { server_.reset(); }

std::optional<fs::path> NodeServer::bundledWebDirectory(const std::optional<fs::path>& program) {
  if (!program) return std::nullopt;
  fs::path folder = program->parent_path();
  for (const fs::path& candidate : {folder / "web", folder.parent_path() / "Resources" / "web"}) {
    std::error_code error;
    if (fs::is_regular_file(candidate / "index.html", error)) return resolved(candidate);
  }
  return std::nullopt;
}

std::string NodeServer::webType(std::string_view extension) {
  const std::string ext = base::text::asciiLowercased(extension);
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/manifest+json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [name, type] : types)
    if (ext == name) return type;
  return "application/octet-stream";
}

base::Result<std::uint16_t> NodeServer::start(const std::string& host, std::uint16_t port) {
  http::HTTPServer::Options options;
  options.host = host;
  options.port = port;
  options.timeouts.head = 10;
  options.timeouts.bodyIdle = 30;
  // What a client does not read then waits in its socket's own queue, where the terminals'
  // watermarks see it, rather than in megabytes of kernel buffer; large enough to keep a
  // distant client's link busy (the kernel doubles it).
  options.limits.sendBuffer = kClientSendBuffer;
  options.limits.fileSendBuffer = kFileSendBuffer;
  // One clock for the node and its connections' deadlines.
  options.clock = &routes_->node.clock;
  options.failureLog = [log = routes_->log](std::string_view line) { log.error(std::string(line)); };
  // A hook's cap is far below the server's and comes before its other checks: a body past
  // it is refused from its head, before megabytes of it are read.
  options.bodyCap = [](std::string_view method, std::string_view path) -> const http::HTTPServer::BodyCap* {
    return isHookRoute(method, path) ? &hookBodyCap() : nullptr;
  };
  routes_->node.executor.setFailureLog(
      [log = routes_->log](std::string_view line) { log.error(std::string(line)); });
  // Known once bound; until then no browser origin counts as the node's own.
  auto own = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto server = std::make_unique<http::HTTPServer>(
      options,
      [this, own, routed = http::HTTPServer::onExecutor(
                 routes_->node.executor,
                 [routes = routes_](std::shared_ptr<http::HTTPConnection> connection,
                                    Request request) {
                   return routes->serve(std::move(connection), std::move(request));
                 })](std::shared_ptr<http::HTTPConnection> connection, Request request) {
        // A page of another web site may open a WebSocket or post to any address its
        // browser reaches; whatever token or mark it sends, it never acts on this node.
        if (OriginCheck::refused(request, own->load()))
          return connection->respond(Response::text(OriginCheck::refusal, 403));
        // Clients stay on the reactor and the node's actor for their whole life.
        if (isClientRoute(request)) return openClientRoute(routes_->node, connection, request);
        // Hooks and status lines are answered on the reactor; their lanes reach the actor.
        if (isHookRoute(request))
          return openHook(routes_->node.hookLanes, routes_->node.hookToken, routes_->node.reactor,
                          *routes_->node.executor.blockingPool(), connection, std::move(request));
        if (routes_->readFileFromReactor(routes_, connection, request)) return;
        routed(std::move(connection), std::move(request));
      });
  auto bound = server->start();
  if (bound.isError())
    return base::Error::fromErrno(bound.error().operation, bound.error().code);
  own->store(bound.value());
  server_ = std::move(server);
  base::blocking(routes_->node.executor, routes_->node.start(bound.value()));
  return bound.value();
}

void NodeServer::stop() {
  if (server_) server_->stop();
  base::blocking(routes_->node.executor, routes_->node.stop());
}

base::Task<void> NodeServer::Routes::serve(std::shared_ptr<http::HTTPConnection> connection,
                                           Request request) {
  std::vector<std::string> segments = pathSegments(request.path);
  if (request.method == "GET" && segments == std::vector<std::string>{"vnc"}) {
    connection->respond(Response::text(
        "이 PC는 이제 영상 원격 화면만 써요. 보는 쪽 Varnel Code를 업데이트해 주세요", 410));
    co_return;
  }
  if (isScreenRoute(request)) {
    ScreenGate::MeshPeerOf meshPeer = [&mark = node.mark](const ScreenGate::Headers& headers)
        -> std::optional<ScreenMeshPeer> {
      auto peer = mark.peer(headers);
      if (!peer) return std::nullopt;
      return ScreenMeshPeer{peer->id, peer->name};
    };
    // Named: GCC 12 destroys the temporaries of an awaited call twice.
    auto serving = serveScreen(node, std::move(connection), std::move(request), std::move(meshPeer));
    co_await serving;
    co_return;
  }
  if (MCPRoute::matches(segments)) {
    // The agents' tools serve the agents on this PC only.
    if (node.mark.peer(request.headers)) {
      connection->respond(Response::text(forbidden, 401));
      co_return;
    }
    co_await MCPRoute::serve(std::move(connection), std::move(request), segments[1], tools,
                             std::string(platform::NodeInfo::version));
    co_return;
  }
  // Another PC's files are that PC's, through the device network's window: never this PC's
  // file of the same path.
  if (auto other = otherMachine(request, node)) {
    std::string machine = std::move(*other);
    const auto admitted = admit(request, connection->remoteAddress());
    if (!admitted) {
      connection->respond(busy());
      co_return;
    }
    // A named task: GCC 12 destroys the temporaries of an awaited call twice.
    auto relaying = FileRelay::relay(
        FileRelay::Services{
            .pool = pool,
            .lane = admitted->lane(),
            .mark = node.mark,
            .authenticate = [&pairing = node.pairing](const std::string& token) {
              return pairing.authenticate(token).has_value();
            },
            .network = [&net = node.net] { return net.current(); },
            .window = [&net = node.net] { return net.window(); }},
        std::move(connection), std::move(request), std::move(machine));
    co_await relaying;
    co_return;
  }
  // A read of a file, ranged or whole, is streamed in pieces rather than held in memory.
  if (request.method == "GET" && segments == std::vector<std::string>{"api", "files", "content"} &&
      devicePaired(request)) {
    const auto admitted = admit(request, connection->remoteAddress());
    if (!admitted) {
      connection->respond(busy());
      co_return;
    }
    auto streaming = streamFileContent(node.files, pool, admitted->lane(), connection, request, fileReach(request));
    if (co_await streaming) co_return;
  }
  if (!segments.empty() && segments[0] == "api") {
    const std::vector<std::string> rest(segments.begin() + 1, segments.end());
    Response response = co_await api(request, rest, connection->remoteAddress());
    connection->respond(response);
    co_return;
  }
  if (request.method == "GET" || request.method == "HEAD") {
    const auto admitted = admit(request, connection->remoteAddress());
    if (!admitted) {
      connection->respond(busy());
      co_return;
    }
    auto serving = staticFile(std::move(connection), std::move(request), admitted->lane());
    co_await serving;
    co_return;
  }
  connection->respond(Response::text(noRoute, 404));
}

bool NodeServer::Routes::readFileFromReactor(const std::shared_ptr<Routes>& self,
                                             const std::shared_ptr<http::HTTPConnection>& connection,
                                             const Request& request) {
  if (request.method != "GET" || !request.query.contains("path")) return false;
  if (pathSegments(request.path) != std::vector<std::string>{"api", "files", "content"}) return false;
  // Another PC's request (its reach is the actor's books') and one naming a machine (maybe
  // another PC's file, through the device network) go the actor's way.
  if (request.query.contains("machine") || node.mark.peer(request.headers)) return false;
  if (!pairedDevice(request)) return false;
  auto admitted = admit(request, connection->remoteAddress());
  if (!admitted) {
    connection->respond(busy());
    return true;
  }
  // The caller's place is given back once the answer is sent or cut, the routes kept until then.
  struct Held {
    std::shared_ptr<Routes> routes;
    Admission admission;
  };
  const base::PoolLane lane = admitted->lane();
  startFileContent(node.files, pool, node.executor, lane, connection, request,
                   std::make_shared<Held>(Held{self, std::move(*admitted)}));
  return true;
}

bool NodeServer::adminAllowed(const Request& request, const std::optional<std::string>& remoteAddress,
                              std::string_view secret, const MeshMark& mark, bool markedMayPass) {
  if (!remoteAddress || !remoteAddress->starts_with("127.")) return false;
  if (!markedMayPass && mark.peer(request.headers)) return false;
  auto header = request.headers.find("x-varnel-admin");
  if (header == request.headers.end()) return false;
  return AdminSecret::matches(header->second, secret);
}

std::optional<NodeServer::Routes::Admission> NodeServer::Routes::admit(
    const Request& request, const std::optional<std::string>& remoteAddress) {
  base::PoolLane lane;
  if (auto peer = node.mark.peer(request.headers)) {
    lane = namedLane("peer " + peer->id);
  } else if (auto guest = node.mark.guest(request.headers)) {
    // Guests come through the relay helper on 127.0.0.1: by address they would share a lane
    // with one another and with this PC's browser.
    lane = namedLane("guest " + guest->account);
  } else if (NodeServer::adminAllowed(request, remoteAddress, adminSecret, node.mark)) {
    lane = namedLane("admin");
  } else if (auto device = pairedDevice(request)) {
    lane = base::PoolLane::of(device->id);
  } else {
    lane = namedLane("address " + remoteAddress.value_or(""));
  }
  std::lock_guard held(*openLock);
  int& open = openByCaller[lane.key];
  if (open >= kCallerRequests) return std::nullopt;
  ++open;
  return Admission(*this, lane);
}

std::optional<Pairing::Device> NodeServer::Routes::pairedDevice(const Request& request) const {
  std::optional<std::string> token;
  if (auto header = request.headers.find("authorization");
      header != request.headers.end() && header->second.starts_with("Bearer ")) {
    token = header->second.substr(7);
  } else if (auto query = request.query.find("token"); query != request.query.end()) {
    token = query->second;
  }
  if (!token) return std::nullopt;
  return node.pairing.authenticate(*token);
}

core::FileReach NodeServer::Routes::fileReach(const Request& request) const {
  const auto peer = node.mark.peer(request.headers);
  const auto scope = request.query.find("scope");
  if (!peer || scope == request.query.end() || scope->second != "shell") return core::FileReach::screen();
  return core::FileReach::fromPeer(node.books.shellsAllowed(), ShellCommand::home(node.environment), peer->id);
}

bool NodeServer::Routes::devicePaired(const Request& request) const {
  // Another PC of the user, or the owner's browser through the relay.
  if (node.mark.peer(request.headers)) return true;
  return pairedDevice(request).has_value();
}

base::Task<NodeServer::Response> NodeServer::Routes::api(
    const Request& request, const std::vector<std::string>& segments,
    const std::optional<std::string>& remoteAddress) {
  using Segments = std::vector<std::string>;
  const std::string& method = request.method;
  if (method == "GET" && segments == Segments{"info"}) {
    platform::NodeIdentity identity = node.identity();
    WireJSON info = WireJSON::object();
    info.set("nodeID", WireJSON::string(identity.id.text()));
    info.set("name", WireJSON::string(identity.name));
    info.set("os", WireJSON::string(std::string(platform::NodeInfo::os)));
    info.set("version", WireJSON::string(std::string(platform::NodeInfo::version)));
    info.set("protocolVersion", WireJSON::integer(platform::NodeInfo::protocolVersion));
    co_return json(info);
  }
  if (method == "POST" && segments == Segments{"pair"}) {
    const auto admitted = admit(request, remoteAddress);
    if (!admitted) co_return busy();
    auto pairing = base::offThread(pool, admitted->lane(), [this, &request] { return pair(request); });
    co_return co_await pairing;
  }
  if (method == "GET" && segments == Segments{"power", "info"}) {
    // A paired device's token, or this run's mesh mark, admits.
    if (!devicePaired(request)) co_return Response::text(powerNotPaired, 401);
    // The stored list is read under the power hub's own lock.
    co_return json(wire::wireEncode(wire::PowerInfo{.lan = node.power.lan()}, {}));
  }
  if (segments == Segments{"files", "font"}) {
    if (!devicePaired(request)) co_return Response::text(filesNotPaired, 401);
    // Reads and hashes the font file: on the pool, never on the node's actor.
    const auto admitted = admit(request, remoteAddress);
    if (!admitted) co_return busy();
    std::shared_ptr<TerminalFontCatalog> catalog = node.terminalFonts;
    auto answering = base::offThread(pool, admitted->lane(),
                                     [catalog, &request] { return terminalFontAnswer(*catalog, request); });
    co_return co_await answering;
  }

  if (segments.size() == 2 && segments[0] == "files" && isFileRouteAction(segments[1])) {
    if (!devicePaired(request)) co_return Response::text(filesNotPaired, 401);
    const auto admitted = admit(request, remoteAddress);
    if (!admitted) co_return busy();
    auto answering = fileRoute(node.files, pool, admitted->lane(), request, segments[1], fileReach(request));
    co_return co_await answering;
  }

  const bool netAction =
      method == "POST" && segments.size() == 3 && segments[0] == "admin" && segments[1] == "net";
  bool adminRow = (method == "POST" && segments == Segments{"admin", "pair-code"}) ||
                  (method == "GET" && segments == Segments{"admin", "sessions"}) ||
                  (method == "POST" && segments == Segments{"admin", "rename"}) ||
                  (method == "POST" && segments == Segments{"admin", "app-token"}) ||
                  (method == "GET" && segments == Segments{"admin", "devices"}) ||
                  (method == "POST" && segments == Segments{"admin", "unpair"}) ||
                  (method == "POST" && segments == Segments{"admin", "import"}) ||
                  (method == "GET" && segments == Segments{"admin", "net"}) || netAction;
  // Every method and action under /api/admin/ports passes the admin check first; what the
  // routes do not answer is a 404 there.
  const bool portsRow = node.ports && segments.size() >= 2 && segments.size() <= 3 &&
                        segments[0] == "admin" && segments[1] == "ports";
  adminRow = adminRow || portsRow;
  if (!adminRow) co_return Response::text(noAPI, 404);
  if (!NodeServer::adminAllowed(request, remoteAddress, adminSecret, node.mark,
                                segments[1] == "pair-code"))
    co_return Response::text(forbidden, 403);

  if (netAction) {
    auto commanding = netAdmin(request, segments[2]);
    co_return co_await commanding;
  }
  if (portsRow) {
    const auto admitted = admit(request, remoteAddress);
    if (!admitted) co_return busy();
    std::optional<std::string> action;
    if (segments.size() == 3) action = segments[2];
    auto answering = base::offThread(pool, admitted->lane(), [ports = node.ports, &request, action] {
      return portAdminAnswer(*ports, request.method, action, request.body);
    });
    co_return co_await answering;
  }
  if (segments[1] == "net") co_return json(wire::wireEncode(node.net.current(), {}));
  if (segments[1] == "pair-code") {
    WireJSON answer = WireJSON::object();
    answer.set("code", WireJSON::string(node.pairing.issueCode()));
    co_return json(answer);
  }
  if (segments[1] == "sessions") {
    SessionCounts counts = co_await node.sessionCounts();
    WireJSON answer = WireJSON::object();
    answer.set("running", WireJSON::integer(counts.running));
    answer.set("busy", WireJSON::integer(counts.busy));
    co_return json(answer);
  }
  if (segments[1] == "rename") {
    auto parsed = WireJSON::parse(request.body);
    const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
    if (!name || !name->stringValue()) co_return Response::text("이름(name)이 필요해요", 400);
    Node::Rename result = co_await node.rename(*name->stringValue());
    switch (result.outcome) {
      case Node::RenameOutcome::Invalid:
        co_return Response::text("이름은 1~40자로 적어 주세요.", 400);
      case Node::RenameOutcome::SaveFailed:
        co_return Response::text("이름을 저장하지 못했어요: " + result.cause, 500);
      case Node::RenameOutcome::Renamed:
        break;
    }
    WireJSON answer = WireJSON::object();
    answer.set("name", WireJSON::string(node.identity().name));
    co_return json(answer);
  }
  if (segments[1] == "import") {
    auto list = core::WorkspaceList::decode(request.body);
    if (list.isError()) co_return Response::text("워크스페이스 목록(workspaces.json)을 읽지 못했어요", 400);
    auto importing = node.importWorkspaces(list.releaseValue());
    const WorkspaceImportResult result = co_await importing;
    // Counts of workspaces that are not on disk would be a promise the next start breaks.
    if (result.saveFailure)
      co_return Response::text("가져온 워크스페이스 목록을 저장하지 못했어요: " + *result.saveFailure, 500);
    WireJSON answer = WireJSON::object();
    answer.set("workspaces", WireJSON::integer(result.workspaces));
    answer.set("sessions", WireJSON::integer(result.sessions));
    answer.set("skipped", WireJSON::integer(result.skipped));
    co_return json(answer);
  }
  if (segments[1] == "devices") co_return devices();
  const auto admitted = admit(request, remoteAddress);
  if (!admitted) co_return busy();
  if (segments[1] == "unpair") {
    // The removal writes devices.json: off the actor, in the admin's lane.
    auto removing = base::offThread(pool, admitted->lane(), [this, &request] { return unpair(request); });
    co_return co_await removing;
  }
  auto issuing = base::offThread(pool, admitted->lane(), [this, &request] { return appToken(request); });
  co_return co_await issuing;
}

namespace {

// The keys of the network admin body; a body that is empty, not an object, or holds one
// of them as anything but a string counts as a body with no keys. Other keys are ignored.
struct NetAdminBody {
  std::optional<std::string> invite, url, scope, stun;
};

NetAdminBody netAdminBody(const std::string& body) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return {};
  NetAdminBody out;
  for (auto [key, member] : {std::pair{"invite", &NetAdminBody::invite},
                             std::pair{"url", &NetAdminBody::url},
                             std::pair{"scope", &NetAdminBody::scope},
                             std::pair{"stun", &NetAdminBody::stun}}) {
    const WireJSON* value = parsed.value()[key];
    if (!value || value->isNull()) continue;
    if (!value->stringValue()) return {};
    out.*member = *value->stringValue();
  }
  return out;
}

}  // namespace

base::Task<NodeServer::Response> NodeServer::Routes::netAdmin(const Request& request,
                                                              std::string action) {
  const NetAdminBody body = netAdminBody(request.body);
  wire::NetCommand command;
  if (action == "join") {
    if (!body.invite) co_return Response::text("초대 코드(invite)가 필요해요", 400);
    command.value = wire::NetCommand::Join{.invite = *body.invite};
  } else if (action == "invite") {
    command.value = wire::NetCommand::Invite{};
  } else if (action == "login") {
    // The body holds the invite, the certificate and the sign-in's secrets: only the
    // command's type is logged.
    std::optional<AdminLogin> login = AdminLogin::decode(request.body);
    std::optional<wire::NetCommand> asked = login ? login->command() : std::nullopt;
    if (!asked) co_return Response::text("계정 정보(account, invite·network 또는 local)가 필요해요", 400);
    log.info("관리 API로 계정 로그인을 받았어요: " + std::string(asked->type()));
    command = std::move(*asked);
  } else if (action == "control") {
    command.value = wire::NetCommand::StartControl{
        .url = body.url,
        .scope = body.scope == "internet" ? wire::WireNet::Scope::Internet : wire::WireNet::Scope::Local,
        .stun = body.stun};
  } else {
    co_return Response::text(noAPI, 404);
  }
  auto performing = node.net.perform(std::move(command));
  const NetSupervisor::Outcome outcome = co_await performing;
  if (const auto* failure = std::get_if<NetSupervisor::Failure>(&outcome))
    co_return Response::text(failure->message, 409);
  const auto& reply = std::get<NetSupervisor::Reply>(outcome);
  if (reply.invite) co_return json(wire::wireEncode(*reply.invite, {}));
  co_return json(wire::wireEncode(node.net.current(), {}));
}

NodeServer::Response NodeServer::Routes::pair(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* code = parsed.isOk() ? parsed.value()["code"] : nullptr;
  const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
  if (!code || !code->stringValue() || (name && !name->isNull() && !name->stringValue()))
    return Response::text("코드가 필요해요", 400);
  std::string deviceName = name && name->stringValue() ? *name->stringValue() : "이름 없는 기기";
  std::string_view trimmed = base::text::trimming(*code->stringValue(), [](char32_t c) {
    return c == U' ' || c == U'\t';
  });
  auto paired = node.pairing.pair(trimmed, deviceName);
  if (paired.isError()) {
    const auto& failure = paired.error();
    switch (failure.kind) {
      case Pairing::FailureKind::NoCode:
        return Response::text("지금 유효한 코드가 없어요. 노드에서 새 코드를 받아 주세요.", 429);
      case Pairing::FailureKind::Expired:
        return Response::text("코드가 만료됐어요. 새 코드를 받아 주세요.", 429);
      case Pairing::FailureKind::WrongCode:
        return Response::text("코드가 맞지 않아요.", 401);
      case Pairing::FailureKind::TooManyAttempts:
        return Response::text("여러 번 틀려서 코드를 버렸어요. 새 코드를 받아 주세요.", 429);
      case Pairing::FailureKind::SaveFailed:
        log.error("짝지은 기기를 저장하지 못했어요: " + failure.cause);
        return Response::text("짝지은 기기를 저장하지 못했어요: " + failure.cause, 500);
    }
  }
  log.info("새 기기를 짝지었어요: " + paired.value().device.name);
  return json(pairResponse(paired.value(), node.identity()));
}

NodeServer::Response NodeServer::Routes::appToken(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* app = parsed.isOk() ? parsed.value()["app"] : nullptr;
  const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
  if (!app || !app->stringValue() || (name && !name->isNull() && !name->stringValue()))
    return Response::text("앱 이름(app)이 필요해요", 400);
  std::string trimmedApp(base::text::trimmingWhitespaceAndNewlines(*app->stringValue()));
  std::size_t length = base::text::graphemeCount(trimmedApp);
  if (length < 1 || length > 40) return Response::text("앱 이름(app)은 1~40자로 적어 주세요", 400);
  std::string given = name && name->stringValue() ? *name->stringValue() : "";
  auto issued = node.pairing.issueAppToken(given, trimmedApp);
  if (issued.isError()) {
    log.error("앱 토큰을 저장하지 못했어요: " + issued.error().cause);
    return Response::text("앱 토큰을 저장하지 못했어요: " + issued.error().cause, 500);
  }
  log.info("이 PC의 앱에 기기 토큰을 새로 줬어요: " + issued.value().device.name + " (" +
           trimmedApp + ")");
  return json(pairResponse(issued.value(), node.identity()));
}

NodeServer::Response NodeServer::Routes::devices() const {
  WireJSON list = WireJSON::array();
  for (const Pairing::Device& device : node.pairing.devices()) {
    WireJSON entry = WireJSON::object();
    entry.set("id", WireJSON::string(device.id.text()));
    entry.set("name", WireJSON::string(device.name));
    entry.set("pairedAt", WireJSON::string(device.pairedAt.iso8601()));
    if (device.app) entry.set("app", WireJSON::string(*device.app));
    list.push(std::move(entry));
  }
  WireJSON answer = WireJSON::object();
  answer.set("devices", std::move(list));
  return json(answer);
}

NodeServer::Response NodeServer::Routes::unpair(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* named = parsed.isOk() ? parsed.value()["device"] : nullptr;
  const std::string given =
      named && named->stringValue()
          ? std::string(base::text::trimmingWhitespaceAndNewlines(*named->stringValue()))
          : std::string();
  if (given.empty()) return Response::text("기기(device)가 필요해요", 400);
  // An id names one device; a name may be worn by several, and then says too little.
  const std::optional<base::Uuid> id = base::Uuid::parse(given);
  std::vector<Pairing::Device> found;
  for (const Pairing::Device& device : node.pairing.devices())
    if (id ? device.id == *id : device.name == given) found.push_back(device);
  if (found.empty()) return Response::text("그런 기기가 짝지어져 있지 않아요", 404);
  if (found.size() > 1) return Response::text("그 이름의 기기가 여럿이에요. id로 골라 주세요", 409);
  // The device's connections are closed by the pairing's listener, saved or not.
  auto removed = node.pairing.revoke(found.front().id);
  if (removed.isError()) {
    log.error("기기를 지운 목록을 저장하지 못했어요: " + removed.error().text());
    return Response::text("기기를 지운 목록을 저장하지 못했어요: " + removed.error().text(), 500);
  }
  log.info("짝지은 기기를 지웠어요: " + found.front().name);
  WireJSON answer = WireJSON::object();
  answer.set("id", WireJSON::string(found.front().id.text()));
  answer.set("name", WireJSON::string(found.front().name));
  return json(answer);
}

NodeServer::Routes::Target NodeServer::Routes::staticTarget(const Request& request) const {
  if (!webDirectory)
    return {.answer = Response::text(
                "Varnel Code 노드가 돌고 있어요. 화면 파일이 없어요 (--web <PWA 폴더>, 또는 실행 "
                "파일 옆 web 폴더).",
                404)};
  // A decoded NUL would cut the path short in the system calls below.
  if (request.path.find('\0') != std::string::npos) return {.answer = Response::text(noFile, 404)};
  std::string relative = request.path == "/" ? "index.html" : request.path;
  relative.erase(0, relative.find_first_not_of('/'));
  const std::string root = webDirectory->string();
  // Symbolic links are resolved before the containment test, so a link inside the folder
  // cannot hand out a file from outside it.
  auto candidate = resolved(*webDirectory / relative);
  if (!candidate || !candidate->string().starts_with(root + "/"))
    return {.answer = Response::text(noFile, 404)};
  fs::path served = *candidate;
  std::error_code error;
  if (!fs::is_regular_file(served, error)) {
    if (!extensionOf(served).empty()) return {.answer = Response::text(noFile, 404)};
    served = *webDirectory / "index.html";
  }
  const auto size = fs::file_size(served, error);
  if (error) return {.answer = Response::text(noFile, 404)};
  std::string inside = served.string().substr(root.size());  // begins with "/"
  Target target{.file = served, .size = size};
  target.head.status = 200;
  target.head.headers["Content-Type"] = webType(extensionOf(served));
  target.head.headers["Cache-Control"] = inside.find("/assets/") != std::string::npos
                                             ? "public, max-age=31536000, immutable"
                                             : "no-cache";
  return target;
}

// Streams the file in pieces read on the pool: the next piece is read only once the
// connection has sent nearly all of the last one, so memory per connection stays about
// two pieces whatever the client does. A file that shrinks meanwhile cuts the answer
// short (the connection closes); one that grows is sent up to the announced length.
base::Task<void> NodeServer::Routes::staticFile(std::shared_ptr<http::HTTPConnection> connection,
                                                Request request, base::PoolLane lane) {
  auto resolving = base::offThread(pool, lane, [this, &request] { return staticTarget(request); });
  Target target = co_await resolving;
  if (target.answer) {
    connection->respond(*target.answer);
    co_return;
  }
  if (request.method == "HEAD") {
    connection->respondStream(target.head, target.size, http::HTTPConnection::BodyFollows::No);
    co_return;
  }
  auto file = std::make_shared<std::ifstream>();
  auto opening = base::offThread(pool, lane, [file, path = target.file] {
    file->open(path, std::ios::binary);
    return file->is_open();
  });
  const bool opened = co_await opening;
  if (!opened) {
    connection->respond(Response::text(noFile, 404));
    co_return;
  }
  auto stream = connection->respondStream(target.head, target.size, http::HTTPConnection::BodyFollows::Yes);
  if (!stream) co_return;
  std::uint64_t left = target.size;
  while (left > 0) {
    auto reading = base::offThread(pool, lane, [file, left] {
      std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(left, filePiece)), '\0');
      file->read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(file->gcount()));
      return bytes;
    });
    // A named awaiter: GCC 12 destroys a temporary one in a loop before the pool job ends.
    std::string piece = co_await reading;
    if (piece.empty()) break;  // shorter than announced: end() below cuts the connection
    left -= piece.size();
    const bool more = co_await stream->write(std::move(piece));
    if (!more) co_return;
  }
  stream->end();
  auto closing = base::offThread(pool, lane, [file] { file->close(); });
  co_await closing;
}

}  // namespace varnel::kit
