#pragma once
// The open-file limit of the node process. The node holds a descriptor for every connection
// (up to the HTTP server's connection cap of 16384), terminal and child pipe, while login
// sessions usually start processes with a soft limit of 1024; the hard limit is what the
// administrator allows, and an unprivileged process may raise its soft limit up to it.
//
//   auto limit = raiseOpenFileLimit();   // at start-up, before the server opens sockets
//
// Thread safety: changes the process-wide limit; call once at start-up.

#include <sys/resource.h>

#include "base/result.h"

namespace varnel::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process maximum,
// fs/nr_open, when the hard limit is unlimited). Returns the soft limit now in force; fails
// with "getrlimit" or "setrlimit" and changes nothing then.
base::Result<rlim_t> raiseOpenFileLimit();

}  // namespace varnel::platform
