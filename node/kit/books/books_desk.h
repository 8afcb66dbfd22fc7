#pragma once
// BooksDesk: the node's settings, model catalogue, onboarding, notices, mutes and usage,
// and the tick's rows over them (catalogue, installed version, update restarts, usage,
// notices). Share guests' notices are asked of the share book it is given: whether a
// session is shared, which guests hear and have seen what, a push's share entries. It keeps the books (NodeBookKeeping); the node
// builds it once with its Services and never reaches into the books itself.
//
// Files are written on the blocking pool, one change at a time, on a copy of the book,
// which the desk takes once the write succeeded: the actor keeps reading the book meanwhile
// and never sees a half-made change.
//
// Thread safety: on the node's executor only (the Tasks hop there first). Shared only so
// that its probes, fetches and writes can hold it weakly.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/agent/usage_refresh.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/books/guest_notices.h"
#include "node/kit/books/node_book_keeping.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/outside/external_hub.h"
#include "node/kit/push/push_decision.h"
#include "platform/instance/log_lines.h"
#include "platform/process/process_spawner.h"

namespace varnel::wire {
struct WireModel;
struct WireNodeSettings;
struct WireNodeSettingsChange;
struct WireState;
}  // namespace varnel::wire

namespace varnel::core {
struct SessionDisplay;
struct StatusLineInfo;
}  // namespace varnel::core

namespace varnel::kit {

class ClientConnection;
class ClientHub;
class SessionHub;
class UpdateRestarts;

// One change of the owner's mutes: the normalised key and whether it is muted now.
struct OwnerMuteChange {
  std::string key;
  bool muted = false;
};

// What the books reach of the areas made after them: the commands other PCs run here, the
// sign-in, received shares and cross-machine sessions, the share book, a guest's view of a
// session, the push watch. Each default: nothing there.
class BooksReach {
 public:
  virtual ~BooksReach() = default;
  // Shells from other devices were turned off: the commands other PCs run here stop.
  virtual void shellsTurnedOff() {}
  // Whether this PC is signed in to the hosted account (the onboarding's "account" step).
  virtual bool signedIn() const { return false; }
  // The owner muted or unmuted a session key: called once for each change, after it was
  // saved and taken (and the book's own notices of muted sessions closed). The notices kept
  // elsewhere (received shares) close on a mute; the sessions the session's agent opened on
  // other PCs take either.
  virtual void ownerMuteChanged(const OwnerMuteChange&) {}
  // The share book as it is now; null: nothing is shared.
  virtual const ShareBook* shareBook() const { return nullptr; }
  // Whether a writer could answer one of the session's open permission cards as a guest's
  // view of the session shows them.
  virtual bool guestAnswerable(const base::Uuid&) const { return false; }
  // The setting `pushNotifications` changed.
  virtual void pushChanged() {}
};

class BooksDesk : public std::enable_shared_from_this<BooksDesk>, public ExternalBooks, public HookBooks {
 public:
  struct Services {
    base::SerialExecutor& executor;
    base::Clock& clock;
    platform::LogLines log;
    SessionHub& sessions;
    // The owners are sent the settings record; their focus counts as watching.
    ClientHub& clients;
    PublishSchedule& marks;
    // The restarts onto an updated agent: the books hand them the settings and the timing.
    UpdateRestarts& updates;
    // Shared with the usage probes and version checks, which may still run on the pool
    // when the desk goes.
    std::shared_ptr<platform::ProcessSpawner> spawner;
    std::map<std::string, std::string> environment;
    UsageTiming usageTiming;
    // What the books reach of the areas made after them; none: nothing there.
    std::shared_ptr<BooksReach> reach = {};
    // The push decision after each owner state the notices take; none: no pushes. Shared
    // with the node's network observer, which tells it about the sign-in.
    std::shared_ptr<PushDecision> push;
  };

  // `keeping` is read before the sessions hub is made (its launches read the defaults).
  static std::shared_ptr<BooksDesk> create(std::shared_ptr<NodeBookKeeping> keeping,
                                           Services services);

  NodeBookKeeping& keeping() { return *keeping_; }

  // The offered model catalogue as the hello carries it.
  std::vector<wire::WireModel> helloCatalog() const;
  wire::WireNodeSettings wireSettings() const;
  // The node's settings as kept; valid while the desk is.
  const NodeSettings& settings() const override;
  // The model catalogue as kept (the offered models with their titles).
  std::vector<core::ModelOption> modelCatalog() const;
  // Whether the owner muted the session (or outside session) of that key.
  bool ownerMuted(const std::string& key) const;
  // ---- the outside sessions' view ----
  std::optional<std::int64_t> externalLookBackHours() const override;
  void moveOwnerMute(const std::string& from, const std::string& to) override;

  // Whether clients may open shells on this PC (the setting allowShells).
  bool shellsAllowed() const;
  // The same asked of a desk held weakly: the default once it is gone (the commands and
  // copies other PCs ask here).
  static std::function<bool()> shellsAllowedBy(std::weak_ptr<BooksDesk> books);
  // Whether this PC's screen may be shared (the setting allowScreen).
  bool screenAllowed() const;
  // Sends the settings record to the owners when it changed since last sent.
  void publishSettings();
  // A client's "node.settings.set" (the client may be absent): validated, saved, then
  // taken and published, then acted on (shells closed, setup checked again).
  base::Task<void> changeSettings(wire::WireNodeSettingsChange change,
                                  std::shared_ptr<ClientConnection> client);
  // A change of the power area's settings (keep-awake, remote power control, the lock
  // after an automatic sign-in), written in its turn off the actor and then taken. The
  // failure's message ("설정을 저장하지 못했어요: …"), or whether anything changed.
  struct PowerSettingsChange {
    bool changed = false;
    std::optional<std::string> failure;
  };
  base::Task<PowerSettingsChange> changePowerSettings(std::function<void(NodeSettings&)> edit);
  // "onboarding.complete" with its steps, or "onboarding.reset" (no steps).
  base::Task<void> changeOnboarding(std::optional<std::vector<std::string>> completed,
                                    std::shared_ptr<ClientConnection> client);
  // "session.mute" / "session.unmute": saved to session-notify.json, then taken.
  base::Task<void> setMuted(std::string key, bool mute, std::shared_ptr<ClientConnection> client);
  // "notice.seen": an owner client's ends the owner notice; a guest's marks that guest's
  // notice of the session seen.
  void noticeSeen(const std::string& id, const ClientConnection& client);
  // What a share guest's state carries of notices: its mutes, notices and seen ids.
  GuestNotices::View guestNotices(std::string_view account) const;
  // The share entries of a push's session, as the push decision asks for them.
  std::vector<PushDecision::ShareEntry> pushShares(const PushEvent& event) const;
  // A hook came for a session an owner client is viewing, before the viewing turns a
  // finished session idle: a turn of a shared session that ended under the owner's eyes
  // still tells its guests (the owner state went from working straight to idle).
  void noteOwnerViewedFinish(const base::Uuid& session, const core::SessionDisplay& display) override;
  // Whether the owner's mute list holds the session (its id as upper-case UUID text).
  bool ownerMutes(const base::Uuid& session) const;
  // A setup check wrote its answers: the owners get the settings again, and a new account
  // (or none) drops the usage seen under the old one.
  void setupChecked(SessionHub::Services::Account account);
  // A session changed its key (a hosted session closed: its id text to "ext:" and its agent
  // session; an outside one resumed: back): the owner's mute follows it to the same place,
  // and with `Guests::Forget` the guests' mutes of `from` go. Taken and published in the
  // books' write turn, then saved; a failed save leaves the move in memory for the next save.
  enum class Guests { Keep, Forget };
  void moveMutes(std::string from, std::string to, Guests guests);
  // "usage.refresh" with a request: started, then done or failed, to that client.
  void checkUsage(std::string request, std::shared_ptr<ClientConnection> client);
  // "commands": the workspace's slash commands from its last probe; without one, an empty
  // list now and a probe of the workspace (the client asks again).
  void sendCommands(const base::Uuid& workspace, const ClientConnection& client);
  // Starts a usage probe unless one was asked for or answered less than `age` seconds
  // ago; `done` gets whether the usage was updated. True when a probe was asked for.
  bool refreshUsage(std::optional<base::Uuid> workspace, double age,
                    std::function<void(bool)> done);
  // The books' part of the owner state: mutes, onboarding, usage and the notices (the
  // notice book takes the rest of the state first when it changed).
  void addBooks(wire::WireState& state);
  // The tick's rows of this area, in their order: the model catalogue, update restarts,
  // the installed version, usage, notices.
  void tickBooks(base::Date now);
  // The hooks' rows of the usage refresh: a main-agent turn ended in the workspace; a
  // status line came (`previous` is the session's line before it).
  void noteTurnEnded(const base::Uuid& workspace, base::Date now) override;
  void noteLiveLimits(const std::optional<core::StatusLineInfo>& previous,
                      const core::StatusLineInfo& next, base::Date now) override;

 private:
  BooksDesk(std::shared_ptr<NodeBookKeeping> keeping, Services services);

  // One usage probe: waits its turn in the lane on the pool, then hands the answer to the
  // desk on its actor.
  static base::Task<void> runProbe(std::weak_ptr<BooksDesk> weak,
                                   std::shared_ptr<platform::ProcessSpawner> spawner,
                                   std::shared_ptr<ProbeLane> lane, ProbeLane::Ticket ticket,
                                   std::string claude, std::string folder,
                                   std::map<std::string, std::string> environment,
                                   std::optional<base::Uuid> workspace,
                                   std::function<void(bool)> done);
  void probeUsage(std::optional<base::Uuid> workspace, std::function<void(bool)> done);
  void tickVersion(base::Date now, bool anyNotice);
  // The restart row of the tick; true when a session shows the CLI's update notice.
  bool tickUpdates(base::Date now);
  // Whether the client has looked at the session attentively for the notices' dwell.
  bool watches(const ClientConnection& client, const base::Uuid& session) const;
  // Whether pushes may go out: the setting and the push decision's sign-in.
  PushState pushState() const;
  // The share book, the mutes, the notice book and the cards' question, as now.
  GuestFacts guestFacts() const;
  // The lower-case accounts of the guests watching the session with an active share.
  std::set<std::string> guestsWatching(const base::Uuid& session) const;
  // Guests watching a session with a live notice have seen it; ids no longer live go.
  // True when a guest saw something new.
  bool tickGuestNotices();

  Services services_;
  // The reach's answer as the guests' notices take it.
  const std::function<bool(const base::Uuid&)> answerable_;
  // Shared with the catalogue fetches and model-table reads on the pool.
  std::shared_ptr<NodeBookKeeping> keeping_;
};

}  // namespace varnel::kit
