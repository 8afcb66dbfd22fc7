#pragma once
// The agent's hook and status-line routes (POST /hook/<route id>, POST /statusline/<route
// id>), served on the reactor thread without a thread or a wait:
//
//   // in the server's handler, on the reactor thread:
//   if (isHookRoute(request)) return openHook(lanes, runSecret, timers, connection, request);
//
// The request is checked by HookRouter (method, the session's own token in constant time,
// a route id that is a UUID, the body); a refusal is answered at once. A valid message joins
// its session's lane (HookLanes) and the agent is answered with 200 as soon as the node has
// handled it, or 150 ms after it arrived, whichever comes first. When the node's executor
// is idle the lane hands the message over during openHook itself, on the reactor thread
// lent to the node (HookLanes), and the answer leaves in the same reactor turn; the 150 ms
// timer covers a node busy with other work. A permission request is
// held: it gets a fresh request id and its connection goes with it to the node, which
// answers it when a person decides; the connection is parked (no thread). When the agent
// hangs up first, or 86430 s pass, the connection is answered 200 with an empty body and
// the node is told `requestClosed` with the request id.
//
// Thread safety: openHook runs on the reactor thread and never blocks (the node's handling
// of a message, which it may run, is CPU work only); the timers it sets
// are set and run on `timers`' thread (which must outlive them) and only answer connections and push to the lanes (thread-safe).

#include <chrono>
#include <memory>
#include <string_view>

#include "http/http_connection.h"
#include "http/http_server.h"
#include "http/io_reactor.h"
#include "node/kit/hooks/hook_lanes.h"

namespace varnel::kit {

struct HookTiming {
  // How long a hook or status line waits for the node before it is answered anyway.
  std::chrono::milliseconds quickAnswer{150};
  // How long a held permission request waits for a decision: the agent's own limit for
  // that hook (86400 s) and 30 s more.
  std::chrono::seconds heldLimit{86430};
};

// True for POST with the first path segment "hook" or "statusline".
bool isHookRoute(const http::HTTPServer::Request& request);

void openHook(const std::shared_ptr<HookLanes>& lanes, std::string_view runSecret,
              http::IoReactor& timers, const std::shared_ptr<http::HTTPConnection>& connection,
              const http::HTTPServer::Request& request, HookTiming timing = {});

}  // namespace varnel::kit
