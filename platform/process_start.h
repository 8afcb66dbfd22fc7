#pragma once
// Process start ticks: when a process started, as the kernel counts it (clock
// ticks since boot, field 22 of /proc/<pid>/stat). Claude Code writes this value
// into its per-process session records; comparing it with the live process's
// value tells a record of a process from one of a later process that reuses
// the pid.
//
//   auto ticks = platform::processStartTicks(getpid());   // Result<uint64_t>
//
// Failures: "open"/"pread" with errno when the process does not exist (ENOENT)
// or cannot be read; a message when the stat line cannot be read.
//
// Thread safety: stateless; reads procfs on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::platform {

base::Result<std::uint64_t> processStartTicks(int pid);
// The same under another procfs root (tests).
base::Result<std::uint64_t> processStartTicks(int pid, const std::string& procRoot);
// Field 22 of one /proc/<pid>/stat line; the command name (field 2, in
// parentheses) may hold spaces and parentheses itself.
base::Result<std::uint64_t> startTicksFromStatLine(std::string_view line);

}  // namespace varnel::platform
