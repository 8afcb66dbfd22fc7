/*
 * Codes the request that starts a remote run and the record that ends it, each through its own
 * field table. The names of the `End` cases come from `enumNames`, so a new case needs a row
 * there.
 */
#include "node/wire/files/wire_run.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::EnumName;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

// The argument only selects the overload by its type. The table is static, so the returned span
// stays valid after the call.
std::span<const EnumName<WireRunExit::End>> enumNames(WireRunExit::End) {
  static constexpr EnumName<WireRunExit::End> kNames[] = {
      {WireRunExit::End::Exited, "exited"},   {WireRunExit::End::TimedOut, "timedOut"},
      {WireRunExit::End::Stopped, "stopped"}, {WireRunExit::End::Refused, "refused"},
      {WireRunExit::End::Failed, "failed"},
  };
  return kNames;
}

namespace {

// `timeout` has a default in the struct but is required in JSON: a request without it fails
// instead of getting 600.
const auto kRunStartFields = recordFields<WireRunStart>(
    need("run", &WireRunStart::run), need("command", &WireRunStart::command),
    maybe("cwd", &WireRunStart::cwd), need("timeout", &WireRunStart::timeout),
    need("callerMachineName", &WireRunStart::callerMachineName));

// An unknown word for `end` reads as Failed, but a missing `end` still fails the record.
const auto kExitFields = recordFields<WireRunExit>(
    need("run", &WireRunExit::run),
    need("end", &WireRunExit::end).unknownAs(WireRunExit::End::Failed),
    maybe("code", &WireRunExit::code), maybe("error", &WireRunExit::error));

}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRunStart& out) {
  kRunStartFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRunStart& value, const CodingOptions& options) {
  return kRunStartFields.encode(value, options);
}

void wireDecode(const WireJSON& value, const CodingOptions& options, WireRunExit& out) {
  kExitFields.decode(value, options, out);
}
WireJSON wireEncode(const WireRunExit& value, const CodingOptions& options) {
  return kExitFields.encode(value, options);
}

}  // namespace varnel::wire
