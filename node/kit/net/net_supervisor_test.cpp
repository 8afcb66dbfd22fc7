#include "node/kit/net/net_supervisor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Phase = wire::WireNet::Phase;

// Lines of a join that comes up and then runs until its input closes.
constexpr const char* kReady =
    R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"varnel-pc","ips":[]}'; cat >/dev/null)";

// The supervisor over a data folder, with a scripted helper: every run records its arguments,
// the two lines it read from its input and its environment, then runs step.<run> (or step).
class NetSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = (folder.path() / "varnel-net").string();
    std::ofstream(helper) << "#!/bin/sh\n"
                          << "d='" << folder.path().string() << "'\n"
                          << "c=$1; n=$(( $(cat \"$d/runs.$c\" 2>/dev/null || echo 0) + 1 ))\n"
                          << "printf '%s\\n' \"$@\" > \"$d/args.$c.$n\"\n"
                          << "if [ \"$c\" = join ]; then read secret; read invite; fi\n"
                          << "printf '%s\\n%s\\n' \"$secret\" \"$invite\" > \"$d/input.$c.$n\"\n"
                          << "env > \"$d/env.$c.$n\"\n"
                          << "step=\"$d/step.$c.$n\"; [ -f \"$step\" ] || step=\"$d/step\"\n"
                          << "echo $n > \"$d/runs.$c\"\n"
                          << ". \"$step\"\n";
    ::chmod(helper.c_str(), 0755);
    step(kReady);
  }
  void TearDown() override {
    if (net) {
      base::blocking(net->executor(), net->stop());
      net.reset();
    }
  }

  void step(const std::string& body, std::optional<int> run = std::nullopt) {
    std::ofstream(folder.path() / (run ? "step.join." + std::to_string(*run) : std::string("step"))) << body << "\n";
  }
  void member() {
    std::filesystem::create_directories(data() / "net");
    std::ofstream(data() / "net" / "control.json") << R"({"controlURL":"http://10.0.0.2:8443"})";
  }
  std::filesystem::path data() const { return folder.path() / "data"; }
  int runs() const {
    std::ifstream in(folder.path() / "runs.join");
    int n = 0;
    in >> n;
    return n;
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(folder.path() / name);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  void make(std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}}) {
    std::filesystem::create_directories(data());
    net = NetSupervisor::create(NetSupervisor::Services{
        .clock = clock,
        .pool = pool,
        .log = {.sink = [this](platform::LogLevel, const std::string& line) {
          std::lock_guard guard(mutex);
          logs.push_back(line);
        }},
        .children = {.spawner = *spawner, .reactor = *reactor, .log = {}},
        .mark = mark,
        .dataDirectory = data(),
        .hostname = "varnel-1f0c2b3a",
        .environment = std::move(environment),
        .locateHelper = [this]() -> std::optional<std::string> { return helper; },
        .allowsIncomingPorts = [this] { return allowsPorts; },
        .deliver = [this](const wire::WireNet& record) {
          std::lock_guard guard(mutex);
          published.push_back(record);
        },
        .account = {}});
  }
  void start() { base::blocking(net->executor(), net->start(7780)); }
  std::vector<wire::WireNet> records() {
    std::lock_guard guard(mutex);
    return published;
  }
  std::size_t count(Phase phase) {
    std::size_t n = 0;
    for (const auto& record : records()) n += record.phase == phase;
    return n;
  }
  // Moves the shared clock on; the executors and the reactor wake for what fell due.
  void advance(base::Clock::Duration by) {
    clock.advance(by);
    reactor->wake();
  }
  // Waits until the supervisor's executor has run what was posted before.
  void settle() { base::blocking(net->executor(), [] {}); }

  test_support::TempFolder folder;
  base::ManualClock clock;
  base::BlockingPool pool{clock};
  std::unique_ptr<platform::ProcessSpawner> spawner = platform::ProcessSpawner::create().releaseValue();
  std::unique_ptr<http::IoReactor> reactor = http::IoReactor::create(&clock).releaseValue();
  MeshMark mark{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  std::string helper;
  bool allowsPorts = true;
  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<wire::WireNet> published;
  std::shared_ptr<NetSupervisor> net;
  std::optional<NetSupervisor::Failure> firstAnswer;
  std::atomic<bool> firstDone{false};
};

TEST_F(NetSupervisorTest, AMemberJoinsWithExactArgumentsAndTheSecretOnItsInput) {
  struct Case {
    const char* name;
    const char* settings;  // net.json, when a control PC
    bool allowsPorts;
    bool relayFiles;
    std::vector<std::string> extra;  // between --node and --json
  };
  const std::vector<Case> cases = {
      {"member", nullptr, true, false, {}},
      {"control PC on :8443, ports refused",
       R"({"controlURL":"http://192.168.1.11:8443","listen":":8443"})", false, false,
       {"--control-url=http://127.0.0.1:8443", "--tunnel-port=0"}},
      {"relay files", nullptr, true, true, {"--relay-cert-file=RELAY.cert", "--relay-key-file=RELAY.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.join");
    std::filesystem::remove(folder.path() / "runs.control");
    member();
    if (c.settings) std::ofstream(data() / "net.json") << c.settings;
    if (c.relayFiles) {
      std::ofstream(data() / "relay.cert") << "c";
      std::ofstream(data() / "relay.key") << "k";
    }
    allowsPorts = c.allowsPorts;
    step("echo started; cat >/dev/null");
    make({{"PATH", "/usr/bin:/bin"}, {"VARNEL_INVITE", "old"}, {"VARNEL_MESH_SECRET", "leak"}});
    start();
    ASSERT_TRUE(test_support::eventually([&] { return runs() == 1 && !lines("env.join.1").empty(); }));
    std::vector<std::string> expected = {"join", "--dir=" + (data() / "net").string(), "--name=varnel-1f0c2b3a",
                                         "--node=127.0.0.1:7780"};
    for (std::string extra : c.extra) {
      if (auto at = extra.find("RELAY"); at != std::string::npos) extra.replace(at, 5, (data() / "relay").string());
      expected.push_back(extra);
    }
    expected.insert(expected.end(), {"--json", "--parent-stdin", "--secrets-fd=0"});
    EXPECT_EQ(lines("args.join.1"), expected);
    EXPECT_EQ(lines("input.join.1"), (std::vector<std::string>{mark.secret(), ""}));
    for (const std::string& line : lines("env.join.1")) {
      EXPECT_FALSE(line.starts_with("VARNEL_INVITE=")) << line;
      EXPECT_FALSE(line.starts_with("VARNEL_MESH_SECRET=")) << line;
    }
    if (c.settings) {
      ASSERT_TRUE(test_support::eventually([&] { return !lines("env.control.1").empty(); }));
      EXPECT_EQ(lines("args.control.1"), (std::vector<std::string>{"control", "serve",
                                                           "--dir=" + (data() / "control").string(),
                                                           "--url=http://192.168.1.11:8443", "--listen=:8443",
                                                           "--json", "--parent-stdin"}));
    }
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

TEST_F(NetSupervisorTest, AReadyLinePublishesJoinedOnceAndStopEndsTheChild) {
  member();
  step(R"(echo '{"event":"control","online":true}'; )" + std::string(kReady));
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] { return net->current().phase == Phase::Joined; }));
  const wire::WireNet joined = net->current();
  EXPECT_EQ(joined.name, "varnel-pc");
  EXPECT_EQ(joined.id, "n1");
  EXPECT_EQ(net->window(), (NetWindow{"127.0.0.1", 41641}));
  settle();
  EXPECT_EQ(count(Phase::Joined), 1u);
  base::blocking(net->executor(), net->stop());
  // Stopped on purpose: no failure, no relaunch, the window gone.
  EXPECT_EQ(net->current().phase, Phase::Joined);
  EXPECT_FALSE(net->window());
  advance(60s);
  settle();
  EXPECT_EQ(runs(), 1);
}

TEST_F(NetSupervisorTest, AMemberWhoseJoinEndsIsRelaunchedAfterTwoThenFourSeconds) {
  member();
  step(R"(echo "{\"event\":\"error\",\"message\":\"boom $n\"}"; exit 1)");
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] { return net->current().message == "boom 1"; }));
  EXPECT_EQ(net->current().phase, Phase::Failed);
  for (const auto& [pause, run] : std::vector<std::pair<base::Clock::Duration, int>>{{2s, 2}, {4s, 3}}) {
    SCOPED_TRACE(run);
    settle();  // the relaunch's pause starts on the clock before it moves
    advance(pause - 1ms);
    settle();
    EXPECT_EQ(runs(), run - 1);
    advance(1ms);
    const std::string message = "boom " + std::to_string(run);
    ASSERT_TRUE(test_support::eventually([&] { return net->current().message == message; }));
    EXPECT_EQ(net->current().phase, Phase::Failed);
  }
}

TEST_F(NetSupervisorTest, ARestartLineRelaunchesAfterThePacedDelay) {
  member();
  // Ready, then asks for a restart and ends with 3; the relaunch stays up.
  step(R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"h"}'; )"
       R"(echo '{"event":"restart","message":"제어 서버와 240초째 끊겨 있어요"}'; exit 3)", 1);
  step(R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"h"}'; )"
       R"(echo '{"event":"restart","message":"again"}'; exit 3)", 2);
  make();
  start();
  // The first restart waits 1 s, the second (no online link seen between) 120 s.
  for (const auto& [pause, run] : std::vector<std::pair<base::Clock::Duration, int>>{{1s, 2}, {120s, 3}}) {
    SCOPED_TRACE(run);
    // Published starting at the first launch, then again at each restart asked for.
    ASSERT_TRUE(test_support::eventually([&, run] { return count(Phase::Starting) >= std::size_t(run); }));
    settle();  // the relaunch's pause starts on the clock before it moves
    EXPECT_EQ(runs(), run - 1);
    advance(pause - 1ms);
    settle();
    EXPECT_EQ(runs(), run - 1);
    advance(1ms);
    ASSERT_TRUE(test_support::eventually([&, run] { return runs() == run; }));
  }
  std::lock_guard guard(mutex);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "기기 네트워크 도우미가 다시 붙으려고 끝났어요: 제어 서버와 240초째 끊겨 있어요. 다시 띄워요"),
            logs.end());
}

TEST_F(NetSupervisorTest, AFailedFirstInviteRemovesTheNetFolderAndIsNotRelaunched) {
  step(R"x(mkdir -p "$(echo "$2" | cut -d= -f2)"; echo '{"event":"error","message":"초대 코드가 맞지 않아요"}'; exit 1)x");
  make();
  start();
  auto failure = base::blocking(net->executor(), net->joinWithInvite("varnel1.code"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "초대 코드가 맞지 않아요");
  EXPECT_EQ(lines("input.join.1"), (std::vector<std::string>{mark.secret(), "varnel1.code"}));
  EXPECT_FALSE(std::filesystem::exists(data() / "net"));
  EXPECT_EQ(net->current().phase, Phase::Off);
  EXPECT_EQ(net->current().message, "초대 코드가 맞지 않아요");
  advance(60s);
  settle();
  EXPECT_EQ(runs(), 1);
}

TEST_F(NetSupervisorTest, ASecondMembershipOperationIsRefusedWhileOneRuns) {
  // The first join waits for its ready line until the test writes "go".
  step("while [ ! -f '" + (folder.path() / "go").string() + "' ]; do sleep 0.01; done; " + kReady);
  make();
  start();
  auto first = base::spawn(net->executor(), "first join", [this]() -> base::Task<void> {
    auto joining = net->joinWithInvite("varnel1.first");
    firstAnswer = co_await joining;
    firstDone = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return runs() == 1; }));
  auto second = base::blocking(net->executor(), net->joinWithInvite("varnel1.second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "기기 네트워크 작업이 이미 진행 중이에요. 잠시 뒤에 다시 해 주세요.");
  std::ofstream(folder.path() / "go") << "";
  ASSERT_TRUE(test_support::eventually([&] { return firstDone.load(); }));
  EXPECT_FALSE(firstAnswer);
  EXPECT_EQ(runs(), 1);
}

// A loopback port nobody listens on now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The real helper takes the control server's arguments as the supervisor writes them, its
// ready line makes the published control record running, and a stop ends it.
TEST_F(NetSupervisorTest, TheRealHelpersControlServerComesUpAndIsPublished) {
#ifndef VARNEL_NET_PROGRAM
  GTEST_SKIP() << "built without varnel-net";
#else
  helper = VARNEL_NET_PROGRAM;
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  std::filesystem::create_directories(data());
  std::ofstream(data() / "net.json") << R"({"controlURL":")" << url << R"("})";
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    const auto control = net->current().control;
    return control && control->running;
  })) << net->current().message.value_or("");
  const wire::WireNet::Control control = *net->current().control;
  EXPECT_EQ(control.url, url);
  EXPECT_EQ(control.scope, wire::WireNet::Scope::Local);
  EXPECT_TRUE(control.localURL);
  // This PC is no member: no join runs.
  EXPECT_EQ(net->current().phase, Phase::Off);
  base::blocking(net->executor(), net->stop());
  net.reset();
  std::lock_guard guard(mutex);
  for (const std::string& line : logs) EXPECT_EQ(line.find("제어 서버(control serve)가 끝났어요"), std::string::npos) << line;
#endif
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
