#pragma once
// ParkedRequests: complete requests handed to their handler, and held there (parked, no
// thread) until answered, taken or dropped. The handler's call (one that throws is
// reported and its connection answered 500 once dropped), the hang-up a held request sees
// at once, and taking the raw connection out of the reactor.
//
// Thread safety: take from any thread (it waits for the reactor); the rest on the reactor
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server/connection_state.h"
#include "http/server/connections.h"
#include "http/server/http_server.h"
#include "http/server/server_core.h"

namespace varnel::http::detail {

class ParkedRequests {
 public:
  ParkedRequests(const HTTPServer::Options& options, const HTTPServer::Handler& handler, Connections& connections,
                 ServerCore& owner);
  ParkedRequests(const ParkedRequests&) = delete;
  ParkedRequests& operator=(const ParkedRequests&) = delete;

  // Makes the request's HTTPConnection and hands both to the handler.
  void dispatch(Conn& c);
  // The peer hung up while the handler holds its request.
  void hungUp(Conn& c);
  // Takes the descriptor out of the reactor; blocks (off the reactor thread) until done.
  std::optional<ServerCore::Taken> take(std::uint64_t id);

 private:
  std::optional<ServerCore::Taken> takeNow(std::uint64_t id);
  void reportHandlerFailure(const std::string& name, std::string_view what);

  const HTTPServer::Options& options_;
  const HTTPServer::Handler& handler_;
  Connections& connections_;
  ServerCore& owner_;
};

}  // namespace varnel::http::detail
