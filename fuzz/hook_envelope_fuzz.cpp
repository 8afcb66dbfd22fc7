// Fuzzes hook request decoding: the bodies the agent CLI posts to the node's hook
// endpoint for every tool call, prompt, stop and notification.
//
// Any bytes either decode or fail with a reason, never crash. A decoded body has
// the session id it names.
//
//   hook_envelope_fuzz fuzz/corpus/hook_envelope -dict=fuzz/json.dict

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/wire_json.h"
#include "fuzz/fuzz_check.h"
#include "node/core/agent/hook_envelope.h"

using varnel::core::HookEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = HookEnvelope::decode(body);
  if (decoded.isError()) {
    FUZZ_CHECK(!decoded.error().description().empty());
    return 0;
  }
  const auto parsed = varnel::base::WireJSON::parse(body);
  FUZZ_CHECK(parsed.isOk());
  const varnel::base::WireJSON* session = parsed.value()["session_id"];
  FUZZ_CHECK(session && session->stringValue() &&
             *session->stringValue() == decoded.value().sessionID);
  return 0;
}
