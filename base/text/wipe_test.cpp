#include "base/text/wipe.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

TEST(WipeText, ClearsTheString) {
  std::string text = "hunter2";
  wipeText(text);
  EXPECT_TRUE(text.empty());
}

// A short password lives in the buffer inside the string object, and moving it out copies
// the bytes and leaves them there: the wipe must reach them although the size is now 0.
TEST(WipeText, ReachesWhatAMoveLeftBehind) {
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
}  // namespace varnel::base::text
