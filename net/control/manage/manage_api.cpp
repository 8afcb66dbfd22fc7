#include "net/control/manage/manage_api.h"

#include <arpa/inet.h>

#include <fstream>
#include <iterator>

#include "base/date.h"
#include "base/json/json_writer.h"
#include "http/server/http_connection.h"
#include "net/addresses.h"
#include "net/control/control_network.h"
#include "net/invite/enrollment.h"

namespace varnel::net {

using base::WireJSON;
using Response = http::HTTPServer::Response;

Limiter::Limiter(double burst, double rate, Clock clock)
    : tokens_(burst), burst_(burst), rate_(rate), clock_(std::move(clock)) {}

bool Limiter::allow() {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (started_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  started_ = true;
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

base::Result<std::string, Failure> readAdminToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failure{"관리 비밀 파일을 읽지 못했어요: " + path};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  text.erase(0, start);
  if (text.size() < 32) return Failure{"관리 비밀이 너무 짧아요 (32자 이상)"};
  return text;
}

base::Result<void, Failure> checkManageAddress(const std::string& address) {
  auto split = splitHostPort(address);
  if (!split || !portOf(address)) return Failure{"관리 API 주소가 이상해요: " + address};
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (::inet_pton(AF_INET, split->first.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (::inet_pton(AF_INET6, split->first.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) return Failure{"관리 API는 127.0.0.1에서만 들어요: " + address};
  return {};
}

namespace {

Response manageJson(int status, const WireJSON& value) {
  auto text = base::writeJson(value, {.keyOrder = base::KeyOrder::Sorted});
  Response response{.status = status, .body = (text.isOk() ? text.value() : "{}") + "\n"};
  response.headers["Content-Type"] = "application/json";
  response.headers["Cache-Control"] = "no-store";
  return response;
}

Response apiError(int status, const std::string& code, const std::string& message) {
  WireJSON inner = WireJSON::object();
  inner.set("code", WireJSON::string(code));
  inner.set("message", WireJSON::string(message));
  WireJSON outer = WireJSON::object();
  outer.set("error", std::move(inner));
  return manageJson(status, outer);
}

Response networkError(const NetworkError& error) {
  switch (error.kind) {
    case NetworkError::Kind::BadUser:
      return apiError(400, "bad_user", error.text);
    case NetworkError::Kind::NoUser:
      return apiError(404, "no_user", error.text);
    case NetworkError::Kind::NoNode:
      return apiError(404, "no_node", error.text);
    default:
      return apiError(500, "internal", error.text);
  }
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

WireJSON countAnswer(const std::string& user, int count) {
  WireJSON answer = WireJSON::object();
  answer.set("nodes", WireJSON::integer(count));
  answer.set("user", WireJSON::string(user));
  return answer;
}

Response inviteRoute(ControlNetwork& network, const std::string& body) {
  const std::string badBody = "본문은 {\"user\": \"…\", \"expiresIn\": 초} JSON이에요";
  if (body.size() > 4096) return apiError(400, "bad_request", badBody);
  auto parsed = WireJSON::parse(body);
  if (parsed.isError() || !parsed.value().isObject()) return apiError(400, "bad_request", badBody);
  std::string user;
  std::int64_t expiresIn = 0;
  for (const auto& member : *parsed.value().objectValue()) {
    if (member.key == "user" && member.value.isString()) {
      user = *member.value.stringValue();
    } else if (member.key == "expiresIn" && member.value.isNumber() && member.value.integerValue() &&
               member.value.numberPayload()->hasExact) {
      expiresIn = *member.value.integerValue();
    } else {
      return apiError(400, "bad_request", badBody);
    }
  }
  if (expiresIn < 0 || expiresIn > 604800) {
    return apiError(400, "bad_expires", "expiresIn은 1~604800초예요");
  }
  auto made = network.invite(user, std::chrono::seconds(expiresIn));
  if (made.isError()) return networkError(made.error());
  WireJSON answer = WireJSON::object();
  answer.set("code", WireJSON::string(made.value().code));
  answer.set("expiresAt", WireJSON::string(
                              base::Date::fromMilliseconds(static_cast<double>(made.value().expires)).iso8601()));
  return manageJson(200, answer);
}

}  // namespace

Response manageAnswer(ControlNetwork& network, const std::string& secret, Limiter& authorisedLimiter,
                      Limiter& openLimiter, const http::HTTPServer::Request& request) {
  auto header = request.headers.find("authorization");
  bool authorised = header != request.headers.end() &&
                    constantTimeEqual(header->second, "Bearer " + secret);
  bool health = request.path == "/health";
  Limiter& limiter = authorised && !health ? authorisedLimiter : openLimiter;
  if (!limiter.allow()) {
    Response limited = apiError(429, "rate_limited", "요청이 너무 많아요");
    limited.headers["Retry-After"] = "1";
    return limited;
  }
  if (!authorised && !health) return apiError(401, "unauthorized", "관리 비밀이 맞지 않아요");

  auto parts = segments(request.path);
  auto method = [&](const char* wanted, const char* allow) -> std::optional<Response> {
    if (request.method == wanted) return std::nullopt;
    Response response = Response::text("허용되지 않는 메서드예요", 405);
    response.headers["Allow"] = allow;
    return response;
  };
  if (health) {
    if (auto wrong = method("GET", "GET")) return *wrong;
    WireJSON ok = WireJSON::object();
    ok.set("ok", WireJSON::boolean(true));
    return manageJson(200, ok);
  }
  if (request.path == "/invite") {
    if (auto wrong = method("POST", "POST")) return *wrong;
    return inviteRoute(network, request.body);
  }
  if (parts.size() >= 2 && parts[0] == "users" && !parts[1].empty()) {
    const std::string& user = parts[1];
    if (parts.size() == 2) {
      if (auto wrong = method("DELETE", "DELETE")) return *wrong;
      auto removed = network.remove(user);
      if (removed.isError()) return networkError(removed.error());
      return manageJson(200, countAnswer(user, removed.value()));
    }
    if (parts.size() == 3 && parts[2] == "nodes") {
      if (auto wrong = method("GET", "GET")) return *wrong;
      auto nodes = network.nodes(user);
      if (nodes.isError()) return networkError(nodes.error());
      WireJSON list = WireJSON::array();
      for (const NodeInfo& node : nodes.value()) {
        WireJSON record = WireJSON::object();
        record.set("id", WireJSON::integer(static_cast<std::int64_t>(node.id)));
        record.set("name", WireJSON::string(node.name));
        record.set("hostname", WireJSON::string(node.hostname));
        if (!node.os.empty()) record.set("os", WireJSON::string(node.os));
        record.set("online", WireJSON::boolean(node.online));
        record.set("lastSeen", node.lastSeen ? WireJSON::string(base::Date::fromMilliseconds(
                                                   static_cast<double>(*node.lastSeen)).iso8601())
                                             : WireJSON());
        record.set("expired", WireJSON::boolean(node.expired));
        WireJSON addresses = WireJSON::array();
        for (const std::string& address : node.addresses) addresses.push(WireJSON::string(address));
        record.set("addresses", std::move(addresses));
        record.set("leftover", WireJSON::string(node.leftover));
        list.push(std::move(record));
      }
      WireJSON answer = WireJSON::object();
      answer.set("nodes", std::move(list));
      answer.set("user", WireJSON::string(user));
      return manageJson(200, answer);
    }
    if (parts.size() == 3 && (parts[2] == "suspend" || parts[2] == "resume")) {
      if (auto wrong = method("POST", "POST")) return *wrong;
      auto done = parts[2] == "suspend" ? network.suspend(user) : network.resume(user);
      if (done.isError()) return networkError(done.error());
      return manageJson(200, countAnswer(user, done.value()));
    }
    if (parts.size() == 4 && parts[2] == "nodes") {
      if (auto wrong = method("DELETE", "DELETE")) return *wrong;
      std::uint64_t id = 0;
      bool digits = !parts[3].empty() && parts[3].size() <= 20 &&
                    parts[3].find_first_not_of("0123456789") == std::string::npos;
      if (digits) {
        try {
          id = std::stoull(parts[3]);
        } catch (...) {
          id = 0;
        }
      }
      if (id == 0) return apiError(400, "bad_node", "기기 ID가 이상해요");
      auto deleted = network.deleteNode(user, id);
      if (deleted.isError()) return networkError(deleted.error());
      WireJSON answer = WireJSON::object();
      answer.set("node", WireJSON::integer(static_cast<std::int64_t>(id)));
      answer.set("user", WireJSON::string(user));
      return manageJson(200, answer);
    }
  }
  return Response::text("없는 경로예요", 404);
}

ManageServer::ManageServer(std::string secret, ControlNetwork& network)
    : secret_(std::move(secret)),
      network_(network),
      authorised_(20, 5, [] { return std::chrono::steady_clock::now(); }),
      open_(10, 2, [] { return std::chrono::steady_clock::now(); }) {}

base::Result<std::unique_ptr<ManageServer>, Failure> ManageServer::start(const std::string& address,
                                                                         const std::string& secret,
                                                                         ControlNetwork& network) {
  TRY(checkManageAddress(address));
  auto split = splitHostPort(address);
  std::unique_ptr<ManageServer> manage(new ManageServer(secret, network));
  ManageServer* self = manage.get();
  manage->server_ = std::make_unique<http::HTTPServer>(
      http::HTTPServer::Options{.host = split->first, .port = *portOf(address), .timeouts = {.head = 5, .bodyIdle = 10}},
      [self](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request request) {
        self->workers_.run([self, connection, request = std::move(request)] {
          connection->respond(manageAnswer(self->network_, self->secret_, self->authorised_, self->open_, request));
        });
      });
  auto port = manage->server_->start();
  if (port.isError()) {
    return Failure{"관리 API 포트(" + address + ")를 열지 못했어요: " + port.error().description()};
  }
  manage->port_ = port.value();
  return manage;
}

ManageServer::~ManageServer() {
  if (server_) server_->stop();
  workers_.drain();
  server_.reset();
}

}  // namespace varnel::net
