// varnel-net: the network helper program. Everything but the process entry lives in the
// net libraries, so the commands can be run in tests.
#include <string>
#include <vector>

#include "net/cmd/net_main.h"
#include "platform/heap_policy.h"

int main(int argc, char** argv) {
  // The relay and its agent move messages of up to 32 MiB through fresh buffers at each hop.
  varnel::platform::keepLargeBuffersInHeap();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return varnel::net::runNet(arguments, varnel::net::NetIO::standard());
}
