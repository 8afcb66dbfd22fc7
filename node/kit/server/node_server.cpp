#include "node/kit/server/node_server.h"

#include "base/async/blocking.h"
#include "base/files/atomic_file.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/text/grapheme.h"
#include "base/text/pieces.h"
#include "base/text/whitespace.h"
#include "http/http_connection.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/client/screen_route.h"
#include "node/kit/fonts/terminal_font_route.h"
#include "node/kit/node/node_info.h"

namespace varnel::kit {

namespace fs = std::filesystem;
using base::WireJSON;

namespace {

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

WireJSON pairResponse(const Pairing::Paired& paired, const NodeIdentity& identity) {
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

}  // namespace

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view piece : base::text::nonEmptyPieces(path, '/')) out.emplace_back(piece);
  return out;
}

NodeServer::NodeServer(std::shared_ptr<Node> node, std::string adminSecret,
                       std::optional<fs::path> webDirectory, base::BlockingPool& pool,
                       LogLines log)
    : node_(std::move(node)),
      adminSecret_(std::move(adminSecret)),
      webDirectory_(webDirectory ? resolved(*webDirectory) : std::nullopt),
      pool_(pool),
      log_(std::move(log)) {}

NodeServer::~NodeServer() {
  if (server_) server_->stop();
  std::unique_lock lock(jobsLock_);
  jobsDone_.wait(lock, [&] { return jobs_ == 0; });
}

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
  auto server = std::make_unique<http::HTTPServer>(
      options, [this](std::shared_ptr<http::HTTPConnection> connection, Request request) {
        // Clients stay on the reactor and the node's actor for their whole life.
        if (isScreenRoute(request)) return openScreen(node_, connection, request);
        {
          std::lock_guard guard(jobsLock_);
          ++jobs_;
        }
        pool_.run([this, connection = std::move(connection), request = std::move(request)] {
          connection->respond(answer(request, connection->remoteAddress()));
          std::lock_guard guard(jobsLock_);
          if (--jobs_ == 0) jobsDone_.notify_all();
        });
      });
  auto bound = server->start();
  if (bound.isError())
    return base::Error::fromErrno(bound.error().operation, bound.error().code);
  server_ = std::move(server);
  base::blocking(node_->executor(), node_->start(bound.value()));
  return bound.value();
}

void NodeServer::stop() {
  if (server_) server_->stop();
  base::blocking(node_->executor(), node_->stop());
}

NodeServer::Response NodeServer::answer(const Request& request,
                                        const std::optional<std::string>& remoteAddress) {
  std::vector<std::string> segments = pathSegments(request.path);
  if (request.method == "GET" && segments == std::vector<std::string>{"vnc"})
    return Response::text(
        "이 PC는 이제 영상 원격 화면만 써요. 보는 쪽 Varnel Code를 업데이트해 주세요", 410);
  if (!segments.empty() && segments[0] == "api")
    return api(request, std::vector<std::string>(segments.begin() + 1, segments.end()),
               remoteAddress);
  if (request.method == "GET" || request.method == "HEAD") return staticFile(request);
  return Response::text(noRoute, 404);
}

bool NodeServer::devicePaired(const Request& request) {
  std::optional<std::string> token;
  if (auto header = request.headers.find("authorization");
      header != request.headers.end() && header->second.starts_with("Bearer ")) {
    token = header->second.substr(7);
  } else if (auto query = request.query.find("token"); query != request.query.end()) {
    token = query->second;
  }
  return token && node_->pairing().authenticate(*token).has_value();
}

NodeServer::Response NodeServer::terminalFont(const Request& request) {
  if (!devicePaired(request)) return Response::text(filesNotPaired, 401);
  return terminalFontAnswer(*node_->terminalFonts(), request);
}

bool NodeServer::adminAllowed(const Request& request,
                              const std::optional<std::string>& remoteAddress) const {
  if (!remoteAddress || !remoteAddress->starts_with("127.")) return false;
  auto header = request.headers.find("x-varnel-admin");
  if (header == request.headers.end()) return false;
  return AdminSecret::matches(header->second, adminSecret_);
}

NodeServer::Response NodeServer::api(const Request& request,
                                     const std::vector<std::string>& segments,
                                     const std::optional<std::string>& remoteAddress) {
  using Segments = std::vector<std::string>;
  const std::string& method = request.method;
  if (method == "GET" && segments == Segments{"info"}) {
    NodeIdentity identity = node_->identity();
    WireJSON info = WireJSON::object();
    info.set("nodeID", WireJSON::string(identity.id.text()));
    info.set("name", WireJSON::string(identity.name));
    info.set("os", WireJSON::string(std::string(NodeInfo::os)));
    info.set("version", WireJSON::string(std::string(NodeInfo::version)));
    info.set("protocolVersion", WireJSON::integer(NodeInfo::protocolVersion));
    return json(info);
  }
  if (method == "POST" && segments == Segments{"pair"}) return pair(request);
  if (segments == Segments{"files", "font"}) return terminalFont(request);

  bool adminRow = (method == "POST" && segments == Segments{"admin", "pair-code"}) ||
                  (method == "GET" && segments == Segments{"admin", "sessions"}) ||
                  (method == "POST" && segments == Segments{"admin", "rename"}) ||
                  (method == "POST" && segments == Segments{"admin", "app-token"});
  if (!adminRow) return Response::text(noAPI, 404);
  if (!adminAllowed(request, remoteAddress)) return Response::text(forbidden, 403);

  if (segments[1] == "pair-code") {
    WireJSON answer = WireJSON::object();
    answer.set("code", WireJSON::string(node_->pairing().issueCode()));
    return json(answer);
  }
  if (segments[1] == "sessions") {
    Node::SessionCounts counts = base::blocking(node_->executor(), node_->sessionCounts());
    WireJSON answer = WireJSON::object();
    answer.set("running", WireJSON::integer(counts.running));
    answer.set("busy", WireJSON::integer(counts.busy));
    return json(answer);
  }
  if (segments[1] == "rename") return rename(request);
  return appToken(request);
}

NodeServer::Response NodeServer::pair(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* code = parsed.isOk() ? parsed.value()["code"] : nullptr;
  const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
  if (!code || !code->stringValue() || (name && !name->isNull() && !name->stringValue()))
    return Response::text("코드가 필요해요", 400);
  std::string deviceName = name && name->stringValue() ? *name->stringValue() : "이름 없는 기기";
  std::string_view trimmed = base::text::trimming(*code->stringValue(), [](char32_t c) {
    return c == U' ' || c == U'\t';
  });
  auto paired = node_->pairing().pair(trimmed, deviceName);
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
        log_.error("짝지은 기기를 저장하지 못했어요: " + failure.cause);
        return Response::text("짝지은 기기를 저장하지 못했어요: " + failure.cause, 500);
    }
  }
  log_.info("새 기기를 짝지었어요: " + paired.value().device.name);
  return json(pairResponse(paired.value(), node_->identity()));
}

NodeServer::Response NodeServer::appToken(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* app = parsed.isOk() ? parsed.value()["app"] : nullptr;
  const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
  if (!app || !app->stringValue() || (name && !name->isNull() && !name->stringValue()))
    return Response::text("앱 이름(app)이 필요해요", 400);
  std::string trimmedApp(base::text::trimmingWhitespaceAndNewlines(*app->stringValue()));
  std::size_t length = base::text::graphemeCount(trimmedApp);
  if (length < 1 || length > 40) return Response::text("앱 이름(app)은 1~40자로 적어 주세요", 400);
  std::string given = name && name->stringValue() ? *name->stringValue() : "";
  auto issued = node_->pairing().issueAppToken(given, trimmedApp);
  if (issued.isError()) {
    log_.error("앱 토큰을 저장하지 못했어요: " + issued.error().cause);
    return Response::text("앱 토큰을 저장하지 못했어요: " + issued.error().cause, 500);
  }
  log_.info("이 PC의 앱에 기기 토큰을 새로 줬어요: " + issued.value().device.name + " (" +
            trimmedApp + ")");
  return json(pairResponse(issued.value(), node_->identity()));
}

NodeServer::Response NodeServer::rename(const Request& request) {
  auto parsed = WireJSON::parse(request.body);
  const WireJSON* name = parsed.isOk() ? parsed.value()["name"] : nullptr;
  if (!name || !name->stringValue()) return Response::text("이름(name)이 필요해요", 400);
  Node::Rename result = base::blocking(node_->executor(), node_->renameNode(*name->stringValue()));
  switch (result.outcome) {
    case Node::RenameOutcome::Invalid:
      return Response::text("이름은 1~40자로 적어 주세요.", 400);
    case Node::RenameOutcome::SaveFailed:
      return Response::text("이름을 저장하지 못했어요: " + result.cause, 500);
    case Node::RenameOutcome::Renamed:
      break;
  }
  WireJSON answer = WireJSON::object();
  answer.set("name", WireJSON::string(node_->identity().name));
  return json(answer);
}

NodeServer::Response NodeServer::staticFile(const Request& request) {
  if (!webDirectory_)
    return Response::text(
        "Varnel Code 노드가 돌고 있어요. 화면 파일이 없어요 (--web <PWA 폴더>, 또는 실행 파일 옆 "
        "web 폴더).",
        404);
  // A decoded NUL would cut the path short in the system calls below.
  if (request.path.find('\0') != std::string::npos) return Response::text(noFile, 404);
  std::string relative = request.path == "/" ? "index.html" : request.path;
  relative.erase(0, relative.find_first_not_of('/'));
  const std::string root = webDirectory_->string();
  // Symbolic links are resolved before the containment test, so a link inside the folder
  // cannot hand out a file from outside it.
  auto candidate = resolved(*webDirectory_ / relative);
  if (!candidate || !candidate->string().starts_with(root + "/"))
    return Response::text(noFile, 404);
  fs::path served = *candidate;
  std::error_code error;
  if (!fs::is_regular_file(served, error)) {
    if (!extensionOf(served).empty()) return Response::text(noFile, 404);
    served = *webDirectory_ / "index.html";
  }
  auto bytes = base::readWholeFile(served);
  if (bytes.isError()) return Response::text(noFile, 404);
  std::string inside = served.string().substr(root.size());  // begins with "/"
  Response response;
  response.status = 200;
  response.headers["Content-Type"] = webType(extensionOf(served));
  response.headers["Cache-Control"] = inside.find("/assets/") != std::string::npos
                                          ? "public, max-age=31536000, immutable"
                                          : "no-cache";
  if (request.method != "HEAD") response.body = bytes.releaseValue();
  return response;
}

}  // namespace varnel::kit
