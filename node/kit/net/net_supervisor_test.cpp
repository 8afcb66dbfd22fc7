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
#include "http/http_connection.h"
#include "http/http_server.h"
#include "node/kit/net/test_window.h"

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
        .account = {},
        .wakeBook = wakeBook.get(),
        .localLAN = [] { return std::vector<wire::WireLAN>{}; }});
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
  std::unique_ptr<core::WakeBook> wakeBook;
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


using Seen = testing::TestWindow::Seen;

struct Reply {
  int status = 200;
  std::string body;
};
testing::TestWindow::Answer replying(std::function<Reply(const Seen&)> reply) {
  return [reply](const Seen& seen, http::Socket& socket) {
    const Reply r = reply(seen);
    testing::TestWindow::answer(socket, r.status, {}, r.body);
  };
}
// The requests the window was sent whose target starts with `prefix`.
std::size_t asked(const testing::TestWindow& window, const std::string& prefix) {
  const auto seen = window.seen();
  return std::count_if(seen.begin(), seen.end(), [&](const Seen& r) { return r.target.starts_with(prefix); });
}

// A join that comes up on the stand-in window and runs until its input closes.
std::string readyOn(const testing::TestWindow& window) {
  return R"(echo '{"event":"ready","local":"127.0.0.1:)" + std::to_string(window.port()) +
         R"(","id":"n1","hostname":"varnel-pc"}'; cat >/dev/null)";
}

std::string peerJSON(const std::string& id, bool online, std::optional<std::string> os,
                     std::optional<std::string> hardware = std::nullopt) {
  std::string text = R"({"id":")" + id + R"(","hostname":"host-)" + id + R"(","online":)" + (online ? "true" : "false");
  if (os) text += R"(,"os":")" + *os + "\"";
  if (hardware) text += R"(,"hardware":")" + *hardware + "\"";
  return text + "}";
}

std::string statusJSON(const std::string& id, const std::string& hostname, const std::vector<std::string>& peers,
                       const std::string& control = "") {
  std::string text = R"({"id":")" + id + R"(","hostname":")" + hostname + R"(","peers":[)";
  for (std::size_t i = 0; i < peers.size(); ++i) text += (i ? "," : "") + peers[i];
  text += "]";
  if (!control.empty()) text += R"(,"control":)" + control;
  return text + "}";
}

TEST_F(NetSupervisorTest, EachStatusAnswerRebuildsTheMachinesTagsNamesAndWakeData) {
  struct Tag {
    const char* id;
    std::string hardware;
    bool kept;
  };
  const std::string tag = "0123456789abcdef0123456789abcdef";
  const std::vector<Tag> tags = {
      {"h-lower", tag, true},
      {"h-upper", "0123456789ABCDEF0123456789abcdef", false},
      {"h-31", tag.substr(1), false},
      {"h-33", tag + "0", false},
      {"h-nonhex", "0123456789abcdef0123456789abcdeg", false},
      {"h-lower", "ffffffffffffffffffffffffffffffff", false},  // a repeated id: the first stays
  };
  struct Ask {
    const char* id;
    bool online;
    std::optional<std::string> os;
    bool asked;
  };
  const std::vector<Ask> asks = {
      {"alinux", true, "linux", true},   {"aios", true, "iOS", false},
      {"aandroid", true, "ANDROID", false}, {"anone", true, std::nullopt, true},
      {"aoffline", false, "linux", false},
  };
  std::vector<std::string> peers;
  for (const Tag& t : tags) peers.push_back(peerJSON(t.id, false, std::nullopt, t.hardware));
  for (const Ask& a : asks) peers.push_back(peerJSON(a.id, a.online, a.os));
  const std::string status = statusJSON("n1-mesh", "me-mesh", peers);
  testing::TestWindow window(mark.secret(), replying([&](const Seen& r) {
    if (r.target == "/status") return Reply{200, status};
    if (r.target.ends_with("/api/info")) {
      const std::string id = r.target.substr(6, r.target.size() - 6 - 9);
      return Reply{200, R"({"name":"Name )" + id + "\"}"};
    }
    if (r.target == "/peer/alinux/api/power/info")
      return Reply{
          200, R"({"lan":[{"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10","prefix":24,"wired":true}]})"};
    return Reply{404, ""};
  }));
  member();
  step(readyOn(window));
  wakeBook = core::WakeBook::load(data() / "peers-wake.json", {}, clock.wallNow());
  // A machine no longer listed leaves the wake book.
  wakeBook->record("gone", {{.mac = "aa:bb:cc:dd:ee:09", .ip = "192.168.1.9", .prefix = 24}},
                   base::Date::fromSecondsSince1970(1));
  make();
  start();
  // Names are asked of the online computers in list order, then their LAN interfaces.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto machines = net->current().machines;
    const auto named = std::find_if(machines.begin(), machines.end(), [](const auto& m) { return m.id == "anone"; });
    const auto woken = std::find_if(machines.begin(), machines.end(), [](const auto& m) { return m.id == "alinux"; });
    return named != machines.end() && named->name == "Name anone" && woken->wake &&
           asked(window, "/peer/anone/api/power/info") == 1;
  })) << base::encodeJson(net->current(), {}, {}).value() << " " << window.seen().size();
  const wire::WireNet record = net->current();
  EXPECT_EQ(record.name, "me-mesh");
  EXPECT_EQ(record.id, "n1-mesh");
  ASSERT_EQ(record.machines.size(), tags.size() + asks.size());
  std::map<std::string, std::string> kept;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i].hardware);
    EXPECT_EQ(record.machines[i].id, tags[i].id);
    EXPECT_EQ(record.machines[i].name, std::string("host-") + tags[i].id);
    if (tags[i].kept) kept[tags[i].id] = tags[i].hardware;
  }
  EXPECT_EQ(net->hardware(), kept);
  std::map<std::string, std::string> names;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const Ask& a = asks[i];
    SCOPED_TRACE(a.id);
    const wire::WireNet::Machine& machine = record.machines[tags.size() + i];
    EXPECT_EQ(machine.id, a.id);
    EXPECT_EQ(machine.hostname, std::string("host-") + a.id);
    EXPECT_EQ(machine.os, a.os.value_or(""));
    EXPECT_EQ(machine.online, a.online);
    EXPECT_EQ(machine.name, a.asked ? std::string("Name ") + a.id : std::string("host-") + a.id);
    const std::string path = std::string("/peer/") + a.id;
    EXPECT_EQ(asked(window, path + "/api/info"), a.asked ? 1u : 0u);
    EXPECT_EQ(asked(window, path + "/api/power/info"), a.asked ? 1u : 0u);
    if (a.asked) names[a.id] = std::string("Name ") + a.id;
  }
  ASSERT_TRUE(record.machines[tags.size()].wake);
  EXPECT_EQ(record.machines[tags.size()].wake->lan.size(), 1u);
  EXPECT_FALSE(wakeBook->entry("gone"));
  EXPECT_TRUE(wakeBook->entry("alinux"));
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream in(data() / "peers.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = base::WireJSON::parse(text.str());
    if (parsed.isError() || !parsed.value().isObject()) return false;
    std::map<std::string, std::string> stored;
    for (const auto& [id, value] : *parsed.value().objectValue()) stored[id] = value.isString() ? *value.stringValue() : std::string();
    return stored == names;
  }));
}

// Polls one answer after another on the manual clock; each answer names its own number in an
// offline machine, so the test knows when the supervisor has taken it.
class PollingTest : public NetSupervisorTest {
 protected:
  void expectPoll(int number) {
    const std::string tick = "tick-" + std::to_string(number);
    ASSERT_TRUE(test_support::eventually([&] {
      const auto machines = net->current().machines;
      return !machines.empty() && machines.back().id == tick;
    })) << tick;
    settle();  // the pause to the next poll is armed
  }
  void nextPoll(int number) {
    advance(NetSupervisor::kPollEvery);
    expectPoll(number);
  }
  std::atomic<int> polls{0};
  std::atomic<bool> online{true};
};

TEST_F(PollingTest, NamesAreAskedEveryMinuteAndLanInterfacesEveryFiveOrWhenBackOnline) {
  testing::TestWindow window(mark.secret(), replying([&](const Seen& r) {
    if (r.target == "/status") {
      const int number = ++polls;
      return Reply{
          200, statusJSON("n1", "me", {peerJSON("desk", online, "linux"),
                                       peerJSON("tick-" + std::to_string(number), false, std::nullopt)})};
    }
    if (r.target == "/peer/desk/api/info") return Reply{200, R"({"name":"Desk"})"};
    return Reply{
        200, R"({"lan":[{"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10","prefix":24,"wired":true}]})"};
  }));
  member();
  step(readyOn(window));
  wakeBook = core::WakeBook::load(data() / "peers-wake.json", {}, clock.wallNow());
  make();
  start();
  // Polls every 3 s: names at 0, 60, 120, ... s; LAN interfaces at 0 and 300 s; the desk
  // goes offline at 327 s and is back at 330 s, when both are asked at once.
  int names = 0, lans = 0;
  for (int number = 1; number <= 112; ++number) {
    SCOPED_TRACE(number);
    online = number != 110;
    if (number == 1) {
      expectPoll(1);
    } else {
      nextPoll(number);
    }
    const int at = 3 * (number - 1);
    if (number != 110 && (at % 60 == 0 || number == 111)) ++names;
    if (number == 1 || at == 300 || number == 111) ++lans;
    ASSERT_TRUE(test_support::eventually([&] {
      return asked(window, "/peer/desk/api/info") == std::size_t(names) &&
             asked(window, "/peer/desk/api/power/info") == std::size_t(lans);
    })) << asked(window, "/peer/desk/api/info") << " names, " << asked(window, "/peer/desk/api/power/info")
        << " LAN lists";
  }
  EXPECT_EQ(names, 7);
  EXPECT_EQ(lans, 3);
}

TEST_F(NetSupervisorTest, AStuckJoinIsCheckedOnceAndAJoinReplacedMeanwhileIsNotRestarted) {
  // The control server holds its first answer until the test gives it.
  std::mutex heldLock;
  std::shared_ptr<http::HTTPConnection> held;
  std::atomic<int> healths{0};
  http::HTTPServer control({}, [&](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request) {
    if (++healths == 1) {
      std::lock_guard guard(heldLock);
      held = std::move(connection);
      return;
    }
    connection->respond(http::HTTPServer::Response::text("ok"));
  });
  const std::uint16_t controlPort = control.start().value();
  const auto answerHeld = [&] {
    std::lock_guard guard(heldLock);
    if (held) held->respond(http::HTTPServer::Response::text("ok"));
    held.reset();
  };
  // Every answer: the control link down for 300 s, and one offline machine named by its number.
  std::atomic<int> polls{0};
  testing::TestWindow window(mark.secret(), replying([&](const Seen&) {
    const int number = ++polls;
    return Reply{
        200, statusJSON("n1", "me", {peerJSON("p" + std::to_string(number), false, std::nullopt)},
                        R"({"online":false,"offlineFor":300})")};
  }));
  std::filesystem::create_directories(data() / "net");
  std::ofstream(data() / "net" / "control.json")
      << R"({"controlURL":"http://127.0.0.1:)" << controlPort << R"(","localURL":"x"})";
  const std::filesystem::path go = folder.path() / "go";
  // The first join ends when the test says so, on every path out of the test.
  struct Release {
    std::filesystem::path go;
    std::function<void()> answerHeld;
    ~Release() {
      std::ofstream(go) << "";
      answerHeld();
    }
  } release{go, answerHeld};
  step(R"(echo '{"event":"ready","local":"127.0.0.1:)" + std::to_string(window.port()) +
           R"(","id":"n1","hostname":"varnel-pc"}'; while [ ! -f ')" + go.string() +
           R"(' ]; do sleep 0.01; done; exit 1)",
       1);
  step(readyOn(window));
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(heldLock);
    return held != nullptr;
  }));
  // While the check waits, the join is replaced; the new join's own verdict asks nothing.
  std::ofstream(go) << "";
  ASSERT_TRUE(test_support::eventually([&] { return net->current().phase == Phase::Failed; }));
  settle();
  advance(2s);
  const auto lastMachine = [&] {
    const auto machines = net->current().machines;
    return machines.empty() ? std::string() : machines.back().id;
  };
  ASSERT_TRUE(test_support::eventually([&] { return lastMachine() == "p2"; }));
  EXPECT_EQ(healths, 1);
  EXPECT_EQ(runs(), 2);
  // The check's answer comes for a join that is gone: nothing restarts, its poll is dropped.
  const std::string restart =
      "기기 네트워크 도우미가 제어 서버와 300초째 끊겨 있어요. 기기 네트워크 도우미를 다시 띄워요";
  const auto restarts = [&] {
    std::lock_guard guard(mutex);
    return std::count(logs.begin(), logs.end(), restart);
  };
  answerHeld();
  // Once that check has ended, the next verdict checks again and restarts the new join.
  for (int i = 0; i < 20 && restarts() == 0; ++i) {
    settle();
    const int before = polls;
    advance(NetSupervisor::kPollEvery);
    const std::string next = "p" + std::to_string(before + 1);
    ASSERT_TRUE(test_support::eventually([&] { return restarts() > 0 || lastMachine() == next; }));
  }
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(healths, 2);
  ASSERT_TRUE(test_support::eventually([&] { return runs() == 3; }));
  for (const wire::WireNet& record : records())
    for (const auto& machine : record.machines) EXPECT_NE(machine.id, "p1");
}

TEST_F(NetSupervisorTest, ShareRequestsGoToTheWindowOnlyWhileThereIsOne) {
  testing::TestWindow window(mark.secret(), replying([](const Seen& r) {
    if (r.target == "/status") return Reply{200, statusJSON("n1", "me", {})};
    if (r.method == "GET") return Reply{200, R"({"key":"","shares":[]})"};
    return Reply{200, R"({"shares":[]})"};
  }));
  member();
  make();
  EXPECT_EQ(base::blocking(net->executor(), net->setSharePasses({"p"})), std::nullopt);
  EXPECT_EQ(base::blocking(net->executor(), net->shareWindow()), std::nullopt);
  EXPECT_EQ(asked(window, "/shares"), 0u);
  step(readyOn(window));
  start();
  ASSERT_TRUE(test_support::eventually([&] { return net->window().has_value(); }));
  EXPECT_EQ(base::blocking(net->executor(), net->setSharePasses({})), std::vector<SharedNodeStatus>{});
  EXPECT_EQ(base::blocking(net->executor(), net->shareWindow()), (ShareWindow{"", {}}));
  // An empty key is no key.
  EXPECT_EQ(base::blocking(net->executor(), net->shareWindowKey()), std::nullopt);
  EXPECT_EQ(asked(window, "/shares"), 3u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
