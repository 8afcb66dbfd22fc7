/*
 * Accepts connections from other PCs and joins each to a loopback port of this one. serve starts
 * an exchange per connection; handle then reads two heads from it, first a GET that is answered
 * with a nonce, then a CONNECT that must carry a proof for that nonce. Only after the proof are
 * the target and refusedPorts checked and the local port dialled, and the 200 goes out last, just
 * before the two sockets are spliced. A step that fails ends in a refusal or a close.
 */
#include "net/window/tunnel.h"

#include <cerrno>
#include <chrono>
#include <string_view>

#include "http/server/http_server.h"
#include "net/window/exchange_threads.h"
#include "net/window/splice.h"
#include "net/window/window_proof.h"

namespace varnel::net {

namespace {

// Parses a decimal port of 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the int far from overflow; 65536 to 99999 are left to the range check
  // below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" split at the last colon; a bracketed IPv6 host keeps its brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& target) {
  // "[::1]:80" gives "[::1]" and "80"; "::1:80" is turned down, since nothing marks where its host
  // ends. An empty host gets through, and both callers reject it.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = target.substr(0, colon);
  if (host.find(':') != std::string::npos && !(host.starts_with("[") && host.ends_with("]"))) {
    return std::nullopt;
  }
  return std::pair{host, target.substr(colon + 1)};
}

void writeRefusal(http::Socket& connection, int status, const std::string& message) {
  (void)connection.write(tunnelStatusText(status, message), 10);
  connection.close();
}

}  // namespace

TunnelVerdict tunnelTarget(const std::string& method, const std::string& target) {
  if (method != "CONNECT") return {0, 405, "CONNECT만 받아요"};
  auto split = splitHostPort(target);
  if (!split) return {0, 400, "대상 주소가 이상해요: " + target};
  auto port = parsePort(split->second);
  if (!port) return {0, 400, "포트가 이상해요: " + split->second};
  if (split->first != "127.0.0.1") return {0, 403, "이 기기 안(127.0.0.1)으로만 이어요"};
  return {*port, 200, ""};
}

base::Result<std::pair<std::string, std::uint16_t>, std::string> machineTarget(
    const std::string& target) {
  auto split = splitHostPort(target);
  if (!split || split->first.empty()) return "대상은 <기기 ID>:<포트>예요: " + target;
  auto port = parsePort(split->second);
  if (!port) return "포트가 이상해요: " + split->second;
  return std::pair{split->first, *port};
}

// The 200 carries no Content-Length because tunnelled bytes follow its head. A refusal's length
// counts bytes, not characters, plus the final newline: a 10-byte message gives 11.
std::string tunnelStatusText(int status, const std::string& message) {
  if (status == 200) return "HTTP/1.1 200 Connection established\r\n\r\n";
  return fillText(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      status, http::HTTPServer::Response::reason(status), message.size() + 1, message);
}

// The text counts as well as the code, so an error without ECONNREFUSED still qualifies when its
// description says "refused".
bool isRefused(const http::SocketError& error) {
  return error.code == ECONNREFUSED || error.description().find("refused") != std::string::npos;
}

http::SocketError TunnelServer::serve(const std::shared_ptr<http::Socket>& listener) const {
  for (;;) {
    auto accepted = listener->accept();
    if (accepted.isError()) return accepted.error();
    auto connection = accepted.releaseValue();
    // The closure keeps its own copy of the server, so a running exchange does not use this object
    // after serve returns.
    auto self = std::make_shared<TunnelServer>(*this);
    if (startExchange([self, connection] { self->handle(connection); }).isError()) {
      connection->close();
    }
  }
}

void TunnelServer::handle(const std::shared_ptr<http::Socket>& connection) const {
  // One deadline covers both heads and the write of the nonce, so a slow caller gains no time from
  // step to step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string remote = connection->remoteAddress().value_or("");
  auto caller = whois ? whois(remote)
                      : base::Result<PeerIdentity, std::string>(std::string("기기 정보가 없어요"));
  const auto remaining = [&] {
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    return std::max(0.0, left.count());
  };
  // The caller's first head is read before any refusal, so that the refusal is not lost to
  // the reset a close with unread bytes sends.
  auto challenge = readHead(*connection, remaining(), 4096);
  if (caller.isError() || caller.value().id.empty()) {
    if (log) {
      log(fillText("포트 연결을 보낸 상대를 확인하지 못했어요 ({}): {}", remote,
                   caller.isError() ? caller.error() : std::string("기기 정보가 없어요")));
    }
    return writeRefusal(*connection, 403, "상대 기기를 확인하지 못했어요");
  }
  // The caller's window proves the connection first (window_proof.h): a process on that PC
  // that merely reaches this port has no window key.
  const std::optional<Key32> callerKey = windowPublicKey(caller.value().windowKey);
  if (challenge.isError()) return writeRefusal(*connection, 400, "CONNECT 요청을 읽지 못했어요");
  const std::string challengeLine = challenge.value().head.substr(0, challenge.value().head.find("\r\n"));
  // Without both keys no proof can be checked. Bytes behind the challenge head are refused too,
  // because the CONNECT has to come after the nonce it answers.
  if (!callerKey || !windowKey || !challenge.value().rest.empty() ||
      challengeLine != "GET " + std::string(kWindowChallengePath) + " HTTP/1.1") {
    if (log) log(fillText("{} 기기에서 증명 없이 온 포트 연결을 거절했어요 ({})", caller.value().name, remote));
    return writeRefusal(*connection, 403, "상대 기기의 창구임을 확인하지 못했어요");
  }
  const std::string nonce = windowNonce();
  if (connection->write(windowChallengeAnswer(nonce), remaining()).isError()) return connection->close();
  auto head = readHead(*connection, remaining(), 4096);
  if (head.isError()) return writeRefusal(*connection, 400, "CONNECT 요청을 읽지 못했어요");
  const std::string& text = head.value().head;
  if (!checkWindowProof(*windowKey, *callerKey, kTunnelService, caller.value().id, selfId, nonce,
                        headValue(text, "x-varnel-proof"))) {
    if (log) log(fillText("{} 기기의 창구 증명이 맞지 않아 포트 연결을 거절했어요 ({})", caller.value().name, remote));
    return writeRefusal(*connection, 403, "상대 기기의 창구임을 확인하지 못했어요");
  }
  const std::size_t lineEnd = text.find("\r\n");
  const std::string line = text.substr(0, lineEnd);
  const std::size_t first = line.find(' ');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return writeRefusal(*connection, 400, "CONNECT 요청을 읽지 못했어요");
  }
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  TunnelVerdict verdict = tunnelTarget(method, target);
  if (verdict.status == 200) {
    for (std::uint16_t refused : refusedPorts) {
      if (refused == verdict.port) verdict = {0, 403, "그 포트는 이 기기 안에서만 써요"};
    }
  }
  if (verdict.status != 200) {
    if (log) {
      log(fillText("{} 기기의 포트 연결을 거절했어요: {} {} ({})", caller.value().name, method,
                   target, verdict.message));
    }
    return writeRefusal(*connection, verdict.status, verdict.message);
  }
  // Dialled before the 200 is sent, while a failure can still be answered with a 502; after the
  // 200 the caller takes what comes as tunnel data.
  auto local = dialLoopback(static_cast<std::uint16_t>(verdict.port));
  if (local.isError()) {
    return writeRefusal(
        *connection, 502,
        fillText("이 기기의 {} 포트에 닿지 못했어요: {}", verdict.port, local.error()));
  }
  if (connection->write(tunnelStatusText(200, ""), 10).isError()) {
    connection->close();
    local.value()->close();
    return;
  }
  // What was read behind the CONNECT head is already out of the socket, so it is handed on here or
  // the local program would miss it.
  splice(connection, local.releaseValue(), {.firstToB = head.value().rest});
}

base::Result<std::shared_ptr<http::Socket>, std::string> TunnelServer::dialLoopback(
    std::uint16_t port) const {
  const DialFunction plain = [](const std::string& host, std::uint16_t p, double seconds) {
    return dialTCP(host, p, seconds);
  };
  const DialFunction& dialer = dial ? dial : plain;
  auto v4 = dialer("127.0.0.1", port, 5);
  if (v4.isOk()) return v4.releaseValue();
  // Only a refusal leads on to ::1, which reaches a program listening on IPv6 alone; a timeout or
  // other error is reported at once.
  if (!isRefused(v4.error())) return v4.error().description();
  auto v6 = dialer("::1", port, 5);
  if (v6.isOk()) return v6.releaseValue();
  return std::string("듣고 있는 프로그램이 없어요");
}

}  // namespace varnel::net
