// Fuzz target: the chunked body decoder.
//
// Checks: feeding never crashes; the outcome (malformed, done, body) is the same whether
// the bytes arrive at once or in small pieces; the body never exceeds the limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/parse/chunked_decoder.h"

using varnel::http::ChunkedDecoder;

namespace {

struct Outcome {
  bool malformed = false;
  bool done = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(std::string_view input, std::size_t piece) {
  ChunkedDecoder decoder(4096);
  Outcome out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (decoder.feed(input.substr(at, piece)).isError()) {
      out.malformed = true;
      return out;
    }
    FUZZ_CHECK(decoder.body().size() <= 4096);
  }
  out.done = decoder.done();
  out.body = decoder.body();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = decode(input, size == 0 ? 1 : size);
  const Outcome bytewise = decode(input, 1);
  FUZZ_CHECK(whole.malformed == bytewise.malformed);
  if (!whole.malformed) FUZZ_CHECK(whole == bytewise);
  return 0;
}
