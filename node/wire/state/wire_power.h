#pragma once
// WirePower: the power state of the node's own PC as its clients see it (the node
// state's `power`): the keep-awake mode, whether the PC is held awake now, whether other
// devices may control its power, what it can do, its LAN interfaces for wake-on-LAN, the
// readiness checks and the state of the automatic power setup. WirePower::SetupResult is
// the outcome of one run of that setup (server message "powerSetup", under "result").
//
// Reading is forgiving where the tables give a value for an absent key: an empty object
// is a WirePower in mode "working", not awake, remote control allowed, no abilities, no
// interfaces, no checks and no setup. Required keys (a check's and a step's `id`, the
// three abilities inside `can`) fail the record when missing. The modes, outcomes and
// step states read an unknown string as "working" / "failed" / "failed" inside these
// records; a value that is not a string fails. Read on its own (the node settings file),
// a KeepAwake is strict: base::enumFromRaw<WirePower::KeepAwake>(text) or the kit's
// decoder, which fail on an unknown string.
//
//   WirePower power{.keepAwake = WirePower::KeepAwake::Always, .can = {.sleep = true}};
//   power.checks.push_back({.id = std::string(WirePower::Check::wolNIC), .ok = true});
//
// Thread safety: plain values; the coding functions are pure and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "node/wire/net/wire_lan.h"

namespace varnel::wire {

struct WirePower {
  // When the node holds the PC awake.
  enum class KeepAwake {
    Off,      // "off": never
    Working,  // "working": while at least one session is working
    Always,   // "always": while the node runs
  };

  // Which power actions this PC can perform.
  struct Abilities {
    bool sleep = false;
    bool restart = false;
    bool shutdown = false;

    // All three false: what the power side reports when its operations are unavailable.
    static const Abilities none;

    bool operator==(const Abilities&) const = default;
  };

  // One readiness check.
  struct Check {
    // The identifiers of the readiness conditions. A Windows node produces the first
    // four, in this order; the last two are their macOS counterparts.
    // A wired network adapter wakes the PC on a magic packet.
    static constexpr std::string_view wolNIC = "wol-nic";
    // Windows fast startup is off, so that a shut-down PC can be woken.
    static constexpr std::string_view fastStartup = "fast-startup";
    // Windows signs the user in by itself after a start.
    static constexpr std::string_view autoLogin = "auto-login";
    // The PC is connected to the LAN by wire.
    static constexpr std::string_view wired = "wired";
    static constexpr std::string_view macWOMP = "mac-womp";
    static constexpr std::string_view fileVault = "filevault";

    std::string id{};
    std::optional<bool> ok{};           // met, not met, or absent: could not be determined
    std::optional<std::string> note{};  // a short Korean explanation

    bool operator==(const Check&) const = default;
  };

  // Automatic Windows sign-in as the setup sees it.
  struct AutoLogin {
    bool on = false;
    std::string account{};  // the Windows account it uses
    // Why it cannot be turned on on this PC (a Korean sentence); absent if nothing blocks.
    std::optional<std::string> blocked{};
    bool lockOnStart = true;  // lock the PC right after an automatic sign-in

    bool operator==(const AutoLogin&) const = default;
  };

  // The state of the automatic power setup.
  struct Setup {
    std::vector<std::string> fixable{};    // ids of the checks a setup run can change
    bool running = false;                  // a run is in progress
    std::optional<AutoLogin> autoLogin{};  // absent when not known

    bool operator==(const Setup&) const = default;
  };

  // The outcome of one run of the elevated power setup.
  struct SetupResult {
    enum class Outcome {
      Done,      // "done"
      Partial,   // "partial"
      Canceled,  // "canceled"
      Failed,    // "failed"
    };

    // What the run did to one setting.
    struct Step {
      enum class State {
        Changed,    // "changed"
        Unchanged,  // "unchanged"
        Failed,     // "failed"
      };

      std::string id{};  // "wol-nic", "fast-startup" or "auto-login"
      State state = State::Failed;
      std::optional<std::string> note{};  // a short Korean text

      bool operator==(const Step&) const = default;
    };

    Outcome outcome = Outcome::Failed;
    std::vector<Step> steps{};             // in the order of the run
    std::optional<std::string> message{};  // about the run as a whole

    bool operator==(const SetupResult&) const = default;
  };

  KeepAwake keepAwake = KeepAwake::Working;
  bool awakeNow = false;    // the node holds the PC awake at this moment
  bool allowRemote = true;  // other devices may sleep, restart or shut down this PC
  Abilities can{};
  std::vector<WireLAN> lan{};    // LAN interfaces usable for wake-on-LAN
  std::vector<Check> checks{};   // in the order the node made them
  std::optional<Setup> setup{};  // absent where this PC has no automatic setup

  bool operator==(const WirePower&) const = default;
};

inline constexpr WirePower::Abilities WirePower::Abilities::none{};

std::span<const base::EnumName<WirePower::KeepAwake>> enumNames(WirePower::KeepAwake);
std::span<const base::EnumName<WirePower::SetupResult::Outcome>> enumNames(
    WirePower::SetupResult::Outcome);
std::span<const base::EnumName<WirePower::SetupResult::Step::State>> enumNames(
    WirePower::SetupResult::Step::State);

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WirePower& out);
base::WireJSON wireEncode(const WirePower& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::Abilities& out);
base::WireJSON wireEncode(const WirePower::Abilities& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::Check& out);
base::WireJSON wireEncode(const WirePower::Check& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::AutoLogin& out);
base::WireJSON wireEncode(const WirePower::AutoLogin& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::Setup& out);
base::WireJSON wireEncode(const WirePower::Setup& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::SetupResult& out);
base::WireJSON wireEncode(const WirePower::SetupResult& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePower::SetupResult::Step& out);
base::WireJSON wireEncode(const WirePower::SetupResult::Step& value,
                          const base::CodingOptions& options);

}  // namespace varnel::wire
