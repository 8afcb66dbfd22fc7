/*
 * Handles the clients' power messages and keeps the node's power record, keep-awake switch and
 * periodic checks going. command() picks a handler, which turns away what it can on the spot and
 * hands the slow part to a spawned task. A task reaches the desk through a weak_ptr and locks it
 * again after a pause, so work that outlasts the desk ends without a reply. The hub is the shared
 * state: the loop and a finished setup refresh its checks, and makePower(), runSetup() and
 * autoLoginLock() read them through readiness(). Whatever changes that state is followed by
 * publish(), which is how clients get a new record.
 */
#include "node/kit/power/power_desk.h"

#include "base/async/sleep.h"
#include "base/overloaded.h"
#include "base/text/wipe.h"
#include "node/core/power/auto_login_lock.h"
#include "node/core/power/josa.h"
#include "node/core/power/magic_packet.h"
#include "node/wire/message/server_message.h"
#include "platform/power/secret_bytes.h"

namespace varnel::kit {
namespace {

using wire::ServerMessage;
using wire::WirePower;

// A null client is accepted and the text dropped, so handlers and tasks can report without testing
// the client first. sendNotice() works the same way.
void sendError(const std::shared_ptr<ClientConnection>& client, std::string text) {
  if (client) client->send(ServerMessage{ServerMessage::Error{.message = std::move(text)}});
}
void sendNotice(const std::shared_ptr<ClientConnection>& client, std::string text) {
  if (client) client->send(ServerMessage{ServerMessage::Notice{.message = std::move(text)}});
}

// Inverse of wireFor(): the three modes map one to one, so a mode set by a client comes back
// unchanged in the power record. Add a new mode to both switches.
KeepAwake settingFor(WirePower::KeepAwake mode) {
  switch (mode) {
    case WirePower::KeepAwake::Off: return KeepAwake::Off;
    case WirePower::KeepAwake::Working: return KeepAwake::Working;
    case WirePower::KeepAwake::Always: return KeepAwake::Always;
  }
  // Reached only by a value outside the three enumerators, for example a number cast to the enum;
  // it then counts as Working.
  return KeepAwake::Working;
}
WirePower::KeepAwake wireFor(KeepAwake mode) {
  switch (mode) {
    case KeepAwake::Off: return WirePower::KeepAwake::Off;
    case KeepAwake::Working: return WirePower::KeepAwake::Working;
    case KeepAwake::Always: return WirePower::KeepAwake::Always;
  }
  return WirePower::KeepAwake::Working;
}

const char* actionName(core::PowerAction action) {
  switch (action) {
    case core::PowerAction::Sleep: return "잠자기";
    case core::PowerAction::Restart: return "다시 시작";
    case core::PowerAction::Shutdown: return "끄기";
  }
  return "";
}
// Joined straight onto the name and its particle, so each tail brings its own leading space.
// actionName() has none, as it stands alone in the log line.
const char* actionTail(core::PowerAction action) {
  switch (action) {
    case core::PowerAction::Sleep: return " 잠자기로 바꿔요";
    case core::PowerAction::Restart: return " 다시 시작해요";
    case core::PowerAction::Shutdown: return " 꺼요";
  }
  return "";
}
bool canPerform(const WirePower::Abilities& abilities, core::PowerAction action) {
  switch (action) {
    case core::PowerAction::Sleep: return abilities.sleep;
    case core::PowerAction::Restart: return abilities.restart;
    case core::PowerAction::Shutdown: return abilities.shutdown;
  }
  // An action this switch does not know counts as not possible, so perform() refuses it instead of
  // trying.
  return false;
}

}  // namespace

// The constructor is private, which rules out make_shared here. The desk must be owned by a
// shared_ptr: the tasks start from weak_from_this(), which would be empty otherwise, and they
// would end at once.
std::shared_ptr<PowerDesk> PowerDesk::create(Services services) {
  return std::shared_ptr<PowerDesk>(new PowerDesk(std::move(services)));
}

void PowerDesk::command(const wire::PowerCommand& command,
                        const std::shared_ptr<ClientConnection>& client) {
  using C = wire::PowerCommand;
  std::visit(base::Overloaded{
                 [&](const C::Wake& wake) { this->wake(wake.machine, client); },
                 [&](const C::KeepAwake& mode) {
                   // The mode is captured by value because the edit runs later in a spawned task,
                   // when the message it came from may be gone. The two switches below do the
                   // same.
                   changeSettings(client, [m = settingFor(mode.mode)](NodeSettings& s) { s.keepAwake = m; });
                 },
                 [&](const C::AllowRemote& allow) {
                   changeSettings(client, [on = allow.on](NodeSettings& s) { s.allowRemotePower = on; });
                 },
                 [&](const C::LockOnStart& lock) {
                   changeSettings(client, [on = lock.on](NodeSettings& s) { s.lockOnAutoLogin = on; });
                 },
                 [&](const C::Setup& setup) {
                   // runSetup() tells three requests apart by their shape: nullopt only fixes what
                   // is fixable, a SetupAutoLogin with a password turns automatic sign-in on, and
                   // one without a password (DisableAutoLogin below) turns it off.
                   if (!setup.autoLogin) return runSetup(std::nullopt, client);
                   // Built in place: a temporary moved into the argument would leave a short
                   // password's bytes behind unwiped.
                   std::optional<SetupAutoLogin> request(std::in_place);
                   request->password = setup.autoLogin->password.text();
                   request->lockOnStart = setup.autoLogin->lockOnStart;
                   runSetup(std::move(request), client);
                 },
                 [&](const C::DisableAutoLogin&) { runSetup(SetupAutoLogin{}, client); },
                 [&](const C::Sleep&) { perform(core::PowerAction::Sleep, client); },
                 [&](const C::Restart&) { perform(core::PowerAction::Restart, client); },
                 [&](const C::Shutdown&) { perform(core::PowerAction::Shutdown, client); },
             },
             command.value);
}

void PowerDesk::changeSettings(const std::shared_ptr<ClientConnection>& client,
                               std::function<void(NodeSettings&)> edit) {
  // Only a client that has a peer is refused; a null client passes and the change is made without
  // anyone to answer.
  if (client && client->peer()) {
    sendError(client, "전원 설정은 그 PC에 직접 붙은 화면에서만 바꿀 수 있어요");
    return;
  }
  base::spawn(services_.executor, "power.settings",
              [weak = weak_from_this(), client, edit = std::move(edit)]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto changing = self->services_.changeSettings(edit);
                // The change may have to wait its turn. Letting go of the desk here keeps this
                // task from prolonging its life meanwhile; it is locked again before the outcome
                // is used.
                self.reset();
                auto outcome = co_await changing;
                self = weak.lock();
                if (!self) co_return;
                if (outcome.failure) {
                  sendError(client, *outcome.failure);
                  co_return;
                }
                if (outcome.changed) {
                  // Read after the change, so the log shows the settings now in force and not just
                  // the one value that was edited.
                  const NodeSettings& now = self->services_.settings();
                  self->services_.log.info(
                      "전원 설정을 바꿨어요 (잠자기 막기 " + std::string(rawValue(now.keepAwake)) +
                      ", 다른 기기의 전원 제어 " + (now.allowRemotePower ? "허용" : "막음") +
                      ", 자동 로그인 뒤 잠그기 " + (now.lockOnAutoLogin ? "켬" : "끔") + ")");
                }
                // Also runs when the edit changed nothing; only a failure skips it.
                self->services_.publish();
              });
}

void PowerDesk::perform(core::PowerAction action, const std::shared_ptr<ClientConnection>& client) {
  if (!services_.settings().allowRemotePower) {
    sendError(client,
              "이 PC는 다른 기기에서 전원을 제어하지 못하게 해 두었어요. 이 PC의 설정에서 바꿀 수 있어요.");
    return;
  }
  // Checked before the notice goes out, so a client is not told of an action that this PC cannot
  // do.
  if (!canPerform(services_.hub->abilities(), action)) {
    sendError(client, "이 PC에서는 " + core::objectPhrase(action) + " 할 수 없어요");
    return;
  }
  std::string name = services_.nodeName();
  sendNotice(client, name + core::Josa::objectParticle(name) + actionTail(action));
  std::string from = client && client->peer() ? client->peer()->name + "에서" : "이 PC에 붙은 화면에서";
  services_.log.info(std::string("전원: ") + actionName(action) + " (" + from + ")");
  base::spawn(services_.executor, "power.perform",
              [weak = weak_from_this(), action, client]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto delay = self->services_.actionDelay;
                self.reset();
                // Lets the notice reach the client first; a cancelled pause still acts.
                co_await base::sleepFor(delay);
                // If the desk went away during the pause, the action is dropped although its
                // notice has already been sent.
                self = weak.lock();
                if (!self) co_return;
                auto perform = self->services_.hub->system().perform;
                auto performing =
                    base::offThread(self->services_.pool, [perform, action] { return perform(action); });
                auto failure = co_await performing;
                // Success sends nothing more: the notice before the pause was the whole answer.
                // Only a failure is logged and reported.
                if (!failure) co_return;
                self->services_.log.error("전원: " + *failure);
                sendError(client, *failure);
              });
}

void PowerDesk::wake(const std::string& machine, const std::shared_ptr<ClientConnection>& client) {
  std::string name = services_.machineName ? services_.machineName(machine).value_or("그 기기") : "그 기기";
  auto entry = services_.wakeBook ? services_.wakeBook->entry(machine) : std::nullopt;
  // A machine without an entry, an entry without records and records whose MACs do not parse all
  // end in the same refusal. One parsable MAC is enough to go on, and past this check entry is
  // known to be set.
  bool anyMAC = false;
  if (entry)
    for (const auto& record : entry->lan) anyMAC |= core::MagicPacket::parseMAC(record.mac).has_value();
  if (!anyMAC) {
    sendError(client, name + "의 랜카드 주소를 아직 몰라요. 그 PC가 켜져 있을 때 이 PC와 한 번 이어져야 해요.");
    return;
  }
  // The plan matches the other PC's recorded networks with this PC's own. No plan is reported as
  // not sharing a network, with the recorded addresses listed so the user can compare.
  auto plan = core::MagicPacket::plan(entry->lan, services_.hub->lan());
  if (!plan) {
    std::string addresses;
    for (std::size_t i = 0; i < entry->lan.size(); ++i) addresses += (i ? ", " : "") + entry->lan[i].ip;
    sendError(client, "이 PC는 " + name + core::Josa::withParticle(name) + " 같은 네트워크에 있지 않아요 (" +
                          name + " 마지막 주소 " + addresses + ")");
    return;
  }
  std::string broadcasts;
  for (std::size_t i = 0; i < plan->routes.size(); ++i)
    broadcasts += (i ? ", " : "") + plan->routes[i].broadcast;
  services_.log.info(name + "에 켜기 신호를 보내요 (" + std::to_string(plan->macs.size()) + "개 랜카드, " +
                     broadcasts + ")");
  base::spawn(services_.executor, "power.wake",
              [weak = weak_from_this(), plan = *plan, name, client]() -> base::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                auto send = self->services_.hub->system().send;
                auto pause = self->services_.wakeRetryPause;
                // Built once and kept in the coroutine for all rounds. The pool job below only
                // refers to it, which holds because each send is awaited before the loop moves on.
                auto datagrams = core::MagicPacket::datagrams(plan);
                self.reset();
                std::optional<std::string> failure;
                bool sent = false;
                // UDP may lose a packet: all three rounds go out whatever the first did.
                for (int attempt = 0; attempt < 3; ++attempt) {
                  // No pause before the first round, so three rounds have two pauses: with the
                  // default 200 ms they add about 400 ms.
                  if (attempt > 0) co_await base::sleepFor(pause);
                  self = weak.lock();
                  if (!self) co_return;
                  auto sending =
                      base::offThread(self->services_.pool, [send, &datagrams] { return send(datagrams); });
                  auto result = co_await sending;
                  if (result) failure = result;
                  // One good round is enough. If the rounds go failed, sent, failed, then sent is
                  // true and the client gets the success notice, although failure still holds the
                  // third round's text.
                  sent |= !result;
                  // Released so that the pause before the next round does not keep the desk alive;
                  // the next round locks it again or gives up.
                  self.reset();
                }
                self = weak.lock();
                if (!self) co_return;
                if (sent) {
                  sendNotice(client, name + "에 켜기 신호를 보냈어요");
                } else {
                  // Reached only when all three rounds failed, so failure is set and holds the
                  // last round's text.
                  self->services_.log.error("켜기 신호를 보내지 못했어요: " + *failure);
                  sendError(client, name + "에 켜기 신호를 보내지 못했어요: " + *failure);
                }
              });
}

// Takes the request by rvalue reference, so the caller's own object is the one emptied and wiped
// here. All refusals come before beginSetup(); the work after it runs in a task that can finish
// without the desk.
void PowerDesk::runSetup(std::optional<SetupAutoLogin>&& request,
                         const std::shared_ptr<ClientConnection>& client) {
  // The password is wiped on every way out, the text it came in included.
  std::optional<std::string> password = request ? std::move(request->password) : std::nullopt;
  // Works through references, so the destructors wipe the live strings at whichever return is
  // taken. Moving out of an optional leaves it engaged, so the emptied source is still visited.
  // Without a request there is no source, and the second guard simply refers to password again.
  struct WipeText {
    std::optional<std::string>& text;
    ~WipeText() {
      if (text) base::text::wipeText(*text);
    }
  } wipeText{password}, wipeMovedFrom{request ? request->password : password};

  // Stricter than changeSettings(): a null client is refused too. The code below therefore uses
  // client without testing it.
  if (!client || client->peer() || !client->onThisPC()) {
    sendError(client, "자동 설정은 그 PC 화면에서만 할 수 있어요. 관리자 권한 창이 그 PC 화면에 떠요.");
    return;
  }
  const auto& system = services_.hub->system();
  if (!system.setup.available) {
    sendError(client, "이 PC에서는 자동으로 설정할 수 없어요");
    return;
  }
  auto readiness = services_.hub->readiness();
  core::PowerSetupPlan plan;
  std::shared_ptr<platform::SecretBytes> secret;
  // Tests the local password and not request->password, which was moved from above. Only autoLogin
  // is set in this branch: turning sign-in off does not carry the other fixes along.
  if (request && !password) {
    plan.autoLogin = core::PowerSetupPlan::Disable{};
  } else if (!request) {
    // With nothing to fix the client gets a Done result at once, and no setup is begun.
    if (readiness.fixable.empty()) {
      client->send(ServerMessage{ServerMessage::PowerSetup{
          .result = {.outcome = WirePower::SetupResult::Outcome::Done,
                     .message = "바꿀 것이 없어요. 이미 준비돼 있어요."}}});
      return;
    }
    plan.fix = readiness.fixable;
  } else {
    if (!readiness.autoLogin) {
      sendError(client, "자동 로그인을 켤 계정을 찾지 못했어요");
      return;
    }
    // The check supplies the reason as text for the user, so it is passed on as it is.
    if (readiness.autoLogin->blocked) {
      sendError(client, *readiness.autoLogin->blocked);
      return;
    }
    if (password->empty()) {
      sendError(client, "비밀번호를 넣어 주세요");
      return;
    }
    secret = std::make_shared<platform::SecretBytes>(*password);
    // The setup reads the secret from here on, so the plain text goes now instead of at the
    // return.
    base::text::wipeText(*password);
    // The choice is a node setting and not part of the plan, so it is saved by a task of its own,
    // and only when it differs from the current value.
    if (request->lockOnStart != services_.settings().lockOnAutoLogin) {
      // Saved whether or not the setup can start; a failure is only logged.
      base::spawn(services_.executor, "power.lockOnStart",
                  [weak = weak_from_this(), on = request->lockOnStart]() -> base::Task<void> {
                    auto self = weak.lock();
                    if (!self) co_return;
                    auto changing = self->services_.changeSettings(
                        [on](NodeSettings& settings) { settings.lockOnAutoLogin = on; });
                    self.reset();
                    auto outcome = co_await changing;
                    self = weak.lock();
                    if (self && outcome.failure) self->services_.log.error(*outcome.failure);
                  });
    }
    // Turning sign-in on also fixes whatever is fixable. Unlike the fix-only request, an empty
    // list is fine here.
    plan.fix = readiness.fixable;
    // The account always comes from this PC's own check, never from the client.
    plan.autoLogin = core::PowerSetupPlan::Enable{readiness.autoLogin->account};
  }
  // Keep this as the last check. Only the task below calls endSetup(), so a return added between
  // the two would leave the setup begun.
  if (!services_.hub->beginSetup()) {
    // The task that would wipe the secret is never started on this path.
    if (secret) secret->wipe();
    sendError(client, "이미 자동으로 설정하는 중이에요. PC 화면의 관리자 권한 창을 확인해 주세요.");
    return;
  }
  // Clients learn from this that a setup is running, as makePower() reports setupRunning().
  services_.publish();
  services_.log.info("전원 자동 설정을 시작해요: " + plan.summary());
  base::spawn(services_.executor, "power.setup",
              [weak = weak_from_this(), plan, secret, client, run = system.setup.run,
               hub = services_.hub, &pool = services_.pool]() -> base::Task<void> {
                // The lambda may refer to the task's own captures because the task waits here
                // until run has returned.
                auto report = co_await base::offThread(pool, [&] { return run(plan, secret); });
                // Order matters: the secret is wiped as soon as run is done, the setup is ended
                // before the recheck, and the recheck completes before finishSetup() publishes, so
                // the new record shows what the setup changed.
                if (secret) secret->wipe();
                hub->endSetup();
                // A named awaiter: the lambda holds a shared_ptr (see the loop).
                auto checking = base::offThread(pool, [hub] { return hub->refreshChecks(); });
                co_await checking;
                // Without the desk only the log line, the publish and the reply are skipped; the
                // hub has been brought up to date already.
                if (auto self = weak.lock()) self->finishSetup(report.result, client);
              });
}

void PowerDesk::finishSetup(const WirePower::SetupResult& result,
                            const std::shared_ptr<ClientConnection>& client) {
  using Outcome = WirePower::SetupResult::Outcome;
  using State = WirePower::SetupResult::Step::State;
  std::string line = "전원 자동 설정: ";
  line += result.outcome == Outcome::Done       ? "done"
          : result.outcome == Outcome::Partial  ? "partial"
          : result.outcome == Outcome::Canceled ? "canceled"
                                                : "failed";
  // A partial run with two steps a and b would add "partial (a changed, b failed)" to the line,
  // then the message if there is one.
  if (!result.steps.empty()) {
    line += " (";
    for (std::size_t i = 0; i < result.steps.size(); ++i) {
      const auto& step = result.steps[i];
      line += (i ? ", " : "") + step.id + " " +
              (step.state == State::Changed     ? "changed"
               : step.state == State::Unchanged ? "unchanged"
                                                : "failed");
    }
    line += ")";
  }
  if (result.message) line += " · " + *result.message;
  services_.log.info(line);
  // Asked for before the result is sent, and also after a canceled or failed setup, since the
  // running mark has to clear for clients.
  services_.publish();
  if (client) client->send(ServerMessage{ServerMessage::PowerSetup{.result = result}});
}

wire::WirePower PowerDesk::makePower() const {
  const auto& settings = services_.settings();
  const auto& system = services_.hub->system();
  auto readiness = services_.hub->readiness();
  WirePower power{.keepAwake = wireFor(settings.keepAwake),
                  .awakeNow = services_.hub->awakeNow(),
                  .allowRemote = settings.allowRemotePower,
                  .can = services_.hub->abilities(),
                  .lan = services_.hub->lan(),
                  .checks = readiness.checks};
  // The setup part is left out where this PC offers none, and its autoLogin part where the check
  // found no account. lockOnStart is taken from the settings, the other sign-in values from the
  // check.
  if (system.setup.available) {
    WirePower::Setup setup{.fixable = readiness.fixable, .running = services_.hub->setupRunning()};
    if (const auto& status = readiness.autoLogin)
      setup.autoLogin = WirePower::AutoLogin{.on = status->on,
                                             .account = status->account.user,
                                             .blocked = status->blocked,
                                             .lockOnStart = settings.lockOnAutoLogin};
    power.setup = setup;
  }
  return power;
}

void PowerDesk::updateKeepAwake() {
  bool wanted = false;
  switch (services_.settings().keepAwake) {
    case KeepAwake::Off: wanted = false; break;
    case KeepAwake::Always: wanted = true; break;
    // Without a callback no session counts as working, so the PC may sleep.
    case KeepAwake::Working: wanted = services_.anySessionWorking && services_.anySessionWorking(); break;
  }
  // The optional is empty until the first decision and an empty one equals neither true nor false,
  // so the first call always gets past this line. Later calls with the same answer stop here,
  // without a log line or a publish.
  if (keepAwakeWanted_ == wanted) return;
  const bool first = !keepAwakeWanted_;
  if (!first || wanted) services_.log.info(wanted ? "잠자기를 막아요" : "잠자기 막기를 풀었어요");
  keepAwakeWanted_ = wanted;
  // The very first decision, false, changes nothing clients see (the control starts
  // inactive): no publish follows it.
  if (first && !wanted) {
    services_.hub->keepAwake(false, nullptr);
    return;
  }
  // After the switch, clients see the new `awakeNow`: the publish goes back to the actor,
  // and only while the desk (and so the node) still stands.
  services_.hub->keepAwake(wanted, [weak = weak_from_this()] {
    // The posted job captures the weak pointer and not self, so a job waiting in the queue does
    // not keep the desk alive; it locks again when it runs.
    if (auto self = weak.lock())
      self->services_.executor.post([weak] {
        if (auto desk = weak.lock()) desk->services_.publish();
      });
  });
}

// Settings and readiness are copied when this is called, so call it after a refreshChecks(). The
// clock is held by pointer and has to outlive the job.
std::function<void()> PowerDesk::autoLoginLock() const {
  // Read on the actor; the system calls, power-lock.json and the lock itself (a D-Bus call
  // that may take its time) run on the pool.
  return [hub = services_.hub, clock = &services_.clock, log = services_.log,
          wanted = services_.settings().lockOnAutoLogin, status = services_.hub->readiness().autoLogin,
          folder = services_.dataFolder] {
    const auto& setup = hub->system().setup;
    // bootId may be unset; due() and the stored record then simply get none.
    auto bootId = setup.bootId ? setup.bootId() : std::nullopt;
    auto boot = core::AutoLoginLock::due(wanted, status, setup.uptime(), bootId, core::AutoLoginLock::read(folder),
                                         clock->wallDate());
    // No boot means that no lock is due, and the record on disk stays as it was.
    if (!boot) return;
    // Written before the lock: a failed lock is not tried again in this boot.
    core::AutoLoginLock::remember({.boot = *boot, .bootId = bootId}, folder);
    if (setup.lockScreen())
      log.info("자동 로그인으로 켜져 화면을 잠갔어요");
    else
      log.error("자동 로그인으로 켜졌지만 화면을 잠그지 못했어요");
  };
}

void PowerDesk::startLoop() {
  // Cancelled first so that two loops do not run side by side. The new loop starts with fresh
  // locals, so it reads the abilities and considers the lock again.
  loopTask_.cancel();
  loopTask_ = base::spawn(services_.executor, loop, weak_from_this());
}

void PowerDesk::stopLoop() { loopTask_.cancel(); }

// Static and given a weak pointer, so a sleeping loop does not keep the desk alive. Each pass
// locks the desk, copies what it needs and lets go before the first wait.
base::Task<void> PowerDesk::loop(std::weak_ptr<PowerDesk> weak) {
  bool first = true;
  std::optional<base::Clock::SteadyTime> lastCheck;
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<core::PowerHub> hub = self->services_.hub;
    auto& pool = self->services_.pool;
    auto& clock = self->services_.clock;
    auto period = self->services_.loopPeriod;
    auto checkPeriod = self->services_.checkPeriod;
    self.reset();
    // Each awaited as a named awaiter: GCC 12 destroys a temporary lambda that holds a
    // shared_ptr twice when it stands in the co_await expression (the hub freed under the loop).
    if (first) {
      auto asking = base::offThread(pool, [hub] { return hub->refreshAbilities(); });
      co_await asking;
    }
    auto readingLAN = base::offThread(pool, [hub] { return hub->refreshLAN(); });
    bool changed = co_await readingLAN;
    auto now = clock.steadyNow();
    // With the default periods a quiet network is rechecked about every 20th pass (600 s / 30 s).
    // A LAN change brings the check forward and restarts that count.
    if (first || changed || !lastCheck || now - *lastCheck >= checkPeriod) {
      auto checking = base::offThread(pool, [hub] { return hub->refreshChecks(); });
      co_await checking;
      // Made only after the first check has finished, because the lock decision uses the sign-in
      // status found by it.
      std::function<void()> locking;
      if (first)
        if (auto desk = weak.lock()) locking = desk->autoLoginLock();
      if (locking) {
        auto lockingOff = base::offThread(pool, std::move(locking));
        co_await lockingOff;
      }
      // Holds the time taken before the check, so the time the check itself needed counts towards
      // the next period.
      lastCheck = now;
    }
    if (auto desk = weak.lock()) desk->services_.publish();
    // The loop's own test for cancellation: stopLoop() ends the pause and the loop returns here.
    if (co_await base::sleepFor(period) == base::SleepEnd::Cancelled) co_return;
    first = false;
  }
}

}  // namespace varnel::kit
