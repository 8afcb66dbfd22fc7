#pragma once
// The `varnel-net` program's entry: picks the command from the first argument, runs it and
// gives back the exit code (0 success, 1 failure, 2 usage error or unknown command).
//
//   int code = runNet({"version"}, NetIO::standard());   // prints "varnel-net 1.30.0"
//
// Thread safety: runs on the calling thread; a command may start threads of its own and
// ends them before it returns.

#include <string>
#include <vector>

#include "net/reporter.h"

namespace varnel::net {

inline constexpr const char* kNetVersion = "1.30.0";

// `arguments` are those after the program name.
int runNet(const std::vector<std::string>& arguments, const NetIO& io);

// The Korean usage block, listing the commands this build has.
std::string netUsage();

}  // namespace varnel::net
