#pragma once
// The agent's hook and status-line routes (POST /hook/<route id>, POST /statusline/<route
// id>), served on the reactor thread without a thread or a wait:
//
//   // in the server's handler, on the reactor thread:
//   if (isHookRoute(request))
//     return openHook(lanes, runSecret, timers, pool, connection, std::move(request));
//
// The request is checked by HookRouter (method, the session's own token in constant time,
// a route id that is a UUID, the body); a refusal is answered at once. A valid message joins
// its session's lane (HookLanes) and the agent is answered with 200 as soon as the node has
// handled it, or 150 ms after it arrived, whichever comes first. When the node's executor
// is idle the lane hands the message over during openHook itself, on the reactor thread
// lent to the node (HookLanes), and the answer is written before the node's work that does
// not decide it (HTTPConnection::respondThen), in the same reactor turn; the 150 ms
// timer covers a node busy with other work. A permission request is
// held: it gets a fresh request id and its connection goes with it to the node, which
// answers it when a person decides; the connection is parked (no thread). When the agent
// hangs up first, or 86430 s pass, the connection is answered 200 with an empty body and
// the node is told `requestClosed` with the request id. A message that finds its lane full
// (HookLanes::Bound) gets no quick answer: its agent waits until the node has handled it.
//
// Thread safety: openHook runs on the reactor thread and never blocks (the node's handling
// of a message, which it may run, is CPU work only); a big body is read, and its message
// pushed, on a thread of `pool` (which, like `timers`, must outlive the requests); the timers it sets
// are set and run on `timers`' thread (which must outlive them) and only answer connections and push to the lanes (thread-safe).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/async/blocking_pool.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "http/io/io_reactor.h"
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
bool isHookRoute(std::string_view method, std::string_view path);

// Hook bodies above this are refused with 413 and an empty body, before they are read as
// JSON. The agent's biggest hooks carry a tool's input or result (a written file, an
// image read as base64), a few megabytes at most.
inline constexpr std::size_t kMaxHookBody = 16 << 20;
// That cap and its answer, for the server to apply before reading a body (a constant).
const http::HTTPServer::BodyCap& hookBodyCap();
// Bodies from this size on are read as JSON on `pool`, not on the reactor.
inline constexpr std::size_t kParseOnReactor = 64 << 10;

void openHook(const std::shared_ptr<HookLanes>& lanes, std::string_view runSecret,
              http::IoReactor& timers, base::BlockingPool& pool,
              const std::shared_ptr<http::HTTPConnection>& connection,
              http::HTTPServer::Request request, HookTiming timing = {});

}  // namespace varnel::kit
