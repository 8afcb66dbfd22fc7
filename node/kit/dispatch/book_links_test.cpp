// What the device network's records tell the node (RecordsForNode) over a real books desk and
// a real push decision, with the node's own part recorded: the push baseline starts again only
// when a remembered sign-in comes or goes, and a sign-in that comes or goes marks the state and
// starts the tick.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/test_books.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/dispatch/book_links.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// The node's part: what it was asked.
class RecordedNode final : public NodeForBooks {
 public:
  std::vector<bool> restarts;  // the setting each restart of the push baseline was given
  int marks = 0;
  int ticks = 0;

  void restartPushBaseline(PushDecision&, bool on) override { restarts.push_back(on); }
  std::optional<wire::WireSessionDetail> detail(const base::Uuid&) override { return std::nullopt; }
  void markState() override { ++marks; }
  void ensureTicking() override { ++ticks; }
  void noteWork(const std::function<std::string()>&, base::Clock::SteadyTime) override {}
};

wire::WireNet signedIn(std::optional<bool> remembered) {
  wire::WireNet record = wire::WireNet::off();
  record.account = wire::WireNet::Account{.email = "me@example.com", .remembered = remembered};
  return record;
}

struct RecordsFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  testing::TestHub sessions{clock, folder.path()};
  ClientHub clients;
  testing::TestBooks books{sessions, clients, clock};
  std::shared_ptr<BooksDesk> desk;
  std::shared_ptr<PushDecision> push = std::make_shared<PushDecision>(PushDecision::Services{
      .log = {},
      .enqueue = [](std::vector<PushEvent>) {},
      .shares = [](const PushEvent&) { return std::vector<PushDecision::ShareEntry>{}; }});
  std::shared_ptr<RecordedNode> node = std::make_shared<RecordedNode>();

  RecordsFixture() {
    fs::create_directories(folder.path() / "data");
    sessions.make();
    desk = books.make();
  }
  ~RecordsFixture() {
    sessions.end([&] { desk.reset(); });
  }
  void see(RecordsForNode& records, const wire::WireNet& record) {
    base::blocking(sessions.executor, [&] { records.seen(record); });
  }
};

TEST(BookLinksTest, PushBaselineStartsAgainOnlyWhenARememberedSignInComesOrGoes) {
  RecordsFixture fixture;
  RecordsForNode records(fixture.node, fixture.push, fixture.desk);
  struct Step {
    const char* name;
    wire::WireNet record;
    bool signedIn;
    std::size_t restarts;
  };
  const std::vector<Step> steps = {
      {"signed out from the start", wire::WireNet::off(), false, 0},
      {"a remembered sign-in", signedIn(true), true, 1},
      {"the same again", signedIn(true), true, 1},
      {"a sign-in not remembered", signedIn(std::nullopt), false, 2},
      {"signed out", wire::WireNet::off(), false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fixture.see(records, step.record);
    EXPECT_EQ(fixture.push->signedIn(), step.signedIn);
    EXPECT_EQ(fixture.node->restarts.size(), step.restarts);
  }
  // Each restart takes the setting as the books keep it (on by default).
  EXPECT_EQ(fixture.node->restarts, (std::vector<bool>{true, true}));
  // Records alone never mark the state: a sign-in that came or went does.
  EXPECT_EQ(fixture.node->marks, 0);
}

TEST(BookLinksTest, WithTheBooksGoneTheSignInIsFollowedWithoutARestart) {
  RecordsFixture fixture;
  RecordsForNode records(fixture.node, fixture.push, std::weak_ptr<BooksDesk>());
  fixture.see(records, signedIn(true));
  EXPECT_TRUE(fixture.push->signedIn());
  EXPECT_TRUE(fixture.node->restarts.empty());
}

TEST(BookLinksTest, ASignInThatComesOrGoesMarksTheStateAndStartsTheTick) {
  RecordsFixture fixture;
  RecordsForNode records(fixture.node, fixture.push, fixture.desk);
  base::blocking(fixture.sessions.executor, [&] { records.accountCameOrWent(); });
  EXPECT_EQ(fixture.node->marks, 1);
  EXPECT_EQ(fixture.node->ticks, 1);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
