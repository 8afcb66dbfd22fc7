// The books desk: the node's settings, model catalogue, notices, mutes and usage.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/text/case_mapping.h"
#include "node/core/launch/wsl_path.h"
#include "node/core/session/session_state.h"
#include "node/core/terminal/slash_commands.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/books/books_desk.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_hello.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/state/wire_state.h"
#include "platform/instance/node_info.h"
#include "platform/process/claude_command.h"

namespace varnel::kit {

namespace {

Requester requesterOf(const ClientConnection* client) {
  return client && client->peer() ? Requester::OtherPC : Requester::ThisPC;
}

// The machine's IANA zone for usage reset times that name none: TZ, /etc/timezone, else
// UTC. Blocking I/O.
std::string machineTimeZone(const std::map<std::string, std::string>& environment) {
  if (auto tz = environment.find("TZ"); tz != environment.end() && !tz->second.empty()) {
    return tz->second.front() == ':' ? tz->second.substr(1) : tz->second;
  }
  std::ifstream file("/etc/timezone");
  std::string zone;
  if (std::getline(file, zone) && !zone.empty()) return zone;
  return "UTC";
}

std::optional<wire::WireLimit> wireLimit(const std::optional<core::UsageLimit>& limit) {
  if (!limit) return std::nullopt;
  return wire::WireLimit{.usedPercent = limit->usedPercent, .resetsAt = limit->resetsAt};
}

std::optional<wire::WireUsage> wireUsage(const core::PlanUsage& plan) {
  if (plan.isEmpty()) return std::nullopt;
  wire::WireUsage usage{.session = wireLimit(plan.session), .week = wireLimit(plan.week)};
  for (const core::PlanUsage::ModelLimit& model : plan.models)
    usage.models.push_back({.name = model.name, .limit = *wireLimit(model.limit)});
  usage.checkedAt = plan.checkedAt;
  return usage;
}

// The owner state without the notice book's own fields: what the book compares.
wire::WireState withoutNotices(wire::WireState state) {
  state.notices.reset();
  state.seenNotices.reset();
  return state;
}

struct ProbeRun {
  std::optional<core::ClaudeProbe> probe;
  std::string timeZone;
};

// One change of the settings file in its turn: `write` changes a copy of the store off the
// actor, and the node takes the copy once it was saved. A failure's message goes to the
// asking client. The turn ends however this ends (a failure, a cancelled task).
using SettingsWrite =
    std::function<std::optional<std::string>(SettingsStore& work, Requester requester)>;

base::Task<bool> writeSettings(std::shared_ptr<NodeBookKeeping> books, const base::Clock& clock,
                               SettingsWrite write, std::shared_ptr<ClientConnection> client) {
  auto claiming = books->writes.take(clock);
  WriteTurns::Turn turn = co_await claiming;
  if (!turn) co_return false;
  auto work = std::make_shared<SettingsStore>(books->books.settings);
  const Requester requester = requesterOf(client.get());
  auto writing = base::offThread([work, write, requester] { return write(*work, requester); });
  const std::optional<std::string> failure = co_await writing;
  if (failure) {
    if (client) client->send(wire::ServerMessage::Error{*failure});
    co_return false;
  }
  books->books.settings = *work;
  co_return true;
}

// The services with a reach that finds nothing where none was given.
BooksDesk::Services withReach(BooksDesk::Services services) {
  if (!services.reach) services.reach = std::make_shared<BooksReach>();
  return services;
}

}  // namespace

std::shared_ptr<BooksDesk> BooksDesk::create(std::shared_ptr<NodeBookKeeping> keeping,
                                             Services services) {
  return std::shared_ptr<BooksDesk>(new BooksDesk(std::move(keeping), std::move(services)));
}

BooksDesk::BooksDesk(std::shared_ptr<NodeBookKeeping> keeping, Services services)
    : services_(withReach(std::move(services))),
      answerable_([reach = services_.reach](const base::Uuid& session) { return reach->guestAnswerable(session); }),
      keeping_(std::move(keeping)) {}

// One usage probe: waits its turn in the lane on the pool, then hands the answer to the
// desk on its actor. Holds the desk weakly: a desk that went drops the answer.
base::Task<void> BooksDesk::runProbe(std::weak_ptr<BooksDesk> weak,
                                     std::shared_ptr<platform::ProcessSpawner> spawner,
                                     std::shared_ptr<ProbeLane> lane, ProbeLane::Ticket ticket,
                                     std::string claude, std::string folder,
                                     std::map<std::string, std::string> environment,
                                     std::optional<base::Uuid> workspace,
                                     std::function<void(bool)> done) {
  auto running = base::offThread([spawner, lane, ticket, claude, folder, environment] {
    ProbeRun run;
    run.probe = runUsageProbe(*spawner, *lane, ticket, claude, folder, environment);
    run.timeZone = machineTimeZone(environment);
    return run;
  });
  ProbeRun run = co_await running;
  auto desk = weak.lock();
  if (!desk) co_return;
  bool updated = false;
  if (run.probe) {
    updated = desk->keeping_->usage.probed(*run.probe, workspace, desk->services_.clock.wallDate(),
                                           run.timeZone);
    if (updated) desk->services_.marks.markState();
  }
  if (done) done(updated);
}

// ---- settings ----

std::vector<wire::WireModel> BooksDesk::helloCatalog() const {
  std::vector<wire::WireModel> out;
  for (const core::ModelOption& option : keeping_->books.modelCatalog.catalog()) {
    out.push_back({.id = option.id,
                   .title = option.title,
                   .detail = option.detail,
                   .group = std::string(core::groupText(option.group))});
  }
  return out;
}

wire::WireNodeSettings BooksDesk::wireSettings() const {
  // The node has no secure-desktop service: the feature is unavailable.
  return keeping_->books.settings.settings().wire(
      {.resolvedClaudePath = services_.sessions.claudePath()});
}

const NodeSettings& BooksDesk::settings() const { return keeping_->books.settings.settings(); }

std::vector<core::ModelOption> BooksDesk::modelCatalog() const { return keeping_->books.modelCatalog.catalog(); }

bool BooksDesk::ownerMuted(const std::string& key) const { return keeping_->books.mutes.isOwnerMuted(key); }

std::optional<std::int64_t> BooksDesk::externalLookBackHours() const {
  return keeping_->books.settings.settings().externalSessionHours;
}

void BooksDesk::moveOwnerMute(const std::string& from, const std::string& to) {
  moveMutes(from, to, Guests::Keep);
}

bool BooksDesk::shellsAllowed() const { return keeping_->books.settings.settings().allowShells; }

std::function<bool()> BooksDesk::shellsAllowedBy(std::weak_ptr<BooksDesk> books) {
  return [books = std::move(books)] {
    auto desk = books.lock();
    return desk ? desk->shellsAllowed() : NodeSettings{}.allowShells;
  };
}

bool BooksDesk::screenAllowed() const { return keeping_->books.settings.settings().allowScreen; }

void BooksDesk::publishSettings() {
  const NodeSettings::WireFacts facts{.resolvedClaudePath = services_.sessions.claudePath()};
  if (auto record = keeping_->books.settings.publish(facts))
    ClientHub::send(wire::ServerMessage::NodeSettings{std::move(*record)},
                    services_.clients.owners());
}

base::Task<void> BooksDesk::changeSettings(wire::WireNodeSettingsChange change,
                                           std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  // What the change found, for acting on it once taken.
  auto changed = std::make_shared<std::optional<SettingsStore::Changed>>();
  SettingsWrite write = [change, changed](SettingsStore& work,
                                          Requester requester) -> std::optional<std::string> {
    auto result = work.change(change, requester, isExecutableFile);
    if (result.isError()) return result.error().message;
    *changed = result.value();
    return std::nullopt;
  };
  auto writing = writeSettings(keeping_, services_.clock, std::move(write), client);
  if (!co_await writing) co_return;
  if (changed->value().outcome == SettingsStore::Changed::Outcome::Unchanged) {
    if (client) client->send(wire::ServerMessage::NodeSettings{wireSettings()});
    co_return;
  }
  // Saved and taken: the node acts on what changed.
  const NodeSettings previous = changed->value().previous;
  const NodeSettings& now = keeping_->books.settings.settings();
  if (previous.allowShells && !now.allowShells) {
    services_.sessions.closeAllShells();
    services_.reach->shellsTurnedOff();
  }
  if (previous.claudePath != now.claudePath) {
    publishSettings();
    auto checking = services_.sessions.checkSetup();
    co_await checking;
  }
  publishSettings();
  // Pushes switched on or off: the push watch forgets its baseline.
  if (previous.pushNotifications != now.pushNotifications) services_.reach->pushChanged();
  // New launches read the defaults from the settings (SessionHub's sessionDefaults).
  // The node scans no outside sessions: nothing else follows a change.
}

base::Task<BooksDesk::PowerSettingsChange> BooksDesk::changePowerSettings(
    std::function<void(NodeSettings&)> edit) {
  co_await services_.executor;
  auto claiming = keeping_->writes.take(services_.clock);
  WriteTurns::Turn turn = co_await claiming;
  if (!turn) co_return PowerSettingsChange{};
  NodeSettings next = keeping_->books.settings.settings();
  edit(next);
  auto work = std::make_shared<SettingsStore>(keeping_->books.settings);
  auto writing = base::offThread([work, next] { return work->replace(next); });
  auto written = co_await writing;
  if (written.isError()) co_return PowerSettingsChange{.failure = written.error().message};
  keeping_->books.settings = *work;
  co_return PowerSettingsChange{.changed = written.value()};
}

base::Task<void> BooksDesk::changeOnboarding(std::optional<std::vector<std::string>> completed,
                                             std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  SettingsWrite write = [completed](SettingsStore& work,
                                    Requester requester) -> std::optional<std::string> {
    auto saved = completed ? work.completeOnboarding(*completed, requester)
                           : work.resetOnboarding(requester);
    if (saved.isError()) return saved.error().message;
    return std::nullopt;
  };
  auto writing = writeSettings(keeping_, services_.clock, std::move(write), client);
  if (co_await writing) services_.marks.markState();
}

// ---- mutes and notices ----

base::Task<void> BooksDesk::setMuted(std::string key, bool mute,
                                     std::shared_ptr<ClientConnection> client) {
  co_await services_.executor;
  std::shared_ptr<NodeBookKeeping> books = keeping_;
  auto claiming = books->writes.take(services_.clock);
  WriteTurns::Turn turn = co_await claiming;
  if (!turn) co_return;
  SessionMutes::Request request{.key = std::move(key), .mute = mute};
  if (client && client->guest()) request.guest = client->guest()->account;
  auto work = std::make_shared<SessionMutes>(books->books.mutes);
  auto applying = base::offThread(
      [work, request, file = books->books.mutesFile] { return work->apply(request, file); });
  const SessionMutes::Outcome outcome = co_await applying;
  switch (outcome.kind) {
    case SessionMutes::Outcome::Kind::BadKey:
    case SessionMutes::Outcome::Kind::SaveFailed:
      if (client) client->send(wire::ServerMessage::Error{outcome.message});
      co_return;
    case SessionMutes::Outcome::Kind::Unchanged:
      // Nothing was written: nothing closes and nothing is published.
      co_return;
    case SessionMutes::Outcome::Kind::Saved:
      books->books.mutes = *work;
      break;
  }
  if (request.guest) {
    // The session's guest notice counts as seen by that guest, muting or unmuting.
    if (auto session = base::Uuid::parse(outcome.key))
      books->guests.saw(*session, *request.guest, guestFacts());
  } else {
    if (mute) books->notices.closeMuted(books->books.mutes, services_.clock.wallDate(), pushState());
    services_.reach->ownerMuteChanged(OwnerMuteChange{.key = outcome.key, .muted = mute});
  }
  services_.marks.markState();
}

void BooksDesk::moveMutes(std::string from, std::string to, Guests guests) {
  // In the books' write turn, so that a client's mute change, which saves a copy taken in its
  // own turn, neither loses this move nor is lost by it.
  auto move = [](std::weak_ptr<BooksDesk> weak, std::shared_ptr<NodeBookKeeping> books,
                 const base::Clock& clock, std::string from, std::string to,
                 Guests guests) -> base::Task<void> {
    auto claiming = books->writes.take(clock);
    WriteTurns::Turn turn = co_await claiming;
    if (!turn) co_return;
    SessionMutes& mutes = books->books.mutes;
    bool changed = guests == Guests::Forget && mutes.forgetGuests(from);
    changed = mutes.moveOwner(from, to) || changed;
    if (!changed) co_return;
    if (auto desk = weak.lock()) desk->services_.marks.markState();
    // Memory holds the new mutes whatever the save gives: the next save writes them.
    auto saving = base::offThread([work = mutes, file = books->books.mutesFile] {
      return work.save(file).isOk();
    });
    (void)co_await saving;
  };
  base::spawn(services_.executor, move, weak_from_this(), keeping_, std::cref(services_.clock),
              std::move(from), std::move(to), guests);
}

void BooksDesk::setupChecked(SessionHub::Services::Account account) {
  if (account == SessionHub::Services::Account::Changed) {
    UsageRefresh& usage = keeping_->usage;
    usage.usage.reset();
    usage.checkedAt.reset();
    usage.liveLimits.reset();
    services_.marks.markState();
  }
  publishSettings();
}

void BooksDesk::noticeSeen(const std::string& id, const ClientConnection& client) {
  // A guest's "seen" is that guest's alone: the owner's notices stay as they are.
  if (client.guest()) {
    for (const auto& [session, notice] : keeping_->notices.book().live()) {
      if (notice.id != id) continue;
      if (keeping_->guests.saw(session, client.guest()->account, guestFacts())) services_.marks.markState();
      return;
    }
    return;
  }
  if (keeping_->notices.seen(id, client.peer() ? SeenBy::OtherPC : SeenBy::ThisPC,
                             services_.clock.wallDate(), pushState()))
    services_.marks.markState();
}

bool BooksDesk::ownerMutes(const base::Uuid& session) const {
  const std::vector<std::string>& muted = keeping_->books.mutes.muted;
  return std::find(muted.begin(), muted.end(), session.text()) != muted.end();
}

PushState BooksDesk::pushState() const {
  return PushState{.notificationsOn = keeping_->books.settings.settings().pushNotifications,
                   .signedIn = services_.push && services_.push->signedIn()};
}

GuestFacts BooksDesk::guestFacts() const {
  static const ShareBook nothingShared;
  const ShareBook* book = services_.reach->shareBook();
  return GuestFacts{.shares = book ? *book : nothingShared,
                    .mutes = keeping_->books.mutes,
                    .notices = keeping_->notices.book(),
                    .answerable = answerable_};
}

GuestNotices::View BooksDesk::guestNotices(std::string_view account) const {
  return keeping_->guests.view(account, guestFacts());
}

std::vector<PushDecision::ShareEntry> BooksDesk::pushShares(const PushEvent& event) const {
  return keeping_->guests.pushEntries(event, guestFacts());
}

void BooksDesk::noteOwnerViewedFinish(const base::Uuid& session, const core::SessionDisplay& display) {
  if (!display.is<core::SessionDisplay::Finished>()) return;
  if (guestFacts().shares.entries(session).empty()) return;
  const std::optional<wire::WireState>& noticed = keeping_->noticedState;
  if (!noticed) return;
  for (const auto& workspace : noticed->workspaces)
    for (const auto& listed : workspace.sessions) {
      if (listed.id != session) continue;
      const wire::WireDisplay::State was = listed.display.state;
      if (was == wire::WireDisplay::State::Working || was == wire::WireDisplay::State::AwaitingPermission)
        keeping_->notices.book().noteViewedFinish(session);
      return;
    }
}

std::set<std::string> BooksDesk::guestsWatching(const base::Uuid& session) const {
  const GuestFacts facts = guestFacts();
  std::set<std::string> accounts;
  for (const auto& client : services_.clients.guestViewers(session)) {
    if (!client->guest() || !watches(*client, session)) continue;
    const std::string account = base::text::asciiLowercased(client->guest()->account);
    if (facts.shares.role(account, session)) accounts.insert(account);
  }
  return accounts;
}

bool BooksDesk::tickGuestNotices() {
  NodeBookKeeping& books = *keeping_;
  bool changed = false;
  for (const auto& client : services_.clients.guests()) {
    const std::optional<base::Uuid> focus = client->focus();
    if (!focus || !client->guest()) continue;
    const auto live = books.notices.book().live().find(*focus);
    if (live == books.notices.book().live().end()) continue;
    const std::string account = base::text::asciiLowercased(client->guest()->account);
    if (guestsWatching(*focus).contains(account) && books.guests.note(account, live->second.id)) changed = true;
  }
  books.guests.keepLive(books.notices.book());
  return changed;
}

bool BooksDesk::watches(const ClientConnection& client, const base::Uuid& session) const {
  if (client.attentive() != true || client.focus() != session) return false;
  const double focused =
      std::chrono::duration<double>(services_.clock.steadyNow() - client.focusedAt()).count();
  return focused >= keeping_->notices.timing().dwell;
}

void BooksDesk::addBooks(wire::WireState& state) {
  NodeBookKeeping& books = *keeping_;
  if (!books.books.mutes.muted.empty()) state.muted = books.books.mutes.muted;
  state.onboarding = Onboarding::record(books.books.settings.settings().onboarding,
                                        services_.reach->signedIn());
  state.usage = wireUsage(books.usage.plan());
  wire::WireState noticed = withoutNotices(state);
  if (books.noticedState != noticed) {
    const NodeSettings& settings = books.books.settings.settings();
    const ClientHub::Clients owners = services_.clients.owners();
    const GuestFacts sharing = guestFacts();
    const NodeNotices::Raised raised = books.notices.update(
        noticed, services_.clock.wallDate(), books.books.mutes,
        // Any entry counts, a paused one too: its guest's notices are kept, not shown.
        [&](const base::Uuid& session) { return !sharing.shares.entries(session).empty(); },
        [&](const base::Uuid& session) {
          for (const auto& client : owners)
            if (watches(*client, session)) return true;
          return false;
        },
        pushState());
    // A guest who watches the session never sees its new notice as new (nor is pushed it).
    for (const wire::WireNotice& notice : raised.created) {
      if (notice.external.value_or(false)) continue;
      for (const std::string& account : guestsWatching(notice.session)) books.guests.note(account, notice.id);
    }
    if (services_.push) {
      PushDecision::Facts facts{.notificationsOn = settings.pushNotifications,
                                .delayWhenActive = settings.pushDelayWhenActive,
                                .muted = books.books.mutes.muted,
                                .pushDelay = books.notices.timing().pushDelay,
                                .now = services_.clock.wallDate()};
      for (const auto& client : owners)
        if (client->attentive() == true) {
          facts.ownerAttentive = true;
          break;
        }
      services_.push->watch(noticed, raised.created, raised.guestOnly, books.notices.book(), facts);
    }
    books.noticedState = std::move(noticed);
  }
  state.notices = books.notices.book().wireNotices();
  state.seenNotices = books.notices.book().wireSeen();
}

// ---- usage ----

bool BooksDesk::refreshUsage(std::optional<base::Uuid> workspace, double age,
                             std::function<void(bool)> done) {
  if (!keeping_->usage.ask(age, services_.clock.wallDate())) return false;
  probeUsage(std::move(workspace), std::move(done));
  return true;
}

void BooksDesk::probeUsage(std::optional<base::Uuid> workspace, std::function<void(bool)> done) {
  const std::optional<std::string>& claude = services_.sessions.claudePath();
  if (services_.sessions.setup() != core::ClaudeSetup::Ready || !claude) {
    if (done) done(false);
    return;
  }
  // The named workspace, else the first one, else the home folder.
  const core::WorkspaceList& list = services_.sessions.list();
  const core::Workspace* place = nullptr;
  for (const core::Workspace& candidate : list.workspaces)
    if (workspace && candidate.id == *workspace) place = &candidate;
  if (!place && !workspace && !list.workspaces.empty()) place = &list.workspaces.front();
  std::string folder;
  if (place) {
    folder = place->folderPath;
  } else {
    const auto home = services_.environment.find("HOME");
    const char* own = std::getenv("HOME");
    folder = home != services_.environment.end() ? home->second : own ? own : "/";
  }
  const std::optional<base::Uuid> probed =
      place ? std::optional<base::Uuid>(place->id) : std::nullopt;
  const ProbeLane::Ticket ticket = keeping_->probes->take();
  base::spawn(services_.executor, runProbe, weak_from_this(), services_.spawner, keeping_->probes,
              ticket, *claude, folder, services_.environment, probed, std::move(done));
}

void BooksDesk::noteTurnEnded(const base::Uuid& workspace, base::Date now) {
  keeping_->usage.turnEnded(workspace, now);
}

void BooksDesk::noteLiveLimits(const std::optional<core::StatusLineInfo>& previous,
                               const core::StatusLineInfo& next, base::Date now) {
  if (keeping_->usage.sawStatusLine(previous, next, now)) services_.marks.markState();
}

void BooksDesk::checkUsage(std::string request, std::shared_ptr<ClientConnection> client) {
  using Phase = wire::WireUsageRefreshPhase;
  if (services_.sessions.setup() != core::ClaudeSetup::Ready || !services_.sessions.claudePath()) {
    client->send(wire::ServerMessage::UsageRefresh{request, Phase::Failed});
    return;
  }
  client->send(wire::ServerMessage::UsageRefresh{request, Phase::Started});
  std::weak_ptr<BooksDesk> weakDesk = weak_from_this();
  std::weak_ptr<ClientConnection> weakClient = client;
  refreshUsage(std::nullopt, 0, [weakDesk, weakClient, request](bool updated) {
    if (auto desk = weakDesk.lock()) desk->services_.marks.publishNow();
    if (auto asking = weakClient.lock())
      asking->send(
          wire::ServerMessage::UsageRefresh{request, updated ? Phase::Done : Phase::Failed});
  });
}

void BooksDesk::sendCommands(const base::Uuid& workspace, const ClientConnection& client) {
  wire::ServerMessage::Commands answer{.workspace = workspace};
  const auto& commands = keeping_->usage.commands;
  if (auto probe = commands.find(workspace); probe != commands.end()) {
    for (const core::SlashCommands::Suggestion& suggestion :
         core::SlashCommands::suggestions("", probe->second.slashCommands, probe->second.skills))
      answer.suggestions.push_back({.name = suggestion.name,
                                    .detail = suggestion.detail,
                                    .isBuiltin = suggestion.isBuiltin});
  } else {
    for (const core::Workspace& found : services_.sessions.list().workspaces) {
      // The agent inside WSL is another program: its commands are not probed from here.
      if (found.id == workspace && !core::WSLPath::fromWindowsPath(found.folderPath))
        probeUsage(workspace, {});
    }
  }
  client.send(wire::ServerMessage::Commands{std::move(answer)});
}

// ---- the tick ----

bool BooksDesk::tickUpdates(base::Date now) {
  const NodeSettings& settings = keeping_->books.settings.settings();
  const UpdateRestarts::NodeFacts facts{
      .enabled =
          settings.autoApplyClaudeUpdates && services_.sessions.setup() == core::ClaudeSetup::Ready,
      .installed = services_.sessions.claudeVersion(),
      .allowBypass = settings.allowBypassPermissions};
  // The books hold the node's one timing (the version probe reads it too).
  services_.updates.timing = keeping_->updateTiming;
  return services_.updates.apply(facts, now);
}

void BooksDesk::tickVersion(base::Date now, bool anyNotice) {
  NodeBookKeeping& books = *keeping_;
  const std::optional<std::string>& claude = services_.sessions.claudePath();
  if (!claude || books.version.checking) return;
  if (!books.version.version) books.version.version = services_.sessions.claudeVersion();
  // A session whose agent reports a newer version than the node knows asks for a
  // recheck at once (within the recheck interval); otherwise the periodic one.
  bool newer = false;
  for (const auto& [id, host] : services_.sessions.hosts()) {
    const auto& status = host->core().status();
    if (status && status->version && books.version.version &&
        core::ClaudeUpdate::isNewer(*status->version, *books.version.version))
      newer = true;
  }
  const bool recheckDue = !books.version.checkedAt ||
                          now.secondsSince(*books.version.checkedAt) >= books.updateTiming.recheck;
  const bool due =
      (newer && recheckDue) || (!services_.sessions.hosts().empty() &&
                                books.version.isDue(now, anyNotice, books.updateTiming));
  if (!due || !books.version.begin(now)) return;
  base::BlockingPool* pool = services_.executor.blockingPool();
  if (!pool) {
    books.version.finish(std::nullopt);
    return;
  }
  auto check = [](std::weak_ptr<BooksDesk> weak, std::shared_ptr<NodeBookKeeping> keeping,
                  std::shared_ptr<platform::ProcessSpawner> spawner, base::BlockingPool& blocking,
                  std::string program, std::map<std::string, std::string> environment,
                  platform::LogLines log) -> base::Task<void> {
    auto asking =
        platform::ClaudeCommand::run(*spawner, blocking, program, {"--version"}, std::nullopt,
                                     SessionHub::kVersionTimeout, environment);
    auto answer = co_await asking;
    std::optional<std::string> version;
    // The first line tells the version whatever the exit status says.
    if (answer) version = ClaudeVersionCheck::parse(answer->output);
    const std::optional<std::string> line = keeping->version.finish(version);
    if (!line) co_return;
    log.info(*line);
    if (auto desk = weak.lock(); desk && keeping->version.version)
      desk->services_.sessions.noteClaudeVersion(*keeping->version.version);
  };
  base::spawn(services_.executor, check, weak_from_this(), keeping_, services_.spawner, std::ref(*pool),
              *claude, services_.environment, services_.log);
}

void BooksDesk::tickBooks(base::Date now) {
  NodeBookKeeping& books = *keeping_;
  // The model catalogue: the twelve-hourly fetch (the node has no hosted sign-in, so only
  // an address from VARNEL_MODELS_URL fetches), and the installed program's model table.
  if (books.catalog.startFetch(books.books.modelCatalog, services_.clock.wallDate())) {
    auto fetch = [](std::shared_ptr<NodeBookKeeping> keeping,
                    std::map<std::string, std::string> environment, base::Date at,
                    platform::LogLines log) -> base::Task<void> {
      auto fetching = base::offThread([keeping, environment, at] {
        return fetchCatalog(keeping->books.modelCatalog, environment, std::nullopt, at,
                            curlCatalogTransport(http::CurlHTTP::Settings{environment}));
      });
      if (co_await fetching) log.info(std::string(CatalogRefresh::kFetchedLog));
    };
    base::spawn(services_.executor, fetch, keeping_, services_.environment,
                services_.clock.wallDate(), services_.log);
  }
  if (auto key = books.catalog.startRead(services_.sessions.claudePath(),
                                         services_.sessions.claudeVersion())) {
    auto read = [](std::shared_ptr<NodeBookKeeping> keeping, std::string readKey, std::string path,
                   std::string version, platform::LogLines log) -> base::Task<void> {
      auto reading = base::offThread([keeping, path] {
        auto models = readModelTable(path);
        return models ? keeping->books.modelCatalog.learn(*models) : std::vector<std::string>{};
      });
      const std::vector<std::string> added = co_await reading;
      keeping->catalog.finishRead(readKey);
      if (auto line = CatalogRefresh::learnedLog(version, added)) log.info(*line);
    };
    base::spawn(services_.executor, read, keeping_, *key, *services_.sessions.claudePath(),
                services_.sessions.claudeVersion().value_or(""), services_.log);
  }
  // Update restarts, then the installed agent's version (sooner while a session shows the
  // agent's update notice).
  tickVersion(now, tickUpdates(now));
  // Usage: the periodic refresh while an owner looks; the one after a turn (the hook desk
  // notes the turn) whoever looks.
  const UsageRefresh::Owners owners = services_.clients.owners().empty()
                                          ? UsageRefresh::Owners::None
                                          : UsageRefresh::Owners::Connected;
  for (const UsageRefresh::Ask& ask : books.usage.tick(now, services_.usageTiming, owners))
    probeUsage(ask.workspace, {});
  // Notices: sessions watched by an owner client are seen; held pushes fall due.
  std::set<base::Uuid> watched;
  for (const auto& client : services_.clients.owners())
    if (auto focus = client->focus(); focus && watches(*client, *focus)) watched.insert(*focus);
  const bool ownerChanged = books.notices.tick(now, watched, pushState());
  if (tickGuestNotices() || ownerChanged) services_.marks.markState();
}

}  // namespace varnel::kit
