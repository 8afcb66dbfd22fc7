/*
 * Drives a PowerDesk through client commands and its own loop, with a PowerHub over a fake
 * PowerSystem whose functions record what they were asked. Actor work runs on a manual executor,
 * so a test moves time itself, while blocking work runs on a pool with real threads; until() joins
 * the two by running the actor until a condition holds. Settings are saved into settings_ unless
 * saveFailure_ is set, and a setup waits at a gate that the test opens. Results are read back from
 * the recorded socket frames, the log lines and the counters.
 */
#include "node/kit/power/power_desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/async/manual_executor.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::PowerCommand;
using wire::ServerMessage;
using wire::WireLAN;
using wire::WirePower;

class PowerDeskTest : public ::testing::Test {
 protected:
  // Starts from the inert system and replaces the functions the tests watch; the others, such as
  // setup.bootId, stay inert.
  void SetUp() override {
    system_ = core::PowerSystem::inert();
    // The lock is needed because a pool thread may run this while the test reads the counter or
    // changes lan_.
    system_.lan = [this] {
      std::lock_guard lock(mutex_);
      ++lanReads_;
      return lan_;
    };
    system_.checks = [this](const std::vector<WireLAN>&) {
      std::lock_guard lock(mutex_);
      ++checkRuns_;
      return readiness_;
    };
    // No lock here: abilities_ is const and the counter is atomic.
    system_.abilities = [this] {
      ++abilityAsks_;
      return abilities_;
    };
    // The action is recorded before the failure is returned, so performed_ holds failed attempts
    // as well.
    system_.perform = [this](core::PowerAction action) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      performed_.push_back(action);
      return performFailure_;
    };
    system_.send = [this](std::span<const platform::WakeDatagram> datagrams) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      sends_.push_back(datagrams.size());
      return std::nullopt;
    };
    system_.setup.available = true;
    system_.setup.run = [this](const core::PowerSetupPlan& plan, std::shared_ptr<platform::SecretBytes> secret) {
      gate_.wait();  // the test decides when a setup ends
      // Taken after the gate opens: waiting with mutex_ held would block plans(), checkRuns() and
      // the other readers for as long as the setup lasts.
      std::lock_guard lock(mutex_);
      plans_.push_back(plan);
      if (secret) {
        // The bytes are copied out before the wipe, since the test compares them later. A setup
        // without a secret adds nothing to passwords_.
        secret->read([&](std::span<const std::uint8_t> bytes) { passwords_.emplace_back(bytes.begin(), bytes.end()); });
        secret->wipe();
      }
      return core::PowerSetupReport{.result = {.outcome = WirePower::SetupResult::Outcome::Done}};
    };
    // With automatic sign-in on in readiness_, 30 s of uptime makes the loop's first pass lock the
    // screen.
    system_.setup.uptime = [] { return std::optional<double>(30); };
    system_.setup.lockScreen = [this] {
      ++locks_;
      return true;
    };
    hub_ = std::make_shared<core::PowerHub>(system_, clock_);
    desk_ = PowerDesk::create({
        .executor = executor_,
        .pool = pool_,
        .clock = clock_,
        .log = {[this](platform::LogLevel, const std::string& line) { log_.push_back(line); }},
        .hub = hub_,
        .dataFolder = folder_.path(),
        .settings = [this]() -> const NodeSettings& { return settings_; },
        .changeSettings = [this](std::function<void(NodeSettings&)> edit)
            -> base::Task<BooksDesk::PowerSettingsChange> {
          // The edit goes to a copy, so a failed save leaves settings_ as it was. The order
          // matters: failure first, then the comparison, and a save is counted for a real change
          // alone. Setting Always twice leaves saves_ at 1.
          NodeSettings next = settings_;
          edit(next);
          if (saveFailure_) co_return BooksDesk::PowerSettingsChange{.failure = "설정을 저장하지 못했어요: " + *saveFailure_};
          if (next == settings_) co_return BooksDesk::PowerSettingsChange{};
          ++saves_;
          settings_ = next;
          co_return BooksDesk::PowerSettingsChange{.changed = true};
        },
        .nodeName = [] { return std::string("우리집"); },
        .machineName = [](const std::string& id) -> std::optional<std::string> {
          // One id has a name; any other gives nothing, which brings out the desk's wording for a
          // machine it cannot name.
          if (id == "pc-2") return std::string("서재 PC");
          return std::nullopt;
        },
        .wakeBook = book_.get(),
        .anySessionWorking = [this] { return working_; },
        .publish = [this] { ++publishes_; },
    });
  }
  // The gate opens first, since a setup still waiting there holds its pool thread; opened_ keeps
  // the promise from being set twice, which would throw. The loop is then stopped and leftover
  // work drained while the members that the callbacks reach through `this` still exist. A test may
  // have dropped desk_ already.
  void TearDown() override {
    if (!opened_) open_.set_value();
    if (desk_) desk_->stopLoop();
    drain();
  }

  // Runs the actor until `done` holds (work may be on the pool meanwhile).
  template <class F>
  bool until(F done) {
    // Manual time stands still here, so a condition behind a timer needs executor_.advance()
    // first. `done` has to take mutex_ itself when it reads what the pool writes.
    return test_support::eventually([&] {
      executor_.runReady();
      return done();
    });
  }
  // There is no condition to wait for at this point, so about 50 ms of real time is given for pool
  // results to come back to the actor.
  void drain() {
    for (int i = 0; i < 50; ++i) {
      executor_.runReady();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Sockets are numbered in the order of creation: a test's first client is read with sent(0), its
  // second with sent(1).
  std::shared_ptr<ClientConnection> client(ClientOrigin origin) {
    sockets_.push_back(std::make_shared<testing::RecordingSocket>());
    return ClientConnection::create(sockets_.back(), origin, clock_);
  }
  // Decodes the socket's frames afresh at each call and skips those that do not decode, so an
  // index into the result counts decoded messages, not frames.
  std::vector<ServerMessage> sent(std::size_t socket = 0) {
    std::vector<ServerMessage> out;
    for (const auto& frame : sockets_[socket]->frames())
      if (auto decoded = ServerMessage::decode(frame); decoded.isOk()) out.push_back(decoded.value());
    return out;
  }
  // Later errors overwrite earlier ones, and other messages in between do not matter. Empty text
  // means that no error was sent. The same error sent twice looks like one here, so such a case
  // needs sent().
  std::string lastError(std::size_t socket = 0) {
    std::string text;
    for (auto& message : sent(socket))
      if (auto* error = std::get_if<ServerMessage::Error>(&message.payload())) text = error->message;
    return text;
  }
  std::string lastNotice(std::size_t socket = 0) {
    std::string text;
    for (auto& message : sent(socket))
      if (auto* notice = std::get_if<ServerMessage::Notice>(&message.payload())) text = notice->message;
    return text;
  }
  // What the system was asked, read under its lock (the pool's threads write them).
  std::vector<core::PowerSetupPlan> plans() {
    std::lock_guard lock(mutex_);
    return plans_;
  }
  std::vector<std::size_t> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  int lanReads() {
    std::lock_guard lock(mutex_);
    return lanReads_;
  }
  int checkRuns() {
    std::lock_guard lock(mutex_);
    return checkRuns_;
  }
  // A line counts once however often it holds the needle. A needle that is just the start of a
  // message also matches lines with differing details after it.
  int count(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mutex_;
  std::promise<void> open_;
  // Shared and left open once set: a setup that comes after openGate() passes straight through, as
  // the one for DisableAutoLogin does.
  std::shared_future<void> gate_ = open_.get_future().share();
  std::vector<WireLAN> lan_ = {{.mac = "aa:bb:cc:dd:ee:01", .ip = "192.168.1.5", .prefix = 24, .wired = true}};
  // One fixable item and a known account: a setup plan takes its fix list and its account from
  // these.
  core::PowerReadiness readiness_{
      .fixable = {"wol-nic"},
      .autoLogin = core::AutoLoginStatus{.on = true, .account = {core::WindowsAccount::Kind::Local, "alice", "desk"}}};
  int lanReads_ = 0, checkRuns_ = 0;
  // Shutdown is off so that a test can see an action refused for want of the ability.
  const WirePower::Abilities abilities_{.sleep = true, .restart = true, .shutdown = false};
  std::atomic<int> abilityAsks_{0};
  std::atomic<int> locks_{0};
  std::vector<core::PowerAction> performed_;
  std::optional<std::string> performFailure_;
  std::vector<std::size_t> sends_;
  std::vector<core::PowerSetupPlan> plans_;
  std::vector<std::string> passwords_;

  // The order of these members matters: the clock comes before the executor, pool and book built
  // on it, and desk_ comes last so that it is destroyed first, before the sockets, log, hub and
  // pool it uses.
  base::ManualClock clock_;
  base::ManualExecutor executor_{clock_};
  base::BlockingPool pool_{clock_};
  test_support::TempFolder folder_;
  platform::LogLines bookLog_;
  std::unique_ptr<core::WakeBook> book_ =
      core::WakeBook::load(folder_.path() / "peers-wake.json", {}, clock_.wallNow());
  core::PowerSystem system_;
  std::shared_ptr<core::PowerHub> hub_;
  NodeSettings settings_;
  std::optional<std::string> saveFailure_;
  int saves_ = 0, publishes_ = 0;
  bool opened_ = false;
  // Call it at most once in a test. The flag tells TearDown that the promise is already set.
  void openGate() {
    opened_ = true;
    open_.set_value();
  }
  bool working_ = false;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<testing::RecordingSocket>> sockets_;
  std::shared_ptr<PowerDesk> desk_;
};

// The loop publishes once a pass, so publishes_ counts the passes, which come 30 s apart. Each of
// them reads the LAN, but the checks run again just when the LAN changed or the last check is 600
// s old.
TEST_F(PowerDeskTest, TheLoopChecksAtStartOnALANChangeAndEvery600Seconds) {
  // Nothing is asked before the loop's first pass (the node's start never waits on logind).
  EXPECT_EQ(desk_->makePower().can, WirePower::Abilities::none);
  EXPECT_EQ(abilityAsks_.load(), 0);
  desk_->startLoop();
  ASSERT_TRUE(until([&] { return publishes_ == 1; }));
  EXPECT_EQ(desk_->makePower().can, abilities_);
  EXPECT_EQ(lanReads(), 1);
  EXPECT_EQ(checkRuns(), 1);
  EXPECT_EQ(locks_.load(), 1);  // an automatic sign-in 30 s ago
  EXPECT_EQ(count(log_, "자동 로그인으로 켜져 화면을 잠갔어요"), 1);

  executor_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(until([&] { return publishes_ == 2; }));
  EXPECT_EQ(lanReads(), 2);
  EXPECT_EQ(checkRuns(), 1);  // unchanged LAN, check younger than 600 s

  {
    // The new address brings the second check at 60 s, long before the first one is 600 s old.
    std::lock_guard lock(mutex_);
    lan_[0].ip = "192.168.1.6";
  }
  executor_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(until([&] { return publishes_ == 3; }));
  EXPECT_EQ(checkRuns(), 2);

  // Twenty passes of 30 s lead from the check at 60 s to 660 s, where the next one falls due.
  // Waiting for each publish before moving the clock lets the loop reach its next sleep; time
  // moved earlier would be lost to it.
  for (int pass = 0; pass < 20; ++pass) {
    executor_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(until([&] { return publishes_ == 4 + pass; }));
  }
  EXPECT_EQ(checkRuns(), 3);  // 600 s after the last one
  EXPECT_EQ(locks_.load(), 1);
  EXPECT_EQ(abilityAsks_.load(), 1);  // asked once for the node's life
}

// Each start is a node of its own (its hub and desk) over one data folder: the second comes
// 60 s after the first, which found an automatic sign-in 30 s after its boot. The boot time a
// start computes (the wall clock less the uptime) is no name for the boot: a time sync moves
// it, and a PC whose clock starts from the same time at every boot repeats it.
TEST_F(PowerDeskTest, TheLockAfterAnAutomaticSignInComesOncePerBoot) {
  struct Case {
    const char* name;
    const char* secondBoot;
    base::Clock::Duration clockStep;  // the wall clock's step between the starts, besides the 60 s
    int locks;
  } cases[] = {
      {"the same boot", "boot-1", std::chrono::seconds(0), 1},
      {"the same boot, the clock set 10 minutes forward", "boot-1", std::chrono::seconds(600), 1},
      {"the same boot, the clock set 10 minutes back", "boot-1", -std::chrono::seconds(600), 1},
      {"a new boot at the boot time the first computed", "boot-2", std::chrono::seconds(0), 2},
      {"a new boot an hour later", "boot-2", std::chrono::hours(1), 2},
  };
  const auto start = clock_.wallNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that what one case's starts leave on disk cannot decide the next
    // one's lock.
    test_support::TempFolder folder;
    std::atomic<double> uptime{30};
    std::string bootId = "boot-1";
    std::atomic<int> locks{0};
    // A copy, so the functions replaced below, which refer to this pass's locals, never reach the
    // fixture's own system.
    auto system = system_;
    system.setup.uptime = [&] { return std::optional<double>(uptime.load()); };
    system.setup.bootId = [&] { return std::optional<std::string>(bootId); };
    // The lock (a D-Bus call that may hang at boot) never runs on the node's actor.
    std::atomic<int> onActor{0};
    system.setup.lockScreen = [&] {
      ++locks;
      if (executor_.isCurrent()) ++onActor;
      return true;
    };
    // Runs one node for exactly its first pass and tells whether that pass came. The executor runs
    // once more after stopLoop() so that the stopped loop can finish while `published`, which the
    // desk holds by reference, still exists.
    auto startNode = [&] {
      auto hub = std::make_shared<core::PowerHub>(system, clock_);
      int published = 0;
      auto desk = PowerDesk::create({.executor = executor_, .pool = pool_, .clock = clock_,
                                     .hub = hub, .dataFolder = folder.path(),
                                     .settings = [this]() -> const NodeSettings& { return settings_; },
                                     .publish = [&] { ++published; }});
      desk->startLoop();
      bool passed = until([&] { return published == 1; });
      desk->stopLoop();
      executor_.runReady();
      return passed;
    };
    clock_.setWall(start);
    ASSERT_TRUE(startNode());
    EXPECT_EQ(locks.load(), 1);
    // Take the clock set 10 minutes back: the second start is at start - 540 s with 90 s of
    // uptime, so its computed boot time is start - 630 s against start - 30 s before, yet the boot
    // id is the same and no second lock comes. With no step, the computed time is start - 30 s
    // both times, and the new id alone brings the second lock.
    clock_.setWall(start + std::chrono::seconds(60) + c.clockStep);
    uptime = 90;
    bootId = c.secondBoot;
    ASSERT_TRUE(startNode());
    EXPECT_EQ(locks.load(), c.locks);
    EXPECT_EQ(onActor.load(), 0);
  }
}

TEST_F(PowerDeskTest, SettingsChangesComeOnlyFromThisPCsWindows) {
  auto peer = client({.peer = MeshPeer{"pc-9", "회사"}});
  // The refusal is sent during command() itself, so no actor run is needed before reading it.
  desk_->command({PowerCommand::KeepAwake{WirePower::KeepAwake::Always}}, peer);
  EXPECT_EQ(lastError(0), "전원 설정은 그 PC에 직접 붙은 화면에서만 바꿀 수 있어요");
  EXPECT_EQ(saves_, 0);

  auto local = client({.onThisPC = true});
  desk_->command({PowerCommand::KeepAwake{WirePower::KeepAwake::Always}}, local);
  ASSERT_TRUE(until([&] { return publishes_ == 1; }));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(settings_.keepAwake, KeepAwake::Always);
  EXPECT_EQ(count(log_, "전원 설정을 바꿨어요 (잠자기 막기 always, 다른 기기의 전원 제어 허용, 자동 로그인 뒤 잠그기 켬)"), 1);
  EXPECT_EQ(publishes_, 1);

  // A setting that stays the same is still published, but adds neither a save nor a log line.
  desk_->command({PowerCommand::KeepAwake{WirePower::KeepAwake::Always}}, local);  // the same
  ASSERT_TRUE(until([&] { return publishes_ == 2; }));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(count(log_, "전원 설정을 바꿨어요"), 1);
  EXPECT_EQ(publishes_, 2);

  // The failure text reaches the client that asked, and allowRemotePower keeps its value because
  // the edit was made on a copy.
  saveFailure_ = "disk full";
  desk_->command({PowerCommand::AllowRemote{false}}, local);
  ASSERT_TRUE(until([&] { return lastError(1) == "설정을 저장하지 못했어요: disk full"; }));
  EXPECT_TRUE(settings_.allowRemotePower);
}

TEST_F(PowerDeskTest, PowerActions) {
  // No loop runs in this test, so the abilities are asked for directly; until then the desk
  // reports none.
  hub_->refreshAbilities();
  auto local = client({.onThisPC = true});
  // The switch also refuses a client on this PC itself, not just other machines.
  settings_.allowRemotePower = false;
  desk_->command({PowerCommand::Sleep{}}, local);
  EXPECT_EQ(lastError(), "이 PC는 다른 기기에서 전원을 제어하지 못하게 해 두었어요. 이 PC의 설정에서 바꿀 수 있어요.");

  settings_.allowRemotePower = true;
  auto other = client({.peer = MeshPeer{"pc-9", "회사"}});
  desk_->command({PowerCommand::Shutdown{}}, other);
  EXPECT_EQ(lastError(1), "이 PC에서는 끄기를 할 수 없어요");

  // The notice and the log line, which names the asking machine, come at once; the action itself
  // waits for the clock.
  desk_->command({PowerCommand::Restart{}}, other);
  EXPECT_EQ(lastNotice(1), "우리집을 다시 시작해요");
  EXPECT_EQ(count(log_, "전원: 다시 시작 (회사에서)"), 1);
  executor_.runReady();
  EXPECT_TRUE(performed_.empty());  // the notice goes first
  executor_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(mutex_);
    return performed_.size() == 1;
  }));

  performFailure_ = "다시 시작을 하지 못했어요: busy";
  desk_->command({PowerCommand::Sleep{}}, local);
  executor_.advance(std::chrono::seconds(1));
  // The desk passes on the fake's text unchanged, which is why it speaks of a restart although
  // sleep was asked for.
  ASSERT_TRUE(until([&] { return lastError(0) == "다시 시작을 하지 못했어요: busy"; }));
}

TEST_F(PowerDeskTest, WakingAnotherPC) {
  auto local = client({.onThisPC = true});
  desk_->command({PowerCommand::Wake{"pc-2"}}, local);
  EXPECT_EQ(lastError(), "서재 PC의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요.");
  // This id has no name, so the text says "that device" instead. The second message is read by its
  // index to show that each request got its own answer.
  desk_->command({PowerCommand::Wake{"pc-7"}}, local);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(std::get<ServerMessage::Error>(sent()[1].payload()).message,
            "그 기기의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요.");

  // The hub has to know this PC's own networks before the desk can compare them with the recorded
  // addresses.
  hub_->refreshLAN();
  book_->record("pc-2", {{.mac = "aa:bb:cc:dd:ee:02", .ip = "10.1.0.20", .prefix = 24, .wired = true},
                         {.mac = "aa:bb:cc:dd:ee:03", .ip = "10.2.0.20", .prefix = 24}},
                base::Date::fromSecondsSince1970(1'800'000'000));
  desk_->command({PowerCommand::Wake{"pc-2"}}, local);
  EXPECT_EQ(std::get<ServerMessage::Error>(sent().back().payload()).message,
            "이 PC는 서재 PC와 같은 네트워크에 있지 않아요 (서재 PC 마지막 주소 10.1.0.20, 10.2.0.20)");

  book_->record("pc-2", {{.mac = "aa:bb:cc:dd:ee:02", .ip = "192.168.1.20", .prefix = 24, .wired = true}},
                base::Date::fromSecondsSince1970(1'800'000'000));
  desk_->command({PowerCommand::Wake{"pc-2"}}, local);
  EXPECT_EQ(count(log_, "서재 PC에 켜기 신호를 보내요 (1개 랜카드, 192.168.1.255)"), 1);
  for (int round = 0; round < 3; ++round) {
    // The pause before the next round starts once the send came back to the actor: the
    // clock moves only when that sleep waits, or it would wait past the time moved.
    const bool pauses = round < 2;
    ASSERT_TRUE(until([&] {
      std::lock_guard lock(mutex_);
      return sends_.size() == static_cast<std::size_t>(round + 1) && (!pauses || executor_.timerCount() > 0);
    }));
    if (pauses) executor_.advance(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(until([&] { return lastNotice() == "서재 PC에 켜기 신호를 보냈어요"; }));
  // Three rounds of four datagrams for the one card.
  EXPECT_EQ(sends(), (std::vector<std::size_t>{4, 4, 4}));
}

TEST_F(PowerDeskTest, SetupRequests) {
  // Fills in what can be fixed and whose sign-in it is; the plan checked further down is built
  // from this.
  hub_->refreshChecks();
  auto peer = client({.peer = MeshPeer{"pc-9", "회사"}});
  desk_->command({PowerCommand::Setup{}}, peer);
  EXPECT_EQ(lastError(0), "자동 설정은 그 PC 화면에서만 할 수 있어요. 관리자 권한 창이 그 PC 화면에 떠요.");

  auto local = client({.onThisPC = true});
  // An empty password is refused before the hub starts anything, so a new try is possible at once.
  desk_->command({PowerCommand::Setup{wire::AutoLoginRequest{.password = "", .lockOnStart = true}}}, local);
  EXPECT_EQ(lastError(1), "비밀번호를 넣어 주세요");
  EXPECT_FALSE(hub_->setupRunning());

  // The gate is still closed, so this setup stays running through the next request. Its
  // lockOnStart is saved without waiting for the setup to end.
  desk_->command({PowerCommand::Setup{wire::AutoLoginRequest{.password = "pw", .lockOnStart = false}}}, local);
  EXPECT_TRUE(hub_->setupRunning());
  ASSERT_TRUE(until([&] { return saves_ == 1; }));
  EXPECT_FALSE(settings_.lockOnAutoLogin);
  // While the first runs: refused, but its differing lockOnStart is saved all the same.
  desk_->command({PowerCommand::Setup{wire::AutoLoginRequest{.password = "pw2", .lockOnStart = true}}},
                 local);
  EXPECT_EQ(std::get<ServerMessage::Error>(sent(1).back().payload()).message,
            "이미 자동으로 설정하는 중이에요. PC 화면의 관리자 권한 창을 확인해 주세요.");
  ASSERT_TRUE(until([&] { return saves_ == 2; }));
  EXPECT_TRUE(settings_.lockOnAutoLogin);
  openGate();

  ASSERT_TRUE(until([&] {
    auto messages = sent(1);
    return !messages.empty() && std::holds_alternative<ServerMessage::PowerSetup>(messages.back().payload());
  }));
  EXPECT_FALSE(hub_->setupRunning());
  ASSERT_EQ(plans().size(), 1u);
  // The request carried a password and no account: the fix list and the account come from the last
  // checks.
  EXPECT_EQ(plans()[0].fix, std::vector<std::string>{"wol-nic"});
  using AutoLogin = std::variant<core::PowerSetupPlan::Enable, core::PowerSetupPlan::Disable>;
  EXPECT_EQ(plans()[0].autoLogin,
            AutoLogin(core::PowerSetupPlan::Enable{{core::WindowsAccount::Kind::Local, "alice", "desk"}}));
  {
    std::lock_guard lock(mutex_);
    // The refused request's "pw2" never reached the system.
    EXPECT_EQ(passwords_, std::vector<std::string>{"pw"});
  }
  EXPECT_EQ(count(log_, "전원 자동 설정을 시작해요: wol-nic, 자동 로그인 켜기(alice)"), 1);
  EXPECT_EQ(count(log_, "전원 자동 설정: done"), 1);

  // Turning automatic sign-in off fixes nothing else: the list is empty although wol-nic still
  // counts as fixable.
  desk_->command({PowerCommand::DisableAutoLogin{}}, local);
  ASSERT_TRUE(until([&] { return plans().size() == 2; }));
  EXPECT_TRUE(plans()[1].fix.empty());
  EXPECT_EQ(plans()[1].autoLogin, AutoLogin(core::PowerSetupPlan::Disable{}));

  {
    std::lock_guard lock(mutex_);
    readiness_.fixable.clear();
  }
  hub_->refreshChecks();
  // The plan is recorded before the setup's end reaches the hub. Without this wait the next
  // request could be refused as a second setup.
  ASSERT_TRUE(until([&] { return !hub_->setupRunning(); }));
  // With nothing fixable and no sign-in asked for, the answer comes at once and no setup starts.
  desk_->command({PowerCommand::Setup{}}, local);
  auto last = sent(1).back();
  ASSERT_TRUE(std::holds_alternative<ServerMessage::PowerSetup>(last.payload()));
  EXPECT_EQ(std::get<ServerMessage::PowerSetup>(last.payload()).result.message,
            "바꿀 것이 없어요. 이미 준비돼 있어요.");
}

// The node (its desk and its hold on the hub) goes while the admin prompt is still open: the
// setup's end and the check after it land on a hub that still stands, and nothing keeps
// the hub once they are done.
TEST_F(PowerDeskTest, ANodeDroppedMidSetupLeavesTheSetupALiveHub) {
  hub_->refreshChecks();
  auto local = client({.onThisPC = true});
  desk_->command({PowerCommand::Setup{wire::AutoLoginRequest{.password = "pw", .lockOnStart = true}}}, local);
  ASSERT_TRUE(hub_->setupRunning());
  ASSERT_EQ(checkRuns(), 1);
  std::weak_ptr<core::PowerHub> held = hub_;
  // Once the desk and the fixture let go, the running setup is what still holds the hub; the weak
  // pointer watches for the moment it lets go too.
  desk_.reset();
  hub_.reset();
  EXPECT_FALSE(held.expired());
  openGate();
  // The setup's own check after its end ran on the hub it kept.
  ASSERT_TRUE(until([&] { return checkRuns() == 2 && held.expired(); }));
  EXPECT_EQ(plans().size(), 1u);
  // Nobody was answered: the desk that would reply is gone.
  for (const auto& message : sent(0))
    EXPECT_FALSE(std::holds_alternative<ServerMessage::PowerSetup>(message.payload()));
}

TEST_F(PowerDeskTest, ThePowerRecordAndKeepAwake) {
  hub_->refreshAbilities();
  hub_->refreshLAN();
  hub_->refreshChecks();
  auto power = desk_->makePower();
  EXPECT_EQ(power.can, abilities_);
  EXPECT_EQ(power.lan, lan_);
  ASSERT_TRUE(power.setup && power.setup->autoLogin);
  EXPECT_EQ(power.setup->autoLogin->account, "alice");

  // The log records changes of the decision, not calls: Always starts holding sleep off, Off ends
  // it, and the second Off adds nothing. Working holds it off just while a session works, so it
  // logs nothing at first and a line once working_ is true.
  settings_.keepAwake = KeepAwake::Working;
  desk_->updateKeepAwake();  // the first decision, false: nothing logged
  EXPECT_TRUE(log_.empty());
  settings_.keepAwake = KeepAwake::Always;
  desk_->updateKeepAwake();
  settings_.keepAwake = KeepAwake::Off;
  desk_->updateKeepAwake();
  desk_->updateKeepAwake();
  EXPECT_EQ(log_, (std::vector<std::string>{"잠자기를 막아요", "잠자기 막기를 풀었어요"}));
  working_ = true;
  settings_.keepAwake = KeepAwake::Working;
  desk_->updateKeepAwake();
  EXPECT_EQ(log_.back(), "잠자기를 막아요");

  // An inert system offers no setup, so the record leaves that part out. The desk also manages
  // without the services not given here.
  auto without = core::PowerSystem::inert();
  auto bare = std::make_shared<core::PowerHub>(without, clock_);
  auto services = PowerDesk::Services{.executor = executor_, .pool = pool_, .clock = clock_, .hub = bare,
                                      .settings = [this]() -> const NodeSettings& { return settings_; }};
  EXPECT_FALSE(PowerDesk::create(services)->makePower().setup);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
