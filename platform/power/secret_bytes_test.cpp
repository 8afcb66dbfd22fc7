#include "platform/power/secret_bytes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

TEST(SecretBytes, HoldsTheBytesUntilWipedAndNeverShowsThem) {
  SecretBytes secret("비밀 pass");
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
  secret.read([&](std::span<const std::uint8_t> bytes) { EXPECT_TRUE(bytes.empty()); });
}

TEST(SecretBytes, AnEmptyTextHoldsNothing) {
  SecretBytes secret("");
  EXPECT_EQ(secret.count(), 0u);
}

TEST(SecretBytes, WipeTextClearsTheString) {
  std::string text = "hunter2";
  wipeText(text);
  EXPECT_TRUE(text.empty());
}

// A short password lives in the buffer inside the string object, and moving it out copies
// the bytes and leaves them there: the wipe must reach them although the size is now 0.
TEST(SecretBytes, WipeTextReachesWhatAMoveLeftBehind) {
  std::string source = "hunter2";
  ASSERT_LT(source.size(), source.capacity()) << "expected a short string held in place";
  const std::string taken = std::move(source);
  ASSERT_EQ(taken, "hunter2");
  const std::size_t room = source.capacity();
  wipeText(source);
  ASSERT_EQ(source.capacity(), room);
  const char* buffer = source.data();
  EXPECT_EQ(std::string_view(buffer, room), std::string(room, '\0'));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::platform
