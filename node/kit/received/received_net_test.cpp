// The received desk over the real device-network supervisor: the hosted service's stand-in
// (tests/hosted) over the live client and the remembered sign-in, and a loopback share window
// in place of join's, over HTTP with the mesh secret.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/json/wire_json.h"
#include "base/text/case_mapping.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/net/net_account.h"
#include "node/kit/net/net_supervisor.h"
#include "node/kit/net/test_window.h"
#include "node/kit/received/received_desk.h"
#include "platform/process/process_spawner.h"
#include "tests/hosted/hosted_standin.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnerNode = "0B9C8D7E-6F5A-4B3C-2D1E-0F9A8B7C6D5E";
constexpr const char* kSession = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

base::Task<void> onDesk(std::function<void()> work) {
  work();
  co_return;
}

class ReceivedThroughNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started());
    service.control("account", R"({"email":"owner@example.com","name":"Kim"})");
    share = service.text("received", std::string(R"({"owner":"owner@example.com","guest":"lee@example.com","node":")") +
                                         kOwnerNode + R"(","session":")" + kSession + R"("})",
                         "id");
    ASSERT_FALSE(share.empty());
    fs::create_directories(data() / "net");
    std::ofstream(data() / "net" / "control.json") << R"({"controlURL":"http://127.0.0.1:9"})";
    std::ofstream(data() / "account.json") << R"({"email":"lee@example.com","network":"lee-net"})";
    std::ofstream(data() / "account-session.json") << SignInFile::encode(RememberedSignIn{
        .service = service.origin(),
        .supabase = service.origin(),
        .key = std::string(test_support::HostedStandin::kKey),
        .refresh = service.text("session", R"({"email":"lee@example.com"})", "refresh_token"),
        .email = "lee@example.com"});
    const std::string helper = (folder.path() / "varnel-net").string();
    std::ofstream(helper) << window.readyJoinScript();
    ::chmod(helper.c_str(), 0755);
    net = NetSupervisor::create(NetSupervisor::Services{
        .clock = clock,
        .pool = pool,
        .log = {},
        .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
        .mark = mark,
        .dataDirectory = data(),
        .hostname = "varnel-1f0c2b3a",
        .environment = {{"PATH", "/usr/bin:/bin"}},
        .locateHelper = [helper]() -> std::optional<std::string> { return helper; },
        .allowsIncomingPorts = nullptr,
        .deliver = [](const wire::WireNet&) {},
        .account = {.service = AccountService{AccountHTTP::live(pool, http::CurlHTTP::Settings{})},
                    .device = [] { return NetSupervisor::AccountSeam::Device{"pc", base::Uuid{}}; }},
        .wakeBook = nullptr,
        .localLAN = nullptr});
    base::blocking(net->executor(), net->start(7780));
    ASSERT_TRUE(test_support::eventually([&] { return net->window().has_value() && net->current().account; }));
    desk = ReceivedDesk::create({.executor = executor,
                                 .clock = clock,
                                 .log = {[this](platform::LogLevel, const std::string& line) {
                                   const std::lock_guard lock(mutex);
                                   lines.push_back(line);
                                 }},
                                 .net = ReceivedDesk::through(net),
                                 .muted = [](const base::Uuid&) { return false; },
                                 .watched = [] { return true; },
                                 .publish = [] {}});
  }
  void TearDown() override {
    if (desk) base::blocking(executor, onDesk([this] { desk->stop(); }));
    if (net) base::blocking(net->executor(), net->stop());
    net.reset();
  }

  fs::path data() const { return folder.path() / "data"; }
  void settle() { ASSERT_TRUE(base::blocking(executor, desk->settled(clock.steadyNow() + 1h))); }
  void run(std::function<void()> work) {
    base::blocking(executor, onDesk(std::move(work)));
    settle();
  }
  ReceivedShares store() {
    ReceivedShares out;
    base::blocking(executor, onDesk([&] { out = desk->store(); }));
    return out;
  }
  std::size_t asked(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : service.log()) n += entry.path == path;
    return n;
  }
  // The pass lists the window was handed, in order.
  std::vector<std::vector<std::string>> handed() {
    std::vector<std::vector<std::string>> out;
    for (const auto& seen : window.seen()) {
      if (seen.method != "PUT" || seen.target != "/shares") continue;
      EXPECT_EQ(seen.headers.at("x-varnel-mesh"), mark.secret());
      auto body = base::WireJSON::parse(seen.body);
      std::vector<std::string> passes;
      if (body.isOk() && body.value()["passes"] && body.value()["passes"]->arrayValue())
        for (const auto& pass : *body.value()["passes"]->arrayValue()) passes.push_back(*pass.stringValue());
      out.push_back(std::move(passes));
    }
    return out;
  }

  test_support::HostedStandin service;
  test_support::TempFolder folder{"varnel-received"};
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  base::SerialExecutor executor{"received-node", clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  MeshMark mark{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> holds;  // what the window's share client holds (guarded by mutex)
  testing::TestWindow window{mark.secret(), [this](const testing::TestWindow::Seen& seen, http::Socket& socket) {
                               const std::lock_guard lock(mutex);
                               if (seen.target != "/shares") {
                                 testing::TestWindow::answer(socket, 404, {}, "");
                                 return;
                               }
                               if (seen.method == "PUT") {
                                 auto body = base::WireJSON::parse(seen.body);
                                 holds.clear();
                                 for (const auto& pass : *body.value()["passes"]->arrayValue())
                                   holds.push_back(*pass.stringValue());
                               }
                               std::string shares = "[";
                               if (!holds.empty())
                                 shares += std::string(R"({"node":")") + kOwnerNode +
                                           R"(","owner":"o","online":true,"exp":0})";
                               shares += "]";
                               testing::TestWindow::answer(
                                   socket, 200, {{"Content-Type", "application/json"}},
                                   seen.method == "PUT" ? R"({"shares":)" + shares + "}"
                                                        : R"({"key":"share-key","shares":)" + shares + "}");
                             }};
  std::string share;
  std::shared_ptr<NetSupervisor> net;
  std::shared_ptr<ReceivedDesk> desk;
};

TEST_F(ReceivedThroughNetwork, TheServicesPassesReachTheShareWindowAndAFailedFetchLeavesThemThere) {
  run([this] { desk->tick(); });
  ReceivedShares held = store();
  ASSERT_EQ(held.rows.size(), 1u);
  EXPECT_EQ(held.rows[0].owner, "Kim");
  EXPECT_TRUE(held.wire()->at(0).online);
  const std::string pass = "standin-pass-" + base::text::asciiLowercased(kOwnerNode);
  ASSERT_EQ(handed(), (std::vector<std::vector<std::string>>{{pass}}));
  EXPECT_EQ(service.count("received"), 1);
  EXPECT_EQ(service.count("passes"), 1);

  // The owner's node refused the pass, and the service fails to give new ones: the window
  // keeps what it holds.
  service.script("/api/app/shares/pass", 503, "");
  run([this] { desk->sharedNodeRefused(kOwnerNode); });
  EXPECT_EQ(asked("/api/app/shares/pass"), 2u);
  EXPECT_EQ(handed().size(), 1u);
  EXPECT_TRUE(store().wire()->at(0).online);

  // Leaving: gone at the service, gone from the list, and the refresh behind it withdraws the
  // pass the window no longer needs.
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto client = ClientConnection::create(socket, {}, clock);
  run([&] { desk->leave(*base::Uuid::parse(kSession), client); });
  ASSERT_TRUE(test_support::eventually([&] { return service.count("leaves") == 1; }));
  settle();
  ASSERT_TRUE(test_support::eventually([&] { return store().rows.empty() && handed().size() == 2; }));
  EXPECT_EQ(handed().back(), std::vector<std::string>{});
  EXPECT_TRUE(socket->frames().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
