#pragma once
// Hang records: evidence of a node that lives but has not answered, kept before it is
// stopped so that a fresh node can take its place.
//
//   std::string result = recordHungNode(locations);   // "기록 <path>, 멈추라고 알려 끝났어요"
//
// 1. The pid of the node's files; "node.pid가 없어 끄지 못했어요" without one. A pidfd is
//    opened for it ("노드(PID n)를 열지 못했어요: <error>"), and only then is it checked to
//    be this user's `varnel-node` ("PID n가 노드가 아니라 건드리지 않았어요": neither
//    recorded nor stopped). Everything after goes through that pidfd or that checked pid.
// 2. The record "varnel-node-YYYYMMDD-HHMMSSZ-<pid>.hang" (UTC) in the data folder's
//    "crash" folder, made private: each thread's id, name, state and kernel wait channel
//    from /proc (read first, before a debugger stops them), then the threads' backtraces
//    by `gdb -batch` (given 30 s). Before it is written the folder keeps only the two
//    newest records of the node's (".crash") and of these (".hang"), by name; other files
//    stay. "기록 <path>", or "기록을 쓰지 못했어요 (<error>)" with no file left behind.
// 3. The stop: SIGTERM and SIGCONT (a stopped node gets its TERM), through the pidfd;
//    "멈추라고 알려 끝났어요" when it ends within 15 s, else SIGKILL and "강제로 끝냈어요"
//    when it ends within 5 s, else "끝내지 못했어요".
// The result is "<record text>, <stop text>".
//
// Threading contract: no shared state; blocks for up to about 50 s: the watchdog thread.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/async/clock.h"
#include "desktop/local_node/node_files.h"

namespace varnel::desktop {

struct HangWaits {
  std::chrono::milliseconds debugger{30000};
  std::chrono::milliseconds afterTerm{15000};
  std::chrono::milliseconds afterKill{5000};
};

// "varnel-node-20250302-090507Z-4242.hang".
std::string hangRecordName(base::Clock::WallTime at, int pid);
// Deletes all but the `keep` newest records (".crash" and ".hang" named "varnel-node-...").
void pruneNodeRecords(const std::filesystem::path& crashFolder, std::size_t keep);

std::string recordHungNode(const NodeLocations& locations, const HangWaits& waits = {});

}  // namespace varnel::desktop
