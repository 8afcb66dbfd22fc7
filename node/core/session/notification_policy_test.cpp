/*
 * Checks the notice policy as a table of display changes with the exact notice expected, then
 * checks the length limit of the body separately. Since `notice` is pure, the cases share no state
 * and their order does not matter.
 */
#include "node/core/session/notification_policy.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using D = SessionDisplay;

TEST(NotificationPolicy, Notice) {
  // The texts are spelled out instead of taken from the header's constants, so a change to either
  // constant fails here.
  const UserNotice permission{.title = "app", .body = "승인을 기다리고 있어요"};
  const UserNotice finished{.title = "app", .body = "작업을 마쳤어요"};
  struct Case {
    const char* name;
    SessionDisplay from;
    SessionDisplay to;
    bool appIsActive;
    std::optional<std::string> lastMessage;
    std::optional<UserNotice> expected;
  };
  // In "finished with message" the heading line is passed over, the bold marks are stripped and
  // the third line is dropped, which leaves "All tests pass."; a reply that is only a code block
  // yields no preview, so the fixed body is expected.
  const Case cases[] = {
      {"permission asked", D::Working{}, D::AwaitingPermission{.count = 1}, false, std::nullopt,
       permission},
      {"permission while finished", D::Finished{}, D::AwaitingPermission{.count = 2}, false, "done",
       permission},
      {"app in front", D::Working{}, D::AwaitingPermission{.count = 1}, true, std::nullopt,
       std::nullopt},
      {"count changes", D::AwaitingPermission{.count = 1}, D::AwaitingPermission{.count = 2}, false,
       std::nullopt, std::nullopt},
      {"finished without message", D::Working{}, D::Finished{}, false, std::nullopt, finished},
      {"finished with only a code block", D::Working{}, D::Finished{}, false, "```\nx\n```",
       finished},
      {"finished with message", D::AwaitingPermission{.count = 1}, D::Finished{}, false,
       "# Result\nAll **tests** pass.\nMore.",
       UserNotice{.title = "app", .body = "All tests pass."}},
      {"finished again", D::Finished{}, D::Finished{}, false, "x", std::nullopt},
      {"finished with app in front", D::Working{}, D::Finished{}, true, "x", std::nullopt},
      {"into working", D::Idle{}, D::Working{}, false, std::nullopt, std::nullopt},
      {"into idle", D::Finished{}, D::Idle{}, false, std::nullopt, std::nullopt},
      {"into exited", D::Working{}, D::Exited{.code = 1}, false, "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `lastMessage` is owned by the case and passed as a view, which stays valid because the case
    // outlives the call.
    EXPECT_EQ(NotificationPolicy::notice("app", c.from, c.to, c.appIsActive, c.lastMessage),
              c.expected);
  }
}

TEST(NotificationPolicy, FinishedBodyIsCutAt120Characters) {
  const std::string longReply(130, 'x');
  const auto notice =
      NotificationPolicy::notice("app", D::Working{}, D::Finished{}, false, longReply);
  ASSERT_TRUE(notice.has_value());
  // The limit does not count the ellipsis: 130 characters are cut to 120 and the mark is added
  // after them, giving 121.
  EXPECT_EQ(notice->body, std::string(120, 'x') + "…");
}

}  // namespace
}  // namespace varnel::core
