#pragma once
// ChannelIO: what the forwarder and the share client's pipe need of an end-to-end channel,
// on either side of it.
//
// Thread safety: one reader calls receive; sends and close from any thread.

#include <optional>
#include <string_view>

#include "net/relay/channel_crypto.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

class ChannelIO {
 public:
  virtual ~ChannelIO() = default;
  // The next whole message; nothing once the channel ended, an error when a record failed.
  virtual RelayResult<std::optional<AssembledMessage>> receive() = 0;
  // False once the channel is closed or its connection failed.
  virtual bool send(PlainKind kind, std::string_view bytes) = 0;
  // Ends the channel (a CLOSE with the reason goes to the browser the first time only).
  virtual void close(std::string_view reason) = 0;
};

}  // namespace varnel::net
