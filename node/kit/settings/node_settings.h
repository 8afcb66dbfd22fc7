#pragma once
// NodeSettings: the owner's choices for this node (defaults of new agent sessions, the
// agent program's path, which remote abilities this PC allows, push and update
// preferences, onboarding progress), kept in "settings.json" in the data folder.
//
//   NodeSettings settings = NodeSettings::load(dataDir / "settings.json", now, log);
//   auto changed = settings.applying(change, Requester::ThisPC, isExecutableFile);
//   if (changed.isError()) send(changed.error().message);
//   else TRY(changed.value().save(dataDir / "settings.json"));   // then take it in memory
//
// A change is validated whole (the first refusal ends it) and takes effect only after
// the file was replaced on disk: `save` first, then assign.
//
// Thread safety: a plain value. `load` and `save` do blocking file I/O: call them off
// the actors (the node's construction, or the blocking pool).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "node/core/terminal/session_defaults.h"
#include "platform/instance/log_lines.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/state/wire_setup.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

enum class KeepAwake { Off, Working, Always };  // "off", "working", "always"
std::string_view rawValue(KeepAwake mode);

// Who asks for a change: someone at this PC, or a client that came through another PC
// of the device network (which may change only the agent defaults and the push flags).
enum class Requester { ThisPC, OtherPC };

struct OnboardingRecord {
  std::int64_t version = 1;
  std::vector<std::string> done;
  bool operator==(const OnboardingRecord&) const = default;
};

struct NodeSettings {
  std::optional<std::string> model;
  std::optional<std::string> permissionMode;
  std::optional<std::string> effort;
  std::optional<std::string> claudePath;
  bool allowShells = true;
  bool allowScreen = true;
  bool allowBypassPermissions = false;
  KeepAwake keepAwake = KeepAwake::Working;
  bool allowRemotePower = true;
  bool lockOnAutoLogin = true;
  std::optional<std::int64_t> externalSessionHours;  // absent: 24
  bool pushNotifications = true;
  bool pushDelayWhenActive = true;
  bool autoApplyClaudeUpdates = false;
  bool subagentsFollowSessionMode = true;
  bool allowRemoteSessions = true;
  bool handleSecureDesktop = false;
  std::optional<OnboardingRecord> onboarding;

  struct Failure {
    std::string message;  // the Korean sentence shown to the asking client
    bool operator==(const Failure&) const = default;
  };

  static constexpr std::string_view kFileName = "settings.json";
  static constexpr std::int64_t kDefaultExternalHours = 24;
  static constexpr std::int64_t kMaxExternalHours = 168;

  // Refusal and log texts.
  static constexpr std::string_view kUnknownModel = "모르는 모델이에요: ";
  static constexpr std::string_view kUnknownMode = "모르는 권한 모드예요: ";
  static constexpr std::string_view kUnknownEffort = "모르는 노력 수준이에요: ";
  static constexpr std::string_view kNotExecutable =
      "그 경로에서 실행할 수 있는 파일을 찾지 못했어요: ";
  static constexpr std::string_view kSaveFailed = "설정을 저장하지 못했어요: ";
  static constexpr std::string_view kUnreadable =
      "settings.json을 읽지 못했어요. 셸 열기·원격 화면·다른 기기의 전원 제어를 꺼 두고 "
      "기본값으로 시작해요: ";
  static std::string hoursOutOfRange();  // "다른 곳에서 연 세션은 0~168시간 안에서 골라 주세요"

  // The settings in the file. Never fails: a missing file gives the defaults silently.
  // A file that exists but cannot be read or decoded is moved aside
  // ("settings.json.broken-N") with an ERROR line, and the defaults are returned with
  // shells, screen sharing and remote power control off, since what the owner had
  // allowed is unknown. Blocking I/O.
  static NodeSettings load(const std::filesystem::path& file, base::Clock::WallTime now,
                           const platform::LogLines& log);
  // The settings of a file's bytes; nothing when a key the table makes strict holds a
  // value of the wrong type, or the bytes are no JSON object.
  static std::optional<NodeSettings> decode(std::string_view bytes);
  // Sorted keys, pretty printed; absent optionals left out, every flag written.
  std::string encoded() const;
  // Writes the file atomically (the folder is created when missing). Blocking I/O.
  [[nodiscard]] base::Result<void> save(const std::filesystem::path& file) const;

  // The settings with `change` applied, or the refusal of the first field that is not
  // acceptable. `isExecutable` tells whether a path names an executable file. Pure
  // apart from that test. keepAwake, allowRemotePower, lockOnAutoLogin and onboarding
  // are never changed here.
  base::Result<NodeSettings, Failure> applying(
      const wire::WireNodeSettingsChange& change, Requester requester,
      const std::function<bool(const std::string&)>& isExecutable) const;

  // The defaults new sessions are launched with.
  core::SessionDefaults sessionDefaults() const;

  // What the node adds to the record clients see.
  struct WireFacts {
    std::optional<std::string> resolvedClaudePath;
    bool secureDesktopAvailable = false;
    bool secureDesktopUpdate = false;    // the installed service needs a newer version
    bool secureDesktopChanging = false;  // an install or removal is running
  };
  wire::WireNodeSettings wire(const WireFacts& facts) const;

  // The settings with onboarding {version 1, done: `done`}.
  NodeSettings withOnboardingDone(std::vector<std::string> done) const;

  bool operator==(const NodeSettings&) const = default;
};

// "WSL · <distribution> <path>": how an agent found only inside WSL is shown as the
// resolved program.
std::string wslResolvedClaudePath(std::string_view distribution, std::string_view path);

namespace Onboarding {

// The steps an operating system offers, in their fixed order ("access" only on "macOS").
std::vector<std::string> steps(std::string_view os);
// The pending steps: "account" while no account is signed in, any other step until done.
std::vector<std::string> pending(std::string_view os, const std::vector<std::string>& done,
                                 bool hasAccount);
// The record the node state carries: version 1 and the pending steps of this node.
wire::WireOnboarding record(const std::optional<OnboardingRecord>& stored, bool hasAccount);
// After a client completed `sent`: every known step (this node's steps without
// "account") that is done or sent, in step order, then the stored names that are no
// known step, in their stored order. Names sent that are no known step are dropped.
std::vector<std::string> completing(const std::vector<std::string>& done,
                                    const std::vector<std::string>& sent);

inline constexpr std::string_view kOnlyOnThatPC = "그 PC에서만 할 수 있어요";
// The INFO line after a save.
std::string logLine(const std::vector<std::string>& done);

}  // namespace Onboarding

namespace PermissionModeNotice {

// The text shown when a session could not be switched to `mode`: for
// "bypassPermissions" in a session launched without the skipping flag, the
// bypassAllowed / bypassOff code by `allowed`; otherwise "permissionMode.unavailable"
// with the mode and its Korean title.
wire::WireText text(core::PermissionMode mode, bool allowed, bool launchedWithFlag);
std::string_view title(core::PermissionMode mode);

}  // namespace PermissionModeNotice

}  // namespace varnel::kit
