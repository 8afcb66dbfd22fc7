// The one way from the MCP tools to the remote desk, as the gates take it: the PC a call aims
// at for the owner's card, and the call run on the desk while it stands.
#include "node/kit/gates/share_gates.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/json/wire_json.h"
#include "base/testing/temp_folder.h"
#include "node/kit/remote/remote_desk.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

class GateLinksTest : public ::testing::Test {
 protected:
  // The record `net`; every probe unanswered (the default).
  class Network final : public RemoteDesk::Network {
   public:
    explicit Network(const wire::WireNet& net) : net_(net) {}
    wire::WireNet record() const override { return net_; }

   private:
    const wire::WireNet& net_;
  };
  class Here final : public RemoteDesk::Here {
   public:
    std::string nodeName() const override { return "책상 PC"; }
  };

  void SetUp() override {
    const wire::WireNet::Machine bee{.id = "m1", .name = "Bee", .hostname = "BEE-HOST", .os = "Linux"};
    net.phase = wire::WireNet::Phase::Joined;
    net.id = "m0";
    net.machines.push_back(bee);
    sessions.make();
    desk = RemoteDesk::create(RemoteDesk::Services{.executor = sessions.executor,
                                                   .clock = clock,
                                                   .sessions = *sessions.hub,
                                                   .network = std::make_shared<Network>(net),
                                                   .here = std::make_shared<Here>(),
                                                   .environment = sessions.environment()});
    tools = ShareGates::onDesk(desk);
  }
  void TearDown() override {
    sessions.end([&] { desk.reset(); });
  }

  std::optional<std::string> machineOf(std::string_view arguments) {
    return base::blocking(sessions.executor,
                          [&] { return tools->machine(WireJSON::parse(arguments).value(), caller); });
  }
  MCPServer::CallResult run(std::string tool) {
    return base::blocking(sessions.executor,
                          tools->run(std::move(tool), WireJSON::object(), caller, [] { return false; }));
  }

  base::SystemClock clock;
  test_support::TempFolder folder{"varnel-gate-links"};
  testing::TestHub sessions{clock, folder.path(), {{"HOME", folder.path().string()}}};
  wire::WireNet net;
  std::shared_ptr<RemoteDesk> desk;
  std::shared_ptr<ShareGates::Tools> tools;
  base::Uuid caller = base::Uuid::random();
};

// The owner's card names the PC as the device network knows it: by id, name or hostname in
// any case, trimmed; a machine it does not list as the agent gave it; nothing for a call that
// names none, or a run or copy that is not the caller's.
TEST_F(GateLinksTest, TheCardNamesThePCTheCallAimsAt) {
  const struct {
    std::string_view arguments;
    std::optional<std::string> machine;
  } cases[] = {
      {R"({"machine":"m1"})", "Bee"},
      {R"({"machine":"  bee "})", "Bee"},
      {R"({"machine":"bee-host"})", "Bee"},
      {R"({"machine":"Nowhere"})", "Nowhere"},
      {R"({"machine":"  "})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"run":"00000000-0000-4000-8000-000000000001"})", std::nullopt},
      {R"({"transfer":"not a handle"})", std::nullopt},
      {R"({"session":"00000000-0000-4000-8000-000000000001"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(machineOf(c.arguments), c.machine) << c.arguments;
}

// A call runs on the desk by its exact name while the desk stands; once it went, the same way
// answers "Unknown tool" with the error flag and names no PC.
TEST_F(GateLinksTest, CallsReachTheDeskOnlyWhileItStands) {
  const MCPServer::CallResult listed = run("varnel_list_machines");
  EXPECT_FALSE(listed.isError) << listed.text;
  EXPECT_NE(listed.text.find("\"machines\""), std::string::npos) << listed.text;
  EXPECT_EQ(run("varnel_teleport"), (MCPServer::CallResult{"Unknown tool varnel_teleport", true}));

  base::blocking(sessions.executor, [&] { desk.reset(); });
  EXPECT_EQ(run("varnel_list_machines"), (MCPServer::CallResult{"Unknown tool varnel_list_machines", true}));
  EXPECT_EQ(machineOf(R"({"machine":"m1"})"), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
