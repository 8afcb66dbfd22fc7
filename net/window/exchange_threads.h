#pragma once
// startExchange: runs one proxied request or tunnel on a thread of its own, reusing a thread
// an earlier exchange has left idle. A fresh thread waits a scheduler slice behind the
// running ones before its first instruction (several milliseconds on a loaded PC, once on
// each PC a request crosses), while a waiting thread that is woken runs at once.
//
//   if (startExchange([=] { serve(connection); }).isError()) refuse(connection);
//
// A thread that finishes its exchange waits up to 30 s for the next one and then ends; at
// most 16 wait at once, so the threads left behind by 100 closed tunnels do not stay.
//
// Thread safety: thread-safe; never blocks on the exchange.

#include <cstddef>

#include "base/async/job.h"
#include "base/result.h"

namespace varnel::net {

// Fails (the job dropped unrun) when no idle thread waits and no new thread can be made.
[[nodiscard]] base::Result<void> startExchange(base::Job job);

// How many threads wait for an exchange now.
std::size_t idleExchangeThreads();

}  // namespace varnel::net
