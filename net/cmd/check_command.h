#pragma once
// `varnel-net check-control [--keep 2m] [--json]`: whether this PC can serve as the
// control PC, as a report (text, or one JSON object with --json). Exits 0 whatever the
// verdict. With --keep and a verdict that needs confirmation from outside, the probe
// address stays open that long (or until an interrupt).
//
// Thread safety: runs on the calling thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/cmd/net_main.h"
#include "net/control/check_control.h"
#include "net/run_context.h"

namespace varnel::net {

// `arguments` are those after "check-control"; `options` are the probes' settings. Without
// a `context` the run ends early on an interrupt or terminate signal.
int runCheckControl(const std::vector<std::string>& arguments, const NetIO& io, CheckOptions options,
                    std::shared_ptr<RunContext> context = nullptr);

// A duration as Go prints one: "2m0s", "1m30s", "1.5s", "1h0m0s".
std::string goDuration(std::chrono::milliseconds duration);

}  // namespace varnel::net
