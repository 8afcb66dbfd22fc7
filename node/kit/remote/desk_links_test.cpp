// The desk's way to the device network through the supervisor, held weakly.
#include "node/kit/remote/remote_desk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "node/kit/net/gateway.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// Through a supervisor that is gone the desk reads a PC in no network: no record, no id of
// its own, probes unanswered, no link opens, and the file routes' access has no window.
TEST(DeskLinks, AGoneSupervisorReadsAsNoNetwork) {
  base::SystemClock clock;
  base::SerialExecutor executor("desk-links", clock);
  const auto network = RemoteDesk::through(std::weak_ptr<NetSupervisor>(), "secret", executor);
  EXPECT_EQ(network->record(), wire::WireNet::off());
  EXPECT_EQ(network->selfMachine(), "");
  const PeerProbe probe = base::blocking(executor, network->probe("m1", 1));
  EXPECT_EQ(probe.failure, std::string(PeerProbe::kNoAnswer));
  const PeerSession::Opened opened = base::blocking(executor, network->openPeer("m1", 1));
  ASSERT_TRUE(opened.isError());
  EXPECT_EQ(opened.error().reason, std::string(Gateway::kNotJoined));
  const PeerFiles::Access access = network->access();
  EXPECT_EQ(access.network(), wire::WireNet::off());
  EXPECT_EQ(access.window(), std::nullopt);
  EXPECT_EQ(access.secret, "secret");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
