#pragma once
// receiveWithin: WebSocket::receive with a deadline, for tests. A regression that leaves the
// peer silent then fails the test at the deadline instead of hanging it until ctest's
// time-out.
//
//   auto message = test_support::receiveWithin(*ws);   // nothing: over, or nothing in time
//
// At the deadline the test gets a failure saying so, the socket is closed (which wakes the
// blocked receive) and nothing is returned. Test support only.
//
// Thread safety: as WebSocket::receive: one receiving thread at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "base/testing/eventually.h"
#include "http/websocket/websocket.h"

namespace varnel::test_support {

inline std::optional<http::WebSocket::Message> receiveWithin(http::WebSocket& socket,
                                                            std::chrono::steady_clock::duration patience = kPatience) {
  auto receiving = std::async(std::launch::async, [&socket] { return socket.receive(); });
  if (receiving.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "nothing received, and the socket not ended, within the deadline";
    socket.close();
  }
  return receiving.get();
}

}  // namespace varnel::test_support
