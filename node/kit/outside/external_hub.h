#pragma once
// ExternalHub: the node's side of the agent sessions that run outside it. It keeps the
// list the scanner last found (published as the state's "external"), the hidden session
// keys ("hidden", `session-visibility.json`) and the names people gave outside sessions
// (`session-names.json`); it lets a client watch one outside session's chat live, resume an
// ended one as a node session, and take over a running one: wait until the agent is idle
// (when asked), end its process (interrupt, terminate, kill), wait for the transcript to
// settle, and resume it.
//
//   auto hub = ExternalHub::create(services);
//   hub->start();                                     // the scan loop, every 5 s
//   hub->takeover(id, /*whenIdle=*/true, client);      // answered when it ends
//   co_await hub->stop();
//
// Every file and process access (scans, records, signals, transcript reads) runs on the
// blocking pool; the hub's state is touched only on its executor. Damaged names or
// visibility files are moved aside (ERROR line) and never overwritten as empty.
//
// Thread safety: affine to the executor in its services (the node actor): use only there.
// Its tasks hold it weakly and look again after every pause.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/core/outside/external_scanner.h"
#include "node/core/outside/session_marks.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/state/wire_external_session.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

// How a takeover is paced.
struct TakeoverTiming {
  base::Clock::Duration poll = std::chrono::milliseconds(500);
  int idleChecks = 3;
  base::Clock::Duration interruptWait = std::chrono::seconds(8);
  base::Clock::Duration terminateWait = std::chrono::seconds(5);
  base::Clock::Duration killWait = std::chrono::seconds(3);
  base::Clock::Duration settle = std::chrono::milliseconds(800);
  base::Clock::Duration settleLimit = std::chrono::seconds(5);
  base::Clock::Duration idleLimit = std::chrono::hours(12);
};

// What the outside sessions read and change of the node's books (the books desk's).
class ExternalBooks {
 public:
  virtual ~ExternalBooks() = default;
  // The look-back setting in hours (absent: 24).
  virtual std::optional<std::int64_t> externalLookBackHours() const = 0;
  // Moves the owner's mute mark from one session key to another (the guests' stay).
  virtual void moveOwnerMute(const std::string& from, const std::string& to) = 0;
};

class ExternalHub : public std::enable_shared_from_this<ExternalHub> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    platform::LogLines log;
    // The scanner of this machine's agent home; its control reads and signals processes.
    std::shared_ptr<core::ExternalScanner> scanner;
    // Where session-names.json and session-visibility.json live.
    std::filesystem::path dataDirectory;
    // The node's workspaces and hosted sessions (known ids, own pids, resuming).
    SessionHub& sessions;
    // The connected clients: owners decide whether the loop scans; requesters get answers.
    ClientHub& clients;
    PublishSchedule& marks;
    // The books, held weakly: once they are gone the look-back is 24 hours and no mute moves.
    std::weak_ptr<ExternalBooks> books = {};
    TakeoverTiming timing = {};
    base::Clock::Duration scanInterval = std::chrono::seconds(5);
  };

  enum class ResumeOutcome { Opened, Failed, Running };
  struct Resume {
    ResumeOutcome outcome = ResumeOutcome::Failed;
    base::Uuid session{};
    base::Uuid workspace{};
    std::string text{};  // Failed: the Korean message
  };

  static inline const std::string kStillRunning =
      "다른 곳(터미널)에서 실행 중이에요. 그 세션이 끝나면 여기서 이어서 열 수 있어요.";
  static inline const std::string kNoTranscript = "그 세션의 대화 기록을 찾지 못했어요.";
  static inline const std::string kNoFolder = "그 세션의 폴더가 없어요: ";
  static inline const std::string kNoWorkspace = "워크스페이스를 더하지 못했어요: ";
  static inline const std::string kBadKey = "세션 키가 이상해요: ";
  static inline const std::string kHiddenNotSaved = "숨김 상태를 저장하지 못했어요: ";
  static inline const std::string kNotListed =
      "그 세션을 찾지 못했어요. 목록을 새로 고친 뒤 다시 해 주세요.";
  static inline const std::string kNameNotSaved = "세션 이름을 저장하지 못했어요: ";
  static inline const std::string kUnreadFile = "읽지 못한 파일이라 그대로 두었어요: ";
  static inline const std::string kAlreadyStopping = "이미 그 터미널의 Claude를 끝내는 중이에요.";
  static inline const std::string kIdleTooLong =
      "일이 끝나기를 너무 오래 기다려서 이어받기를 그만뒀어요.";
  static inline const std::string kCouldNotEnd =
      "그 터미널의 Claude를 끝내지 못했어요. 그 터미널에서 직접 끝낸 뒤 이어서 열어 주세요.";

  static std::shared_ptr<ExternalHub> create(Services services);
  // The agent's folders on this PC: its projects (the transcripts, with the process
  // records in the folder beside them) and this run's per-launch settings (none: empty).
  struct AgentFolders {
    std::filesystem::path claudeProjects;
    std::filesystem::path settingsDirectory;
  };
  // As the node makes it: scanning those folders, with this system's agent processes.
  static std::shared_ptr<ExternalHub> create(base::Executor& executor, base::Clock& clock, platform::LogLines log,
                                             const AgentFolders& agent, std::filesystem::path dataDirectory,
                                             SessionHub& sessions, ClientHub& clients, PublishSchedule& marks,
                                             std::weak_ptr<ExternalBooks> books);

  // ---- node start and stop ----
  // Loads the names and hidden keys and starts the scan loop.
  void start();
  // Cancels the loop and drops every takeover job unanswered (a stop sequence under way
  // sends no further step; a job whose look is off the actor sends none once it returns).
  void stop();

  // ---- the list ----
  // One refresh of the list; `force` scans even with no owner connected.
  base::Task<void> scan(bool force);
  const std::vector<core::ExternalSession>& found() const { return found_; }
  // The state's "external" (absent when switched off or empty) and "hidden" (absent when
  // empty).
  std::optional<std::vector<wire::WireExternalSession>> wireExternal() const;
  std::optional<std::vector<std::string>> hidden() const;
  // Agent session ids (lower case) that were once the node's own sessions' ids.
  void retire(const base::Uuid& claudeSessionID);

  // ---- hiding and names ----
  void setHidden(const std::string& key, bool hide, const ClientConnection& client);
  void forgetHidden(const std::vector<std::string>& keys);
  void rename(const base::Uuid& id, const std::string& title, const ClientConnection& client);
  // A closed node session with a title of the user's keeps it for its outside future.
  void keepName(const core::WorkspaceSession& session);
  // A status line of a hosted session came in. When its session name changed and the
  // session's title is one the user gave, the name was typed in the session's terminal: it
  // becomes the title once the transcript's latest custom title says the same.
  void sawStatusLine(const base::Uuid& sessionID);

  // ---- watching ----
  // Opens the client's view of the session's chat (none: closes it).
  void open(std::optional<base::Uuid> id, const std::shared_ptr<ClientConnection>& client);

  // ---- resuming and taking over ----
  base::Task<Resume> resume(base::Uuid id);
  // The answer to the client that asked: "externalResumed" or an error text. A takeover
  // whose resume still finds the session running could not tell which process ran it.
  static wire::ServerMessage answerOf(const base::Uuid& id, const Resume& resume, bool takeover);
  void takeover(const base::Uuid& id, bool whenIdle, const ClientConnection& client);
  void cancelTakeover(const base::Uuid& id, const ClientConnection& client);
  // Whether a takeover job exists, and its step.
  std::optional<wire::WireExternalSession::Takeover> takeoverStep(const base::Uuid& id) const;

 private:
  explicit ExternalHub(Services services) : services_(std::move(services)) {}

  struct Job {
    base::Uuid id;
    wire::WireExternalSession::Takeover step;
    std::set<base::Uuid> requesters;
    bool now = false;
    bool cancelled = false;
    std::optional<base::SpawnHandle> task;
  };
  struct EndFailed {
    std::string text;
  };
  struct EndResume {};
  struct EndCancelled {};
  using TakeoverEnd = std::variant<EndFailed, EndResume, EndCancelled>;

  std::optional<double> window() const;
  std::optional<std::int64_t> lookBackHours() const;
  std::set<std::string> knownSessions() const;
  std::set<std::int32_t> ownPIDs() const;
  std::optional<Resume> resumedSession(const base::Uuid& id) const;
  std::optional<std::string> transcriptOf(const base::Uuid& id) const;
  void publishState();
  bool saveNames(const core::SessionNames& names, std::string* error);
  bool saveVisibility(const core::SessionVisibility& visibility, std::string* error);
  std::optional<std::string> takeName(const base::Uuid& id);
  void sendTo(const base::Uuid& client, const wire::ServerMessage& message) const;


  static base::Task<void> loop(std::weak_ptr<ExternalHub> weak);
  static base::Task<void> adoptTypedRename(std::weak_ptr<ExternalHub> weak, std::string name,
                                           base::Uuid sessionID, std::string transcript);
  static base::Task<void> watch(std::weak_ptr<ExternalHub> weak, base::Uuid id,
                                std::weak_ptr<ClientConnection> client);
  static base::Task<void> runTakeover(std::weak_ptr<ExternalHub> weak, base::Uuid id);
  base::Task<TakeoverEnd> takeoverSteps(std::shared_ptr<Job> job);
  base::Task<std::optional<TakeoverEnd>> waitUntilIdle(std::shared_ptr<Job> job, std::int32_t pid);
  base::Task<TakeoverEnd> stopSequence(core::TakeoverTarget target, std::shared_ptr<Job> job);
  base::Task<void> settle(base::Uuid id);
  base::Task<bool> waitFor(base::Clock::Duration within, std::function<bool()> condition);

  Services services_;
  std::vector<core::ExternalSession> found_;
  bool scanning_ = false;
  // Set by stop(): a scan that was off the actor then finds the node's areas going and ends.
  bool stopped_ = false;
  std::optional<base::SpawnHandle> scanTask_;
  std::map<base::Uuid, std::shared_ptr<Job>> takeovers_;
  std::map<std::string, base::Clock::WallTime> retired_;
  core::SessionNames names_;
  core::SessionVisibility visibility_;
  // Why a marks file that is there could not be read at start; such a file is left as it
  // is and never written over, since its marks are not known.
  std::optional<std::string> namesUnread_;
  std::optional<std::string> visibilityUnread_;
  // The session name of each listed session's last status line, to tell a new name from
  // one already seen.
  std::map<base::Uuid, std::optional<std::string>> statusNames_;
  // The comparison keys of the workspaces' folders, worked out off the actor by each scan.
  std::map<std::string, std::string> workspaceKeys_;
};

}  // namespace varnel::kit
