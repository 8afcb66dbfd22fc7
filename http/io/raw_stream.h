#pragma once
// RawStream: the bare TCP stream a TlsLayer carries its records on. Socket is one (privately:
// only its own TLS layer reaches these calls), so the layer needs nothing else of the socket.
//
// Thread safety: as the Socket's: one reading thread and one writing thread at a time, and
// isClosed from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/io/socket_error.h"

namespace varnel::http {

class RawStream {
 public:
  // Writes all of `bytes`, within `seconds` when given.
  virtual SocketResult<void> rawWrite(std::string_view bytes, std::optional<double> seconds) = 0;
  // Reads up to `maxBytes` into `buffer` (replacing what it held): false at the peer's
  // orderly close or when the stream is closed.
  virtual SocketResult<bool> rawReadInto(std::string& buffer, std::size_t maxBytes) = 0;
  // False on time-out, on failure and when closed.
  virtual bool rawWaitReadable(double seconds) = 0;
  virtual bool isClosed() const = 0;

 protected:
  ~RawStream() = default;
};

}  // namespace varnel::http
