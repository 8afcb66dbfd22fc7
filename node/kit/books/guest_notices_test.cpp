// What share guests hear of the node's notices, through the books desk as the node runs it:
// owner states taken by the notice book and the push decision, the share book read from a
// "shares.json" in a temporary folder, guest clients in a real clients' registry on a
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "base/async/blocking.h"
#include "base/text/case_mapping.h"
#include "node/core/session/session_state.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/test_books.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/push/push_body.h"
#include "node/kit/session/test_hub.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/state/wire_state.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using State = wire::WireDisplay::State;
using Kind = wire::WireNotice::Kind;

const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
const base::Uuid kShared = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kAlone = *base::Uuid::parse("A0000000-0000-4000-8000-000000000002");
const std::string kReader = "c0ffee00-1111-2222-3333-444455556666";
const std::string kWriter = "c0ffee00-1111-2222-3333-777777777777";
const std::string kPaused = "c0ffee00-1111-2222-3333-888888888888";
const std::string kDeaf = "c0ffee00-1111-2222-3333-999999999999";  // muted the session

std::string entry(const std::string& account, const char* role, const char* state) {
  return R"({"account": ")" + account + R"(", "name": "손님", "email": "", "role": ")" + role +
         R"(", "state": ")" + state + R"(", "addedAt": "2025-03-01T09:30:00Z"})";
}

struct GuestNoticesFixture {
  testing::TestFolder folder;
  base::ManualClock clock;
  const fs::path home = folder.path() / "home";
  testing::TestHub sessions{clock, folder.path(), {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}};
  base::SerialExecutor& executor = sessions.executor;
  ClientHub clients;
  testing::TestBooks books{sessions, clients, clock};
  ShareBook shares;
  bool answerable = true;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<PushEvent> queued;
  std::vector<OwnerMuteChange> muteChanges;
  std::shared_ptr<PushDecision> push;
  std::shared_ptr<BooksDesk> desk;
  std::vector<std::shared_ptr<ClientConnection>> guests;

  // The session kShared with the entries given (kAlone is never shared).
  explicit GuestNoticesFixture(const std::vector<std::string>& entries) {
    fs::create_directories(home);
    std::string list;
    for (const std::string& one : entries) list += (list.empty() ? "" : ", ") + one;
    const fs::path file = folder.path() / "shares.json";
    std::ofstream(file) << R"({"sessions": {")" << kShared.text() << R"(": [)" << list << "]}}";
    shares = ShareDesk::load(file);
    sessions.make([this](SessionHub::Services& services) { services.claudePath = (folder.path() / "no-claude").string(); });
    push = std::make_shared<PushDecision>(PushDecision::Services{
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          std::lock_guard lock(mutex);
          lines.push_back(line);
        }},
        .enqueue = [this](std::vector<PushEvent> events) {
          std::lock_guard lock(mutex);
          queued.insert(queued.end(), events.begin(), events.end());
        },
        .shares = [this](const PushEvent& event) { return desk->pushShares(event); }});
    push->setSignedIn(true);
    books.push = push;
    books.shareBook = [this] { return &shares; };
    books.guestAnswerable = [this](const base::Uuid&) { return answerable; };
    books.ownerMuteChanged = [this](const OwnerMuteChange& change) { muteChanges.push_back(change); };
    desk = books.make();
    wire::WireNodeSettingsChange pushes;
    pushes.pushNotifications = true;
    base::blocking(executor, desk->changeSettings(pushes, nullptr));
  }
  ~GuestNoticesFixture() {
    sessions.end([&] {
      desk.reset();
      guests.clear();
    });
  }

  // One owner state through the books, as a publish builds it; what the owners are sent.
  wire::WireState see(State shared, State alone = State::Idle) {
    return base::blocking(executor, [&] {
      wire::WireState state{.nodeID = kNode, .nodeName = "작업실 PC"};
      state.workspaces = {wire::WireWorkspace{
          .id = kAlone,
          .name = "app",
          .folderPath = "/w/app",
          .sessions = {wire::WireSession{.id = kShared, .title = "공유한 세션", .display = {.state = shared}},
                       wire::WireSession{.id = kAlone, .title = "혼자 세션", .display = {.state = alone}}}}};
      desk->addBooks(state);
      return state;
    });
  }
  // A guest connection of the account, looking at the session attentively for longer than
  // the notices' dwell (or not looking at all).
  std::shared_ptr<ClientConnection> guest(const std::string& account, std::optional<base::Uuid> focus) {
    auto client = ClientConnection::create(std::make_shared<testing::RecordingSocket>(),
                                           ClientOrigin{.guest = ShareGuest{.account = account, .name = "손님"}}, clock);
    client->setDevice(Pairing::Device{.id = base::Uuid::random(), .name = "손님", .tokenHash = {},
                                      .pairedAt = base::Date::fromSecondsSince1970(1'800'000'000)});
    client->setFocus(focus);
    client->setStoredAttentive(true);
    client->setFocusedAt(clock.steadyNow());
    clock.advance(std::chrono::seconds(2));
    base::blocking(executor, [&] { clients.connect(client); });
    guests.push_back(client);
    return client;
  }
  GuestNotices::View view(const std::string& account) {
    return base::blocking(executor, [&] { return desk->guestNotices(account); });
  }
  std::vector<PushEvent> pushed() {
    std::lock_guard lock(mutex);
    return queued;
  }
  int logged(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  void guestMutes(const std::string& account) {
    base::blocking(executor, [&] { desk->keeping().books.mutes.guests[account] = {kShared.text()}; });
  }
  void ownerMutes() { base::blocking(executor, desk->setMuted(kShared.text(), true, nullptr)); }
};

std::vector<Kind> kinds(const GuestNotices::View& view) {
  std::vector<Kind> out;
  for (const wire::WireNotice& notice : view.notices.value_or(std::vector<wire::WireNotice>{}))
    out.push_back(notice.kind);
  return out;
}

// A shared session's notice reaches the guests who hear it, by role, by the guest's own mute
// and, for a permission, by whether a writer could answer the card; a paused share hears
// nothing. The owner's notice stays the owner's; the guests' pushes name exactly the hearers.
TEST(GuestNotices, ASharedSessionsNoticesReachTheGuestsWhoHearThem) {
  struct Case {
    const char* name;
    State to;
    bool answerable;
    std::vector<std::string> hear;  // of kReader, kWriter, kPaused, kDeaf
  };
  const std::vector<Case> cases = {
      {"AFinishedTurnReachesReaderAndWriter", State::Finished, true, {kReader, kWriter}},
      {"AnExitReachesReaderAndWriter", State::Exited, true, {kReader, kWriter}},
      {"APermissionReachesOnlyTheWriterWhoCouldAnswerIt", State::AwaitingPermission, true, {kWriter}},
      {"APermissionNoGuestMayAnswerReachesNobody", State::AwaitingPermission, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestNoticesFixture f({entry(kReader, "read", "active"), entry(kWriter, "write", "active"),
                           entry(kPaused, "write", "paused"), entry(kDeaf, "read", "active")});
    f.answerable = c.answerable;
    f.guestMutes(kDeaf);
    f.see(State::Working);
    const wire::WireState owner = f.see(c.to);
    ASSERT_TRUE(owner.notices);
    ASSERT_EQ(owner.notices->size(), 1u);
    const wire::WireNotice notice = owner.notices->front();
    for (const std::string& account : {kReader, kWriter, kPaused, kDeaf}) {
      SCOPED_TRACE(account);
      const bool hears = std::find(c.hear.begin(), c.hear.end(), account) != c.hear.end();
      const GuestNotices::View view = f.view(account);
      EXPECT_EQ(kinds(view), hears ? std::vector<Kind>{notice.kind} : std::vector<Kind>{});
      if (hears) {
        EXPECT_EQ(view.notices->front().id, notice.id);
      }
    }
    EXPECT_EQ(f.view(kDeaf).muted, std::vector<std::string>{kShared.text()});
    EXPECT_FALSE(f.view(kReader).muted);
    // One push: the owner, then the hearers in the book's order.
    const std::vector<PushEvent> pushed = f.pushed();
    ASSERT_EQ(pushed.size(), 1u);
    std::vector<PushRecipient> expected{PushRecipient{}};
    for (const std::string& account : c.hear)
      expected.push_back({.account = account,
                          .role = account == kWriter ? wire::WireShareRole::Write : wire::WireShareRole::Read});
    EXPECT_EQ(pushed[0].recipients, expected);
    EXPECT_EQ(pushed[0].id, notice.id);
  }
}

// The owner muted the shared session: its notices are the guests' alone. One guest who hears
// it gets the one push; guests who do not hear it leave nobody, which the decision logs.
TEST(GuestNotices, AMutedSharedSessionPushesOnlyToTheGuestsWhoHearIt) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool guestMutedToo;
    bool pushedToReader;
  };
  const std::vector<Case> cases = {
      {"TheOneGuestHearsIt", {entry(kReader, "read", "active")}, false, true},
      {"TheGuestMutedItToo", {entry(kReader, "read", "active")}, true, false},
      {"TheOnlyShareIsPaused", {entry(kReader, "read", "paused")}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestNoticesFixture f(c.entries);
    if (c.guestMutedToo) f.guestMutes(kReader);
    f.ownerMutes();
    f.see(State::Working);
    const wire::WireState owner = f.see(State::Finished);
    EXPECT_FALSE(owner.notices);
    const std::string label = "finished, " + kShared.text().substr(0, 8);
    if (c.pushedToReader) {
      const std::vector<PushEvent> pushed = f.pushed();
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0].recipients, (std::vector<PushRecipient>{
                                          {.account = kReader, .role = wire::WireShareRole::Read}}));
      EXPECT_EQ(kinds(f.view(kReader)), std::vector<Kind>{Kind::Finished});
      EXPECT_EQ(f.logged("푸시를 걸러요: 공유한 세션에 받을 사람이 없어요 (" + label + ")"), 0);
    } else {
      EXPECT_TRUE(f.pushed().empty());
      EXPECT_EQ(f.logged("푸시를 걸러요: 공유한 세션에 받을 사람이 없어요 (" + label + ")"), 1);
      EXPECT_FALSE(f.view(kReader).notices);
    }
  }
}

// A turn that ended while the owner watched goes from working straight to idle in the owner
// state: the guests are still told, and only they. An unshared session tells nobody.
TEST(GuestNotices, ATurnTheOwnerSawEndReachesOnlyTheGuests) {
  for (const base::Uuid& session : {kShared, kAlone}) {
    SCOPED_TRACE(session.text());
    GuestNoticesFixture f({entry(kReader, "read", "active")});
    f.see(State::Working, State::Working);
    base::blocking(f.executor, [&] { f.desk->noteOwnerViewedFinish(session, core::SessionDisplay::Finished{}); });
    const wire::WireState owner = f.see(State::Idle, State::Idle);
    EXPECT_FALSE(owner.notices);
    if (session == kShared) {
      EXPECT_EQ(kinds(f.view(kReader)), std::vector<Kind>{Kind::Finished});
      const std::vector<PushEvent> pushed = f.pushed();
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0].recipients, (std::vector<PushRecipient>{
                                          {.account = kReader, .role = wire::WireShareRole::Read}}));
      EXPECT_EQ(pushed[0].id, f.view(kReader).notices->front().id);
    } else {
      EXPECT_FALSE(f.view(kReader).notices);
      EXPECT_TRUE(f.pushed().empty());
    }
  }
}

// What a guest saw is that guest's: watching the session as the notice came, "notice.seen"
// and a change of its mute each mark it seen for that guest alone (no push for a watcher),
// the owner's notice stays open, and a notice that is over is listed seen to every guest.
TEST(GuestNotices, EachGuestSeesItsNoticesAlone) {
  GuestNoticesFixture f({entry(kReader, "read", "active"), entry(kWriter, "write", "active"),
                         entry(kDeaf, "read", "active")});
  const auto writer = f.guest(kWriter, kShared);
  const auto reader = f.guest(kReader, std::nullopt);
  const auto deaf = f.guest(kDeaf, std::nullopt);
  f.see(State::Working);
  const wire::WireState owner = f.see(State::Finished);
  ASSERT_TRUE(owner.notices);
  const std::string id = owner.notices->front().id;
  const std::vector<std::string> seen{id};

  EXPECT_FALSE(f.view(kWriter).notices);
  EXPECT_EQ(f.view(kWriter).seen, seen);
  const std::vector<PushEvent> pushed = f.pushed();
  ASSERT_EQ(pushed.size(), 1u);
  std::vector<PushRecipient> expected{PushRecipient{},
                                      {.account = kReader, .role = wire::WireShareRole::Read},
                                      {.account = kDeaf, .role = wire::WireShareRole::Read}};
  EXPECT_EQ(pushed[0].recipients, expected);

  EXPECT_EQ(kinds(f.view(kReader)), std::vector<Kind>{Kind::Finished});
  base::blocking(f.executor, [&] { f.desk->noticeSeen(id, *reader); });
  EXPECT_FALSE(f.view(kReader).notices);
  EXPECT_EQ(f.view(kReader).seen, seen);
  base::blocking(f.executor, f.desk->setMuted(kShared.text(), true, deaf));
  EXPECT_EQ(f.view(kDeaf).seen, seen);
  EXPECT_EQ(f.view(kDeaf).muted, std::vector<std::string>{kShared.text()});
  // The owner's notice and mutes are the owner's.
  const wire::WireState again = f.see(State::Finished);
  ASSERT_TRUE(again.notices);
  EXPECT_EQ(again.notices->front().id, id);
  EXPECT_FALSE(again.muted);
  EXPECT_TRUE(f.muteChanges.empty());

  // Over: every guest lists it seen until the book forgets it, and the guests' marks go.
  f.see(State::Working);
  const base::Date now = f.clock.wallDate();
  base::blocking(f.executor, [&] { f.desk->tickBooks(now); });
  for (const std::string& account : {kReader, kWriter, kDeaf}) {
    EXPECT_FALSE(f.view(account).notices);
    EXPECT_EQ(f.view(account).seen, seen);
  }
  EXPECT_TRUE(base::blocking(f.executor, [&] { return f.desk->keeping().guests.empty(); }));
}

// The owner's mute changes reach the one hook once each, with the normalised key and the
// new state; asking for the state the mutes already hold calls nothing.
TEST(GuestNotices, EachOwnerMuteChangeCallsTheHookOnce) {
  GuestNoticesFixture f({entry(kReader, "read", "active")});
  const std::string lower = " " + base::text::asciiLowercased(kShared.text()) + "\n";
  base::blocking(f.executor, f.desk->setMuted(lower, true, nullptr));
  base::blocking(f.executor, f.desk->setMuted(kShared.text(), true, nullptr));
  base::blocking(f.executor, f.desk->setMuted(kShared.text(), false, nullptr));
  base::blocking(f.executor, f.desk->setMuted(kShared.text(), false, nullptr));
  ASSERT_EQ(f.muteChanges.size(), 2u);
  EXPECT_EQ(f.muteChanges[0].key, kShared.text());
  EXPECT_TRUE(f.muteChanges[0].muted);
  EXPECT_EQ(f.muteChanges[1].key, kShared.text());
  EXPECT_FALSE(f.muteChanges[1].muted);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
