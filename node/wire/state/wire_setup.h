#pragma once
// The state of a PC's setup and what a client asks the node to do about it:
//
//   WireSetupAction        agent CLI setup step ("setup.run")
//   WireInputSourceAction  switch the shared PC's keyboard input source ("screen.inputSource")
//   WireScreenPermission   an OS permission screen sharing needs ("screen.permission")
//   WireOnboarding         first-run steps still pending (node state `onboarding`)
//   WireScreenReadiness    whether the screen can be shared now (node state `screen`)
//   WireAccess             the OS file-access grant of the node (node state `access`)
//
// Enumerations travel as their raw texts, matched exactly: an unknown text fails,
// except a readiness state, which reads as HelperMissing.
//
//   base::enumFromRaw<WireSetupAction>("loginConsole")   // LoginConsole
//   base::enumFromRaw<WireSetupAction>("Login")          // nothing
//   allCases<WireSetupAction>()                          // declaration order
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/vocabulary/wire_all_cases.h"

namespace varnel::wire {

enum class WireSetupAction { Install, Login, LoginConsole, Logout, Recheck };
enum class WireInputSourceAction { Next };
enum class WireScreenPermission { ScreenRecording, Accessibility };

struct WireOnboarding {
  enum class Step { Account, Claude, Access, Remote, Awake, Advanced };

  // What decides the pending steps.
  struct Progress {
    bool offersAccess = false;             // only a macOS node offers the "access" step
    bool accountSignedIn = false;          // "account" stays pending until an account signs in
    std::vector<std::string> completed{};  // raw step names the user has completed
  };

  std::int64_t version = 0;
  // Raw step names in step order; texts, so a reader keeps names it does not know.
  std::vector<std::string> pending{};

  // The record a node sends: version 1 and, in step order, every offered step
  // that is not done ("account" is done while an account is signed in, any other
  // step once completed).
  static WireOnboarding pendingFor(const Progress& progress);

  bool operator==(const WireOnboarding&) const = default;
};

struct WireScreenReadiness {
  enum class State { Ready, NeedsPermission, HelperMissing, Locked };

  State state = State::HelperMissing;
  std::optional<bool> screenRecording{};
  std::optional<bool> accessibility{};
  std::optional<std::string> app{};  // the program the permissions concern
  std::optional<bool> locked{};

  // The screen can be served: ready or locked.
  bool canServe() const { return state == State::Ready || state == State::Locked; }

  bool operator==(const WireScreenReadiness&) const = default;
};

struct WireAccess {
  bool fullDisk = false;             // the node has full file access
  std::optional<std::string> app{};  // the program the grant concerns
  bool operator==(const WireAccess&) const = default;
};

// Raw texts are the case names: "install", "login", "loginConsole", "logout",
// "recheck"; "next"; "screenRecording", "accessibility"; "account", "claude",
// "access", "remote", "awake", "advanced"; "ready", "needsPermission",
// "helperMissing", "locked".
std::span<const base::EnumName<WireSetupAction>> enumNames(WireSetupAction);
std::span<const base::EnumName<WireInputSourceAction>> enumNames(WireInputSourceAction);
std::span<const base::EnumName<WireScreenPermission>> enumNames(WireScreenPermission);
std::span<const base::EnumName<WireOnboarding::Step>> enumNames(WireOnboarding::Step);
std::span<const base::EnumName<WireScreenReadiness::State>> enumNames(WireScreenReadiness::State);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireOnboarding&);
base::WireJSON wireEncode(const WireOnboarding&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireScreenReadiness&);
base::WireJSON wireEncode(const WireScreenReadiness&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireAccess&);
base::WireJSON wireEncode(const WireAccess&, const base::CodingOptions&);

}  // namespace varnel::wire
