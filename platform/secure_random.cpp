#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnel::platform {

std::string secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::uint32_t secureRandomBelow(std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Reject the top sliver that would make low values more likely.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::string bytes = secureRandomBytes(4);
    std::uint32_t value;
    std::memcpy(&value, bytes.data(), 4);
    if (value < limit) return value % bound;
  }
}

}  // namespace varnel::platform
