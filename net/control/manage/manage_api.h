#pragma once
// The management API: a loopback HTTP interface through which a service holding a shared
// bearer secret manages per-user networks of the control server: invites, device lists,
// suspend, resume, delete.
//
//   auto manage = TRY(ManageServer::start("127.0.0.1:9443", secret, network));
//
// Routes (JSON answers; failures {"error": {"code", "message"}}): GET /health (no secret),
// POST /invite {"user", "expiresIn"}, GET /users/{user}/nodes, POST /users/{user}/suspend,
// POST /users/{user}/resume, DELETE /users/{user}, DELETE /users/{user}/nodes/{id}. The
// secret is compared in constant time; two token buckets bound the request rate.
//
// Thread safety: the server's handler runs requests on worker threads; the limiter is
// thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "http/server/http_server.h"
#include "net/control/workers.h"
#include "net/failure.h"

namespace varnel::net {

class ControlNetwork;

// A token bucket: `burst` tokens, refilled at `rate` per second.
class Limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Limiter(double burst, double rate, Clock clock);
  bool allow();

 private:
  std::mutex mutex_;
  double tokens_;
  double burst_;
  double rate_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_;
  Clock clock_;
};

// The management secret from a file, trimmed; at least 32 bytes.
base::Result<std::string, Failure> readAdminToken(const std::string& path);
// The management address must be a literal loopback IP with a port (a name could
// resolve elsewhere).
base::Result<void, Failure> checkManageAddress(const std::string& address);

// What a request gets: status and JSON body. Pure routing over the network, for tests.
http::HTTPServer::Response manageAnswer(ControlNetwork& network, const std::string& secret,
                                        Limiter& authorised, Limiter& open,
                                        const http::HTTPServer::Request& request);

class ManageServer {
 public:
  static base::Result<std::unique_ptr<ManageServer>, Failure> start(const std::string& address,
                                                                     const std::string& secret,
                                                                     ControlNetwork& network);
  ~ManageServer();
  std::uint16_t port() const { return port_; }

 private:
  ManageServer(std::string secret, ControlNetwork& network);
  std::string secret_;
  ControlNetwork& network_;
  Limiter authorised_;
  Limiter open_;
  Workers workers_;
  std::unique_ptr<http::HTTPServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace varnel::net
