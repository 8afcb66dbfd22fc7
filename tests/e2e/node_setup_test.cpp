// The built node program (`varnel-node run`) checks the real agent CLI's setup when it
// starts and tells its clients: with an API key in its environment the agent is ready,
// without one it is not signed in. The node runs on an agent home made as agent_lab.h
// makes it; the test pairs as a device would (the start-up code, /api/pair) and reads
// the node state on /ws.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/json/wire_json.h"
#include "base/testing/peer_process.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "http/websocket/websocket.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "tests/e2e/agent_lab.h"

namespace varnel {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The node state a freshly authenticated client gets first; nothing when the node does
// not answer as it should.
std::optional<wire::WireState> stateSeenBy(std::uint16_t port, const std::string& token) {
  auto socket = http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 30);
  if (socket.isError()) return std::nullopt;
  socket.value()->sendText(wire::ClientMessage(wire::ClientMessage::Auth{token}).encoded().value());
  std::optional<wire::WireState> state;
  while (!state) {
    auto message = socket.value()->receive();
    if (!message) break;
    auto decoded = wire::ServerMessage::decode(message->data);
    if (decoded.isError()) continue;
    if (const auto* s = decoded.value().as<wire::ServerMessage::State>()) state = s->state;
    if (decoded.value().as<wire::ServerMessage::Unauthorized>()) break;
  }
  socket.value()->close();
  return state;
}

TEST(NodeProgramSetup, ReadyWithAnApiKeyAndNotSignedInWithoutOne) {
  const fs::path node = fs::path(VARNEL_BUILD_DIR) / "node" / "main" / "varnel-node";
  ASSERT_TRUE(fs::exists(node)) << node << " is not built";
  test_support::TempFolder folder("varnel-e2e-node-setup");
  const agentLab::LabFolders lab = agentLab::makeLabFolders(folder.path());
  ASSERT_TRUE(!lab.claude.empty() && fs::exists(lab.claude)) << "agent CLI not installed";
  agentLab::writeAgentHome(lab.home, {lab.workspace});

  struct Case {
    const char* name;
    bool withKey;
    wire::WireState::Setup expected;
  };
  for (const Case& c : {Case{"with a key", true, wire::WireState::Setup::Ready},
                        Case{"without a key", false, wire::WireState::Setup::NotLoggedIn}}) {
    SCOPED_TRACE(c.name);
    // A data folder of its own, so that the node has no paired device and prints a code.
    const fs::path data = folder.path() / c.name;
    std::string environment = "PATH=" + quoted(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") +
                              " HOME=" + quoted(lab.home) + " LANG=C.UTF-8" +
                              " VARNEL_NODE_DIR=" + quoted(data / "node") +
                              " XDG_CONFIG_HOME=" + quoted(data / "config") +
                              " XDG_STATE_HOME=" + quoted(data / "state") +
                              " XDG_RUNTIME_DIR=" + quoted(data) +
                              " VARNEL_CLAUDE_PATH=" + quoted(lab.claude) +
                              " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1";
    if (c.withKey) environment += std::string(" ANTHROPIC_API_KEY=") + agentLab::kApiKey;
    fs::create_directories(data);
    test_support::PeerProcess running("env -i " + environment + " " + quoted(node) +
                                      " run --port 0 2>&1");
    ASSERT_TRUE(running.started());

    // The start-up lines: the port it listens on, then the pairing code.
    std::uint16_t port = 0;
    std::string code;
    std::string output;
    const std::regex listening(R"(127\.0\.0\.1:(\d+)에서 듣고 있어요)");
    const std::regex pairing(R"(입력하세요: (\d{6}))");
    while (code.empty()) {
      const auto line = running.readLine();
      if (!line) break;
      output += *line + "\n";
      std::smatch found;
      if (std::regex_search(*line, found, listening)) port = std::stoi(found[1]);
      if (std::regex_search(*line, found, pairing)) code = found[1];
    }
    ASSERT_TRUE(port != 0 && !code.empty()) << output;

    auto paired = http::HTTPClient::send("127.0.0.1", port, "POST", "/api/pair",
                                         {{"Content-Type", "application/json"}},
                                         R"({"code": ")" + code + R"(", "name": "e2e"})", 30);
    ASSERT_TRUE(paired.isOk() && paired.value().status == 200);
    const auto body = base::WireJSON::parse(paired.value().body);
    ASSERT_TRUE(body.isOk() && body.value()["token"] && body.value()["token"]->stringValue());
    const std::string token = *body.value()["token"]->stringValue();

    // The check runs the CLI twice (`auth status`, `--version`): asked again until it is over.
    std::optional<wire::WireState> state;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(90);
    while (SteadyClock::now() < deadline) {
      state = stateSeenBy(port, token);
      if (!state || state->setup != wire::WireState::Setup::Checking) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(state->setup, c.expected);
    EXPECT_TRUE(state->claudeVersion.has_value());
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel
