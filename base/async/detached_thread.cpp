/*
 * Passes a heap-allocated name and closure to a detached pthread, which becomes their owner only
 * once pthread_create has succeeded.
 */
#include "base/async/detached_thread.h"

#include <pthread.h>

#include <memory>
#include <string>

namespace varnel::base {

namespace {
struct Body {
  std::string name;
  Job run;
};

void* threadMain(void* argument) {
  // Owning the body here destroys the closure's captures on this thread, after run() returns.
  std::unique_ptr<Body> body(static_cast<Body*>(argument));
  if (!body->name.empty()) pthread_setname_np(pthread_self(), body->name.c_str());
  body->run();
  return nullptr;
}
}  // namespace

Result<void> DetachedThread::start(std::string_view name, Job body) {
  // Linux refuses thread names over 15 bytes plus the terminator, so "blocking-worker-12" is cut
  // to "blocking-worker".
  auto owned = std::make_unique<Body>(Body{std::string(name.substr(0, 15)), std::move(body)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int code = pthread_create(&thread, &attributes, threadMain, owned.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return Error::fromErrno("pthread_create", code);
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace varnel::base
