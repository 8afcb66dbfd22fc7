// Fuzz target: requests and answers read a piece at a time, as the server's connections and
// the HTTP client (and the WebSocket handshakes on it) read them.
//
// The first byte picks the piece size (1 to 256; 0 takes the rest whole). Checks: the head
// found piece by piece with a resumed scan is the one the whole buffer gives, and is never
// longer than the limit; the body decoded piece by piece (chunked or by length) is the one
// the pure parse gives, never over the limit, and the bytes after it are the input's tail;
// the client's head reader agrees with itself over the same pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/client/http_client.h"
#include "http/parse/chunked_decoder.h"
#include "http/parse/http_request_parser.h"

using varnel::http::ChunkedDecoder;
using varnel::http::HeadBuffer;
using varnel::http::HTTPClient;
using varnel::http::HTTPRequestParser;
using Status = HTTPRequestParser::Status;

namespace {

void serverSide(std::string_view input, std::size_t piece) {
  const auto whole = HTTPRequestParser::parse(input);
  HeadBuffer buffer;
  std::size_t at = 0;
  HTTPRequestParser::HeadResult head;
  while (true) {
    const std::size_t take = std::min(piece, input.size() - at);
    buffer.append(input.substr(at, take));
    at += take;
    head = HTTPRequestParser::parseHead(buffer);
    if (head.status != Status::Incomplete || at == input.size()) break;
  }
  const auto headWhole = HTTPRequestParser::parseHead(input);
  if (head.status != Status::Incomplete) FUZZ_CHECK(head.status == headWhole.status);
  if (head.status != Status::Complete) {
    if (head.status != Status::Incomplete) FUZZ_CHECK(whole.status == head.status);
    return;
  }
  FUZZ_CHECK(head.head.headBytes <= HTTPRequestParser::maxHeaderBytes);
  FUZZ_CHECK(head.head.headBytes == headWhole.head.headBytes);
  FUZZ_CHECK(head.head.request == headWhole.head.request);
  std::string rest(buffer.bytes().substr(head.head.headBytes));
  std::string body;
  std::optional<std::string> leftover;
  bool malformed = false;
  if (head.head.framing == HTTPRequestParser::BodyFraming::Chunked) {
    ChunkedDecoder decoder(HTTPRequestParser::maxBodyBytes);
    malformed = decoder.feed(rest).isError();
    while (!malformed && !decoder.done() && at < input.size()) {
      const std::size_t take = std::min(piece, input.size() - at);
      malformed = decoder.feed(input.substr(at, take)).isError();
      at += take;
    }
    if (!malformed && decoder.done()) {
      body = decoder.takeBody();
      leftover = std::string(decoder.leftover()) + std::string(input.substr(at));  // read, and still unread
    }
  } else {
    rest.append(input.substr(at));
    if (rest.size() >= head.head.contentLength) {
      body = rest.substr(0, head.head.contentLength);
      leftover = rest.substr(head.head.contentLength);
    }
  }
  if (malformed) {
    FUZZ_CHECK(whole.status == Status::Invalid);
    return;
  }
  if (!leftover) {
    FUZZ_CHECK(whole.status == Status::Incomplete);
    return;
  }
  FUZZ_CHECK(whole.status == Status::Complete);
  FUZZ_CHECK(whole.request.body == body);
  FUZZ_CHECK(body.size() <= HTTPRequestParser::maxBodyBytes);
  FUZZ_CHECK(input.ends_with(*leftover));
}

void clientSide(std::string_view input, std::size_t piece) {
  const auto whole = HTTPClient::parseHead(input);
  HeadBuffer buffer;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    buffer.append(input.substr(at, piece));
    auto parsed = HTTPClient::parseHead(buffer);
    if (parsed.isError()) {
      FUZZ_CHECK(whole.isError());
      return;
    }
    if (!parsed.value()) continue;
    FUZZ_CHECK(whole.isOk() && whole.value());
    FUZZ_CHECK(parsed.value()->first.status == whole.value()->first.status);
    FUZZ_CHECK(parsed.value()->first.headers == whole.value()->first.headers);
    // The bytes after the head read so far begin the ones after it in the whole input.
    FUZZ_CHECK(std::string_view(whole.value()->second).starts_with(parsed.value()->second));
    return;
  }
  FUZZ_CHECK(whole.isOk() && !whole.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  serverSide(input, piece);
  clientSide(input, piece);
  return 0;
}
