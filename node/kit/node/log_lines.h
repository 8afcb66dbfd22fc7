#pragma once
// LogLines: how the node kit's parts reach the node's log (platform::NodeLog, which stamps,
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

#include "platform/node/node_log.h"

namespace varnel::kit {

struct LogLines {
  std::function<void(platform::LogLevel level, const std::string& message)> sink;

  void info(const std::string& message) const { write(platform::LogLevel::Info, message); }
  void warn(const std::string& message) const { write(platform::LogLevel::Warn, message); }
  void error(const std::string& message) const { write(platform::LogLevel::Error, message); }
  void write(platform::LogLevel level, const std::string& message) const {
    if (sink) sink(level, message);
  }

  // Lines go to `log`, which must outlive every copy.
  static LogLines writingTo(platform::NodeLog& log) {
    return LogLines{[&log](platform::LogLevel level, const std::string& message) {
      log.write(level, message);
    }};
  }
};

}  // namespace varnel::kit
