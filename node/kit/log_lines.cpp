/*
 * Builds a log line with time, level and message as one string, and offers a sink that hands it to
 * standard error in a single write.
 */
#include "node/kit/log_lines.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/date.h"

namespace varnel::kit {

std::string LogLines::formatLine(std::string_view level, const std::string& message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(now).count();
  std::string line = base::Date::fromSecondsSince1970(seconds).iso8601();
  line += ' ';
  line += level;
  line += ' ';
  // Unsigned, so bytes of 0x80 and above, as in UTF-8 text, pass through instead of comparing as
  // negative. A newline becomes the four characters \x0a.
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line.push_back('\n');
  return line;
}

LogLines LogLines::standardError() {
  return LogLines{[](std::string_view level, const std::string& message) {
    std::string line = formatLine(level, message);
    (void)!::write(2, line.data(), line.size());
  }};
}

}  // namespace varnel::kit
