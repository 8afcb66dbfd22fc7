// Fuzz target: the small codecs the network's bytes go through: base64 and base64url,
// the UTF-8 checks and repair, percent-decoding and the request target's split.
//
// Checks: each encoding decodes back to its bytes, and what decodes re-encodes to text that
// decodes the same; the UTF-8 check, the first invalid offset and the repair agree (repaired
// text is valid, valid text is kept); a percent-decoded path is valid UTF-8 and no longer
// than its text; a request with the input as its target keeps it as sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text/utf8.h"
#include "fuzz/fuzz_check.h"
#include "http/server/http_server.h"

namespace text = varnel::base::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(varnel::base::base64Decode(varnel::base::base64Encode(input)) == std::string(input));
  FUZZ_CHECK(varnel::base::base64UrlDecode(varnel::base::base64UrlEncode(input)) == std::string(input));
  if (const auto decoded = varnel::base::base64Decode(input)) {
    FUZZ_CHECK(varnel::base::base64Decode(varnel::base::base64Encode(*decoded)) == decoded);
  }
  if (const auto decoded = varnel::base::base64UrlDecode(input)) {
    FUZZ_CHECK(varnel::base::base64UrlDecode(varnel::base::base64UrlEncode(*decoded)) == decoded);
  }

  const bool valid = text::isValidUtf8(input);
  const auto firstInvalid = text::firstInvalidUtf8(input);
  FUZZ_CHECK(valid == !firstInvalid.has_value());
  if (firstInvalid) {
    FUZZ_CHECK(*firstInvalid < size);
    FUZZ_CHECK(text::isValidUtf8(input.substr(0, *firstInvalid)));
  }
  const std::string repaired = text::decodeUtf8Lossy(input);
  FUZZ_CHECK(text::isValidUtf8(repaired));
  if (valid) {
    FUZZ_CHECK(repaired == input);
    FUZZ_CHECK(text::scalarCount(input) <= size);
  }

  if (const auto path = varnel::http::percentDecode(input)) {
    FUZZ_CHECK(text::isValidUtf8(*path));
    FUZZ_CHECK(path->size() <= size);
  }
  varnel::http::HTTPRequest request;
  request.method = "GET";
  request.path = std::string(input);
  const auto split = varnel::http::HTTPServer::Request::from(request);
  FUZZ_CHECK(split.target == input);
  return 0;
}
