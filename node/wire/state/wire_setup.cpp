/*
 * Gives the setup enumerations their raw texts, works out which onboarding steps are still
 * pending, and converts the onboarding, readiness and access records to and from JSON. Each
 * enumNames overload returns a view of a constant table, and pendingFor walks the step table to
 * build its list. Each record has one field table that serves both wireDecode and wireEncode, so a
 * key is spelled once for reading and writing. A key listed with need must be present when
 * reading, while one listed with maybe may be absent and is left out when it has no value.
 */
#include "node/wire/state/wire_setup.h"

#include <algorithm>

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::WireJSON;
using OnboardingStep = WireOnboarding::Step;
using ReadinessState = WireScreenReadiness::State;

// The parameter is unnamed because its type alone selects the overload; callers can pass a
// value-initialized enumerator.
std::span<const EnumName<WireSetupAction>> enumNames(WireSetupAction) {
  // The table must be static: the returned span points into it and would dangle if the array lived
  // on the stack.
  static constexpr EnumName<WireSetupAction> kNames[] = {
      {WireSetupAction::Install, "install"},           {WireSetupAction::Login, "login"},
      {WireSetupAction::LoginConsole, "loginConsole"}, {WireSetupAction::Logout, "logout"},
      {WireSetupAction::Recheck, "recheck"},
  };
  return kNames;
}

std::span<const EnumName<WireInputSourceAction>> enumNames(WireInputSourceAction) {
  static constexpr EnumName<WireInputSourceAction> kNames[] = {
      {WireInputSourceAction::Next, "next"}};
  return kNames;
}

std::span<const EnumName<WireScreenPermission>> enumNames(WireScreenPermission) {
  static constexpr EnumName<WireScreenPermission> kNames[] = {
      {WireScreenPermission::ScreenRecording, "screenRecording"},
      {WireScreenPermission::Accessibility, "accessibility"},
  };
  return kNames;
}

std::span<const EnumName<OnboardingStep>> enumNames(OnboardingStep) {
  // The order of these entries is also the order in which pendingFor lists the steps, so moving
  // one changes the records sent.
  static constexpr EnumName<OnboardingStep> kNames[] = {
      {OnboardingStep::Account, "account"}, {OnboardingStep::Claude, "claude"}, {OnboardingStep::Access, "access"},
      {OnboardingStep::Remote, "remote"},   {OnboardingStep::Awake, "awake"},   {OnboardingStep::Advanced, "advanced"},
  };
  return kNames;
}

std::span<const EnumName<ReadinessState>> enumNames(ReadinessState) {
  static constexpr EnumName<ReadinessState> kNames[] = {
      {ReadinessState::Ready, "ready"},
      {ReadinessState::NeedsPermission, "needsPermission"},
      {ReadinessState::HelperMissing, "helperMissing"},
      {ReadinessState::Locked, "locked"},
  };
  return kNames;
}

// Filters the step table rather than the user's list, so order and duplicates in
// progress.completed have no effect. With access offered, nobody signed in and completed =
// {"account", "claude"}, the result is account, access, remote, awake, advanced.
WireOnboarding WireOnboarding::pendingFor(const Progress& progress) {
  WireOnboarding onboarding{.version = 1};
  for (const auto& [step, raw] : enumNames(OnboardingStep{})) {
    // Tested before completion, so a step that is not offered stays out whether or not it was
    // completed.
    if (step == OnboardingStep::Access && !progress.offersAccess) continue;
    // For the account step the sign-in flag decides alone, and a completed "account" entry is
    // ignored. Other steps need an exact text match, so "Claude" does not complete "claude".
    const bool done = step == OnboardingStep::Account
                          ? progress.accountSignedIn
                          : std::find(progress.completed.begin(), progress.completed.end(), raw) !=
                                progress.completed.end();
    if (!done) onboarding.pending.emplace_back(raw);
  }
  return onboarding;
}

namespace {

const auto kOnboardingFields = base::recordFields<WireOnboarding>(
    need("version", &WireOnboarding::version), need("pending", &WireOnboarding::pending));

// The fallback covers an unknown text only; a missing state or a number still fails. HelperMissing
// is a state that canServe rejects, so an unfamiliar state is not taken as a screen that can be
// shared.
const auto kReadinessFields = base::recordFields<WireScreenReadiness>(
    need("state", &WireScreenReadiness::state).unknownAs(ReadinessState::HelperMissing),
    maybe("screenRecording", &WireScreenReadiness::screenRecording),
    maybe("accessibility", &WireScreenReadiness::accessibility),
    maybe("app", &WireScreenReadiness::app), maybe("locked", &WireScreenReadiness::locked));

const auto kAccessFields = base::recordFields<WireAccess>(need("fullDisk", &WireAccess::fullDisk),
                                                          maybe("app", &WireAccess::app));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireOnboarding& out) {
  kOnboardingFields.decode(v, o, out);
}
WireJSON wireEncode(const WireOnboarding& r, const CodingOptions& o) {
  return kOnboardingFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireScreenReadiness& out) {
  kReadinessFields.decode(v, o, out);
}
WireJSON wireEncode(const WireScreenReadiness& r, const CodingOptions& o) {
  return kReadinessFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireAccess& out) {
  kAccessFields.decode(v, o, out);
}
WireJSON wireEncode(const WireAccess& r, const CodingOptions& o) {
  return kAccessFields.encode(r, o);
}

}  // namespace varnel::wire
