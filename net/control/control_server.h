#pragma once
// The control server (`varnel-net control serve`): prepares the control folder, runs the
// nebula lighthouse (also the relay: with both sides behind masquerading NATs only a relay
// connects), the enrollment and node-list service on the listening address, the loopback
// admin endpoint through which `control invite` gets invites, optionally the management
// API, and the minute-by-minute cleanup; reports ready once it answers its health check.
//
//   RunContext context;
//   auto served = serveControl(context, {.dir = "/srv/varnel", .serverURL = "auto", ...});
//
// Control folder (0700): "ca.crt"/"ca.key" (the mesh's certificate authority, made once),
// "lighthouse.key"/"lighthouse.pub"/"lighthouse.crt", "lighthouse.yml" (nebula's
// configuration, rewritten at every start and on every blocklist change), "server.key"
// (the identity key whose fingerprint invites carry), "db.sqlite", "admin.json",
// "cleanup.json". Secrets and keys are 0600.
//
// Thread safety: serveControl blocks its caller until the context ends or a part fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/reporter.h"
#include "net/control/exposure.h"
#include "net/failure.h"
#include "net/run_context.h"

namespace varnel::net {

struct ServerOptions {
  std::filesystem::path dir;
  std::string serverURL;   // a URL, "auto" or "public"
  std::string listenAddr = ":8443";
  std::string stunAddr = ":3478";  // nebula's UDP port (lighthouse and relay)
  std::string publicIPv4;
  PublicSettings publicSettings;  // the exposure of "public"
  std::string manageListen;
  std::string manageToken;
  std::function<void(const ServeReady&)> onReady;
  std::function<void(std::string_view)> log;
  std::string nebula = "nebula";
  std::string nebulaCert = "nebula-cert";
  std::chrono::milliseconds cleanupEvery{60000};
  std::chrono::milliseconds healthWait{30000};
};

base::Result<void, Failure> serveControl(RunContext& context, const ServerOptions& options);

// `control invite`'s side: asks the control server running on this PC for an invite.
struct RequestedInvite {
  std::string code;
  std::string expires;  // RFC 3339 as the server wrote it
};
base::Result<RequestedInvite, Failure> requestInvite(const std::filesystem::path& dir,
                                                     const std::string& user);

}  // namespace varnel::net
