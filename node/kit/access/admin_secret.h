#pragma once
// AdminSecret: the random secret in `admin.secret` of the data folder that programs of
// the same user on this machine (the node's own short commands, the desktop app) send in
// `X-Varnel-Admin` to reach the admin routes.
//
//   auto secret = AdminSecret::loadOrCreate(dataDir);     // at start-up
//   AdminSecret::matches(header, secret.value());           // constant time
//
// The file is 0600 in a 0700 folder: whoever can read it can drive the node.
//
// Thread safety: no state; `matches` may be called from any thread. The file calls block.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::kit {

struct AdminSecret {
  static constexpr const char* fileName = "admin.secret";

  // The stored secret when it reads as 64 characters; otherwise a new one (64 lower-case
  // hex digits of 32 random bytes) written atomically. Fails when the folder or file
  // cannot be created.
  static base::Result<std::string> loadOrCreate(const std::filesystem::path& dataDirectory);
  // The trimmed file text, or nothing when it cannot be read.
  static std::optional<std::string> load(const std::filesystem::path& dataDirectory);
  // Hashes both and compares the hashes in constant time.
  static bool matches(std::string_view presented, std::string_view expected);
};

}  // namespace varnel::kit
