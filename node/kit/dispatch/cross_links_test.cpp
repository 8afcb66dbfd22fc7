#include "node/kit/dispatch/cross_links.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/async/manual_executor.h"
#include "node/kit/session/publish_schedule.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

struct Recorder : Publisher {
  std::vector<PublishMarks> sent;
  void publish(const PublishMarks& marks) override { sent.push_back(marks); }
};

// Each area's word sets its marks on the schedule (a card goes out at once) while the owner
// stands, and none once it went.
TEST(CrossMarks, EachWordMarksWhatItChangesWhileTheOwnerStands) {
  const auto session = base::Uuid::random();
  struct Case {
    const char* what;
    std::function<void(CrossMarks&)> tell;
    PublishMarks pending;  // left for the next publish
    PublishMarks sent;     // published at once (empty: nothing)
  };
  const std::vector<Case> cases = {
      {"a share changed", [&](CrossMarks& m) { m.sharesChanged(session); },
       {.state = true, .details = {session}}, {}},
      {"a caller's children changed", [&](CrossMarks& m) { m.childrenChanged(session); },
       {.details = {session}}, {}},
      {"the state changed", [](CrossMarks& m) { m.stateChanged(); }, {.state = true}, {}},
      {"a caller's cards changed", [&](CrossMarks& m) { m.cardsChanged(session); }, {},
       {.state = true, .chats = {session}, .details = {session}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    PublishSchedule schedule{executor};
    auto recorder = std::make_shared<Recorder>();
    schedule.setPublisher(recorder);
    auto owner = std::make_shared<int>(0);
    CrossMarks marks(owner, schedule);
    c.tell(marks);
    EXPECT_EQ(schedule.pending(), c.pending);
    if (c.sent.empty()) {
      EXPECT_TRUE(recorder->sent.empty());
    } else {
      ASSERT_EQ(recorder->sent.size(), 1u);
      EXPECT_EQ(recorder->sent[0], c.sent);
    }
    schedule.publishNow();
    recorder->sent.clear();
    owner.reset();
    c.tell(marks);
    EXPECT_TRUE(schedule.pending().empty());
    EXPECT_TRUE(recorder->sent.empty());
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
