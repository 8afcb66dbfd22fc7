#include "node/wire/state/wire_power.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

using Abilities = WirePower::Abilities;
using Check = WirePower::Check;
using AutoLogin = WirePower::AutoLogin;
using Setup = WirePower::Setup;
using SetupResult = WirePower::SetupResult;
using Step = WirePower::SetupResult::Step;

std::span<const EnumName<WirePower::KeepAwake>> enumNames(WirePower::KeepAwake) {
  static constexpr EnumName<WirePower::KeepAwake> kNames[] = {
      {WirePower::KeepAwake::Off, "off"},
      {WirePower::KeepAwake::Working, "working"},
      {WirePower::KeepAwake::Always, "always"},
  };
  return kNames;
}

std::span<const EnumName<SetupResult::Outcome>> enumNames(SetupResult::Outcome) {
  static constexpr EnumName<SetupResult::Outcome> kNames[] = {
      {SetupResult::Outcome::Done, "done"},
      {SetupResult::Outcome::Partial, "partial"},
      {SetupResult::Outcome::Canceled, "canceled"},
      {SetupResult::Outcome::Failed, "failed"},
  };
  return kNames;
}

std::span<const EnumName<Step::State>> enumNames(Step::State) {
  static constexpr EnumName<Step::State> kNames[] = {
      {Step::State::Changed, "changed"},
      {Step::State::Unchanged, "unchanged"},
      {Step::State::Failed, "failed"},
  };
  return kNames;
}

namespace {

const auto kAbilitiesFields =
    recordFields<Abilities>(need("sleep", &Abilities::sleep), need("restart", &Abilities::restart),
                            need("shutdown", &Abilities::shutdown));

const auto kPowerCheckFields = recordFields<Check>(need("id", &Check::id), maybe("ok", &Check::ok),
                                              maybe("note", &Check::note));

const auto kAutoLoginFields = recordFields<AutoLogin>(
    maybe("on", &AutoLogin::on), maybe("account", &AutoLogin::account),
    maybe("blocked", &AutoLogin::blocked), maybe("lockOnStart", &AutoLogin::lockOnStart));

const auto kSetupFields =
    recordFields<Setup>(maybe("fixable", &Setup::fixable), maybe("running", &Setup::running),
                        maybe("autoLogin", &Setup::autoLogin));

const auto kStepFields = recordFields<Step>(
    need("id", &Step::id), maybe("state", &Step::state).unknownAs(Step::State::Failed),
    maybe("note", &Step::note));

const auto kSetupResultFields = recordFields<SetupResult>(
    maybe("outcome", &SetupResult::outcome).unknownAs(SetupResult::Outcome::Failed),
    maybe("steps", &SetupResult::steps), maybe("message", &SetupResult::message));

const auto kPowerFields = recordFields<WirePower>(
    maybe("keepAwake", &WirePower::keepAwake).unknownAs(WirePower::KeepAwake::Working),
    maybe("awakeNow", &WirePower::awakeNow), maybe("allowRemote", &WirePower::allowRemote),
    maybe("can", &WirePower::can), maybe("lan", &WirePower::lan),
    maybe("checks", &WirePower::checks), maybe("setup", &WirePower::setup));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WirePower& out) {
  kPowerFields.decode(value, options, out);
}
WireJSON wireEncode(const WirePower& value, const CodingOptions& options) {
  return kPowerFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, Abilities& out) {
  kAbilitiesFields.decode(value, options, out);
}
WireJSON wireEncode(const Abilities& value, const CodingOptions& options) {
  return kAbilitiesFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, Check& out) {
  kPowerCheckFields.decode(value, options, out);
}
WireJSON wireEncode(const Check& value, const CodingOptions& options) {
  return kPowerCheckFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, AutoLogin& out) {
  kAutoLoginFields.decode(value, options, out);
}
WireJSON wireEncode(const AutoLogin& value, const CodingOptions& options) {
  return kAutoLoginFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, Setup& out) {
  kSetupFields.decode(value, options, out);
}
WireJSON wireEncode(const Setup& value, const CodingOptions& options) {
  return kSetupFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, SetupResult& out) {
  kSetupResultFields.decode(value, options, out);
}
WireJSON wireEncode(const SetupResult& value, const CodingOptions& options) {
  return kSetupResultFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, Step& out) {
  kStepFields.decode(value, options, out);
}
WireJSON wireEncode(const Step& value, const CodingOptions& options) {
  return kStepFields.encode(value, options);
}

}  // namespace varnel::wire
