#include "node/kit/settings/node_notices.h"

#include <gtest/gtest.h>

#include "node/wire/state/session_key.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireDisplay;
using wire::WireSession;
using wire::WireState;
using State = WireDisplay::State;

const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
const base::Uuid kOne = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kTwo = *base::Uuid::parse("A1000000-0000-4000-8000-000000000002");

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(2'000'000 + seconds); }

WireState stateOf(State one, State two) {
  WireState state{.nodeID = kNode, .nodeName = "PC"};
  state.workspaces = {wire::WireWorkspace{
      .id = kNode, .name = "app", .folderPath = "/w/app",
      .sessions = {WireSession{.id = kOne, .title = "a", .display = {.state = one}},
                   WireSession{.id = kTwo, .title = "b", .display = {.state = two}}}}};
  return state;
}

// The push subsystem's stand-in: records what it was handed.
struct RecordingPush final : PushHandOff {
  std::vector<std::vector<PushEvent>> enqueued;
  std::vector<std::string> cleared;
  void enqueue(std::vector<PushEvent> events) override { enqueued.push_back(std::move(events)); }
  void sendPushSeen(const base::Uuid& node, const std::string& id) override {
    EXPECT_EQ(node, kNode);
    cleared.push_back(id);
  }
};

class NodeNoticesTest : public ::testing::Test {
 protected:
  NoticeBook::SessionQuestion no() const {
    return [](const base::Uuid&) { return false; };
  }
  NodeNotices::Raised update(State one, State two, double t, PushState push = kOn) {
    return notices_.update(stateOf(one, two), at(t), mutes_, no(),
                           [this](const base::Uuid& id) { return watched_.contains(id); }, push);
  }
  static constexpr PushState kOn{.notificationsOn = true, .signedIn = true};
  static constexpr PushState kOff{.notificationsOn = false, .signedIn = true};

  std::vector<std::string> lines_;
  RecordingPush push_;
  SessionMutes mutes_;
  std::set<base::Uuid> watched_;
  NodeNotices notices_{kNode, NoticeTiming{},
                       platform::LogLines{[this](platform::LogLevel, const std::string& m) {
                         lines_.push_back(m);
                       }},
                       push_};
};

TEST_F(NodeNoticesTest, AMutedSessionSendsNoNotice) {
  mutes_.setOwner(wire::SessionKey::session(kOne), true);
  update(State::Working, State::Working, 0);
  auto raised = update(State::Finished, State::Finished, 1);
  ASSERT_EQ(raised.created.size(), 1u);
  EXPECT_EQ(raised.created[0].session, kTwo);
  EXPECT_FALSE(notices_.book().open().contains(kOne));
  EXPECT_TRUE(notices_.book().live().empty());
}

TEST_F(NodeNoticesTest, SeenPushedNoticesAreClearedOnPhones) {
  update(State::Working, State::Working, 0);
  auto raised = update(State::Finished, State::Working, 1);
  notices_.book().route(
      {PushEvent{.node = kNode, .kind = wire::WireNotice::Kind::Finished, .session = kOne}},
      raised.created, std::nullopt, at(1));
  EXPECT_TRUE(notices_.seen(raised.created[0].id, SeenBy::OtherPC, at(2), kOn));
  EXPECT_EQ(push_.cleared, std::vector<std::string>{raised.created[0].id});
  EXPECT_EQ(lines_.back(), "폰 알림을 지우게 해요 (다른 기기 화면이 확인함)");
  EXPECT_FALSE(notices_.seen(raised.created[0].id, SeenBy::ThisPC, at(3), kOn));

  // Pushes off: the book still records the push, but no clearing is asked for.
  auto again = update(State::Working, State::Finished, 4);
  notices_.book().route(
      {PushEvent{.node = kNode, .kind = wire::WireNotice::Kind::Finished, .session = kTwo}},
      again.created, std::nullopt, at(4));
  EXPECT_TRUE(notices_.seen(again.created[0].id, SeenBy::ThisPC, at(5), kOff));
  EXPECT_EQ(push_.cleared.size(), 1u);
}

TEST_F(NodeNoticesTest, HeldPushesAreReleasedOnlyWhilePushesAreOn) {
  update(State::Working, State::Working, 0);
  auto raised = update(State::Finished, State::Finished, 1);
  std::vector<PushEvent> events;
  for (const auto& notice : raised.created) {
    events.push_back(PushEvent{.node = kNode, .kind = notice.kind, .session = notice.session,
                               .sequence = static_cast<std::int64_t>(events.size())});
  }
  notices_.book().route(events, raised.created, 30.0, at(1));
  // One is seen first: its held push is dropped, with the reason logged.
  EXPECT_TRUE(notices_.seen(raised.created[1].id, SeenBy::ThisPC, at(2), kOn));
  EXPECT_EQ(lines_.back(), "늦춘 푸시를 보내지 않아요: 확인했어요 (화면이 확인함)");
  EXPECT_FALSE(notices_.tick(at(31), {}, kOff));
  EXPECT_TRUE(push_.enqueued.empty()) << "released while pushes are off: dropped";

  update(State::Working, State::Working, 40);
  auto next = update(State::Finished, State::Working, 41);
  notices_.book().route({PushEvent{.node = kNode, .kind = wire::WireNotice::Kind::Finished,
                                   .session = kOne, .sequence = 5}},
                        next.created, 30.0, at(41));
  notices_.tick(at(71), {}, kOn);
  ASSERT_EQ(push_.enqueued.size(), 1u);
  EXPECT_EQ(push_.enqueued[0].size(), 1u);
  EXPECT_EQ(lines_.back(), "늦춘 푸시를 보내요: 확인하지 않았어요 (1개)");
}

TEST_F(NodeNoticesTest, WatchedAndMutedNoticesEnd) {
  watched_ = {kTwo};
  update(State::Working, State::Working, 0);
  auto raised = update(State::Finished, State::Finished, 1);
  ASSERT_EQ(raised.created.size(), 2u);
  EXPECT_EQ(lines_.back(), "알림을 확인함으로 내요: 그 세션을 보고 있는 화면이 있어요 (finished, A1000000)");
  ASSERT_TRUE(notices_.book().open().contains(kOne));

  mutes_.setOwner(wire::SessionKey::session(kOne), true);
  notices_.closeMuted(mutes_, at(2), kOn);
  EXPECT_TRUE(notices_.book().open().empty());
  EXPECT_TRUE(notices_.book().seen().contains(raised.created[0].id));
}

}  // namespace
}  // namespace varnel::kit
