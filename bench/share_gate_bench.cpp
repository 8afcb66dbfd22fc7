// share_gate_bench: the owner's approval of a gated call, on a loopback node with its real
// HTTP server. A session shared with a writer calls varnel_list_machines on the node's MCP
// endpoint; the call waits for the owner's "shareGate" card, which an owner client on /ws
// sees and allows. The figure is the time from that allow frame leaving the owner's client to
// the MCP answer reaching the agent's side. Beside it, in the same rounds taken in turn: the
// same call of a session nobody shares (no gate), from sending its request on a fresh
// connection to its answer. The gated figure leaves out its own request's connection, which
// was sent (and waited) before the card came, so it holds the answer frame's dispatch, the
// decision, the approved run and the waiting call's wake-up.
//
//   ShareGate_Rounds   allow_to_result_ms, ungated_call_ms and their difference per round
//                      (median, lowest, highest), printed on stderr with the load; beside
//                      them request_to_card_ms, from the gated request to its card at the owner
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench/interleaved.h"
#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/json/wire_json.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/websocket/websocket.h"
#include "node/core/launch/hook_token.h"
#include "node/kit/access/pairing.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shares/share_desk.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"
#include "node/kit/shares/share_book.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The owner's client on /ws: every text message is queued by a reader thread, and the bench
// waits for the one it needs with a deadline.
class OwnerClient {
 public:
  explicit OwnerClient(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] {
      while (auto message = socket_->receive()) {
        std::lock_guard hold(lock_);
        texts_.push_back(std::move(message->data));
        changed_.notify_all();
      }
      std::lock_guard hold(lock_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~OwnerClient() {
    socket_->close();
    reader_.join();
  }
  void send(const std::string& text) { socket_->sendText(text); }

  // The first message from now on that `wanted` takes (its parsed form), or none by the deadline.
  template <typename Wanted>
  std::optional<base::WireJSON> next(Wanted wanted, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    std::unique_lock hold(lock_);
    while (true) {
      while (!texts_.empty()) {
        auto parsed = base::WireJSON::parse(texts_.front());
        texts_.pop_front();
        if (parsed.isOk() && wanted(parsed.value())) return std::move(parsed).value();
      }
      if (ended_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  void drop() {
    std::lock_guard hold(lock_);
    texts_.clear();
  }

 private:
  std::shared_ptr<http::WebSocket> socket_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;
  bool ended_ = false;
  std::thread reader_;
};

// Whether `value` is the JSON string `text`.
bool isText(const base::WireJSON* value, std::string_view text) {
  return value && value->stringValue() && *value->stringValue() == text;
}

// The id of the first "shareGate" card of `session` in a session detail, if it has one.
std::optional<std::string> gateCard(const base::WireJSON& message, const std::string& session) {
  if (!isText(message["type"], "session")) return std::nullopt;
  const base::WireJSON* detail = message["detail"];
  if (!detail || !isText((*detail)["id"], session)) return std::nullopt;
  const base::WireJSON* cards = (*detail)["permissions"];
  if (!cards || !cards->arrayValue()) return std::nullopt;
  for (const base::WireJSON& card : *cards->arrayValue()) {
    const base::WireJSON* cardID = card["id"];
    if (isText(card["kind"], "shareGate") && cardID && cardID->stringValue())
      return *cardID->stringValue();
  }
  return std::nullopt;
}

struct Call {
  bool ok = false;
  std::string body;
  Clock::time_point answered;
};

void ShareGate_Rounds(benchmark::State& state) {
  test_support::TempFolder folder{"varnel-gate-bench"};
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  auto node = kit::NodeProgram::create({folder.path() / "data", folder.path() / "settings", folder.path() / "projects"},
                                {}, clock, pool, platform::LogLines{});
  kit::NodeServer server(node, "secret", std::nullopt, pool, platform::LogLines{});
  const std::uint16_t port = server.start("127.0.0.1", 0).value();
  struct Stop {
    kit::NodeServer& server;
    ~Stop() { server.stop(); }
  } stop{server};

  // Two sessions, each in a folder of its own: the first shared with a writer, the second with nobody.
  std::vector<base::Uuid> sessions;
  for (const char* name : {"shared", "plain"}) {
    std::filesystem::create_directories(folder.path() / name);
    auto added = base::blocking(node.executor(),
                                node.areas().sessions.addWorkspace((folder.path() / name).string(), std::nullopt));
    if (added) {
      state.SkipWithError(added->c_str());
      return;
    }
  }
  base::blocking(node.executor(), [&] {
    for (const auto& workspace : node.areas().sessions.list().workspaces) sessions.push_back(workspace.sessions.at(0).id);
  });
  const base::Uuid shared = sessions.at(0), plain = sessions.at(1);
  kit::ShareBook book;
  book.sessions[shared.text()] = {kit::ShareEntry{.account = "c0ffee00-1111-2222-3333-444455556666", .name = "손님",
                                                  .email = "guest@example.com", .role = wire::WireShareRole::Write,
                                                  .state = wire::WireShareState::Active}};
  base::blocking(node.executor(), [&]() -> base::Task<void> {
    auto applying = node.areas().shares.applyShares(book);
    (void)co_await applying;
  }());

  auto socket = http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 10.0);
  if (socket.isError()) {
    state.SkipWithError("the owner's client could not connect");
    return;
  }
  OwnerClient owner(socket.value());
  owner.send(R"({"type":"auth","token":")" + node.areas().pairing.issueAppToken("bench", "owner").value().token + R"("})");
  const auto typed = [](const char* type) {
    return [type](const base::WireJSON& m) { return isText(m["type"], type); };
  };
  if (!owner.next(typed("state"), std::chrono::seconds(10))) {
    state.SkipWithError("the owner's client got no state");
    return;
  }
  owner.send(R"({"type":"focus","session":")" + shared.text() + R"("})");

  int next = 1;
  const auto call = [&](const base::Uuid& session) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
                             R"(,"method":"tools/call","params":{"name":"varnel_list_machines","arguments":{}}})";
    auto answer = http::HTTPClient::send(
        "127.0.0.1", port, "POST", "/mcp/" + session.lowerText(),
        {{"X-Varnel-Token", core::HookToken::forRoute(node.areas().hookToken, session)}, {"Content-Type", "application/json"}},
        body, 30);
    Call made{.answered = Clock::now()};
    made.ok = answer.isOk() && answer.value().status == 200;
    if (answer.isOk()) made.body = answer.value().body;
    return made;
  };
  const auto listed = [](const Call& made) {
    return made.ok && made.body.find("\"isError\":true") == std::string::npos &&
           made.body.find("not approve") == std::string::npos;
  };

  bench::Rounds rounds;
  const std::string sharedText = shared.text();
  for (auto _ : state) {
    owner.drop();
    Call gated;
    const auto asked = Clock::now();
    std::thread agent([&] { gated = call(shared); });
    const auto card = owner.next([&](const base::WireJSON& m) { return gateCard(m, sharedText).has_value(); },
                                 std::chrono::seconds(30));
    if (!card) {
      agent.join();
      state.SkipWithError("no share-gate card reached the owner");
      return;
    }
    const std::string request = *gateCard(*card, sharedText);
    const auto allowed = Clock::now();
    rounds.add("request_to_card_ms", millisecondsBetween(asked, allowed));
    owner.send(R"({"type":"permission.answer","session":")" + sharedText + R"(","request":")" + request +
               R"(","decision":"allow"})");
    agent.join();
    const auto began = Clock::now();
    const Call ungated = call(plain);
    if (!listed(gated) || !listed(ungated)) {
      state.SkipWithError(("a call did not list the machines: " + gated.body + " / " + ungated.body).c_str());
      return;
    }
    const double gatedMs = millisecondsBetween(allowed, gated.answered);
    const double ungatedMs = millisecondsBetween(began, ungated.answered);
    rounds.add("allow_to_result_ms", gatedMs);
    rounds.add("ungated_call_ms", ungatedMs);
    rounds.add("difference_ms", gatedMs - ungatedMs);
  }
  rounds.report(state);
  rounds.print("approved varnel_list_machines from the allow frame, beside the same call ungated");
}
BENCHMARK(ShareGate_Rounds)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
