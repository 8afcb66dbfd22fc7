#pragma once
// `varnel-net join`: joins the device network and runs the mesh node with its local window
// and tunnel port until stopped (signal, or the end of standard input with --parent-stdin).
//
//   VARNEL_MESH_SECRET=… varnel-net join --dir ~/.varnel/net --name pc-a --invite varnel1.… --json
//
// The node starts it with --secrets-fd=0 instead and writes the secret and the invite as
// two lines to its standard input (net/cmd/join_secrets.h): argv and the environment of a
// process are readable by other processes of the user, a pipe is not.
//
// With --json it writes {"event":"ready","local":…,"id":…,"hostname":…,"ips":[…]} once the
// doors are open, and {"event":"error","message":…} before exiting with 1. With a node
// certificate file and the relay flags it also runs the relay agent (net/cmd/join_relay.h),
// whose states are {"event":"relay",…} lines.
//
// Thread safety: runs on the calling thread; ends its own threads before returning (the
// signal and parent watchers share the run context and may outlive it).

#include <functional>
#include <string>
#include <vector>

#include "net/cmd/net_main.h"

namespace varnel::net {

// `arguments` are those after "join"; `environment` reads VARNEL_MESH_SECRET and
// VARNEL_INVITE when no --secrets-fd is given.
int runJoin(const std::vector<std::string>& arguments, const NetIO& io,
            const std::function<std::string(const char*)>& environment);

}  // namespace varnel::net
