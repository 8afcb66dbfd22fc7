// Fuzzes ClientMessage decoding: every text frame a client (or anyone who reaches
// the node's socket) sends. See wire_message_check.h for what every decoded
// message must satisfy; its log form is built too, as the node logs what it reads.
//
//   client_message_fuzz fuzz/corpus/client_message -dict=fuzz/wire_message.dict

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/wire_message_check.h"
#include "node/wire/message/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A value outside the fixed set of these members makes the message Unknown.
  varnel::fuzz::checkMessage<varnel::wire::ClientMessage>(
      bytes, {"setup.run", "power.keepAwake", "screen.inputSource", "screen.permission"});
  if (auto message = varnel::wire::ClientMessage::decode(bytes); message.isOk()) {
    // The log form opens with the type (which may be empty for an Unknown).
    FUZZ_CHECK(message.value().description().starts_with(message.value().type()));
  }
  return 0;
}
