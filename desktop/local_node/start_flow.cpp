/*
 * Finds this PC's node or starts it, then turns a pairing code from it into the address to open.
 * requestPairCode first gets the port from ensureNode, which probes through waitForNode both
 * before it decides on a start and after it. Failures come back as stages with a message for the
 * page. `Shared` is separate from that path: runs publish their stages into it under a run number,
 * and stages of a superseded run are dropped.
 */
#include "desktop/local_node/start_flow.h"

#include <condition_variable>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "desktop/i18n/i18n.h"

namespace varnel::desktop {
namespace {

// Nobody notifies `never`: the wait goes through the clock so that a manual clock can end it. The
// loop waits again after a wake-up that comes before the deadline.
void sleepOn(const base::Clock& clock, base::Clock::Duration duration) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const auto deadline = clock.steadyNow() + duration;
  while (clock.steadyNow() < deadline) clock.waitUntil(never, lock, deadline);
}

}  // namespace

std::string stageJson(const NodeStage& stage) {
  const char* kind = stage.kind == NodeStage::Kind::Waiting ? "waiting"
                     : stage.kind == NodeStage::Kind::Ready ? "ready"
                                                            : "failed";
  base::WireJSON value = base::WireJSON::object();
  value.set("kind", base::WireJSON::string(kind));
  value.set(stage.kind == NodeStage::Kind::Ready ? "url" : "message",
            base::WireJSON::string(stage.text));
  // AsWritten keeps `kind` the first key. A stage that cannot be written becomes the JSON text
  // null.
  auto text = base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten});
  return text.isOk() ? text.value() : std::string("null");
}

NodeProbe waitForNode(const StartFlow& flow, int seconds) {
  const auto deadline = flow.clock.steadyNow() + std::chrono::seconds(seconds);
  while (true) {
    NodeProbe probe = identifyNode(flow.locations.dataDir);
    // Just our own node ends the wait early; while another node answers, probing goes on to the
    // deadline and the last probe is returned. One probe is made even when `seconds` is 0.
    if (probe.kind == ProbeKind::Ours || flow.clock.steadyNow() >= deadline) return probe;
    sleepOn(flow.clock, std::chrono::milliseconds(300));
  }
}

std::variant<std::uint16_t, NodeStage> ensureNode(const StartFlow& flow,
                                                  const StageReport& report) {
  // Held across all the waits below, so a second caller begins its probes after the first is done
  // and can find the node that one started.
  std::lock_guard hold(flow.startLock);
  const bool en = flow.english;
  NodeProbe probe = waitForNode(flow, 3);
  if (probe.kind == ProbeKind::Ours) return probe.port;

  // The process exists but does not answer yet: it gets time to come up, as a start here would be
  // a second node.
  if (checkNodeProcess(flow.locations)) {
    report(NodeStage::waiting(texts::waitingForStart(en)));
    probe = waitForNode(flow, 60);
  } else {
    if (!locateNodeProgram(flow.locations)) {
      // Every place looked at, in order: the page says where the program may go.
      const std::string missing = nodeProgramPlacesText(flow.locations);
      writeAppLog(flow.locations, "노드 실행 파일이 없어요: " + missing);
      return NodeStage::failed(texts::fileMissing(en, missing));
    }
    report(NodeStage::waiting(texts::starting(en)));
    auto spawned = spawnNode(flow.locations, flow.environment, flow.lastStart);
    if (spawned.isError()) {
      writeAppLog(flow.locations, "노드를 켜지 못했어요: " + spawned.error().text());
      return NodeStage::failed(texts::startError(en, spawned.error().text()));
    }
    // The last start or hold is less than 30 s old, so nothing was started here. The node may
    // still be coming up, hence the same wait as for a running process.
    if (spawned.value() == SpawnOutcome::Skipped) {
      report(NodeStage::waiting(texts::waitingForStart(en)));
      probe = waitForNode(flow, 60);
    } else {
      probe = waitForNode(flow, 30);
    }
  }
  switch (probe.kind) {
    case ProbeKind::Ours:
      return probe.port;
    case ProbeKind::Other:
      writeAppLog(flow.locations, "포트 " + std::to_string(probe.port) + "에서 다른 노드가 답해요");
      return NodeStage::failed(texts::anotherInstall(en, probe.port));
    case ProbeKind::None:
      break;
  }
  writeAppLog(flow.locations, "노드가 답하지 않아요");
  return NodeStage::failed(texts::didNotStart(en, nodeLogPath(flow.locations).string()));
}

std::optional<std::string> pairCodeOf(std::string_view body) {
  auto parsed = base::WireJSON::parse(body);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* code = parsed.value()["code"];
  // The code has to be JSON text: as a number, 012345 would lose its leading zero. The size is
  // checked first, so the loop sees exactly six characters.
  if (!code || !code->stringValue() || code->stringValue()->size() != 6) return std::nullopt;
  for (char c : *code->stringValue())
    if (c < '0' || c > '9') return std::nullopt;
  return *code->stringValue();
}

NodeStage requestPairCode(const StartFlow& flow, const StageReport& report) {
  auto found = ensureNode(flow, report);
  if (auto* failed = std::get_if<NodeStage>(&found)) return *failed;
  const std::uint16_t port = std::get<std::uint16_t>(found);
  const bool en = flow.english;
  auto secret = readAdminSecret(flow.locations.dataDir);
  if (!secret) {
    writeAppLog(flow.locations, "관리 비밀을 읽지 못했어요");
    return NodeStage::failed(texts::noAdminSecret(en));
  }
  auto answer = nodeHttpRequest(port, "POST", "/api/admin/pair-code", secret);
  if (answer.isError())
    return NodeStage::failed(texts::connectFailed(en, failureText(answer.error()).in(en)));
  if (answer.value().status != 200) {
    writeAppLog(flow.locations,
                "짝짓기 코드를 받지 못했어요 (HTTP " + std::to_string(answer.value().status) + ")");
    return NodeStage::failed(texts::pairCodeStatus(en, answer.value().status));
  }
  auto code = pairCodeOf(answer.value().body);
  if (!code) return NodeStage::failed(texts::noPairCode(en));
  writeAppLog(flow.locations,
              "짝짓기 코드를 받아 노드 화면을 열어요 (포트 " + std::to_string(port) + ")");
  return NodeStage::ready("http://127.0.0.1:" + std::to_string(port) + "/#pair=" + *code, port);
}

Shared::Shared(NodeLocations locations, bool english)
    : locations_(std::move(locations)),
      english_(english),
      currentStage_(NodeStage::waiting(texts::finding(english))) {}

std::uint64_t Shared::beginRun() {
  std::lock_guard lock(stageLock_);
  // Raising the number is what shuts out older runs: once runs 1 and 2 have begun, publish(1, ...)
  // returns false and leaves the stage alone.
  ++runNumber_;
  currentStage_ = NodeStage::waiting(texts::finding(english_));
  return runNumber_;
}

bool Shared::publish(std::uint64_t run, const NodeStage& stage) {
  std::lock_guard lock(stageLock_);
  if (run != runNumber_) return false;
  currentStage_ = stage;
  // The port outlives its stage: neither a new run nor a failed stage clears it, and the next
  // ready stage replaces it.
  if (stage.kind == NodeStage::Kind::Ready) nodePort_ = stage.port;
  return true;
}

std::optional<std::uint16_t> Shared::nodePort() const {
  std::lock_guard lock(stageLock_);
  return nodePort_;
}

NodeStage Shared::stage() const {
  std::lock_guard lock(stageLock_);
  return currentStage_;
}

}  // namespace varnel::desktop
