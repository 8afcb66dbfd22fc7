#pragma once
// WebSocketUpgrades: connections handed over to a ServerWebSocket. The 101 answer and the
// hand-over of bytes that came with the request, frames in (decoded, pings answered, a
// close echoed) and out (the socket's queue moved into the connection's output and counted
// off its limit once written), the close frame with its grace, and probation: the login
// deadline and the cap on what connections not yet logged in hold of half-received
// messages, all together.
//
// Thread safety: reactor thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/server/connection_state.h"
#include "http/server/connections.h"
#include "http/server/http_server.h"

namespace varnel::http::detail {

class WebSocketUpgrades {
 public:
  WebSocketUpgrades(const HTTPServer::Options& options, Connections& connections);
  WebSocketUpgrades(const WebSocketUpgrades&) = delete;
  WebSocketUpgrades& operator=(const WebSocketUpgrades&) = delete;

  // Writes the 101 answer and turns the held connection into the WebSocket `socket`.
  void upgrade(std::uint64_t id, std::string answer, std::shared_ptr<ServerWebSocket> socket);
  // Moves the socket's pending frames into the connection's output.
  void flush(std::uint64_t id);
  void close(std::uint64_t id, std::uint16_t code, std::string reason);
  // Ends the connection's probation.
  void admit(std::uint64_t id);
  void setReading(std::uint64_t id, bool reading);
  void exemptFromWriteIdle(std::uint64_t id);
  void closeAfter(std::uint64_t id, double grace);

  // The connections' side.
  void received(Conn& c, std::string_view bytes);
  // Counts finished WebSocket entries off the limit; false when the connection closed.
  bool settleMarks(Conn& c);
  void releaseHeld(Conn& c);
  // Sends a close frame with the code and reason after what is being written, drops the
  // rest, and closes once it is out (at most kCloseGrace from now).
  void closeWith(Conn& c, std::uint16_t code, std::string_view reason);

 private:
  void takeFrames(Conn& c);
  void deliver(Conn& c);
  bool queuePong(Conn& c, std::string_view payload);
  void countHeld(Conn& c);

  const HTTPServer::Options& options_;
  Connections& connections_;
  std::size_t probationHeld_ = 0;  // bytes held by connections on probation, together
};

}  // namespace varnel::http::detail
