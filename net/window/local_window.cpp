#include "net/window/local_window.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "http/http_connection.h"
#include "net/window/exchange_threads.h"
#include "net/window/splice.h"
#include "net/window/tunnel.h"

namespace varnel::net {

namespace {

using http::HTTPConnection;
using http::HTTPServer;
using WindowResponse = HTTPServer::Response;

constexpr double kDialSeconds = 30;
constexpr double kWriteSeconds = 30;

WindowResponse textAnswer(const std::string& message, int status) {
  return WindowResponse::text(message + "\n", status);
}

// Runs `body` on a thread of its own; a request that gets no thread is answered 503.
void runDetached(const std::shared_ptr<HTTPConnection>& connection, std::function<void()> body) {
  auto started = startExchange([body = std::move(body)] { body(); });
  if (started.isError()) connection->respond(textAnswer("지금은 처리할 수 없어요", 503));
}

// The answer the server would have sent, on a connection taken from it.
void answerOn(http::Socket& client, const WindowResponse& answer, double seconds = kWriteSeconds) {
  (void)client.write(answer.head() + answer.body, seconds);
  client.close();
}

// Takes the client's connection while still on the server's reactor, where that is
// immediate (from another thread it waits for the reactor and is woken back, two thread
// hand-offs on every hop), and runs `body` with it on a thread of its own.
void runWithClient(const std::shared_ptr<HTTPConnection>& connection,
                   std::function<void(std::shared_ptr<http::Socket>)> body) {
  auto client = connection->takeSocket();
  if (!client) return;
  auto started = startExchange([client, body = std::move(body)] { body(client); });
  // Said at once: a fresh connection's buffer takes a short answer without waiting.
  if (started.isError()) answerOn(*client, textAnswer("지금은 처리할 수 없어요", 503), 1);
}

// The escaped path and the raw query of the request as sent.
std::pair<std::string, std::string> rawPathAndQuery(const HTTPServer::Request& request) {
  const std::string& target = request.target.empty() ? request.path : request.target;
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return {target, ""};
  return {target.substr(0, question), target.substr(question + 1)};
}

struct FoundPeer {
  int status = 200;
  std::string message;
  WindowPeer peer;
};

struct Lookup {
  std::optional<WindowPeer> peer;
};

base::Result<Lookup, std::string> lookupPeer(const LocalWindow& window, const std::string& id,
                                             bool fresh) {
  std::vector<WindowPeer> list;
  if (window.peers) {
    auto got = window.peers(fresh);
    if (got.isError()) return got.error();
    list = got.releaseValue();
  } else {
    if (!window.status) return std::string("기기 네트워크 상태를 모르겠어요");
    auto got = window.status();
    if (got.isError()) return got.error();
    list = std::move(got.value().peers);
  }
  for (WindowPeer& peer : list) {
    if (peer.id == id) return Lookup{std::move(peer)};
  }
  return Lookup{};
}

FoundPeer findPeer(const LocalWindow& window, const std::string& id) {
  auto result = lookupPeer(window, id, false);
  const auto usable = [](const Lookup& lookup) {
    return lookup.peer && lookup.peer->online && !lookup.peer->ipv4().empty();
  };
  if (result.isOk() && window.peers && !usable(result.value()))
    result = lookupPeer(window, id, true);
  if (result.isError()) return {502, result.error(), {}};
  const auto& peer = result.value().peer;
  if (!peer) return {404, "기기 네트워크에 그런 기기가 없어요", {}};
  if (!peer->online) return {502, peer->hostname + " 기기가 꺼져 있어요", *peer};
  if (peer->ipv4().empty()) return {502, peer->hostname + " 기기의 주소를 모르겠어요", *peer};
  return {200, "", *peer};
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fillText("[{}]:{}", host, port);
  return fillText("{}:{}", host, port);
}

// Sends the rewritten request to `upstream`, then joins the client's connection with it: the
// answer, and after a 101 the upgraded stream, pass through unchanged.
void proxyThrough(std::shared_ptr<http::Socket> client, const HTTPServer::Request& request,
                  std::shared_ptr<http::Socket> upstream, const std::string& target,
                  const std::string& host, const HeaderMap& headers, const std::string& label,
                  const LogFunction& log) {
  const std::string head =
      proxyRequestHead(request.method, target, host, headers, request.body.size());
  auto sent = upstream->write(head + request.body, kWriteSeconds);
  if (sent.isError()) {
    upstream->close();
    const std::string message =
        fillText("{}에 닿지 못했어요: {}", label, sent.error().description());
    if (log) log(message);
    return answerOn(*client, textAnswer(message, 502));
  }
  splice(std::move(client), std::move(upstream));
}

// On the reactor: the lookup only reads the peer list; the dial runs on the exchange's thread.
void servePeer(const std::shared_ptr<const LocalWindow>& window,
               const std::shared_ptr<HTTPConnection>& connection, HTTPServer::Request request) {
  const auto [path, query] = rawPathAndQuery(request);
  auto split = splitPeerPath(path);
  if (split.isError()) return connection->respond(textAnswer(split.error(), 404));
  const auto& [id, rest] = split.value();
  FoundPeer found = findPeer(*window, id);
  if (found.status != 200) return connection->respond(textAnswer(found.message, found.status));
  std::string target = query.empty() ? rest : rest + "?" + query;
  runWithClient(connection, [window, found = std::move(found), target = std::move(target),
                             request = std::move(request)](std::shared_ptr<http::Socket> client) {
    const std::string address = found.peer.ipv4();
    const std::string label = found.peer.hostname + " 기기";
    auto upstream =
        window->dial(address, static_cast<std::uint16_t>(window->peerPort), kDialSeconds);
    if (upstream.isError()) {
      const std::string message =
          fillText("{}에 닿지 못했어요: {}", label, upstream.error().description());
      if (window->log) window->log(message);
      return answerOn(*client, textAnswer(message, 502));
    }
    HeaderMap headers = request.headers;
    stripVarnelHeaders(headers);
    proxyThrough(std::move(client), request, upstream.releaseValue(), target,
                 hostPort(address, window->peerPort), headers, label, window->log);
  });
}

// On the reactor: the lookup only reads the peer list; the dial runs on the exchange's thread.
void connectPeer(const std::shared_ptr<const LocalWindow>& window,
                 const std::shared_ptr<HTTPConnection>& connection,
                 const HTTPServer::Request& request) {
  auto target = machineTarget(request.target.empty() ? request.path : request.target);
  if (target.isError()) return connection->respond(textAnswer(target.error(), 400));
  const std::uint16_t port = target.value().second;
  FoundPeer found = findPeer(*window, target.value().first);
  if (found.status != 200) return connection->respond(textAnswer(found.message, found.status));
  runWithClient(connection, [window, found = std::move(found),
                             port](std::shared_ptr<http::Socket> client) {
    const std::string& name = found.peer.hostname;
    const int tunnelPort = window->tunnelPort > 0 ? window->tunnelPort : kDefaultTunnelPort;
    auto dialled =
        window->dial(found.peer.ipv4(), static_cast<std::uint16_t>(tunnelPort), kDialSeconds);
    if (dialled.isError()) {
      if (isRefused(dialled.error())) {
        return answerOn(*client, textAnswer(
            name + " 기기가 포트 연결을 받지 않아요 (그 PC에서 꺼 두었거나 Varnel가 예전 버전이에요)",
            403));
      }
      if (window->log)
        window->log(fillText("{} 기기 터널에 닿지 못했어요: {}", name, dialled.error().description()));
      return answerOn(*client, textAnswer(
          fillText("{} 기기에 닿지 못했어요: {}", name, dialled.error().description()), 502));
    }
    auto peer = dialled.releaseValue();
    const std::string local = fillText("127.0.0.1:{}", port);
    auto sent =
        peer->write(fillText("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", local, local), kWriteSeconds);
    if (sent.isError()) {
      peer->close();
      return answerOn(*client, 
          textAnswer(fillText("{} 기기에 닿지 못했어요: {}", name, sent.error().description()), 502));
    }
    auto answer = readHead(*peer, kDialSeconds, 4096);
    std::optional<int> status = answer.isOk() ? responseStatus(answer.value().head) : std::nullopt;
    if (!status) {
      peer->close();
      const std::string reason = answer.isError() ? answer.error() : std::string("답이 이상해요");
      return answerOn(*client, 
          textAnswer(fillText("{} 기기의 터널이 답하지 않아요: {}", name, reason), 502));
    }
    if (*status != 200) {
      std::string body = answer.value().rest;
      while (body.size() < 4096 && peer->waitReadable(5)) {
        auto piece = peer->read(4096 - body.size());
        if (piece.isError() || !piece.value()) break;
        body += *piece.value();
      }
      peer->close();
      if (body.size() > 4096) body.resize(4096);
      const auto first = body.find_first_not_of(" \t\r\n");
      const auto last = body.find_last_not_of(" \t\r\n");
      std::string message = first == std::string::npos ? "" : body.substr(first, last - first + 1);
      if (message.empty()) message = fillText("{} 기기가 거절했어요 (HTTP {})", name, *status);
      return answerOn(*client, textAnswer(message, *status == 403 ? 403 : 502));
    }
    if (client->write(tunnelStatusText(200, ""), kWriteSeconds).isError()) {
      client->close();
      peer->close();
      return;
    }
    splice(std::move(client), std::move(peer), {.firstToA = answer.value().rest});
  });
}

void serveStatus(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection) {
  if (!window.status)
    return connection->respond(textAnswer("기기 네트워크 상태를 모르겠어요", 502));
  auto status = window.status();
  if (status.isError()) return connection->respond(textAnswer(status.error(), 502));
  WindowResponse answer = WindowResponse::json(statusJSON(status.value()), 200);
  answer.body += "\n";
  connection->respond(answer);
}

void serveLogout(const LocalWindow& window, const std::shared_ptr<HTTPConnection>& connection) {
  base::Result<void, std::string> result =
      window.logout
          ? window.logout()
          : base::Result<void, std::string>(std::string("이 창구는 로그아웃을 하지 않아요"));
  if (result.isOk()) {
    if (window.log) window.log("기기 네트워크에서 로그아웃했어요");
    base::WireJSON ok = base::WireJSON::object();
    ok.set("ok", base::WireJSON::boolean(true));
    return connection->respond(WindowResponse::json(ok, 200));
  }
  if (window.log) window.log("기기 네트워크에서 로그아웃하지 못했어요: " + result.error());
  base::WireJSON error = base::WireJSON::object();
  error.set("error",
            base::WireJSON::string("기기 네트워크에서 로그아웃하지 못했어요: " + result.error()));
  connection->respond(WindowResponse::json(error, 502));
}

base::WireJSON textList(const std::vector<std::string>& texts) {
  base::WireJSON list = base::WireJSON::array();
  for (const auto& text : texts) list.push(base::WireJSON::string(text));
  return list;
}

}  // namespace

std::string WindowPeer::ipv4() const {
  for (const auto& ip : ips) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) == 1) return ip;
  }
  return "";
}

base::WireJSON statusJSON(const WindowStatus& status) {
  using base::WireJSON;
  WireJSON record = WireJSON::object();
  record.set("id", WireJSON::string(status.id));
  record.set("hostname", WireJSON::string(status.hostname));
  if (!status.user.empty()) record.set("user", WireJSON::string(status.user));
  record.set("ips", textList(status.ips));
  std::vector<WindowPeer> peers = status.peers;
  std::stable_sort(peers.begin(), peers.end(), [](const WindowPeer& a, const WindowPeer& b) {
    return std::tie(a.hostname, a.id) < std::tie(b.hostname, b.id);
  });
  WireJSON list = WireJSON::array();
  for (const WindowPeer& peer : peers) {
    WireJSON entry = WireJSON::object();
    entry.set("id", WireJSON::string(peer.id));
    entry.set("hostname", WireJSON::string(peer.hostname));
    entry.set("ips", textList(peer.ips));
    entry.set("online", WireJSON::boolean(peer.online));
    entry.set("os", WireJSON::string(peer.os));
    entry.set("direct", WireJSON::boolean(peer.direct));
    entry.set("relay", WireJSON::string(peer.relay));
    if (!peer.hardware.empty()) entry.set("hardware", WireJSON::string(peer.hardware));
    list.push(std::move(entry));
  }
  record.set("peers", std::move(list));
  if (status.control) record.set("control", *status.control);
  return record;
}

std::string proxyRequestHead(const std::string& method, const std::string& target,
                             const std::string& host, const HeaderMap& headers,
                             std::size_t bodyLength) {
  static const std::vector<std::string_view> kDropped = {"connection",
                                                         "keep-alive",
                                                         "proxy-connection",
                                                         "te",
                                                         "trailer",
                                                         "transfer-encoding",
                                                         "upgrade",
                                                         "proxy-authorization",
                                                         "proxy-authenticate",
                                                         "content-length",
                                                         "host",
                                                         "forwarded"};
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end()) continue;
    if (lower.starts_with("x-forwarded-")) continue;
    head += canonicalHeaderName(name) + ": " + headerSafe(value) + "\r\n";
  }
  if (bodyLength > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    head += fillText("Content-Length: {}\r\n", bodyLength);
  }
  std::string connection;
  std::string upgrade;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "connection") connection = value;
    if (lower == "upgrade") upgrade = value;
  }
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!upgrade.empty() && connection.find("upgrade") != std::string::npos) {
    head += "Connection: Upgrade\r\nUpgrade: " + headerSafe(upgrade) + "\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  return head + "\r\n";
}

HTTPServer::Handler LocalWindow::handler() const {
  auto window = std::make_shared<const LocalWindow>(*this);
  return [window](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    const auto presented = request.headers.find("x-varnel-mesh");
    if (presented == request.headers.end() || !secretMatches(presented->second, window->secret)) {
      return connection->respond(textAnswer("권한이 없어요", 403));
    }
    if (request.method == "CONNECT") {
      return connectPeer(window, connection, request);
    }
    const std::string path = rawPathAndQuery(request).first;
    if (path.starts_with("/peer/")) {
      return servePeer(window, connection, std::move(request));
    }
    if (request.path == "/status") {
      if (request.method != "GET")
        return connection->respond(textAnswer("허용되지 않는 메서드예요", 405));
      return runDetached(connection, [window, connection] { serveStatus(*window, connection); });
    }
    if (request.path == "/logout") {
      if (request.method != "POST")
        return connection->respond(textAnswer("허용되지 않는 메서드예요", 405));
      return runDetached(connection, [window, connection] { serveLogout(*window, connection); });
    }
    connection->respond(textAnswer("찾을 수 없어요", 404));
  };
}

HTTPServer::Handler inboundHandler(std::string nodeAddress, std::string secret, WhoisFunction whois,
                                   LogFunction log, DialFunction dial) {
  struct Inbound {
    std::string nodeAddress;
    std::string secret;
    WhoisFunction whois;
    LogFunction log;
    DialFunction dial;
  };
  auto inbound =
      std::make_shared<const Inbound>(Inbound{std::move(nodeAddress), std::move(secret),
                                              std::move(whois), std::move(log), std::move(dial)});
  // The caller is looked up on the reactor (the node list in memory); the dial to the node
  // runs on the exchange's thread.
  return [inbound](std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
    const std::string remote = connection->remoteAddress().value_or("");
    auto caller = inbound->whois
                      ? inbound->whois(remote)
                      : base::Result<PeerIdentity, std::string>(std::string("기기 정보가 없어요"));
    if (caller.isError() || caller.value().id.empty()) {
      if (inbound->log) {
        inbound->log(
            fillText("기기 네트워크에서 온 요청의 상대를 확인하지 못했어요 ({}): {}", remote,
                     caller.isError() ? caller.error() : std::string("기기 정보가 없어요")));
      }
      return connection->respond(textAnswer("상대 기기를 확인하지 못했어요", 403));
    }
    runWithClient(connection, [inbound, identity = caller.releaseValue(),
                               request = std::move(request)](std::shared_ptr<http::Socket> client) {
      const std::string label = "이 기기의 노드(" + inbound->nodeAddress + ")";
      const std::size_t colon = inbound->nodeAddress.rfind(':');
      const std::string host = inbound->nodeAddress.substr(0, colon);
      const int port =
          colon == std::string::npos ? 0 : std::atoi(inbound->nodeAddress.c_str() + colon + 1);
      auto upstream = inbound->dial(host, static_cast<std::uint16_t>(port), kDialSeconds);
      if (upstream.isError()) {
        const std::string message =
            fillText("{}에 닿지 못했어요: {}", label, upstream.error().description());
        if (inbound->log) inbound->log(message);
        return answerOn(*client, textAnswer(message, 502));
      }
      HeaderMap headers = request.headers;
      markFromMesh(headers, inbound->secret, identity.id, identity.name);
      const std::string target = request.target.empty() ? request.path : request.target;
      proxyThrough(std::move(client), request, upstream.releaseValue(), target,
                   inbound->nodeAddress, headers, label, inbound->log);
    });
  };
}

}  // namespace varnel::net
