/*
 * Builds errors from either a failed call with its errno or a message, renders them as text, and
 * aborts the process for a failed MUST.
 */
#include "base/result.h"

#include <cstdio>
#include <cstring>

namespace varnel::base {

Error Error::fromErrno(std::string_view call, int code) { return Error(std::string(call), code, {}); }

Error Error::fromMessage(std::string message) { return Error({}, 0, std::move(message)); }

std::string Error::text() const {
  // A message wins; with no call either, the text is empty.
  if (!message_.empty() || call_.empty()) return message_;
  std::string out = call_;
  out += ": ";
  out += std::strerror(code_);
  return out;
}

namespace detail {
void mustFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "MUST failed: %s at %s:%d\n", expression, file, line);
  std::abort();
}
}  // namespace detail

}  // namespace varnel::base
