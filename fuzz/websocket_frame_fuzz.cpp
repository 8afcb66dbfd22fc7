// Fuzz target: the WebSocket frame decoder and the incremental reader.
//
// Checks: decoding never crashes; a decoded frame re-encodes to a frame that decodes to the
// same frame; the reader gives the same events whether the bytes arrive at once or split.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/websocket/websocket_codec.h"

using varnel::http::WebSocketCodec;
using varnel::http::WebSocketReader;

namespace {

std::vector<WebSocketReader::Event> events(std::string_view input, std::size_t piece) {
  WebSocketReader reader;
  std::vector<WebSocketReader::Event> out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.append(input.substr(at, piece));
    while (auto event = reader.next()) out.push_back(std::move(*event));
  }
  return out;
}

bool same(const std::vector<WebSocketReader::Event>& a, const std::vector<WebSocketReader::Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].message != b[i].message || a[i].payload != b[i].payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = WebSocketCodec::decode(input, 0);
  if (decoded.isOk() && decoded.value()) {
    const auto& frame = decoded.value()->frame;
    FUZZ_CHECK(decoded.value()->size <= size);
    FUZZ_CHECK(frame.payload.size() <= WebSocketCodec::maxPayload);
    const std::string again = WebSocketCodec::encode(frame.opcode, frame.payload, frame.fin,
                                                     WebSocketCodec::Mask{1, 2, 3, 4});
    auto round = WebSocketCodec::decode(again, 0);
    FUZZ_CHECK(round.isOk() && round.value());
    FUZZ_CHECK(round.value()->frame == frame);
  }
  const auto whole = events(input, size == 0 ? 1 : size);
  FUZZ_CHECK(same(whole, events(input, 1)));
  FUZZ_CHECK(same(whole, events(input, 7)));
  return 0;
}
