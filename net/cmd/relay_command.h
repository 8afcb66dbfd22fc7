#pragma once
// `varnel-net relay serve|key`: the browser relay and the PC's relay key.
//
//   varnel-net relay serve --listen 0.0.0.0:8490 --service-key <base64url Ed25519 key>
//   varnel-net relay key --file ~/.varnel/relay.key --json    # {"public":"…"}
//
// Thread safety: runs on the calling thread (serve blocks until stopped).

#include <functional>
#include <string>
#include <vector>

#include "net/cmd/net_main.h"

namespace varnel::net {

class RunContext;

// `arguments` are those after "relay".
int runRelay(const std::vector<std::string>& arguments, const NetIO& io);

// `relay serve` under a context the caller ends (the command's own run uses the process's
// stop signals). `onListening` receives the bound address.
int serveRelay(RunContext& context, const std::vector<std::string>& flagArguments, const NetIO& io,
               const std::function<void(const std::string& address)>& onListening = {});

}  // namespace varnel::net
