#pragma once
// Test support, for test programs only: reading what a peer sends over a blocking Socket.
// Header-only.

#include <string>

#include "base/testing/eventually.h"
#include "http/io/socket.h"

namespace varnel::test_support {

// Every byte the peer sends until it closes, or until it stays silent past the patience.
inline std::string readToEnd(http::Socket& socket) {
  std::string all;
  while (socket.waitReadable(kPatienceSeconds)) {
    auto bytes = socket.read(65536);
    if (bytes.isError() || !bytes.value()) break;
    all += *bytes.value();
  }
  return all;
}

}  // namespace varnel::test_support
