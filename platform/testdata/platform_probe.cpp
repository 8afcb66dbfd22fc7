// platform_probe: a second process for the platform tests.
//
//   platform_probe spawn-child            starts `sleep 1000` through a ProcessSpawner,
//                                         prints its pid, then waits to be killed
//
// Exit codes: 0 done, 2 bad usage, 3 the operation failed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "spawn-child") return spawnChild();
  return 2;
}
