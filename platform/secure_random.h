#pragma once
// Secure random bytes from the kernel (getrandom(2)), for tokens, codes and secrets.
//
//   std::string key = varnel::platform::secureRandomBytes(32);
//
// Thread safety: thread-safe; no state. Blocks only until the kernel's pool is seeded
// at boot.

#include <cstdint>
#include <string>

namespace varnel::platform {

// `count` bytes from the kernel's secure source. Aborts when the kernel refuses (a
// secret made from anything weaker must never be handed out).
std::string secureRandomBytes(std::size_t count);

// A uniform integer in [0, bound) from the secure source, without modulo bias.
std::uint32_t secureRandomBelow(std::uint32_t bound);

}  // namespace varnel::platform
