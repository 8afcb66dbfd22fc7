#pragma once
// RemoteRuns: the calling side of commands an agent of this PC runs on another PC. The
// tools varnel_run (start, then wait at most one call slice), varnel_run_wait (more output,
// or the end) and varnel_run_stop reach it; each started command is a `RemoteRunCall`, kept
// under its id (the run handle the agent holds, upper case) in the hub's map that the
// Services name, and reached over a peer session to the other PC's node: its hello must
// list "remoteRun" and its settings must allow shells, then "run.start" goes out and
// "run.output" and "run.exit" come back.
//
//   auto runs = RemoteRuns(RemoteRuns::Services{.calls = hub.runCalls, .waits = hub.waits, ...});
//   CallResult started = co_await runs.varnelRun(arguments, caller, hungUp);
//   runs.tick(now);                      // ended calls leave after a while
//
// With the peer Services' `keepIdle` set, the link of a run that ended with its end record
// stays open for the next run on that PC (PeerCaller's kept links).
//
// The limit of running calls per calling session is checked and the call filed in one
// step, before the first suspension, so two overlapping calls never both pass it. A call
// that ends without an end record (the link closed, the other node refused the link) gets
// its end time then, so the tick drops it in time.
//
// Thread safety: on the node actor only; link events reach `runEvent` there through the
// peer session's handler, which holds the runs weakly. A tool call that resumes after the
// runs were destroyed (the node going) answers without touching them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/date.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/core/workspace/run_output_buffer.h"
#include "node/kit/mcp/mcp_server.h"
#include "node/kit/net/peer_session.h"
#include "node/kit/peercall/peer_caller.h"
#include "node/wire/files/wire_run.h"
#include "node/wire/net/wire_net.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

// One command an agent of this PC runs on another PC.
struct RemoteRunCall {
  base::Uuid id;      // its string form is the run handle
  base::Uuid caller;  // the calling session
  std::string machine;      // the device-network id of the other PC
  std::string machineName;  // the network's name, then the other node's hello name
  std::string command;      // trimmed
  std::int64_t timeout = 600;
  base::Date startedAt;
  std::shared_ptr<PeerLink> link;  // cleared when it closes
  core::RunOutputBuffer output{core::RunOutputBuffer::kDefaultLimit};  // not yet handed out
  std::optional<wire::WireRunExit> exit;
  std::optional<base::Date> endedAt;
  std::optional<std::string> lost;  // over without an end record: why, or "stopped"
  bool delivered = false;           // the final result was built
  std::optional<std::string> stopNote;

  bool running() const { return !exit && !lost; }
  std::string handle() const { return id.text(); }
};

class RemoteRuns {
 public:
  using CallResult = MCPServer::CallResult;
  using HungUp = std::function<bool()>;
  using Calls = std::map<base::Uuid, std::shared_ptr<RemoteRunCall>>;
  using Lookup = PeerCaller::Lookup;

  static constexpr std::size_t kCommandLimit = 8000;  // characters
  static constexpr int kRunningLimit = 5;              // running calls per calling session
  static constexpr std::chrono::seconds kStopWait{5};
  static constexpr std::string_view kHereHint = "Run the command here directly.";
  // A call whose node went away while it waited.
  static constexpr std::string_view kGone = "Varnel Code on this PC is stopping; the command was not followed further.";

  struct Services {
    // What every call to another PC's node needs (the hub's waits and timing, the checks of
    // the caller and the machine, the way to the other node).
    PeerCaller::Services peer;
    // The hub's calls.
    Calls& calls;
  };

  explicit RemoteRuns(Services services);
  ~RemoteRuns();
  RemoteRuns(const RemoteRuns&) = delete;
  RemoteRuns& operator=(const RemoteRuns&) = delete;

  // The three tools; their failures are results (error texts) they build themselves.
  base::Task<CallResult> varnelRun(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  base::Task<CallResult> varnelRunWait(base::WireJSON arguments, base::Uuid caller, HungUp hungUp);
  base::Task<CallResult> varnelRunStop(base::WireJSON arguments, base::Uuid caller);

  // One event of a call's peer link; ignored unless the call still exists and `link` is
  // the call's own.
  void runEvent(const base::Uuid& call, const PeerLink* link, const PeerLink::Event& event);
  // The tick's step: ended calls leave 600 s after delivery, 1800 s after their end
  // without, or at once when their calling session is no longer hosted.
  void tick(base::Date now);
  // A calling session ended: its running calls are stopped on the other PC and all its
  // calls leave.
  void callerEnded(const base::Uuid& caller);
  // Node stop: every call's link is closed, and the links kept between calls.
  void closeLinks();
  // Node stop: the links kept between calls are closed (the calls' own are the hub's).
  void closeKept();

  // The run time limit of an argument: absent or not a number 600; clamped to 1...3600;
  // the fraction cut off.
  static std::int64_t timeoutOf(const base::WireJSON* value);

 private:
  base::Task<CallResult> runOutcome(std::shared_ptr<RemoteRunCall> call,
                                    base::Clock::SteadyTime deadline, HungUp hungUp);
  CallResult finalResult(RemoteRunCall& call);
  void stopCall(RemoteRunCall& call, std::optional<std::string> note);
  std::shared_ptr<RemoteRunCall> runCall(const base::WireJSON& arguments, const base::Uuid& caller) const;
  static CallResult unknownRun(const base::WireJSON& arguments);
  std::int64_t elapsed(const RemoteRunCall& call) const;
  // Takes the call out (when it is still filed as `call`) and closes its link.
  void drop(const std::shared_ptr<RemoteRunCall>& call);

  PeerCaller peer_;
  Calls& calls_;
  // Held weakly by the link handlers: once the runs are gone, events are dropped.
  std::shared_ptr<RemoteRuns*> self_;
};

}  // namespace varnel::kit
