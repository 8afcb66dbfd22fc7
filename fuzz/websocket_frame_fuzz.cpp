// Fuzz target: the WebSocket frame decoder and the incremental reader.
//
// Checks: decoding never crashes; a decoded frame re-encodes to a frame that decodes to the
// same frame; the reader gives the same events whether the bytes arrive at once or split,
// also as a server holding a connection on probation to a small message cap (what it holds
// stays within the cap's bounds) and as a client handing long binary frames out in pieces
// (the pieces make the message a whole read gives).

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

// A connection on probation: messages of at most this many bytes.
constexpr std::size_t kProbationCap = 125;

// The reader's events for the bytes in reads of `piece` bytes; Piece events are joined into
// the Message they make, as their owner passes them on.
std::vector<WebSocketReader::Event> events(std::string_view input, std::size_t piece,
                                           WebSocketReader::Options options = {}) {
  WebSocketReader reader(options);
  std::vector<WebSocketReader::Event> out;
  std::string pieces;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.append(input.substr(at, piece));
    while (auto event = reader.next()) {
      if (event->kind == WebSocketReader::Event::Kind::Piece) {
        FUZZ_CHECK(!event->piece.empty() && event->piece.size() <= options.pieceSize);
        pieces.append(event->piece);
        if (!event->last) continue;
        out.push_back({WebSocketReader::Event::Kind::Message, varnel::http::WebSocketMessage::binary(pieces)});
        pieces.clear();
        continue;
      }
      out.push_back(std::move(*event));
    }
    if (options.server && options.maxMessage == kProbationCap) {
      FUZZ_CHECK(reader.heldBytes() <= 2 * kProbationCap + 14 + piece);
    }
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
  const std::size_t all = size == 0 ? 1 : size;
  const auto whole = events(input, all);
  FUZZ_CHECK(same(whole, events(input, 1)));
  FUZZ_CHECK(same(whole, events(input, 7)));
  const WebSocketReader::Options probation{.server = true, .maxMessage = kProbationCap};
  const auto server = events(input, all, probation);
  FUZZ_CHECK(same(server, events(input, 1, probation)));
  FUZZ_CHECK(same(server, events(input, 139, probation)));
  const WebSocketReader::Options pieces{.pieceSize = 16};
  const auto inPieces = events(input, 5, pieces);
  FUZZ_CHECK(same(whole, inPieces));
  FUZZ_CHECK(same(whole, events(input, 64, pieces)));
  return 0;
}
