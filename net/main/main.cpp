// varnel-net: the network helper program. Everything but the process entry lives in the
// net libraries, so the commands can be run in tests.
#include <string>
#include <vector>

#include "net/cmd/net_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return varnel::net::runNet(arguments, varnel::net::NetIO::standard());
}
