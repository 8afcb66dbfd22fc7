#pragma once
// The node start flow: find this PC's node or start it, wait until it answers, then get a
// fresh pairing code and make the address the main window opens. While it works it reports
// `NodeStage`s, which the waiting page shows; `Shared` holds the current stage with the run
// number of the waiting-screen run allowed to write it.
//
//   StartFlow flow{locations, environment, clock, lastStart, englishUi()};
//   NodeStage stage = requestPairCode(flow, [&](const NodeStage& s) { publish(s); });
//   // ready: "http://127.0.0.1:7780/#pair=123456" (the code rides in the fragment, so it
//   // is never sent to the node in a request line)
//
// Timings: up to 3 s of probes for a node that runs; then up to 60 s for a node that is
// starting (or whose start was held back), or 30 s after a start; a probe every 300 ms on
// the flow's clock.
//
// Threading contract: `ensureNode` runs one at a time (`StartFlow::startLock`, a lock of
// the process); everything blocks: worker threads only. Shared is thread-safe: its stage
// lock is held only to copy, compare or replace, never across I/O.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/async/clock.h"
#include "desktop/local_node/node_files.h"
#include "desktop/local_node/node_http.h"
#include "desktop/local_node/node_process.h"

namespace varnel::desktop {

struct NodeStage {
  enum class Kind { Waiting, Ready, Failed };
  Kind kind = Kind::Waiting;
  std::string text;        // the message, or for Ready the address
  std::uint16_t port = 0;  // Ready: the node's port (run.json's), which the address names

  static NodeStage waiting(std::string message) { return {Kind::Waiting, std::move(message)}; }
  static NodeStage ready(std::string url, std::uint16_t port) {
    return {Kind::Ready, std::move(url), port};
  }
  static NodeStage failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const NodeStage&) const = default;
};

// {"kind":"waiting","message":...}, {"kind":"ready","url":...} or {"kind":"failed",...}.
std::string stageJson(const NodeStage& stage);

using StageReport = std::function<void(const NodeStage&)>;

struct StartFlow {
  NodeLocations locations;
  EnvironmentMap environment;
  const base::Clock& clock;
  LastNodeStart& lastStart;
  bool english = false;
  // Serialises whole runs of ensureNode (shared by every flow of the process).
  std::mutex& startLock;
};

// Probes until the node is ours or `seconds` have passed on the flow's clock.
NodeProbe waitForNode(const StartFlow& flow, int seconds);
// The port of this PC's running node, or a failed stage.
std::variant<std::uint16_t, NodeStage> ensureNode(const StartFlow& flow, const StageReport& report);
// Ready with the address, or failed.
NodeStage requestPairCode(const StartFlow& flow, const StageReport& report);
// The judgement on a pair-code answer: the six digits, or nothing.
std::optional<std::string> pairCodeOf(std::string_view body);

// The app state the waiting page and the runs share. Thread-safe.
class Shared {
 public:
  Shared(NodeLocations locations, bool english);

  const NodeLocations& locations() const { return locations_; }
  bool english() const { return english_; }

  // A new waiting-screen run: the number one higher, the stage back to its first message.
  std::uint64_t beginRun();
  // Replaces the stage when `run` is still the newest run; a superseded run changes nothing.
  bool publish(std::uint64_t run, const NodeStage& stage);
  NodeStage stage() const;
  // The node's port of the last ready stage: the origin of the node's web app that the
  // windows trust. Nothing before the first ready stage.
  std::optional<std::uint16_t> nodePort() const;

 private:
  const NodeLocations locations_;
  const bool english_;
  mutable std::mutex stageLock_;  // guards runNumber_ and currentStage_ together
  std::uint64_t runNumber_ = 0;
  NodeStage currentStage_;
  std::optional<std::uint16_t> nodePort_;
};

}  // namespace varnel::desktop
