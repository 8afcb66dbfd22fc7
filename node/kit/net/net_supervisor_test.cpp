#include "node/kit/net/net_supervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "base/async/blocking.h"
#include "base/base64.h"
#include "platform/instance/state_files.h"
#include "base/testing/eventually.h"
#include "base/testing/free_port.h"
#include "base/testing/temp_folder.h"
#include "http/server/http_connection.h"
#include "http/server/http_server.h"
#include "node/kit/net/test_supervisor.h"
#include "node/kit/net/test_window.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Phase = wire::WireNet::Phase;

// Lines of a join that comes up and then runs until its input closes.
constexpr const char* kReady =
    R"(echo '{"event":"ready","local":"127.0.0.1:41641","id":"n1","hostname":"varnel-pc","ips":[]}'; cat >/dev/null)";

// The supervisor over a data folder with a scripted helper (testing::SupervisorTest): every
// join runs kReady unless a test gives it a script, and the relay key is refused.
class NetSupervisorTest : public testing::SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    step(kReady);
    stepOf("relay", "exit 1", 1);  // no relay key unless a test gives one
  }

  // The script of one run of join, or (without a run) of every run of any command that has
  // no script of its own.
  void step(const std::string& body, std::optional<int> run = std::nullopt) {
    if (run) {
      stepOf("join", body, run);
    } else {
      std::ofstream(folder.path() / "step") << body << "\n";
    }
  }
  int runs() const { return runsOf("join"); }
  // A control PC whose server says ready (run 1 of "control") at this address.
  void controlPC(const std::string& url = "http://192.168.1.11:8443") {
    std::filesystem::create_directories(data());
    std::ofstream(data() / "net.json") << R"({"controlURL":")" << url << R"("})";
    stepOf("control", R"(echo '{"event":"ready","url":")" + url + R"(","localURL":")" + url + R"("}'; cat >/dev/null)", 1);
  }

  void make(std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}}) {
    NetSupervisor::Services given = services(std::move(environment));
    given.allowsIncomingPorts = [this] { return allowsPorts; };
    given.wakeBook = wakeBook.get();
    given.localLAN = [] { return std::vector<wire::WireLAN>{}; };
    create(std::move(given));
  }
#ifdef VARNEL_NET_PROGRAM
  // The real helper as a control PC on loopback ports of its own; its control URL.
  std::string startRealControlPC() {
    helper = VARNEL_NET_PROGRAM;
    const std::string url = "http://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort());
    std::filesystem::create_directories(data());
    // A STUN port of its own: the default (3478) is shared with whatever else runs here.
    std::ofstream(data() / "net.json") << R"({"controlURL":")" << url << R"(","stun":"127.0.0.1:)"
                                        << test_support::freeLoopbackPort(SOCK_DGRAM) << R"("})";
    make();
    start();
    return url;
  }
#endif
  std::vector<wire::WireNet> records() {
    std::lock_guard guard(mutex);
    return published;
  }
  std::size_t count(Phase phase) {
    std::size_t n = 0;
    for (const auto& record : records()) n += record.phase == phase;
    return n;
  }

  bool allowsPorts = true;
  std::unique_ptr<core::WakeBook> wakeBook;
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
    std::map<std::string, std::string> relay = {};  // the node's environment's relay values
  };
  const std::string url = "wss://relay.example/varnel/relay/node";
  const std::string key = "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE";
  const std::vector<Case> cases = {
      {"member", nullptr, true, false, {}},
      {"control PC on :8443, ports refused",
       R"({"controlURL":"http://192.168.1.11:8443","listen":":8443"})", false, false,
       {"--control-url=http://127.0.0.1:8443", "--tunnel-port=0"}},
      {"relay files", nullptr, true, true, {"--relay-cert-file=RELAY.cert", "--relay-key-file=RELAY.key"}},
      // The share client needs the relay without any certificate of this PC.
      {"relay address and key without relay files", nullptr, true, false,
       {"--relay-url=" + url, "--relay-service-key=" + key},
       {{"VARNEL_RELAY_URL", url}, {"VARNEL_RELAY_SERVICE_KEY", key}}},
      {"relay files, then the relay, ports refused", nullptr, false, true,
       {"--tunnel-port=0", "--relay-cert-file=RELAY.cert", "--relay-key-file=RELAY.key", "--relay-url=" + url,
        "--relay-service-key=" + key},
       {{"VARNEL_RELAY_URL", url}, {"VARNEL_RELAY_SERVICE_KEY", key}}},
      // A blank value is no value (join keeps its default); padding is not part of one.
      {"a blank address and a padded key", nullptr, true, false, {"--relay-service-key=" + key},
       {{"VARNEL_RELAY_URL", "  "}, {"VARNEL_RELAY_SERVICE_KEY", " " + key + "\n"}}},
      // A value that looks like a flag stays inside its own argument.
      {"an address that is another flag", nullptr, true, false, {"--relay-url=--dir=/tmp/elsewhere"},
       {{"VARNEL_RELAY_URL", "--dir=/tmp/elsewhere"}}},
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
    std::map<std::string, std::string> environment = {
        {"PATH", "/usr/bin:/bin"}, {"VARNEL_INVITE", "old"}, {"VARNEL_MESH_SECRET", "leak"}};
    environment.insert(c.relay.begin(), c.relay.end());
    make(std::move(environment));
    start();
    ASSERT_TRUE(test_support::eventually([&] { return runs() == 1 && !lines("env.join.1").empty(); }));
    std::vector<std::string> expected = {"join", "--dir=" + (data() / "net").string(), "--name=varnel-1f0c2b3a",
                                         "--node=127.0.0.1:7780"};
    for (std::string extra : c.extra) {
      if (auto at = extra.find("RELAY"); at != std::string::npos) extra.replace(at, 5, (data() / "relay").string());
      expected.push_back(extra);
    }
    expected.push_back("--share-key-file=" + (data() / "net" / "share.key").string());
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

using Command = wire::NetCommand;
constexpr const char* kBusyText = "기기 네트워크 작업이 이미 진행 중이에요. 잠시 뒤에 다시 해 주세요.";

// The join command's checks, in their order: the code's form (after trimming), a command
// under way, then membership; a code that passes reaches the helper trimmed.
TEST_F(NetSupervisorTest, AJoinCommandChecksItsCodeThenBusyThenMembership) {
  struct Case {
    const char* name;
    bool member;
    bool busy;  // another join waits for its helper meanwhile
    const char* invite;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"no invite", false, false, "hello varnel1.abc", "Varnel Code 초대 코드가 아니에요 (varnel1.로 시작해요)"},
      {"busy before member", true, true, "varnel1.abc", kBusyText},
      {"member, trimmed", true, false, " \n varnel1.abc \n", "이미 기기 네트워크에 들어가 있어요."},
      {"joins, trimmed", false, false, "\t varnel1.abc\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.join");
    std::filesystem::remove(folder.path() / "go");
    if (c.member) member();
    step(c.busy ? "while [ ! -f '" + (folder.path() / "go").string() + "' ]; do sleep 0.01; done; " + kReady
                : std::string(kReady));
    make();
    firstDone = false;
    if (c.busy) {
      base::spawn(net->executor(), "first join", [this]() -> base::Task<void> {
        auto joining = net->joinWithInvite("varnel1.first");
        firstAnswer = co_await joining;
        firstDone = true;
      });
      ASSERT_TRUE(test_support::eventually([&] { return runs() == 1; }));
    }
    const NetSupervisor::Outcome outcome = perform(Command::Join{c.invite});
    EXPECT_EQ(failureOf(outcome), c.failure);
    if (c.busy) {
      std::ofstream(folder.path() / "go") << "";
      ASSERT_TRUE(test_support::eventually([&] { return firstDone.load(); }));
    }
    if (!c.failure) {
      EXPECT_EQ(lines("input.join.1"), (std::vector<std::string>{mark.secret(), "varnel1.abc"}));
      EXPECT_EQ(net->current().phase, Phase::Joined);
    }
    EXPECT_EQ(runs(), c.busy || !c.failure ? 1 : 0);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A join whose helper is not ready within 90 s on the clock is answered as slow, and its
// helper goes on trying: the command ends, the child does not.
TEST_F(NetSupervisorTest, AJoinNotReadyIn90SecondsIsSlowAndItsHelperGoesOn) {
  // The line is read once the join's wait has begun (both in one turn of the supervisor).
  step(R"(echo '{"event":"control","online":true}'; cat >/dev/null)");
  make();
  start();
  std::optional<std::string> answer;
  base::spawn(net->executor(), "join", [this, &answer]() -> base::Task<void> {
    auto performing = net->perform(wire::NetCommand{Command::Join{"varnel1.abc"}});
    answer = failureOf(co_await performing);
    firstDone = true;
  });
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return std::find(logs.begin(), logs.end(), "기기 네트워크 도우미가 제어 서버와 이어졌어요") != logs.end();
  }));
  advance(89s);
  settle();
  EXPECT_FALSE(firstDone.load());
  advance(1s + 10ms);  // a wait's timer fires 10 ms after its deadline
  ASSERT_TRUE(test_support::eventually([&] { return firstDone.load(); }));
  EXPECT_EQ(answer, "기기 네트워크에 들어가는 데 너무 오래 걸려요. 계속 시도하는 중이에요.");
  EXPECT_EQ(net->current().phase, Phase::Starting);
  // Still the one helper, still running: a second join finds it.
  EXPECT_EQ(failureOf(perform(Command::Join{"varnel1.abc"})), "이미 기기 네트워크에 들어가 있어요.");
  EXPECT_EQ(runs(), 1);
}

// An invite is made by the ready control server's helper, and only its first output line
// is read: an invite there counts whatever the exit status, anything else is a failure.
TEST_F(NetSupervisorTest, AnInviteIsTheFirstLineOfTheReadyControlServersHelper) {
  struct Case {
    const char* name;
    bool control;
    bool ready;
    std::string output;  // the invite run's script
    std::optional<std::string> code, failure;
  };
  const Case cases[] = {
      {"no control PC", false, false, "", std::nullopt, "이 기기는 제어 PC가 아니에요. 초대 코드는 제어 PC에서 만들어요."},
      {"not ready", true, false, "", std::nullopt, "제어 서버가 아직 준비되지 않았어요. 잠시 뒤에 다시 해 주세요."},
      {"invite, then status 3", true, true,
       R"(echo; echo '{"code":"varnel1.new","expiresAt":"2026-03-01T10:00:00Z"}'; exit 3)", "varnel1.new",
       std::nullopt},
      {"error line", true, true, R"(echo '{"event":"error","message":"제어 서버에 닿지 않아요"}'; exit 1)",
       std::nullopt, "제어 서버에 닿지 않아요"},
      {"nothing, status 1", true, true, "exit 1", std::nullopt, "초대 코드를 받지 못했어요 (코드 1)"},
      {"the invite on a later line", true, true,
       R"(echo note; echo '{"code":"varnel1.new","expiresAt":"2026-03-01T10:00:00Z"}')", std::nullopt,
       "초대 코드를 받지 못했어요 (코드 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.control");
    std::filesystem::create_directories(data());
    if (c.control) {
      controlPC();
      if (!c.ready) stepOf("control", "cat >/dev/null", 1);
      stepOf("control", c.output, 2);
    }
    make();
    start();
    if (c.control) {
      ASSERT_TRUE(test_support::eventually([&] { return runsOf("control") == 1; }));
    }
    if (c.ready) {
      ASSERT_TRUE(test_support::eventually([&] {
        const auto control = net->current().control;
        return control && control->running;
      }));
    }
    const NetSupervisor::Outcome outcome = perform(Command::Invite{});
    EXPECT_EQ(failureOf(outcome), c.failure);
    if (!c.failure) {
      const auto invite = std::get<NetSupervisor::Reply>(outcome).invite;
      ASSERT_TRUE(invite);
      EXPECT_EQ(invite->code, c.code);
      EXPECT_EQ(invite->expiresAt, "2026-03-01T10:00:00Z");
    }
    // The helper runs only for a ready server, with the control folder named.
    EXPECT_EQ(runsOf("control"), c.ready ? 2 : c.control ? 1 : 0);
    if (c.ready) {
      EXPECT_EQ(lines("args.control.2"), (std::vector<std::string>{"control", "invite", "--dir",
                                                                   (data() / "control").string(), "--json"}));
    }
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// Leaving a network on a control PC ends both children for good and forgets the membership
// and the control settings, here and at the next start.
TEST_F(NetSupervisorTest, LeavingEndsBothChildrenAndForgetsMembershipAndSettings) {
  member();
  controlPC();
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    const wire::WireNet now = net->current();
    return now.phase == Phase::Joined && now.control && now.control->running;
  }));
  const NetSupervisor::Outcome outcome = perform(Command::Leave{});
  EXPECT_EQ(failureOf(outcome), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data() / "net"));
  EXPECT_FALSE(std::filesystem::exists(data() / "net.json"));
  const wire::WireNet left = net->current();
  EXPECT_EQ(left.phase, Phase::Off);
  EXPECT_FALSE(left.control);
  EXPECT_FALSE(left.name);
  EXPECT_FALSE(left.id);
  EXPECT_FALSE(net->window());
  // Nothing comes back: no relaunch of either child.
  settle();
  advance(60s);
  settle();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(runsOf("control"), 1);
}

// The process's threads, less the pool's idle workers (a busy one is someone's thread).
int threadsAtWork(const base::BlockingPool& pool) {
  int tasks = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  return tasks - pool.counts().idle;
}

// Both children (join and control serve) are watched on the reactor: running them adds no
// thread to the node, neither one of its own nor a pool worker held for their pipes.
TEST_F(NetSupervisorTest, RunningBothChildrenAddsNoThread) {
  member();
  controlPC("http://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()));
  make();
  // Before any child: the pool quiet, so the count holds no passing job.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto counts = pool.counts();
    return counts.idle == counts.threads && counts.queued == 0;
  }));
  const int before = threadsAtWork(pool);
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    const wire::WireNet now = net->current();
    return now.phase == Phase::Joined && now.control && now.control->running;
  }));
  settle();
  int during = 0;
  EXPECT_TRUE(test_support::eventually([&] { return (during = threadsAtWork(pool)) <= before; }))
      << during << " threads at work with two children, " << before << " with none";
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(runsOf("control"), 1);
}

// A control start refused for what this PC already is or belongs to, or whose server never
// comes up, leaves no settings behind; an address already served is no change.
TEST_F(NetSupervisorTest, AControlStartIsRefusedForWhatThisPCAlreadyIs) {
  using Scope = wire::WireNet::Scope;
  struct Case {
    const char* name;
    bool control;  // already serving http://192.168.1.11:8443
    bool member;   // of http://10.0.0.2:8443
    std::optional<std::string> url;
    Scope scope;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"same address", true, false, " http://192.168.1.11:8443\n", Scope::Local, std::nullopt},
      {"same scope", true, false, std::nullopt, Scope::Local, std::nullopt},
      {"other address", true, false, "http://192.168.1.12:8443", Scope::Local,
       "이미 제어 PC예요 (http://192.168.1.11:8443). 다른 주소로는 켤 수 없어요."},
      {"other scope", true, false, std::nullopt, Scope::Internet, "이미 같은 네트워크의 제어 PC예요."},
      {"member, internet", false, true, std::nullopt, Scope::Internet,
       "이미 기기 네트워크에 들어가 있어서 밖에서도 찾아오는 제어 PC로 켤 수 없어요."},
      {"member of another", false, true, "http://192.168.1.11:8443", Scope::Local,
       "다른 제어 PC(http://10.0.0.2:8443)의 기기 네트워크에 들어가 있어서 이 기기를 제어 PC로 켤 수 없어요."},
      {"no address", false, false, "ftp://host", Scope::Local,
       "제어 PC 주소가 이상해요: ftp://host (예: http://192.168.1.11:8443)"},
      {"server ends", false, false, "http://127.0.0.1:8443", Scope::Local,
       "제어 서버를 켜지 못했어요: 포트 8443을 쓸 수 없어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.control");
    std::filesystem::remove(folder.path() / "runs.join");
    std::filesystem::create_directories(data());
    if (c.control) controlPC();
    if (c.member) member();
    if (!c.control) stepOf("control", R"(echo '{"event":"error","message":"포트 8443을 쓸 수 없어요"}'; exit 1)", 1);
    make();
    start();
    if (c.control) {
      ASSERT_TRUE(test_support::eventually([&] {
        const auto control = net->current().control;
        return control && control->running;
      }));
    }
    const NetSupervisor::Outcome outcome = perform(Command::StartControl{c.url, c.scope});
    EXPECT_EQ(failureOf(outcome), c.failure);
    // Only the case whose server ends launched one; the control PC's stays as it was.
    EXPECT_EQ(runsOf("control"), c.control || std::string(c.name) == "server ends" ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(data() / "net.json"), c.control);
    if (!c.control && !c.member) {
      EXPECT_EQ(net->current().phase, Phase::Off);
      EXPECT_FALSE(net->current().control);
    }
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A control PC with several addresses gives its lighthouse the one the others reach: the
// control server runs with it and keeps it in net.json; a malformed one starts nothing.
TEST_F(NetSupervisorTest, AControlStartPassesItsStunAddressToTheServer) {
  std::filesystem::create_directories(data());
  stepOf("control", R"(echo '{"event":"ready","url":"http://10.0.0.2:8443"}'; cat >/dev/null)", 1);
  stepOf("control", R"(echo '{"code":"varnel1.self","expiresAt":"2026-03-01T10:00:00Z"}')", 2);
  make();
  start();
  for (const std::string bad : {"203.0.113.7", "203.0.113.7:0", "203.0.113.7:99999", "a b:3478"}) {
    SCOPED_TRACE(bad);
    const auto failure = failureOf(perform(Command::StartControl{"http://10.0.0.2:8443", {}, bad}));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("STUN 주소가 이상해요: ")) << *failure;
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "net.json"));
  EXPECT_EQ(failureOf(perform(Command::StartControl{"http://10.0.0.2:8443", {}, " 203.0.113.7:3478 "})), std::nullopt);
  const std::vector<std::string> arguments = lines("args.control.1");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--stun=203.0.113.7:3478"), arguments.end());
  auto stored = NetSettings::decode(platform::readStateFile(data() / "net.json").value().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->stun, "203.0.113.7:3478");
}

// Without a helper a control start says where the node looked and how to point at it, as a
// join does, not only that the helper did not start.
TEST_F(NetSupervisorTest, AControlStartWithoutTheHelperSaysWhereTheNodeLooked) {
  std::filesystem::create_directories(data());
  helper = "";
  make();
  start();
  const auto failure = failureOf(perform(Command::StartControl{"http://127.0.0.1:8443", {}}));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("VARNEL_NET_PATH"), std::string::npos) << *failure;
  EXPECT_NE(failure->find("찾아봤어요"), std::string::npos) << *failure;
  EXPECT_EQ(net->current().message, "제어 서버를 켜지 못했어요: " + std::string(NetChild::kHelperMissing));
}

// A join starts over with the messages of earlier attempts cleared: a control start that
// failed on a PC that then joins is no longer shown as its state.
TEST_F(NetSupervisorTest, AJoinClearsTheMessageOfAnEarlierFailedControlStart) {
  std::filesystem::create_directories(data());
  stepOf("control", R"(echo '{"event":"error","message":"포트 8443을 쓸 수 없어요"}'; exit 1)", 1);
  make();
  start();
  EXPECT_TRUE(failureOf(perform(Command::StartControl{"http://127.0.0.1:8443", {}})));
  EXPECT_EQ(net->current().message, "제어 서버를 켜지 못했어요: 포트 8443을 쓸 수 없어요");
  EXPECT_EQ(failureOf(perform(Command::Join{"varnel1.abc"})), std::nullopt);
  EXPECT_EQ(net->current().phase, Phase::Joined);
  EXPECT_EQ(net->current().message, std::nullopt);
}

// Stopping the control server ends it for good and forgets net.json, and leaves the
// membership running; a PC that is no control PC has nothing to stop.
TEST_F(NetSupervisorTest, StoppingTheControlServerLeavesTheMembershipRunning) {
  struct Case {
    const char* name;
    bool control;
    std::optional<std::string> failure;
  };
  const Case cases[] = {{"control PC", true, std::nullopt}, {"member only", false, "이 기기는 제어 PC가 아니에요"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.control");
    std::filesystem::remove(folder.path() / "runs.join");
    member();
    if (c.control) controlPC();
    make();
    start();
    ASSERT_TRUE(test_support::eventually([&] {
      const wire::WireNet now = net->current();
      return now.phase == Phase::Joined && (!c.control || (now.control && now.control->running));
    }));
    EXPECT_EQ(failureOf(perform(Command::StopControl{})), c.failure);
    EXPECT_FALSE(std::filesystem::exists(data() / "net.json"));
    EXPECT_FALSE(net->current().control);
    EXPECT_EQ(net->current().phase, Phase::Joined);
    settle();
    advance(60s);
    settle();
    EXPECT_EQ(runsOf("control"), c.control ? 1 : 0);
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(std::filesystem::exists(data() / "net" / "control.json"));
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A control PC for the internet starts its server at "public" (an address given is not
// used) and keeps the address the server reports.
TEST_F(NetSupervisorTest, AControlPCForTheInternetKeepsTheAddressItsServerReports) {
  std::filesystem::create_directories(data());
  stepOf("control",
         R"(echo '{"event":"ready","url":"http://203.0.113.5:8443","localURL":"http://192.168.1.11:8443",)"
         R"("mapped":true,"loopback":false}'; cat >/dev/null)", 1);
  stepOf("control", R"(echo '{"code":"varnel1.self","expiresAt":"2026-03-01T10:00:00Z"}')", 2);
  make();
  start();
  const NetSupervisor::Outcome outcome =
      perform(Command::StartControl{"http://192.168.1.99:8443", wire::WireNet::Scope::Internet});
  EXPECT_EQ(failureOf(outcome), std::nullopt);
  const std::vector<std::string> arguments = lines("args.control.1");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--url=public"), arguments.end());
  const wire::WireNet now = net->current();
  ASSERT_TRUE(now.control);
  EXPECT_EQ(now.control->url, "http://203.0.113.5:8443");
  EXPECT_EQ(now.control->scope, wire::WireNet::Scope::Internet);
  EXPECT_EQ(now.control->mapped, true);
  ASSERT_TRUE(test_support::eventually([&] {
    auto stored = NetSettings::decode(platform::readStateFile(data() / "net.json").value().value_or(""));
    return stored && stored->controlURL == "http://203.0.113.5:8443";
  }));
}

// Which address a local control start serves, and what follows it: a member serves its own
// network's address and joins nothing new; a PC in no network without an address serves
// "auto" until its server reports one, then joins with its first invite, and an invite that
// fails ends the command with that failure and the phase off.
TEST_F(NetSupervisorTest, ALocalControlStartServesTheNetworksAddressOrWhatItsServerReports) {
  struct Case {
    const char* name;
    bool member;
    std::string invite;  // the invite run's script
    std::string served;  // --url
    std::optional<std::string> failure;
    int joins;
  };
  const std::string reported = "http://192.168.1.11:8443";
  const Case cases[] = {
      {"member", true, "exit 1", "http://10.0.0.2:8443", std::nullopt, 1},
      {"no network", false, R"(echo '{"code":"varnel1.self","expiresAt":"2026-03-01T10:00:00Z"}')", "auto",
       std::nullopt, 1},
      {"invite fails", false, R"(echo '{"event":"error","message":"초대를 만들 수 없어요"}'; exit 1)", "auto",
       "초대를 만들 수 없어요", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.control");
    std::filesystem::remove(folder.path() / "runs.join");
    std::filesystem::create_directories(data());
    if (c.member) member();
    const std::string url = c.member ? c.served : reported;
    stepOf("control", R"(echo '{"event":"ready","url":")" + url + R"("}'; cat >/dev/null)", 1);
    stepOf("control", c.invite, 2);
    make();
    start();
    EXPECT_EQ(failureOf(perform(Command::StartControl{std::nullopt, {}})), c.failure);
    const std::vector<std::string> arguments = lines("args.control.1");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--url=" + c.served), arguments.end());
    EXPECT_EQ(runsOf("control"), c.member ? 1 : 2);  // a member makes no invite
    // A member's join starts beside the command, so its run may come after the answer.
    EXPECT_TRUE(test_support::eventually([&] { return runs() == c.joins; })) << runs();
    const Phase phase = c.failure ? Phase::Off : Phase::Joined;  // a member's join may still be coming up
    ASSERT_TRUE(test_support::eventually([&] { return net->current().phase == phase; }));
    const wire::WireNet now = net->current();
    EXPECT_EQ(now.message, c.failure);
    ASSERT_TRUE(now.control);
    EXPECT_EQ(now.control->url, url);
    ASSERT_TRUE(test_support::eventually([&] {
      auto stored = NetSettings::decode(platform::readStateFile(data() / "net.json").value().value_or(""));
      return stored && stored->controlURL == url;
    }));
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A PC in no network made the control PC: its server comes up, makes an invite, and the PC
// joins its own network with it over its own address.
TEST_F(NetSupervisorTest, ANewControlPCJoinsItsOwnNetworkWithItsFirstInvite) {
  std::filesystem::create_directories(data());
  stepOf("control",
         R"(echo '{"event":"ready","url":"http://192.168.1.11:8443","localURL":"http://192.168.1.11:8443"}'; )"
         "cat >/dev/null", 1);
  stepOf("control", R"(echo '{"code":"varnel1.self","expiresAt":"2026-03-01T10:00:00Z"}')", 2);
  make();
  start();
  const NetSupervisor::Outcome outcome = perform(Command::StartControl{"http://192.168.1.11:8443", {}});
  EXPECT_EQ(failureOf(outcome), std::nullopt);
  EXPECT_EQ(NetSettings::decode(platform::readStateFile(data() / "net.json").value().value_or("")),
            (NetSettings{.controlURL = "http://192.168.1.11:8443", .scope = wire::WireNet::Scope::Local}));
  EXPECT_EQ(lines("input.join.1"), (std::vector<std::string>{mark.secret(), "varnel1.self"}));
  const std::vector<std::string> arguments = lines("args.join.1");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--control-url=http://127.0.0.1:8443"), arguments.end());
  const wire::WireNet now = net->current();
  EXPECT_EQ(now.phase, Phase::Joined);
  ASSERT_TRUE(now.control);
  EXPECT_TRUE(now.control->running);
  EXPECT_EQ(now.control->url, "http://192.168.1.11:8443");
}

std::string certificate(const std::string& payload, std::size_t length = 0, bool padded = false) {
  std::string encoded = base::base64UrlEncode(payload);
  if (padded)
    while (encoded.size() % 4) encoded += '=';
  std::string text = encoded + ".";
  text += std::string(length > text.size() ? length - text.size() : 3, 's');
  return text;
}

// A relay certificate is taken only when it reads and is for this PC's own relay key (the
// helper's answer); the text is stored exactly, and before the PC joins it says so.
TEST_F(NetSupervisorTest, ARelayCertificateMustBeForThisPCsRelayKey) {
  stepOf("relay", R"(: > "$4"; echo '{"public":"K1"}')", 1);
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    const auto web = net->current().web;
    return web && web->key == "K1";
  }));
  EXPECT_EQ(lines("args.relay.1"), (std::vector<std::string>{"relay", "key", "--file",
                                                             (data() / "relay.key").string(), "--json"}));
  const std::string node = R"({"typ":"node","key":"K1","sub":"u"})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> failure;
  };
  const std::string unreadable = "홈페이지에서 쓰기 인증서를 읽지 못했어요";
  const Case cases[] = {
      {"one part", base::base64UrlEncode(node), unreadable},
      {"three parts", certificate(node) + ".x", unreadable},
      {"no object", certificate(R"(["node"])"), unreadable},
      {"no key", certificate(R"({"typ":"node"})"), unreadable},
      {"4097 characters", certificate(node, 4097), unreadable},
      {"a client's", certificate(R"({"typ":"client","key":"K1"})"), "이 PC용 인증서가 아니에요"},
      {"another key", certificate(R"({"typ":"node","key":"K2"})"), "인증서의 키가 이 PC 키와 달라요. 다시 로그인해 주세요."},
      {"4096 characters", certificate(node, 4096), std::nullopt},
      {"padded", certificate(R"({"typ":"node","key":"K1","x":1})", 0, true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data() / "relay.cert");
    const NetSupervisor::Outcome outcome = perform(Command::EnableWeb{c.text});
    EXPECT_EQ(failureOf(outcome), c.failure);
    EXPECT_EQ(std::filesystem::exists(data() / "relay.cert"), !c.failure);
    if (c.failure) continue;
    EXPECT_EQ(platform::readStateFile(data() / "relay.cert").value(), c.text);
    EXPECT_EQ(net->current().web, (wire::WireNet::Web{.key = "K1", .enabled = true,
                                                      .message = "기기 네트워크에 들어가면 연결돼요"}));
  }
  EXPECT_EQ(failureOf(perform(Command::DisableWeb{})), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data() / "relay.cert"));
  EXPECT_EQ(net->current().web, (wire::WireNet::Web{.key = "K1"}));
}

bool namesRelayFiles(const std::vector<std::string>& arguments) {
  return std::find_if(arguments.begin(), arguments.end(), [](const std::string& argument) {
           return argument.starts_with("--relay-cert-file=");
         }) != arguments.end();
}

// The helper reads the relay files only when it starts: switching browser access restarts a
// ready join at once, and one still starting once after its ready line.
TEST_F(NetSupervisorTest, SwitchingBrowserAccessRestartsJoinWithOrWithoutTheRelayFiles) {
  stepOf("relay", R"(: > "$4"; echo '{"public":"K1"}')", 1);
  struct Case {
    const char* name;
    bool readyFirst;
  };
  for (const Case& c : {Case{"ready", true}, Case{"starting", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::remove(folder.path() / "runs.join");
    std::filesystem::remove(folder.path() / "runs.relay");
    std::filesystem::remove(folder.path() / "go");
    member();
    const std::string go = "while [ ! -f '" + (folder.path() / "go").string() + "' ]; do sleep 0.01; done; ";
    step(c.readyFirst ? std::string(kReady) : go + kReady, 1);
    make();
    start();
    ASSERT_TRUE(test_support::eventually([&] {
      const auto web = net->current().web;
      return runs() == 1 && web && web->key == "K1";
    }));
    if (c.readyFirst) {
      ASSERT_TRUE(test_support::eventually([&] { return net->current().phase == Phase::Joined; }));
    }
    EXPECT_EQ(failureOf(perform(Command::EnableWeb{certificate(R"({"typ":"node","key":"K1"})")})), std::nullopt);
    EXPECT_EQ(net->current().web->status, wire::WireNet::Web::Status::Connecting);
    if (!c.readyFirst) {
      settle();
      EXPECT_EQ(runs(), 1);  // the starting join is left to come up
      std::ofstream(folder.path() / "go") << "";
    }
    ASSERT_TRUE(test_support::eventually([&] { return runs() == 2 && net->current().phase == Phase::Joined; }));
    EXPECT_FALSE(namesRelayFiles(lines("args.join.1")));
    EXPECT_TRUE(namesRelayFiles(lines("args.join.2")));
    settle();
    EXPECT_EQ(runs(), 2);  // one restart, not one per ready line
    EXPECT_EQ(failureOf(perform(Command::DisableWeb{})), std::nullopt);
    ASSERT_TRUE(test_support::eventually([&] { return runs() == 3 && net->current().phase == Phase::Joined; }));
    EXPECT_FALSE(namesRelayFiles(lines("args.join.3")));
    EXPECT_FALSE(net->current().web->enabled);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// What a command writes or removes and could not is its failure: a leave that left the
// network folder, browser access without its certificate, a control PC without net.json.
TEST_F(NetSupervisorTest, AWriteOrRemovalThatFailedFailsItsCommand) {
  if (::geteuid() == 0) {
    ASSERT_FALSE(test_support::isUnprivilegedRerun()) << "the unprivileged rerun still runs as root";
    const std::filesystem::path scratch = folder.path() / "unprivileged";
    std::filesystem::create_directories(scratch);
    std::filesystem::permissions(folder.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    test_support::expectPassesUnprivileged("NetSupervisorTest.AWriteOrRemovalThatFailedFailsItsCommand", scratch);
    return;
  }
  namespace fs = std::filesystem;
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec;
  stepOf("relay", R"(: > "$4"; echo '{"public":"K1"}')", 1);
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the start
    Command::Value command;
    std::string failure;  // its beginning
    fs::path locked;
  };
  const Case cases[] = {
      {"leave", [&] { member(); }, Command::Leave{}, "기기 네트워크 폴더(" + (data() / "net").string() + ")를 지우지 못했어요: ",
       data() / "net" / "kept"},
      {"browser access", [] {}, Command::EnableWeb{certificate(R"({"typ":"node","key":"K1"})")},
       "홈페이지에서 쓰기 인증서(relay.cert)를 쓰지 못했어요: ", data()},
      {"control PC", [] {}, Command::StartControl{"http://127.0.0.1:8443", {}},
       "제어 PC 설정(net.json)을 쓰지 못했어요: ", data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(data())) fs::permissions(data(), fs::perms::owner_all);
    fs::remove_all(data());
    fs::remove(folder.path() / "runs.join");
    fs::remove(folder.path() / "runs.relay");
    make();
    c.arrange();
    start();
    ASSERT_TRUE(test_support::eventually([&] {
      const auto web = net->current().web;
      return web && web->key == "K1";
    }));
    fs::create_directories(c.locked);
    std::ofstream(c.locked / "file") << "x";
    fs::permissions(c.locked, readOnly);
    const NetSupervisor::Outcome outcome = perform(c.command);
    fs::permissions(c.locked, fs::perms::owner_all);
    const std::string failure = failureOf(outcome).value_or("(done)");
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    EXPECT_FALSE(fs::exists(data() / "relay.cert"));
    EXPECT_FALSE(fs::exists(data() / "net.json"));
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// A command that writes into a data folder that is not there makes it the owner's alone, as
// every other state file does: the folder holds the relay key and the browser certificate.
TEST_F(NetSupervisorTest, ADataFolderACommandCreatesIsTheOwnersAlone) {
  namespace fs = std::filesystem;
  stepOf("relay", R"(: > "$4"; echo '{"public":"K1"}')", 1);
  stepOf("control", "exit 1", 1);
  struct Case {
    const char* name;
    Command::Value command;
  };
  const Case cases[] = {
      {"browser access", Command::EnableWeb{certificate(R"({"typ":"node","key":"K1"})")}},
      {"control PC", Command::StartControl{"http://127.0.0.1:8443", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove(folder.path() / "runs.relay");
    fs::remove(folder.path() / "runs.control");
    make();
    start();
    ASSERT_TRUE(test_support::eventually([&] {
      const auto web = net->current().web;
      return web && web->key == "K1";
    }));
    fs::remove_all(data());
    const ::mode_t before = ::umask(022);
    (void)perform(c.command);
    ::umask(before);
    ASSERT_TRUE(fs::is_directory(data()));
    EXPECT_EQ(fs::status(data()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    base::blocking(net->executor(), net->stop());
    net.reset();
  }
}

// The real helper takes the control server's arguments as the supervisor writes them, its
// ready line makes the published control record running, and a stop ends it.
TEST_F(NetSupervisorTest, TheRealHelpersControlServerComesUpAndIsPublished) {
#ifndef VARNEL_NET_PROGRAM
  GTEST_SKIP() << "built without varnel-net";
#else
  const std::string url = startRealControlPC();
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

TEST_F(PollingTest, TheJoinsControlLinkIsPublishedAsItsWindowReportsItAndGoesWithTheJoin) {
  using ControlLink = wire::WireNet::ControlLink;
  struct Case {
    const char* control;  // the window's "control", or none
    std::optional<ControlLink> published;
  };
  const std::vector<Case> cases = {
      {R"({"online":true})", ControlLink{.online = true}},
      {R"({"online":false,"offlineFor":12,"resumedAt":"2026-12-28T10:00:00Z","slept":600,"more":1})",
       ControlLink{.online = false, .offlineFor = 12, .resumedAt = "2026-12-28T10:00:00Z", .slept = 600}},
      {"", std::nullopt},
      {R"({"online":false,"offlineFor":3})", ControlLink{.online = false, .offlineFor = 3}},
  };
  testing::TestWindow window(mark.secret(), replying([&](const Seen& r) {
    if (r.target != "/status") return Reply{404, ""};
    const int number = ++polls;
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(number), cases.size()) - 1;
    return Reply{200, statusJSON("n1", "me", {peerJSON("tick-" + std::to_string(number), false, std::nullopt)},
                                 cases[at].control)};
  }));
  member();
  const std::filesystem::path go = folder.path() / "go";
  struct Release {
    std::filesystem::path go;
    ~Release() { std::ofstream(go) << ""; }
  } release{go};
  step(R"(echo '{"event":"ready","local":"127.0.0.1:)" + std::to_string(window.port()) +
           R"(","id":"n1","hostname":"varnel-pc"}'; while [ ! -f ')" + go.string() +
           R"(' ]; do sleep 0.01; done; exit 1)",
       1);
  make();
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 0) {
      expectPoll(1);
    } else {
      nextPoll(static_cast<int>(i) + 1);
    }
    EXPECT_EQ(net->current().controlLink, cases[i].published);
  }
  // The join ends: its link is no longer this PC's, whatever the window said last.
  std::ofstream(go) << "";
  ASSERT_TRUE(test_support::eventually([&] { return net->current().phase == Phase::Failed; }));
  EXPECT_EQ(net->current().controlLink, std::nullopt);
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

// A control PC asks its own control server (its listen address) whether the network is still
// there, never the address its helper wrote.
TEST_F(NetSupervisorTest, AStuckJoinOnAControlPCAsksItsOwnControlServer) {
  std::atomic<int> own{0}, written{0};
  http::HTTPServer ownServer({}, [&](std::shared_ptr<http::HTTPConnection> connection, http::HTTPServer::Request) {
    ++own;
    connection->respond(http::HTTPServer::Response::text("ok"));
  });
  http::HTTPServer writtenServer({}, [&](std::shared_ptr<http::HTTPConnection> connection,
                                         http::HTTPServer::Request) {
    ++written;
    connection->respond(http::HTTPServer::Response::text("ok"));
  });
  const std::uint16_t ownPort = ownServer.start().value();
  const std::uint16_t writtenPort = writtenServer.start().value();
  testing::TestWindow window(mark.secret(), replying([](const Seen&) {
    return Reply{200, statusJSON("n1", "me", {}, R"({"online":false,"offlineFor":300})")};
  }));
  std::filesystem::create_directories(data() / "net");
  std::ofstream(data() / "net" / "control.json") << R"({"controlURL":"http://127.0.0.1:)" << writtenPort << R"("})";
  std::ofstream(data() / "net.json") << R"({"controlURL":"http://192.168.1.11:)" << ownPort
                                     << R"(","listen":"127.0.0.1:)" << ownPort << R"("})";
  step(readyOn(window));
  make();
  start();
  const std::string restart =
      "기기 네트워크 도우미가 제어 서버와 300초째 끊겨 있어요. 기기 네트워크 도우미를 다시 띄워요";
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return std::find(logs.begin(), logs.end(), restart) != logs.end();
  }));
  EXPECT_EQ(own, 1);
  EXPECT_EQ(written, 0);
  ASSERT_TRUE(test_support::eventually([&] { return runs() == 2; }));
}

TEST_F(NetSupervisorTest, LeavingForgetsTheMachinesAndTheirWakeDataButKeepsTheirNames) {
  testing::TestWindow window(mark.secret(), replying([](const Seen& r) {
    if (r.target == "/status") return Reply{200, statusJSON("n1", "me", {peerJSON("desk", true, "linux")})};
    if (r.target.ends_with("/api/info")) return Reply{200, R"({"name":"Desk"})"};
    return Reply{200, R"({"lan":[{"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10","prefix":24,"wired":true}]})"};
  }));
  member();
  step(readyOn(window));
  wakeBook = core::WakeBook::load(data() / "peers-wake.json", {}, clock.wallNow());
  make();
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    const auto machines = net->current().machines;
    return machines.size() == 1 && machines[0].name == "Desk" && machines[0].wake;
  }));
  // Both files are written after the machines that carry their data are published.
  ASSERT_TRUE(test_support::eventually([&] {
    return std::filesystem::exists(data() / "peers.json") && std::filesystem::exists(data() / "peers-wake.json");
  }));
  EXPECT_EQ(failureOf(perform(Command::Leave{})), std::nullopt);
  EXPECT_TRUE(net->current().machines.empty());
  EXPECT_TRUE(wakeBook->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "peers-wake.json"));
  EXPECT_TRUE(std::filesystem::exists(data() / "peers.json"));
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

// The real helper takes the invite and relay-key commands as the supervisor writes them: a
// ready control server gives an invite code, and the relay key's public half is published.
TEST_F(NetSupervisorTest, TheRealHelperMakesInvitesAndTheRelayKey) {
#ifndef VARNEL_NET_PROGRAM
  GTEST_SKIP() << "built without varnel-net";
#else
  const std::string url = startRealControlPC();
  ASSERT_TRUE(test_support::eventually([&] {
    const auto now = net->current();
    return now.control && now.control->running && now.web && now.web->key;
  })) << net->current().message.value_or("");
  EXPECT_TRUE(std::filesystem::exists(data() / "relay.key"));
  const NetSupervisor::Outcome outcome = perform(Command::Invite{});
  ASSERT_EQ(failureOf(outcome), std::nullopt);
  const auto invite = std::get<NetSupervisor::Reply>(outcome).invite;
  ASSERT_TRUE(invite);
  EXPECT_TRUE(invite->code.starts_with("varnel1.")) << invite->code.size();
  EXPECT_FALSE(invite->expiresAt.empty());
#endif
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
