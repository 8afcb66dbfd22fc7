// varnel-net: the network helper program. Everything but the process entry lives in the
// net libraries, so the commands can be run in tests.
#include <malloc.h>

#include <string>
#include <vector>

#include "net/cmd/net_main.h"
#include "platform/heap_policy.h"

int main(int argc, char** argv) {
  // The relay and its agent move messages of up to 32 MiB through fresh buffers at each hop.
  varnel::platform::keepLargeBuffersInHeap();
  // Every tunnel and proxied request runs on a thread of its own, and each thread took an
  // allocator arena that kept its freed 64 KiB read buffer: 100 open tunnels left about
  // 116 arenas of 132 KiB each (8 MiB). Two arenas share those buffers between threads.
  ::mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return varnel::net::runNet(arguments, varnel::net::NetIO::standard());
}
