#pragma once
// The guard nebula runs under: `varnel-net nebula-guard <nebula> <its arguments…>`, an
// internal command `join` starts in nebula's place.
//
// nebula is installed with a file capability, and an exec that gains capabilities clears
// the parent-death signal its start set, so a `join` that is killed (SIGKILL, a crash)
// would leave nebula holding the TUN device and the mesh address. The guard has no file
// capability: it clears its own parent-death signal first (it must outlive `join` to end
// nebula), starts nebula as its child and watches its standard input, a pipe only `join`
// holds the writing end of. End of file there (join gone, however it went) ends nebula:
// SIGTERM, then SIGKILL after kGuardGrace. The signals `join` sends it (SIGTERM to stop,
// SIGHUP to reload) go on to nebula, and it exits the way nebula did (the same code, or
// the same signal), so `join` supervises it as it would nebula itself. nebula's output is
// the guard's, `join`'s pipe.
//
// Threading contract: runNebulaGuard blocks its caller until nebula has ended; it is the
// whole of the process it runs in.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::net {

inline constexpr std::string_view kNebulaGuardCommand = "nebula-guard";
// Less than the 5 s `join` gives its child before its SIGKILL, so the guard kills a nebula
// that ignores SIGTERM before it is killed itself.
inline constexpr std::chrono::milliseconds kGuardGrace{4000};

// `arguments`: nebula's program, then its arguments. Returns the exit code; a nebula
// ended by a signal ends the guard by the same signal.
int runNebulaGuard(const std::vector<std::string>& arguments);

}  // namespace varnel::net
