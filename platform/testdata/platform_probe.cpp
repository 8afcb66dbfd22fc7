// platform_probe: a second process for the platform tests.
//
//   platform_probe spawn-child            starts `sleep 1000` through a ProcessSpawner,
//                                         prints its pid, then waits to be killed
//   platform_probe hold-lock DIR          takes the node lock of DIR: prints "held" and
//                                         waits to be killed, or prints "refused"
//   platform_probe crash DIR              arms crash records for DIR and crashes
//   platform_probe overflow DIR           the same, by overflowing the stack
//   platform_probe wake-send SOURCE HOST PORT...
//                                         sends one 102-byte magic packet (MAC
//                                         02:00:00:00:00:01) per triple through
//                                         UDPBroadcast; prints "sent" or the failure
//
// Exit codes: 0 done, 2 bad usage, 3 the operation failed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include <sys/resource.h>

#include <chrono>

#include "platform/instance/crash_record.h"
#include "platform/instance/node_lock.h"
#include "platform/power/udp_broadcast.h"
#include "platform/process/process_spawner.h"

namespace {

using namespace varnel::platform;

int spawnChild() {
  auto spawner = ProcessSpawner::create();
  if (spawner.isError()) return 3;
  auto child = spawner.value()->launch({.program = "sleep", .arguments = {"1000"}});
  if (child.isError()) return 3;
  std::printf("%d\n", child.value().pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

int wakeSend(int count, char** triples) {
  std::vector<std::uint8_t> payload(6, 0xFF);
  for (int i = 0; i < 16; ++i) payload.insert(payload.end(), {0x02, 0, 0, 0, 0, 0x01});
  std::vector<WakeDatagram> datagrams;
  for (int i = 0; i + 2 < count; i += 3) {
    datagrams.push_back({.payload = payload,
                         .host = triples[i + 1],
                         .port = static_cast<std::uint16_t>(std::atoi(triples[i + 2])),
                         .source = std::string(triples[i])});
  }
  auto failure = UDPBroadcast::send(datagrams);
  std::printf("%s\n", failure ? failure->c_str() : "sent");
  return failure ? 3 : 0;
}

int holdLock(const char* folder) {
  auto lock = NodeLock::acquire(folder);
  if (lock.isError()) return 3;
  std::printf(lock.value() ? "held\n" : "refused\n");
  std::fflush(stdout);
  if (!lock.value()) return 0;
  for (;;) ::pause();
}

// Recurses until the stack runs out; the check on `limit` (never reached) keeps the
// compiler from calling it infinite, the volatile buffer from making it a loop.
int recurse(int depth, int limit) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth == limit) return pad[0];
  return recurse(depth + 1, limit) + pad[0];
}

int crash(const char* folder, bool overflow) {
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // the test checks the record, not a core file
  if (!CrashRecord::install(folder, std::chrono::system_clock::now())) return 3;
  if (overflow) return recurse(0, -1);
  CrashRecord::crashOnPurpose();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "spawn-child") return spawnChild();
  if (command == "hold-lock" && argc == 3) return holdLock(argv[2]);
  if (command == "crash" && argc == 3) return crash(argv[2], false);
  if (command == "overflow" && argc == 3) return crash(argv[2], true);
  if (command == "wake-send" && argc >= 5) return wakeSend(argc - 2, argv + 2);
  return 2;
}
