/*
 * Checks the life of a secret from construction to a repeated wipe, and that streaming it gives
 * the fixed placeholder instead of the content.
 */
#include "platform/power/secret_bytes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

TEST(SecretBytes, HoldsTheBytesUntilWipedAndNeverShowsThem) {
  SecretBytes secret("비밀 pass");
  // The count is in bytes, not characters: in UTF-8 the two Korean letters take 3 bytes each, so
  // the text has 11.
  EXPECT_EQ(secret.count(), std::string("비밀 pass").size());
  std::string seen;
  secret.read([&](std::span<const std::uint8_t> bytes) { seen.assign(bytes.begin(), bytes.end()); });
  EXPECT_EQ(seen, "비밀 pass");
  std::ostringstream printed;
  printed << secret;
  EXPECT_EQ(printed.str(), "SecretBytes(\u2026)");

  secret.wipe();
  EXPECT_EQ(secret.count(), 0u);
  secret.wipe();  // a second wipe does nothing
  EXPECT_EQ(secret.count(), 0u);
  // The callback still runs after a wipe, with an empty span.
  secret.read([&](std::span<const std::uint8_t> bytes) { EXPECT_TRUE(bytes.empty()); });
}

TEST(SecretBytes, AnEmptyTextHoldsNothing) {
  SecretBytes secret("");
  EXPECT_EQ(secret.count(), 0u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
