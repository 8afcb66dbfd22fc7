// Fuzzes ServerMessage decoding: what the node reads from another node it is a
// client of. See wire_message_check.h for what every decoded message must satisfy.
//
//   server_message_fuzz fuzz/corpus/server_message -dict=fuzz/wire_message.dict

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/wire_message_check.h"
#include "node/wire/message/server_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::fuzz::checkMessage<varnel::wire::ServerMessage>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
