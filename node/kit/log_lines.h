#pragma once
// LogLines: where the node kit's parts write their log lines (levels INFO, WARN, ERROR).
// The program points it at the node's log; tests collect the lines.
//
//   LogLines log = LogLines::standardError();
//   log.info("새 기기를 짝지었어요: " + name);
//
// Thread safety: thread-safe when its sink is (the standard-error sink writes each line
// with one call).

#include <functional>
#include <string>
#include <string_view>

namespace varnel::kit {

struct LogLines {
  std::function<void(std::string_view level, const std::string& message)> sink;

  void info(const std::string& message) const { write("INFO", message); }
  void warn(const std::string& message) const { write("WARN", message); }
  void error(const std::string& message) const { write("ERROR", message); }
  void write(std::string_view level, const std::string& message) const {
    if (sink) sink(level, message);
  }

  // "2026-03-01T08:15:02Z INFO message" lines on standard error; control characters in
  // the message are escaped so a logged name cannot forge a line.
  static LogLines standardError();
  static std::string formatLine(std::string_view level, const std::string& message);
};

}  // namespace varnel::kit
