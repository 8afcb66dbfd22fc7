/*
 * Answers one channel request by talking to the node over HTTP or a WebSocket. serveChannel checks
 * the path, splits the node's address and hands over to serveHTTP or pipeWebSocket, which both set
 * the marks through markRequest before they connect. serveHTTP prepares method, body and headers
 * for exchangeWithNode, which returns one answer record, followed by binary pieces when the body
 * is large. The browser sees the first close reason only, so code with a specific reason closes
 * with it before the general empty close.
 */
#include "net/relay/channel_forwarder.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/base64.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "http/client/http_client.h"
#include "http/io/socket.h"
#include "http/parse/http_request_parser.h"
#include "http/websocket/websocket.h"

namespace varnel::net {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Bounds the write and each single wait for bytes, not the whole exchange: a node that keeps
// sending slowly can take longer in total.
constexpr double kNodeExchangeTimeout = 120;
constexpr double kNodeSocketTimeout = 15;

std::string forwarderLowerText(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's end, so a text shorter than the prefix compares unequal instead of
  // reading past it.
  return text.substr(0, prefix.size()) == prefix;
}

// Headers that describe one connection rather than the message, so they must not cross to the
// other side. Expects a lowercased name.
bool hopByHop(std::string_view lower) {
  return lower == "te" || lower == "trailer" || lower == "upgrade" || lower == "connection" ||
         lower == "keep-alive" || lower == "transfer-encoding" || startsWith(lower, "proxy-");
}

int forwarderHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded text; nothing for a broken escape.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes at i = 0 (2 < 3), while "%4" has size
    // 2 and fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = forwarderHexValue(text[i + 1]);
    int low = forwarderHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits at the last colon, so colons inside the host stay with the host. Nothing comes back for a
// missing colon, a non-digit, an empty port or a port outside 1..65535.
std::optional<std::pair<std::string, std::uint16_t>> nodeHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    // Tested after every digit, so port never exceeds 655359 and a long run of digits cannot
    // overflow the int.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return std::make_pair(std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port));
}

void logLine(const ChannelTarget& target, std::string_view line) {
  // The log is optional, and calling an empty std::function would throw.
  if (target.log) target.log(line);
}

// Sends the answer record and, when the body does not go inline, its pieces.
void sendAnswer(ChannelIO& channel, int status, const std::map<std::string, std::string>& headers,
                std::string_view body) {
  // The padded base64 length, computed before encoding so that a large body is never encoded.
  // 392,832 bytes give 4 * 130,944 = 523,776 and still go inline; one byte more gives 523,780 and
  // goes out as pieces.
  const std::size_t base64Length = 4 * ((body.size() + 2) / 3);
  if (base64Length <= kInlineBase64Limit) {
    channel.send(PlainKind::Text, answerRecord(status, headers, base::base64Encode(body)));
    return;
  }
  if (!channel.send(PlainKind::Text, answerRecord(status, headers, ""))) return;
  for (std::size_t at = 0; at < body.size(); at += kRecordDataSize) {
    if (!channel.send(PlainKind::Binary, body.substr(at, kRecordDataSize))) return;
  }
}

void sendPlainAnswer(ChannelIO& channel, int status, std::string_view text) {
  sendAnswer(channel, status, {{"content-type", std::string(kPlainText)}}, text);
}

std::map<std::string, std::string> answerHeaders(const std::map<std::string, std::string>& nodeHeaders) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : nodeHeaders) {
    std::string lower = forwarderLowerText(name);
    // The node's cookies stop here and are not passed to the browser.
    if (hopByHop(lower) || lower == "set-cookie") continue;
    out[lower] = value;
  }
  return out;
}

// One exchange with the node. A body of declared length is refused unread above 20 MiB and
// streamed piece by piece when it would not go inline, so the agent never holds a large
// answer whole; other bodies are read whole, at most 20 MiB.
void exchangeWithNode(ChannelIO& channel, const ChannelTarget& target, const std::string& method,
                      const std::string& path, const std::map<std::string, std::string>& headers,
                      const std::string& body, const std::pair<std::string, std::uint16_t>& node) {
  auto unreachable = [&](const std::string& cause) {
    logLine(target, "웹 브라우저 채널: 이 기기의 노드에 닿지 못했어요: " + cause);
    sendPlainAnswer(channel, 502, "이 기기의 노드에 닿지 못했어요");
  };
  auto socket = http::Socket::connect(node.first, node.second);
  if (socket.isError()) return unreachable(socket.error().description());
  http::Socket& sock = *socket.value();
  // The Host comes from the configured node address, and the path goes out as the browser sent it,
  // still percent-encoded and with its query.
  auto written = sock.write(http::HTTPClient::requestHead(method, path, target.nodeAddr, headers, body) + body,
                            kNodeExchangeTimeout);
  if (written.isError()) return unreachable(written.error().description());
  http::HeadBuffer received;
  std::optional<std::pair<http::HTTPClient::Head, std::string>> head;
  // Reads until the head is complete. Bytes that arrived behind it come back as the second member
  // of the pair and are the start of the body.
  while (!head) {
    if (!sock.waitReadable(kNodeExchangeTimeout)) return unreachable("답이 오지 않았어요");
    auto bytes = sock.read(65536);
    if (bytes.isError()) return unreachable(bytes.error().description());
    if (!bytes.value()) return unreachable("답을 읽지 못했어요");
    received.append(*bytes.value());
    auto parsed = http::HTTPClient::parseHead(received);
    if (parsed.isError()) return unreachable(parsed.error().description());
    head = std::move(parsed.value());
    // Checked only while the head is incomplete, because a finished head may share the buffer with
    // body bytes.
    if (!head && received.size() > http::HTTPClient::kMaxHeadBytes) return unreachable("답의 머리가 너무 길어요");
  }
  const http::HTTPClient::Head& answerHead = head->first;
  std::string leftover = std::move(head->second);
  const auto outHeaders = answerHeaders(answerHead.headers);
  std::optional<std::size_t> declared;
  // An answer to HEAD may state a length but carries no body, so its length must not start the
  // piecewise read, which would wait for bytes that never come.
  if (auto length = answerHead.headers.find("content-length");
      length != answerHead.headers.end() && method != "HEAD") {
    try {
      declared = static_cast<std::size_t>(std::stoull(length->second));
    } catch (...) {
      // An unreadable length counts as undeclared, which leaves the body to readBody below.
      declared.reset();
    }
  }
  if (declared && *declared > kAnswerBodyLimit) return sendPlainAnswer(channel, 502, "답이 20 MiB보다 커요");
  // The same formula as in sendAnswer, so a streamed body and one read whole switch to pieces at
  // the same size.
  if (declared && 4 * ((*declared + 2) / 3) > kInlineBase64Limit) {
    if (!channel.send(PlainKind::Text, answerRecord(answerHead.status, outHeaders, ""))) return;
    std::size_t remaining = *declared;
    // With pieces of 1,047,552 bytes, a declared body of 1,500,000 goes out as 1,047,552 and then
    // 452,448 bytes.
    const std::size_t pieceSize = std::min(*declared, kRecordDataSize);
    std::string piece = std::move(leftover);
    while (remaining > 0) {
      const std::size_t want = std::min(pieceSize, remaining);
      while (piece.size() < want) {
        if (!sock.waitReadable(kNodeExchangeTimeout)) break;
        // Asks for no more than this piece lacks, so only the leftover from the head can hold
        // bytes of a later piece.
        auto bytes = sock.read(want - piece.size());
        if (bytes.isError() || !bytes.value()) break;
        piece += *bytes.value();
      }
      if (piece.size() < want) {
        logLine(target, "웹 브라우저 채널: 노드의 답이 중간에 끊겼어요: " + std::to_string(*declared - remaining + piece.size()) +
                            "/" + std::to_string(*declared) + "바이트");
        // The record with the node's status has already gone out, so a 502 is no longer possible;
        // the close reason is the only way to tell the browser that the body is incomplete.
        channel.close("unreachable");
        return;
      }
      // Bytes beyond this piece are carried into the next round before the resize cuts them off.
      std::string rest = piece.substr(want);
      piece.resize(want);
      if (!channel.send(PlainKind::Binary, piece)) return;
      remaining -= want;
      piece = std::move(rest);
    }
    return;
  }
  auto answerBody = http::HTTPClient::readBody(sock, answerHead, std::move(leftover), method, kNodeExchangeTimeout);
  if (answerBody.isError()) return sendPlainAnswer(channel, 502, "노드의 답을 끝까지 읽지 못했어요");
  // Catches bodies without a usable declared length, whose size is known only after reading.
  if (answerBody.value().size() > kAnswerBodyLimit) return sendPlainAnswer(channel, 502, "답이 20 MiB보다 커요");
  sendAnswer(channel, answerHead.status, outHeaders, answerBody.value());
}

void serveHTTP(ChannelIO& channel, const ChannelTarget& target, const ChannelRequest& request,
               const std::pair<std::string, std::uint16_t>& node) {
  // A request without a method is a GET. The upper-casing that follows lets "post" match the list.
  std::string method = request.method.empty() ? "GET" : request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return sendPlainAnswer(channel, 405, "쓸 수 없는 메서드예요");
  }
  std::string body;
  if (!request.body.empty()) {
    // The browser may leave out the trailing "=" signs; "TWE" becomes "TWE=" before decoding.
    std::string padded = request.body;
    while (padded.size() % 4 != 0) padded += '=';
    auto decoded = base::base64Decode(padded);
    if (!decoded) return sendPlainAnswer(channel, 400, "본문 base64를 읽지 못했어요");
    body = std::move(*decoded);
  }
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    if (!forwardableHeader(name)) continue;
    // A value with a control character other than tab is left out and the request goes on without
    // it. A CR or LF would otherwise start a new line in the request head. The cast keeps UTF-8
    // bytes from 0x80 up from looking negative and failing the test.
    bool clean = std::none_of(value.begin(), value.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
    // Names that differ only in case meet here and the later one in map order wins: of "Accept"
    // and "accept", the value of "accept" stays.
    if (clean) headers[forwarderLowerText(name)] = value;
  }
  // Marked after the browser's headers are copied, so none of them can overwrite a mark.
  markRequest(headers, target);
  exchangeWithNode(channel, target, method, request.path, headers, body, node);
}

// Runs both directions until either side ends: this thread carries browser messages to the node,
// toBrowser carries the node's answers back. When the node ends, toBrowser closes the channel,
// which ends receive here; when the channel ends, this thread closes the WebSocket, which ends
// receivePiece there.
void pipeWebSocket(ChannelIO& channel, const ChannelTarget& target, const ChannelRequest& request,
                   const std::pair<std::string, std::uint16_t>& node) {
  // Starts empty: the browser's own headers are not forwarded for a WebSocket, only the marks.
  std::map<std::string, std::string> headers;
  markRequest(headers, target);
  auto socket = http::WebSocket::connect(node.first, node.second, request.path, headers, kNodeSocketTimeout);
  if (socket.isError()) {
    logLine(target, "웹 브라우저 채널: 이 기기의 노드에 닿지 못했어요: " + socket.error().description());
    channel.close("unreachable");
    return;
  }
  std::shared_ptr<http::WebSocket> ws = socket.value();
  // Holds the channel by reference, so the thread must be joined before this function returns; the
  // WebSocket is shared and stays alive for both threads.
  std::thread toBrowser([&channel, ws] {
    // A long binary answer is sealed a record at a time as its bytes come from the node, the
    // records the same as for the whole message (continuations, the last one of its kind):
    // the browser gets its first record while the node is still sending the rest.
    while (auto piece = ws->receivePiece(kRecordDataSize)) {
      // Only the last piece names the message's kind. A binary message in three pieces goes out as
      // Continuation, Continuation, Binary.
      const PlainKind kind = !piece->last                                          ? PlainKind::Continuation
                             : piece->kind == http::WebSocketMessage::Kind::Text ? PlainKind::Text
                                                                                  : PlainKind::Binary;
      if (!channel.send(kind, piece->data)) break;
    }
    channel.close("");
  });
  std::string_view reason;
  for (;;) {
    auto received = channel.receive();
    if (received.isError()) {
      reason = receiveReason(received.error());
      break;
    }
    if (!received.value()) break;
    AssembledMessage& message = *received.value();
    if (ws->isClosed()) break;
    // The message is ours: masked and written from where it was opened, not copied again.
    ws->sendInPlace(message.kind == PlainKind::Text ? http::WebSocketMessage::Kind::Text
                                                    : http::WebSocketMessage::Kind::Binary,
                    message.data);
  }
  // Must come before closeWith: that ends toBrowser, whose empty close could otherwise be first
  // and hide the reason.
  if (!reason.empty()) channel.close(reason);
  ws->closeWith(1000, "");
  channel.close("");
  toBrowser.join();
}

}  // namespace

// Checks only the shape of the record. Whether the kind, path and method are acceptable is decided
// later, by serveChannel and serveHTTP.
RelayResult<ChannelRequest> parseChannelRequest(std::string_view json) {
  auto parsed = base::WireJSON::parse(json);
  if (parsed.isError() || parsed.value().objectValue() == nullptr) {
    return RelayError::other("요청 기록이 JSON 객체가 아니에요");
  }
  const base::WireJSON& record = parsed.value();
  ChannelRequest request;
  auto text = [&](std::string_view key, std::string& out, bool required) -> bool {
    const base::WireJSON* member = record[key];
    // A JSON null counts as a missing member, which is an error only for "kind" and "path". A
    // value of another type, such as a number, fails even for an optional member.
    if (member == nullptr || member->kind() == base::WireJSON::Kind::Null) return !required;
    if (member->stringValue() == nullptr) return false;
    out = *member->stringValue();
    return true;
  };
  if (!text("kind", request.kind, true) || !text("method", request.method, false) ||
      !text("path", request.path, true) || !text("body", request.body, false)) {
    return RelayError::other("요청 기록의 모양이 달라요");
  }
  if (const base::WireJSON* headers = record["headers"]; headers != nullptr && headers->kind() != base::WireJSON::Kind::Null) {
    if (headers->objectValue() == nullptr) return RelayError::other("요청 기록의 모양이 달라요");
    for (const auto& member : *headers->objectValue()) {
      if (member.value.stringValue() == nullptr) return RelayError::other("요청 기록의 모양이 달라요");
      request.headers[member.key] = *member.value.stringValue();
    }
  }
  return request;
}

bool allowedPath(std::string_view path) {
  // A second slash at the start is refused because "//name/x" can be read as a host followed by a
  // path.
  if (!startsWith(path, "/") || startsWith(path, "//")) return false;
  // Looks at the whole text, query included, since a space or line break would split the request
  // line.
  if (path.find_first_of(" \t\r\n\\#") != std::string_view::npos) return false;
  // The query takes no part in the decision, so "/ws?x=1" is judged as "/ws".
  std::string_view rawPath = path.substr(0, path.find('?'));
  auto decoded = percentDecoded(rawPath);
  if (!decoded) return false;
  std::string_view rest(*decoded);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Judged after decoding, so "/api/files/%2e%2e/x" is refused for its ".." segment just like
    // the unescaped form.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The first two must match exactly, so "/screen/" is refused; the last is a prefix whose closing
  // slash is required.
  return *decoded == "/ws" || *decoded == "/screen" || startsWith(*decoded, "/api/files/");
}

bool forwardableHeader(std::string_view name) {
  const std::string lower = forwarderLowerText(name);
  if (hopByHop(lower) || startsWith(lower, "x-varnel-") || startsWith(lower, "sec-")) return false;
  // Host and length belong to the new request, which is built from the node's address and the
  // decoded body, and the browser's credentials and origin stay behind.
  if (lower.empty() || lower == "host" || lower == "cookie" || lower == "origin" || lower == "referer" ||
      lower == "authorization" || lower == "content-length") {
    return false;
  }
  // A name with any other character, such as a colon, space or underscore, is refused.
  return std::all_of(lower.begin(), lower.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

void markRequest(std::map<std::string, std::string>& headers, const ChannelTarget& target) {
  if (target.guest) {
    markGuest(headers, target.secret, *target.guest);
  } else {
    markFromMesh(headers, target.secret, "web", "웹 브라우저");
  }
}

// An empty inlineBase64 stands both for an empty answer and for one whose body follows in binary
// messages. The members are written in the order they are set.
std::string answerRecord(int status, const std::map<std::string, std::string>& headers,
                         std::string_view inlineBase64) {
  base::WireJSON record = base::WireJSON::object();
  record.set("status", base::WireJSON::integer(status));
  base::WireJSON headerObject = base::WireJSON::object();
  for (const auto& [name, value] : headers) headerObject.set(name, base::WireJSON::string(value));
  record.set("headers", std::move(headerObject));
  record.set("body", base::WireJSON::string(std::string(inlineBase64)));
  auto text = base::writeJson(record, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : std::string("{}");
}

void serveChannel(ChannelIO& channel, const ChannelTarget& target, const ChannelRequest& request) {
  // A guest's path is compared as it was sent, so "/ws?x=1" is refused for a guest although an
  // owner may use it.
  const bool allowed = target.guest ? (request.kind == "ws" && request.path == "/ws") : allowedPath(request.path);
  if (!allowed) {
    // Only an HTTP request can be given a status; a refused WebSocket learns of it from the close
    // reason.
    if (request.kind == "http") sendPlainAnswer(channel, 403, "허용하지 않는 경로예요");
    channel.close("forbidden");
    return;
  }
  auto node = nodeHostPort(target.nodeAddr);
  if (request.kind == "ws") {
    if (!node) {
      channel.close("unreachable");
      return;
    }
    pipeWebSocket(channel, target, request, *node);
    return;
  }
  if (request.kind == "http") {
    if (!node) {
      sendPlainAnswer(channel, 502, "이 기기의 노드에 닿지 못했어요");
    } else {
      serveHTTP(channel, target, request, *node);
    }
    // Ends the channel after the answer. If the exchange already closed it as "unreachable", that
    // first reason stands.
    channel.close("");
    return;
  }
  channel.close("bad request");
}

}  // namespace varnel::net
