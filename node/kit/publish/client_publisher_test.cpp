#include "node/kit/publish/client_publisher.h"

#include <gtest/gtest.h>

#include "node/kit/client/client_hub.h"
#include "node/kit/client/recording_socket_testing.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

// The node hosts nothing.
struct NoSessions final : ChatSessions {
  SessionHost* host(const base::Uuid&) override { return nullptr; }
  std::vector<base::Uuid> hostedIDs() const override { return {}; }
  std::optional<std::string> sessionFolder(const base::Uuid&) const override { return std::nullopt; }
};

// Clients connected directly see what only they are shown (the shares this account received);
// clients through another PC get the owner state as it is. Each is sent a state only when
// its own form changed.
TEST(ClientPublisherAudiences, DirectClientsGetTheirPartAndOthersThePlainState) {
  base::ManualClock clock;
  ClientHub clients;
  auto directSocket = std::make_shared<testing::RecordingSocket>();
  auto peerSocket = std::make_shared<testing::RecordingSocket>();
  auto direct = ClientConnection::create(directSocket, {.onThisPC = true}, clock);
  auto throughPeer = ClientConnection::create(peerSocket, {.peer = MeshPeer{.id = "p", .name = "other"}}, clock);
  for (auto* client : {&direct, &throughPeer}) {
    (*client)->setDevice({.id = base::Uuid::random()});
    clients.connect(*client);
  }
  std::string title = "first";
  std::optional<std::vector<wire::WireReceivedShare>> received =
      std::vector<wire::WireReceivedShare>{{.id = "s1", .owner = "Kim", .node = "n1"}};
  ClientPublisher publisher({.clients = clients,
                             .clock = clock,
                             .sessions = std::make_shared<NoSessions>(),
                             .state = [&]() -> std::optional<wire::WireState> {
                               wire::WireState state;
                               state.muted = std::vector<std::string>{title};
                               return state;
                             },
                             .detail = [](const base::Uuid&) { return std::optional<wire::WireSessionDetail>(); },
                             .direct = [&](wire::WireState& state) { state.received = received; },
                             .noteWork = [](const std::function<std::string()>&, base::Clock::SteadyTime) {}});
  const auto lastState = [](const testing::RecordingSocket& socket) {
    auto decoded = wire::ServerMessage::decode(socket.frames().back());
    return decoded.value().as<wire::ServerMessage::State>()->state;
  };

  publisher.publish({.state = true});
  ASSERT_EQ(directSocket->frames().size(), 1u);
  ASSERT_EQ(peerSocket->frames().size(), 1u);
  EXPECT_EQ(lastState(*directSocket).received, received);
  EXPECT_EQ(lastState(*peerSocket).received, std::nullopt);

  // Only the direct part changed: only direct clients hear of it.
  received->push_back({.id = "s2", .owner = "Lee", .node = "n2"});
  publisher.publish({.state = true});
  EXPECT_EQ(directSocket->frames().size(), 2u);
  EXPECT_EQ(peerSocket->frames().size(), 1u);

  // The owner state changed: both.
  title = "second";
  publisher.publish({.state = true});
  EXPECT_EQ(directSocket->frames().size(), 3u);
  EXPECT_EQ(peerSocket->frames().size(), 2u);
  EXPECT_EQ(lastState(*peerSocket).muted, (std::vector<std::string>{"second"}));

  // Nothing changed: nothing sent.
  publisher.publish({.state = true});
  EXPECT_EQ(directSocket->frames().size(), 3u);
  EXPECT_EQ(peerSocket->frames().size(), 2u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
