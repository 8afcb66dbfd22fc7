// power_helper_probe: the power setup's helper on a fixture tree, for the tests (the real
// `varnel-node power-helper` always works on "/").
//
//   power_helper_probe ROOT ETHTOOL     reads the frames on standard input, writes the
//                                       helper's lines; elevated when run as root
//
// Exit codes: those of PowerHelper::run; 2 bad usage.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "node/core/power/power_helper.h"
#include "platform/process/process_spawner.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto spawner = varnel::platform::ProcessSpawner::create();
  if (spawner.isError()) return 2;
  varnel::core::PowerHelper::Environment environment{.root = argv[1],
                                                     .ethtool = argv[2],
                                                     .spawner = spawner.value().get(),
                                                     .elevated = ::geteuid() == 0};
  return varnel::core::PowerHelper::run(
      0,
      [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      },
      environment);
}
