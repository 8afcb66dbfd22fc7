#pragma once
// CrashRecord: when the node dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS), a crash record is written into "<data folder>/crash" and one
// line naming the signal and the record goes to standard error; then the signal is raised
// again with its previous disposition, so the process still dies by that signal and the
// kernel's core dump (when enabled) still happens.
//
// The handler runs on an alternate signal stack (a stack overflow can still be recorded)
// and does only async-signal-safe work: it notes the signal, the fault address and a
// backtrace, then wakes a writer thread started in advance, which writes the record
// (signal, address, thread, backtrace, memory map) and answers. Only the first crashing
// thread records; others wait for it (at most 30 s each). At most 3 records are kept:
// arming prunes the folder to the 2 newest before this run may add one.
//
//   CrashRecord::install(paths.dataDirectory, clock.wallNow());
//
// Signal dispositions are process-wide, so this is the one piece of process-wide state of
// the node; install() arms it once (later calls only prune).
//
// Threading contract: install() and prepareThread() may be called from any thread;
// prepareThread() gives the calling thread its own alternate stack (install() does it for
// its caller).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/clock.h"

namespace varnel::platform {

class CrashRecord {
 public:
  static constexpr std::string_view folderName = "crash";

  // "varnel-node-YYYYMMDD-HHMMSSZ-<pid>.crash" (UTC).
  static std::string fileName(base::Clock::WallTime armedAt, int pid);
  // Keeps the `keep - 1` newest records (by name) and deletes older ones; other files are
  // left alone. Failures are ignored.
  static void prune(const std::filesystem::path& folder, int keep);
  // "ERROR 노드가 처리되지 않은 예외 0x0000000B로 끝나요. 덤프: <path>" (the signal number
  // in 8 hex digits), or "...로 끝나요. 덤프를 쓰지 못했어요: <path>" when not written.
  static std::string logLine(int signal, std::string_view path, bool written);

  // Arms crash records for this process. Returns false when it could not arm (the folder
  // cannot be made, no pipe or thread); start-up goes on without them.
  static bool install(const std::filesystem::path& dataDirectory, base::Clock::WallTime now);
  // Gives the calling thread an alternate signal stack.
  static void prepareThread();
  // Dies of SIGSEGV by writing to a page that may not be touched (the `crash-check` command).
  [[noreturn]] static void crashOnPurpose();
};

}  // namespace varnel::platform
