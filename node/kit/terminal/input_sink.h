#pragma once
// InputSink: where typed bytes go (a session's terminal). `send` queues the bytes and
// never blocks; false when they were dropped (the process is not running).
//
// Thread safety: implementations are thread-safe.

#include <string_view>

namespace varnel::kit {

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual bool send(std::string_view bytes) = 0;
};

}  // namespace varnel::kit
