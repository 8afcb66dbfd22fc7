#pragma once
// ChunkedDecoder: the incremental decoder of a body sent with "Transfer-Encoding: chunked".
//
//   ChunkedDecoder decoder(ChunkedDecoder::kClientLimit);
//   if (decoder.feed(bytesFromSocket).isError()) ...   // malformed: stop reading
//   if (decoder.done()) use(decoder.body());
//
// Bytes are fed as they arrive, split anywhere. Chunk extensions (after ";") and trailer
// lines are skipped, but their bytes count toward `limit` with the body's. A size or trailer
// line longer than 4096 bytes, trailers over 16384 bytes in all, bytes other than CR LF
// after a chunk's data, a size that is not hexadecimal, and a body growing past `limit` are
// malformed, however the bytes were split; once malformed the decoder stays so. Bytes
// after the end are kept unread (`leftover`).
//
// Thread safety: a plain value; use from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::http {

struct ChunkedMalformed {
  bool operator==(const ChunkedMalformed&) const = default;
};

class ChunkedDecoder {
 public:
  // The response bodies read by the HTTP client: 64 MiB.
  static constexpr std::size_t kClientLimit = 67108864;
  static constexpr std::size_t kMaxLineBytes = 4096;
  static constexpr std::size_t kMaxTrailerBytes = 16384;

  explicit ChunkedDecoder(std::size_t limit) : limit_(limit) {}

  // Appends the bytes and decodes as far as they go.
  base::Result<void, ChunkedMalformed> feed(std::string_view bytes);

  bool done() const { return done_; }
  const std::string& body() const { return body_; }
  std::string takeBody() { return std::move(body_); }
  // Bytes received after the end of the chunked body (done only).
  std::string_view leftover() const { return std::string_view(buffer_).substr(consumed_); }

 private:
  base::Result<void, ChunkedMalformed> fail();
  // Counts bytes toward the limit: false past it.
  bool count(std::size_t bytes);

  std::string body_;
  bool done_ = false;
  bool malformed_ = false;
  std::size_t limit_;
  std::size_t counted_ = 0;       // body, extension and trailer bytes so far
  std::size_t trailerBytes_ = 0;
  std::string buffer_;       // received bytes; the front `consumed_` of them are decoded
  std::size_t consumed_ = 0;
  std::uint64_t remaining_ = 0;
  bool expectingLine_ = true;
  bool expectingDataEnd_ = false;
  bool inTrailers_ = false;
};

}  // namespace varnel::http
