/*
 * Keeps one secret in a state file, reusing it across starts and replacing it when its length is
 * wrong. Comparison goes through the hash helpers of Pairing.
 */
#include "node/kit/access/admin_secret.h"

#include "base/text/hex.h"
#include "base/text/whitespace.h"
#include "node/kit/access/pairing.h"
#include "platform/instance/state_files.h"
#include "platform/secure_random.h"

namespace varnel::kit {

std::optional<std::string> AdminSecret::load(const std::filesystem::path& dataDirectory) {
  auto read = platform::readStateFile(dataDirectory / fileName);
  if (read.isError() || !read.value()) return std::nullopt;
  return std::string(base::text::trimmingWhitespaceAndNewlines(*read.value()));
}

base::Result<std::string> AdminSecret::loadOrCreate(const std::filesystem::path& dataDirectory) {
  // Only the length is checked after trimming, not that the characters are hex digits.
  if (auto existing = load(dataDirectory); existing && existing->size() == 64) return *existing;
  // The folder must exist before the file can be put in it.
  TRY(platform::createPrivateDirectory(dataDirectory));
  const std::string secret = base::text::hexEncoded(platform::secureRandomBytes(32));
  TRY(base::requireReplaced(platform::replaceStateFile(dataDirectory / fileName, secret, platform::FileSecrecy::OwnerOnly)));
  return secret;
}

bool AdminSecret::matches(std::string_view presented, std::string_view expected) {
  // Both hashes are 64 characters long, so the length check in constantTimeEqual never ends the
  // comparison early.
  return Pairing::constantTimeEqual(Pairing::hash(presented), Pairing::hash(expected));
}

}  // namespace varnel::kit
