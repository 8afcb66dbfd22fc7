/*
 * Gets a process's start time out of its procfs stat line. The two-argument overload reads the
 * file and hands its text to the parser, and the one-argument overload calls it with the real
 * procfs root. A failed read returns at once with the reader's own error, while a malformed line
 * gets a message from the parser.
 */
#include "platform/process_start.h"

#include <algorithm>
#include <charconv>

#include "base/files/atomic_file.h"

namespace varnel::platform {

using base::Error;
using base::Result;

Result<std::uint64_t> startTicksFromStatLine(std::string_view line) {
  // The command name ends at the last ')'; field 3 follows after a space.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return Error::fromMessage("stat line without a command");
  std::string_view rest = line.substr(close + 1);
  // Fields 3..22: skip 19 fields to reach field 22.
  for (int field = 3; field <= 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return Error::fromMessage("stat line too short");
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      const std::string_view text = rest.substr(0, end);
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
      // Text such as "12a" stops the conversion after the 2 and leaves ptr short of the end, so it
      // is refused instead of passing as 12. Overflow shows in ec.
      if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
        return Error::fromMessage("stat start time is not a number");
      }
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return Error::fromMessage("stat line too short");
}

Result<std::uint64_t> processStartTicks(int pid, const std::string& procRoot) {
  const std::string line = TRY(base::readWholeFile(procRoot + "/" + std::to_string(pid) + "/stat"));
  return startTicksFromStatLine(line);
}

Result<std::uint64_t> processStartTicks(int pid) { return processStartTicks(pid, "/proc"); }

}  // namespace varnel::platform
