#pragma once
// LogLines: how the node kit's parts reach the node's log (NodeLog, which stamps,
// escapes control characters and picks the file). A small value so tests can collect the
// lines instead:
//
//   LogLines log = LogLines::writingTo(nodeLog);
//   log.info("새 기기를 짝지었어요: " + name);
//
// Thread safety: thread-safe when its sink is (NodeLog is).

#include <functional>
#include <string>
#include <string_view>

#include "platform/instance/node_log.h"

namespace varnel::platform {

struct LogLines {
  std::function<void(LogLevel level, const std::string& message)> sink;

  void info(const std::string& message) const { write(LogLevel::Info, message); }
  void warn(const std::string& message) const { write(LogLevel::Warn, message); }
  void error(const std::string& message) const { write(LogLevel::Error, message); }
  void write(LogLevel level, const std::string& message) const {
    if (sink) sink(level, message);
  }

  // Lines go to `log`, which must outlive every copy.
  static LogLines writingTo(NodeLog& log) {
    return LogLines{[&log](LogLevel level, const std::string& message) {
      log.write(level, message);
    }};
  }
};

}  // namespace varnel::platform
