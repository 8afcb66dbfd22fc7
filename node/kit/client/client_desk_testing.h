#pragma once
// Stand-ins for the views the clients' desk names, for the tests of the desk and of the areas
// around it: sessions with the chats a test gives, fixed hello facts, a login that records
// who left, and the node's work as a recorder (the dispatch table records what reached it).
// Test support only; affine to the desk's executor, as the desk.
//
//   auto work = std::make_shared<testing::RecordingWork>();
//   auto desk = ClientDesk::create({..., .sessions = sessions, .hello = hello, .login = login,
//                                   .work = work});
//   work->dispatched   // the types of the messages the desk let through

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "node/kit/client/client_desk.h"
#include "node/wire/message/client_message.h"
#include "node/wire/state/wire_state.h"

namespace varnel::kit::testing {

struct StubSessions final : ClientSessions {
  // The hosted sessions' chat streams; every other id is not hosted.
  std::map<base::Uuid, ChatStream*> chats;
  std::vector<base::Uuid> viewed;
  std::function<void(const base::Uuid&, const ClientConnection*)> delivered = [](const base::Uuid&,
                                                                                 const ClientConnection*) {};
  ChatStream* chat(const base::Uuid& session) override {
    auto found = chats.find(session);
    return found == chats.end() ? nullptr : found->second;
  }
  void quickenTranscriptWatch(const base::Uuid&) override {}
  void markViewed(const base::Uuid& session, base::Date) override { viewed.push_back(session); }
  void deliverChat(const base::Uuid& session, const ClientConnection* except) override {
    delivered(session, except);
  }
  void sendMemos(const base::Uuid&, const std::shared_ptr<ClientConnection>&) override {}
};

struct StubHello final : ClientHelloFacts {
  platform::NodeIdentity node{base::Uuid::random(), "책상"};
  std::vector<wire::WireModel> models;
  std::vector<std::string> folders;
  bool screen = false;
  platform::NodeIdentity identity() const override { return node; }
  std::vector<wire::WireModel> catalog() const override { return models; }
  std::optional<wire::WireTerminalFont> terminalFont() const override { return std::nullopt; }
  std::vector<std::string> roots() const override { return folders; }
  bool screenServable() const override { return screen; }
};

struct StubLogin final : ClientLogin {
  std::vector<base::Uuid> left;
  wire::WireNet net = wire::WireNet::off();
  void addDirect(wire::WireState&) override {}
  wire::WireNet network() const override { return net; }
  std::optional<wire::WireControlCheck> controlCheck() const override { return std::nullopt; }
  void subscribePorts(const std::shared_ptr<ClientConnection>&) override {}
  void subscribeGroups(const std::shared_ptr<ClientConnection>&) override {}
  void clientLeft(const base::Uuid& client) override { left.push_back(client); }
};

struct RecordingWork final : ClientWork {
  std::vector<std::string> dispatched;
  wire::WireState owners;
  // What a mark does beyond being counted (a test's publish schedule, when it has one).
  std::function<void()> marked = [] {};
  std::function<void()> published = [] {};
  int marks = 0;
  base::Task<void> dispatch(const wire::ClientMessage& message,
                            std::shared_ptr<ClientConnection>) override {
    dispatched.emplace_back(message.type());
    co_return;
  }
  wire::WireState state() override { return owners; }
  void markState() override {
    ++marks;
    marked();
  }
  void publishNow() override { published(); }
  void noteWork(const std::function<std::string()>&, base::Clock::SteadyTime) override {}
  void ensureTicking() override {}
};

}  // namespace varnel::kit::testing
