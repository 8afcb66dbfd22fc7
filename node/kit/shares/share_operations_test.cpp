#include <gtest/gtest.h>

#include <deque>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/async/waiters.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/shares/share_desk.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ServerMessage;
using wire::WireShareRole;
using wire::WireShareState;
using Kind = AccountFailure::Kind;
using Lookup = base::Result<ShareLookup, ShareLookupFailure>;
using Reply = base::Result<ShareSyncReply, AccountFailure>;

// The audit lines expected below show the first eight characters of this identifier, 9A8B7C6D.
const base::Uuid kSession = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-000000000001");
// Sorts before kSession, 0F against 9A. The reconciliation test relies on that for the order of
// its sends.
const base::Uuid kSecond = *base::Uuid::parse("0F000000-0000-4000-8000-000000000002");
// Lowercase, as the book keeps its accounts. Tests pass the same account in upper case to check
// that the desk matches it all the same.
const char* const kGuest = "c0ffee00-1111-2222-3333-444455556666";

// Builds a distinct account of UUID form from a number: 10 gives
// 0000000a-1111-2222-3333-444455556666. That is 36 characters, and the array has one more for the
// terminator.
std::string accountNumber(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-1111-2222-3333-444455556666", n);
  return text;
}

// The hosted service as the desk reaches it, played on the node's actor: lookups answer
// from a table, puts from a queue (empty: every account sent comes back active) and may be
// held until the test lets them go. Sends are kept with the largest number in flight.
struct Service {
  std::map<std::string, Lookup> accounts;  // address -> answer; absent: noAccount
  // Counts lookups answered from the table; those made under closesOnLookup_ return before they
  // are counted.
  int lookups = 0;
  // Each put takes one answer from the front, at its end and not at its start.
  std::deque<Reply> answers;
  bool hold = false;
  base::Waiters<int> released;
  // Filled as soon as a put begins, so a test can see a send that is still being held.
  std::vector<ShareSync> sent;
  std::map<base::Uuid, int> inFlight;
  std::map<base::Uuid, int> mostInFlight;
  // What the service says it holds when the desk reconciles. While unset, the answer is an empty
  // list of shares and not a failure.
  std::optional<base::Result<OwnerShares, AccountFailure>> held;
  int reconciles = 0;
  bool canShare = true;
};

// Holds the actor, the desk and all that the fakes read. The fakes keep a reference to the
// fixture, so a test changes their answers by changing its members.
class ShareOperationsTest : public ::testing::Test {
 protected:
  ShareOperationsTest() : pool_(system_), node_("node", system_) {
    node_.useBlockingPool(pool_);
    // Both sessions are owned before the desk exists, as addShare refuses sessions that are not in
    // this set.
    owned_.insert(kSession);
    owned_.insert(kSecond);
    // The desk is created on the actor, and from an empty book given directly, so nothing is read
    // from the folder.
    desk_ = base::blocking(node_, [&] { return ShareDesk::create(services(), ShareBook{}); });
  }
  ~ShareOperationsTest() override {
    base::blocking(node_, [&] {
      // Held puts are let go first; otherwise they would wait on while the desk is stopped and
      // released. Both the stop and the release run on the actor.
      service_.hold = false;
      service_.released.notify(0);
      desk_->stop();
      desk_.reset();
    });
  }

  // Builds fresh fakes over the same fixture on each call, so a test can replace its desk by a
  // second one that shares the scripted service.
  ShareDesk::Services services() {
    return ShareDesk::Services{
        .executor = node_,
        .clock = clock_,
        .pool = pool_,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          // The desk logs while the test thread may be reading, so lines_ is guarded by a mutex
          // and not by the actor.
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }},
        .file = folder_.path() / "shares.json",
        .clients = std::make_shared<Clients>(*this),
        .account = std::make_shared<Account>(*this),
        .here = std::make_shared<Here>(*this),
        .timing = {}};
  }

  // Nobody is told; the viewers are `viewers_`.
  class Clients final : public ShareDesk::Clients {
   public:
    explicit Clients(ShareOperationsTest& test) : test_(test) {}
    void tellOwners(std::string) override {}
    std::set<std::string> guestViewers(const base::Uuid& s) const override {
      return test_.viewers_.contains(s) ? test_.viewers_.at(s) : std::set<std::string>{};
    }

   private:
    ShareOperationsTest& test_;
  };
  // The hosted service as `service_` scripts it; no remembered e-mail.
  class Account final : public ShareDesk::Account {
   public:
    explicit Account(ShareOperationsTest& test) : test_(test) {}
    // Goes to a static coroutine with a pointer to the fixture, so that the frame does not depend
    // on this Account, which belongs to the desk's services.
    base::Task<bool> canShare() override { return canShareOf(&test_); }
    base::Task<Lookup> lookup(std::string email) override { return lookupOf(&test_, std::move(email)); }
    base::Task<Reply> put(ShareSync sync) override { return test_.put(std::move(sync)); }
    base::Task<base::Result<OwnerShares, AccountFailure>> ownerShares(std::string) override {
      return heldOf(&test_);
    }
    std::optional<std::string> rememberedEmail() const override { return std::nullopt; }

   private:
    ShareOperationsTest& test_;
  };
  // The sessions of `owned_`, titled by `titles_`; the name `nodeName_`, the id "node-1".
  class Here final : public ShareDesk::Here {
   public:
    explicit Here(ShareOperationsTest& test) : test_(test) {}
    std::string nodeName() const override { return test_.nodeName_; }
    std::string nodeID() const override { return "node-1"; }
    bool ownSession(const base::Uuid& s) const override { return test_.owned_.contains(s); }
    // An owned session without an entry in `titles_` gets a fixed title; a session that is not
    // owned has none.
    std::optional<std::string> sessionTitle(const base::Uuid& s) const override {
      if (!test_.owned_.contains(s)) return std::nullopt;
      return test_.titles_.contains(s) ? test_.titles_.at(s) : std::string("작업");
    }

   private:
    ShareOperationsTest& test_;
  };
  static base::Task<bool> canShareOf(ShareOperationsTest* test) { co_return test->service_.canShare; }
  static base::Task<Lookup> lookupOf(ShareOperationsTest* test, std::string email) {
    // Plays a session that closes in the middle of a lookup: kSecond passes the check made before
    // the call and fails the one made after it. The address must be in the table, as `at` throws
    // for a missing one.
    if (test->closesOnLookup_) {
      test->owned_.erase(kSecond);
      co_return test->service_.accounts.at(email);
    }
    ++test->service_.lookups;
    auto found = test->service_.accounts.find(email);
    // An address not in the table is refused with the service's own reason, not reported as a
    // failure to reach it.
    if (found == test->service_.accounts.end()) co_return ShareLookupFailure{ShareLookupFailure::Refused{"noAccount"}};
    co_return found->second;
  }
  static base::Task<base::Result<OwnerShares, AccountFailure>> heldOf(ShareOperationsTest* test) {
    ++test->service_.reconciles;
    co_return test->service_.held.value_or(OwnerShares{});
  }

  base::Task<Reply> put(ShareSync sync) {
    const base::Uuid session = sync.session;
    service_.sent.push_back(sync);
    // Raises the session's count and keeps the highest value seen. A second put that began before
    // the first had ended would make it 2, and it stays at 2 after both are done.
    service_.mostInFlight[session] = std::max(service_.mostInFlight[session], ++service_.inFlight[session]);
    // A wake or the 60 s limit leads back to this test, so only clearing `hold` lets a put go on.
    // The limit runs on the real clock, which clock_.advance does not move.
    while (service_.hold) {
      const auto since = service_.released.notifiedCount();
      if (!service_.hold) break;
      auto waiting = service_.released.wait(0, system_.steadyNow() + std::chrono::seconds(60),
                                            base::WaitOptions{.check = std::nullopt, .since = since});
      co_await waiting;
    }
    --service_.inFlight[session];
    // Taken after the hold, so queued answers go to puts in the order in which they end.
    if (!service_.answers.empty()) {
      Reply answer = service_.answers.front();
      service_.answers.pop_front();
      co_return answer;
    }
    // The default reply confirms each account that was sent and gives it a name. The desk learns
    // that name, which is how tests can tell a learned name from a looked-up one.
    ShareSyncReply reply{.owner = "주인", .shares = {}};
    for (const auto& item : sync.shares)
      reply.shares.push_back({.account = item.account, .name = "이름", .email = std::nullopt,
                              .state = WireShareState::Active});
    co_return reply;
  }

  // Runs a task on the actor and waits for its end.
  template <class F>
  void run(F body) {
    // Lives on this stack and is captured by reference, which is why run has to wait for the task.
    // It is written and read on the actor alone.
    bool done = false;
    base::spawn(node_, "test", [&]() -> base::Task<void> {
      co_await body();
      done = true;
    });
    ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return done; }); }));
  }
  // Starts a task on the actor and returns at once; `done` tells its end.
  template <class F>
  std::shared_ptr<bool> start(F body) {
    // Shared, and copied into the task together with the body, because start returns before the
    // task has ended. Whatever the body itself captured by reference must still outlive it, so the
    // callers wait for the flag.
    auto done = std::make_shared<bool>(false);
    base::spawn(node_, "test", [this, body, done]() -> base::Task<void> {
      co_await body();
      *done = true;
    });
    return done;
  }
  // Polls until the condition holds or time runs out. The condition runs on the actor, so it may
  // read the desk and `service_` directly.
  bool onActor(std::function<bool()> test) {
    return test_support::eventually([&] { return base::blocking(node_, test); });
  }

  // Each call appends one socket, so the newest client's messages are found at sockets_.size() -
  // 1. Without a guest the connection counts as the owner's.
  std::shared_ptr<ClientConnection> client(std::optional<ShareGuest> guest = std::nullopt) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    sockets_.push_back(socket);
    return ClientConnection::create(socket, ClientOrigin{.guest = std::move(guest)}, system_);
  }
  // Frames that do not decode as a server message are left out, so a count here may be lower than
  // the number of frames.
  std::vector<ServerMessage> sentTo(std::size_t socket) {
    std::vector<ServerMessage> messages;
    for (const std::string& frame : sockets_.at(socket)->frames())
      if (auto decoded = ServerMessage::decode(frame); decoded.isOk()) messages.push_back(decoded.value());
    return messages;
  }
  // Looks at the last message alone: an error sent after a result makes this empty.
  std::optional<wire::WireShareResult> lastResult(std::size_t socket) {
    const auto messages = sentTo(socket);
    if (messages.empty()) return std::nullopt;
    if (const auto* result = messages.back().as<ServerMessage::ShareResult>()) return result->result;
    return std::nullopt;
  }
  // The counterpart for refusals, which reach the client as an error message instead of a share
  // result.
  std::optional<std::string> lastError(std::size_t socket) {
    const auto messages = sentTo(socket);
    if (messages.empty()) return std::nullopt;
    if (const auto* error = messages.back().as<ServerMessage::Error>()) return error->message;
    return std::nullopt;
  }
  // Returns once addShare has ended, the wait for the service's answer to the list included, so
  // the client's result can be read straight away.
  void add(const std::shared_ptr<ClientConnection>& owner, std::string email, WireShareRole role,
           base::Uuid session = kSession) {
    run([&]() -> base::Task<void> {
      auto adding = desk_->addShare(session, email, role, owner);
      co_await adding;
    });
  }
  // Puts a whole book in place through applyShares and asks for no send, so tests can set up
  // shares and still count sends from zero.
  void apply(ShareBook book) {
    run([&]() -> base::Task<void> {
      auto applying = desk_->applyShares(book);
      (void)co_await applying;
    });
  }
  // Returns a copy made on the actor; changing it does not touch the desk until it is applied.
  ShareBook book() {
    return base::blocking(node_, [&] { return desk_->book(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  base::SystemClock system_;
  // Stands still unless a test advances it, which lets the tests hit a retry time to the second.
  base::ManualClock clock_;
  test_support::TempFolder folder_{"varnel-share-ops"};
  Service service_;  // on the actor
  std::set<base::Uuid> owned_;
  bool closesOnLookup_ = false;  // a lookup closes kSecond while it runs
  std::map<base::Uuid, std::string> titles_;
  std::string nodeName_ = "작업실 PC";
  std::map<base::Uuid, std::set<std::string>> viewers_;  // guest accounts focused on a session
  std::vector<std::shared_ptr<testing::RecordingSocket>> sockets_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared after all the actor's work touches (the log, the folder, the service): the
  // executor's end runs what is left of that work.
  base::BlockingPool pool_;
  base::SerialExecutor node_;
  std::shared_ptr<ShareDesk> desk_;
};

// The cases are settled by the desk alone, as the lookup count of 0 after the loop shows. They are
// run with nine guests, one below the limit, so that the limit does not decide any of them.
TEST_F(ShareOperationsTest, AddRefusesBeforeAskingTheService) {
  // Nine guests on the session, one of them under the address an owner may retype.
  std::vector<ShareEntry> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back({.account = accountNumber(i), .email = "g" + std::to_string(i) + "@example.com"});
  apply(ShareBook{.sessions = {{kSession.text(), nine}}});
  struct Case {
    const char* what;
    std::optional<ShareGuest> guest;
    base::Uuid session;
    std::string email;
    bool canShare;
    std::optional<std::string> error;   // an `error` message
    std::optional<std::string> reason;  // else the shareResult's reason (none: ok)
  };
  const base::Uuid foreign = base::Uuid::random();
  const Case cases[] = {
      {"a guest", ShareGuest{.account = kGuest}, kSession, "new@example.com", true,
       std::string(ShareDesk::kGuestRefused), std::nullopt},
      {"not the node's session", std::nullopt, foreign, "new@example.com", true,
       std::string(ShareDesk::kOwnSessionsOnly), std::nullopt},
      {"not signed in or no relay certificate", std::nullopt, kSession, "new@example.com", false, std::nullopt,
       std::string("unavailable")},
      {"no e-mail address", std::nullopt, kSession, "not an address", true, std::nullopt, std::string("noAccount")},
      {"a listed address, other case and spaces", std::nullopt, kSession, " G3@Example.COM\n", true, std::nullopt,
       std::nullopt},
  };
  // All cases use the same desk and book. This works because the first four change nothing and the
  // last one changes only a role.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, so the case without sign-in does not affect those after it.
    base::blocking(node_, [&] { service_.canShare = c.canShare; });
    auto owner = client(c.guest);
    add(owner, c.email, WireShareRole::Write, c.session);
    const std::size_t at = sockets_.size() - 1;
    if (c.error) {
      EXPECT_EQ(lastError(at), c.error);
    } else {
      const auto result = lastResult(at);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->email, c.email);  // as the client typed it
      // A case without a reason is one that must be answered with ok.
      EXPECT_EQ(result->ok, !c.reason);
      EXPECT_EQ(result->reason, c.reason);
    }
  }
  EXPECT_EQ(base::blocking(node_, [&] { return service_.lookups; }), 0);
  // The retyped address changed that guest's role; the role change was sent.
  EXPECT_EQ(book().entries(kSession)[3].role, WireShareRole::Write);
  // The role change is sent after the client has its answer, so the test polls for it. One send in
  // all also shows that the refused cases sent nothing.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 1; }));

  // With ten guests the eleventh is refused before any lookup; with nine it is looked up.
  base::blocking(node_, [&] {
    service_.accounts.insert_or_assign("tenth@example.com", Lookup(ShareLookup{accountNumber(10), "열"}));
    service_.accounts.insert_or_assign("eleventh@example.com", Lookup(ShareLookup{accountNumber(11), "열하나"}));
  });
  // Nine guests and one make ten, which is still allowed; the next add finds the list full.
  add(client(), "tenth@example.com", WireShareRole::Read);
  EXPECT_TRUE(lastResult(sockets_.size() - 1)->ok);
  add(client(), "eleventh@example.com", WireShareRole::Read);
  EXPECT_EQ(lastResult(sockets_.size() - 1)->reason, "limit");
  // Only the tenth address was looked up: the eleventh is in the table as well, but the limit
  // check comes first.
  EXPECT_EQ(base::blocking(node_, [&] { return service_.lookups; }), 1);
  EXPECT_EQ(book().entries(kSession).size(), 10u);
}

// Follows an add through its possible ends. The case that succeeds stands last, because the
// failing ones expect the guest to be absent from the book they share.
TEST_F(ShareOperationsTest, AddAnswersOkOnlyWhenTheServiceTookTheList) {
  base::blocking(node_, [&] {
    // The lookup names this guest differently from the default put reply. The name found at the
    // end therefore shows which of the two the book kept.
    service_.accounts.insert_or_assign("kim@example.com", Lookup(ShareLookup{kGuest, "김"}));
    service_.accounts.insert_or_assign("busy@example.com", Lookup(ShareLookupFailure{ShareLookupFailure::Refused{"limit"}}));
    service_.accounts.insert_or_assign("down@example.com", Lookup(ShareLookupFailure{AccountFailure{Kind::Network}}));
  });
  struct Case {
    const char* what;
    std::string email;
    std::optional<Reply> put;           // the service's answer to the list (none: it takes it)
    std::optional<std::string> reason;  // none: ok
    bool listed;                        // the guest stays in the book
  };
  const Case cases[] = {
      {"the lookup is refused", "busy@example.com", std::nullopt, "limit", false},
      {"the lookup fails", "down@example.com", std::nullopt, "unavailable", false},
      {"the service refuses the list for good", "kim@example.com", Reply(AccountFailure{Kind::Pending}), "pending",
       false},
      {"the list is not delivered", "kim@example.com", Reply(AccountFailure{Kind::Unavailable}), "unavailable", false},
      {"the service takes it", "kim@example.com", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::blocking(node_, [&] {
      // Queued just for the cases that reach the send; an answer left over would be taken by a
      // later case.
      if (c.put) service_.answers.push_back(*c.put);
    });
    add(client(), c.email, WireShareRole::Read);
    const auto result = lastResult(sockets_.size() - 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ok, !c.reason);
    EXPECT_EQ(result->reason, c.reason);
    // Waits for pending sends in the listed case alone; for the others the second half of the
    // condition is true at once.
    ASSERT_TRUE(onActor([&] { return desk_->syncPending().empty() || !c.listed; }));
    // In the refused and undelivered cases the entry was in the book for a while, and its absence
    // here shows that addShare took it back.
    EXPECT_EQ(book().role(kGuest, kSession).has_value(), c.listed);
  }
  const auto logged = lines();
  // A lookup that fails leaves a log line with the failure's message, while the client is told no
  // more than `unavailable`.
  EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(ShareDesk::kLookupFailed) +
                                                        AccountFailure{Kind::Network}.message()),
            logged.end());
  // The taken entry carries the looked-up name and the normalised address.
  EXPECT_EQ(book().entries(kSession).front().name, "이름");  // the service's name, learned
  EXPECT_EQ(book().entries(kSession).front().email, "kim@example.com");
}

TEST_F(ShareOperationsTest, TheBookMayChangeWhileTheLookupRuns) {
  // The looked-up account is listed already under another address: its role changes.
  apply(ShareBook{.sessions = {{kSession.text(), {{.account = kGuest, .email = "old@example.com"}}}}});
  base::blocking(node_, [&] { service_.accounts.insert_or_assign("new@example.com", Lookup(ShareLookup{kGuest, "김"})); });
  add(client(), "new@example.com", WireShareRole::Write);
  EXPECT_TRUE(lastResult(sockets_.size() - 1)->ok);
  ASSERT_EQ(book().entries(kSession).size(), 1u);
  EXPECT_EQ(book().entries(kSession)[0].role, WireShareRole::Write);
  // The address stays as it was: finding the account under a new one changes the role and does not
  // rewrite the entry.
  EXPECT_EQ(book().entries(kSession)[0].email, "old@example.com");

  // The session closes while the lookup runs: nothing is added.
  base::blocking(node_, [&] {
    service_.accounts.insert_or_assign("late@example.com", Lookup(ShareLookup{accountNumber(7), "늦게"}));
  });
  base::blocking(node_, [&] { desk_->stop(); });  // (no saves needed for this part)
  // The first desk is kept aside so that the second can take its place, and is then released on
  // the actor like any other.
  auto lookup = std::move(desk_);
  desk_ = base::blocking(node_, [&] {
    closesOnLookup_ = true;
    return ShareDesk::create(services(), ShareBook{});
  });
  base::blocking(node_, [&] { lookup.reset(); });
  // kSecond is still owned when this begins. The lookup removes it from `owned_`, so the second
  // ownership check in addShare is the one that refuses.
  add(client(), "late@example.com", WireShareRole::Read, kSecond);
  // The refusal comes as an error message, not as a share result with a reason.
  EXPECT_EQ(lastError(sockets_.size() - 1), std::string(ShareDesk::kOwnSessionsOnly));
  EXPECT_TRUE(book().entries(kSecond).empty());
}

// Uses one session with two guests and takes it step by step to none. Three changes reach the
// service: a role, a removal and a leave.
TEST_F(ShareOperationsTest, RolesRemovalsAndLeavingGoThroughTheBookAndReachTheService) {
  apply(ShareBook{.sessions = {{kSession.text(),
                                {{.account = kGuest, .role = WireShareRole::Write},
                                 {.account = accountNumber(2), .role = WireShareRole::Read}}}}});
  const auto sends = [&] { return base::blocking(node_, [&] { return service_.sent.size(); }); };
  run([&]() -> base::Task<void> {
    // The same role, an account not listed, one that is no UUID: nothing happens.
    auto same = desk_->changeRole(kSession, kGuest, WireShareRole::Write);
    co_await same;
    // A valid account that is not in the session: the search finds no entry, and changeRole ends
    // before any write.
    auto absent = desk_->changeRole(kSession, accountNumber(9), WireShareRole::Read);
    co_await absent;
    // The address has no account key, so removeEntry gives up before it searches. A null client is
    // accepted here and stands for no guest.
    auto bad = desk_->removeShare(kSession, "kim@example.com", nullptr);
    co_await bad;
  });
  EXPECT_EQ(sends(), 0u);

  run([&]() -> base::Task<void> {
    // The account is given in upper case and still finds its lowercase entry.
    auto changing = desk_->changeRole(kSession, "C0FFEE00-1111-2222-3333-444455556666", WireShareRole::Read);
    co_await changing;
  });
  EXPECT_EQ(book().role(kGuest, kSession), WireShareRole::Read);
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 1; }));

  // A guest's removal request is ignored; the owner's goes through.
  auto guest = client(ShareGuest{.account = accountNumber(2)});
  run([&]() -> base::Task<void> {
    // The request comes from the other guest, whose connection is not allowed to remove anyone
    // through removeShare, so both entries remain.
    auto removing = desk_->removeShare(kSession, kGuest, guest);
    co_await removing;
  });
  EXPECT_EQ(book().entries(kSession).size(), 2u);
  run([&]() -> base::Task<void> {
    auto removing = desk_->removeShare(kSession, kGuest, client());
    co_await removing;
  });
  EXPECT_EQ(book().entries(kSession).size(), 1u);
  // The guest leaves itself: the session's key goes, and the service is sent an empty list.
  run([&]() -> base::Task<void> {
    auto leaving = desk_->leaveShare(kSession, guest);
    co_await leaving;
  });
  // Checks the whole map and not just the session's list: the last guest to go must take the key
  // along.
  EXPECT_TRUE(book().sessions.empty());
  // The session has no key in the book any more, yet a list must be sent, since an empty one is
  // how the service learns that the last guest is gone.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 3 && service_.sent.back().shares.empty(); }));
  // Ending the shares of a session without any writes nothing and sends nothing.
  run([&]() -> base::Task<void> {
    // A session without an entry ends the call before the book is applied, which keeps the count
    // at three.
    auto ending = desk_->endShares(kSession);
    co_await ending;
  });
  EXPECT_EQ(sends(), 3u);
  const auto logged = lines();
  // Session and account are shown by their first eight characters, so the account made from 2
  // appears as 00000002. The leave is logged with a word of its own and not as a removal.
  for (const char* line : {"공유 감사: 권한 바꿈 세션 9A8B7C6D 계정 c0ffee00 읽기",
                           "공유 감사: 빼기 세션 9A8B7C6D 계정 c0ffee00", "공유 감사: 나감 세션 9A8B7C6D 계정 00000002"}) {
    EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
  }
}

TEST_F(ShareOperationsTest, ABurstOfChangesIsSentInOrderOneAtATimePerSession) {
  // Held from the start, so that the sends pile up behind the first one of each session.
  base::blocking(node_, [&] { service_.hold = true; });
  // 50 changes, alternating between two sessions, none awaited before the next.
  auto burst = start([&]() -> base::Task<void> {
    // Even numbers go to kSession and odd ones to kSecond, 25 changes each. With the limit of ten,
    // kSession ends with the accounts 30, 32 and so on up to 48, and kSecond with 31 to 49.
    for (int i = 0; i < 50; ++i) {
      ShareBook next = desk_->book();
      const base::Uuid session = i % 2 ? kSecond : kSession;
      next.sessions[session.text()].push_back({.account = accountNumber(i), .role = WireShareRole::Read});
      // The oldest guest makes room, so each step changes the list and stays within the limit.
      if (next.sessions[session.text()].size() > ShareDesk::kMaxGuests)
        next.sessions[session.text()].erase(next.sessions[session.text()].begin());
      auto applying = desk_->applyShares(std::move(next));
      (void)co_await applying;
      // Each send is a task of its own. Awaiting it here would stop the loop at the first held
      // put, and nothing would queue up.
      base::spawn(node_, "sync", [this, session]() -> base::Task<void> {
        auto syncing = desk_->syncShares(session);
        (void)co_await syncing;
      });
    }
  });
  // All 50 changes are in the book, but just two puts have begun, one for each session; the other
  // 48 wait their turn.
  ASSERT_TRUE(onActor([&] { return *burst && service_.sent.size() == 2; }));
  EXPECT_TRUE(desk_->syncing(kSession));
  // Let them all go: every send leaves after the one before it ended.
  base::blocking(node_, [&] {
    service_.hold = false;
    service_.released.notify(0);
  });
  // The full count shows that waiting sends are neither dropped nor merged into one.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 50 && !desk_->syncing(kSession) && !desk_->syncing(kSecond); }));
  base::blocking(node_, [&] {
    EXPECT_EQ(service_.mostInFlight[kSession], 1);
    EXPECT_EQ(service_.mostInFlight[kSecond], 1);
    // Each send carries the list of its turn: the last of each session carries the final book.
    std::map<base::Uuid, const ShareSync*> last;
    // Later sends overwrite earlier ones, which leaves the last of each session. The pointers into
    // `sent` hold because nothing is appended while this block runs.
    for (const ShareSync& sync : service_.sent) last[sync.session] = &sync;
    for (const base::Uuid& session : {kSession, kSecond}) {
      std::vector<std::string> accounts;
      for (const auto& item : last[session]->shares) accounts.push_back(item.account);
      std::vector<std::string> booked;
      for (const ShareEntry& entry : desk_->book().entries(session)) booked.push_back(entry.account);
      // Compares the order of the accounts as well as the set of them.
      EXPECT_EQ(accounts, booked);
    }
  });
}

// An answer is measured against the list that was sent, not against the book as it is when the
// answer arrives. The first half shows a newcomer who stays, the second a guest who was sent and
// is dropped.
TEST_F(ShareOperationsTest, AGuestAddedWhileASendIsInFlightIsNotTakenAsGone) {
  apply(ShareBook{.sessions = {{kSession.text(), {{.account = kGuest}}}}});
  base::blocking(node_, [&] { service_.hold = true; });
  auto first = start([&]() -> base::Task<void> {
    auto syncing = desk_->syncShares(kSession);
    (void)co_await syncing;
  });
  // The put has taken its list, with one guest, and is now held; a change made from here on is not
  // in it.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 1; }));
  ShareBook more = book();
  // Added to the book alone, without a send of its own, so the pending answer cannot mention this
  // account.
  more.sessions[kSession.text()].push_back({.account = accountNumber(5)});
  apply(more);
  base::blocking(node_, [&] {
    service_.hold = false;
    service_.released.notify(0);
  });
  ASSERT_TRUE(onActor([&] { return *first; }));
  // The answer listed only the first guest (the one that was sent): the new one stays.
  EXPECT_EQ(book().entries(kSession).size(), 2u);
  // The answer still takes effect for the guest it names: the name comes from the default reply.
  EXPECT_EQ(book().entries(kSession)[0].name, "이름");
  EXPECT_EQ(book().entries(kSession)[0].state, WireShareState::Active);
  EXPECT_EQ(book().owner, "주인");

  // An answer without a guest that was sent drops it; a blank owner keeps the known one.
  base::blocking(node_, [&] {
    // This time both guests are sent and the answer names one of them, so the other is taken as
    // gone.
    service_.answers.push_back(Reply(ShareSyncReply{.owner = "  ", .shares = {{.account = kGuest,
                                                                                .state = WireShareState::Paused}}}));
  });
  run([&]() -> base::Task<void> {
    auto syncing = desk_->syncShares(kSession);
    (void)co_await syncing;
  });
  ASSERT_EQ(book().entries(kSession).size(), 1u);
  EXPECT_EQ(book().entries(kSession)[0].state, WireShareState::Paused);
  // The paused guest is still listed but has no role, so a test for access by role and one for
  // being listed give different results.
  EXPECT_EQ(book().role(kGuest, kSession), std::nullopt);
  EXPECT_EQ(book().owner, "주인");
  const auto logged = lines();
  // The line counts the dropped accounts, one here.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "서비스에 없는 계정 1개를 공유에서 뺐어요 (세션 9A8B7C6D)"),
            logged.end());
}

// The counts below add up over the whole test: two failed sends, two retries, one refusal and two
// sends after the rename make seven.
TEST_F(ShareOperationsTest, FailedSendsShareOneRetryTimeAndRefusalsWaitForTheReconciliation) {
  apply(ShareBook{.sessions = {{kSession.text(), {{.account = kGuest}}}, {kSecond.text(), {{.account = kGuest}}}}});
  base::blocking(node_, [&] {
    // The first answer goes to kSession and the second to kSecond, as the two sends are awaited
    // one after the other. Both kinds of failure leave the session pending.
    service_.answers = {Reply(AccountFailure{Kind::Network}), Reply(AccountFailure{Kind::Unavailable})};
  });
  run([&]() -> base::Task<void> {
    auto one = desk_->syncShares(kSession);
    (void)co_await one;
    auto two = desk_->syncShares(kSecond);
    (void)co_await two;
  });
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->syncPending(); }), (std::set<base::Uuid>{kSession, kSecond}));
  // The retry is due 60 s after the failure, so a tick at 59 s must send nothing; the single
  // second added below makes it due for both sessions at once.
  clock_.advance(std::chrono::seconds(59));
  base::blocking(node_, [&] { desk_->tickShares(); });
  EXPECT_EQ(base::blocking(node_, [&] { return service_.sent.size(); }), 2u);
  clock_.advance(std::chrono::seconds(1));
  base::blocking(node_, [&] { desk_->tickShares(); });
  // The queue of answers is empty by now, so the retries get the default reply and nothing stays
  // pending.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 4 && desk_->syncPending().empty(); }));

  // A refusal for good plans no retry.
  base::blocking(node_, [&] { service_.answers = {Reply(AccountFailure{Kind::BadRequest})}; });
  run([&]() -> base::Task<void> {
    auto one = desk_->syncShares(kSession);
    (void)co_await one;
  });
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->syncPending().empty(); }));
  // Twice the retry time, so a retry planned by mistake would show up as a sixth send.
  clock_.advance(std::chrono::seconds(120));
  base::blocking(node_, [&] { desk_->tickShares(); });
  EXPECT_EQ(base::blocking(node_, [&] { return service_.sent.size(); }), 5u);

  // The node is renamed: each shared session is sent again once, with the new machine.
  nodeName_ = "새 PC";
  // The tick is what notices the new name; no operation on the shares is needed.
  base::blocking(node_, [&] { desk_->tickShares(); });
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 7; }));
  // A second tick under the same name must not send again. The test waits until neither session is
  // syncing before it counts.
  base::blocking(node_, [&] { desk_->tickShares(); });
  EXPECT_TRUE(onActor([&] { return !desk_->syncing(kSession) && !desk_->syncing(kSecond); }));
  base::blocking(node_, [&] {
    EXPECT_EQ(service_.sent.size(), 7u);
    EXPECT_EQ(service_.sent.back().machine, "새 PC");
  });
}

// Takes one desk through five reconciliations: a first that repairs differences, a second that
// finds none, a third that finds a changed role, a fourth that fails and its early repeat.
TEST_F(ShareOperationsTest, ReconciliationRepairsBothSides) {
  // Listed in the book and in the service's shares, and named as having left as well; the leave
  // has to win.
  const std::string left = accountNumber(3);
  // A session the book does not know. It sorts between kSecond and kSession, which fixes its place
  // among the sends.
  const base::Uuid third = *base::Uuid::parse("0F000000-0000-4000-8000-000000000003");
  apply(ShareBook{.sessions = {{kSession.text(), {{.account = kGuest, .role = WireShareRole::Write},
                                                  {.account = left}}},
                               {kSecond.text(), {{.account = kGuest}}}}});
  base::blocking(node_, [&] {
    // Differs from the book on purpose: an account in upper case with another state, an entry that
    // is no account, and a session held by the service alone.
    service_.held = OwnerShares{
        .shares = {{kSession, "C0FFEE00-1111-2222-3333-444455556666", "김", std::nullopt, WireShareRole::Write,
                    WireShareState::Paused},
                   {kSession, left, std::nullopt, std::nullopt, WireShareRole::Read, WireShareState::Active},
                   {kSecond, kGuest, std::nullopt, std::nullopt, WireShareRole::Read, WireShareState::Active},
                   {kSecond, "not-an-account", std::nullopt, std::nullopt, WireShareRole::Read,
                    WireShareState::Active},
                   {third, kGuest, std::nullopt, std::nullopt, WireShareRole::Read, WireShareState::Active}},
        .left = {{kSession, left}}};
    // start is followed by a tick, and that tick brings the first run without any advance of the
    // clock.
    desk_->start();
    desk_->tickShares();
  });
  // nextReconcile is set when the run has ended, so waiting for it keeps the checks below from
  // reading a half-finished run.
  ASSERT_TRUE(onActor([&] { return service_.sent.size() == 3 && desk_->nextReconcile(); }));
  // The first run sends every session (and the one only the service has, with no guests),
  // in the order of their identifiers; the guest who left is gone with its audit line.
  base::blocking(node_, [&] {
    EXPECT_EQ(service_.sent[0].session, kSecond);
    EXPECT_EQ(service_.sent[1].session, third);
    EXPECT_TRUE(service_.sent[1].shares.empty());
    EXPECT_EQ(service_.sent[2].session, kSession);
  });
  // Two guests less the one who left.
  EXPECT_EQ(book().entries(kSession).size(), 1u);
  const auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "공유 감사: 나감 세션 9A8B7C6D 계정 00000003"), logged.end());

  // The next run is due after 30 minutes; the service now agrees, so nothing is sent.
  base::blocking(node_, [&] {
    service_.held = OwnerShares{
        .shares = {{kSession, kGuest, std::nullopt, std::nullopt, WireShareRole::Write, WireShareState::Active},
                   {kSecond, kGuest, std::nullopt, std::nullopt, WireShareRole::Read, WireShareState::Active}}};
  });
  // One second short of the 1800 s between runs; the count of runs must still be 1.
  clock_.advance(std::chrono::seconds(1799));
  base::blocking(node_, [&] { desk_->tickShares(); });
  EXPECT_EQ(base::blocking(node_, [&] { return service_.reconciles; }), 1);
  clock_.advance(std::chrono::seconds(1));
  base::blocking(node_, [&] { desk_->tickShares(); });
  ASSERT_TRUE(onActor([&] { return service_.reconciles == 2 && desk_->nextReconcile(); }));
  EXPECT_TRUE(onActor([&] { return !desk_->syncing(kSession) && !desk_->syncing(kSecond); }));
  // Still the three sends of the first run: a run that finds both sides equal sends nothing.
  EXPECT_EQ(base::blocking(node_, [&] { return service_.sent.size(); }), 3u);
  // A role that differs is sent again.
  base::blocking(node_, [&] {
    // Index 1 is the guest of kSecond, who now has write access at the service and read access in
    // the book.
    OwnerShares changed = service_.held->value();
    changed.shares[1].role = WireShareRole::Write;
    service_.held = changed;
  });
  clock_.advance(std::chrono::seconds(1800));
  base::blocking(node_, [&] { desk_->tickShares(); });
  ASSERT_TRUE(onActor([&] { return service_.reconciles == 3 && service_.sent.size() == 4 && desk_->nextReconcile(); }));
  // Only the session that differs is sent, and the book's list is what goes out, so the owner's
  // side decides about roles.
  EXPECT_EQ(base::blocking(node_, [&] { return service_.sent.back().session; }), kSecond);

  // A failed run for a passing reason is tried again after 60 s.
  base::blocking(node_, [&] { service_.held = base::Result<OwnerShares, AccountFailure>(AccountFailure{Kind::Network}); });
  clock_.advance(std::chrono::seconds(1800));
  base::blocking(node_, [&] { desk_->tickShares(); });
  // A failed run plans a next one too.
  ASSERT_TRUE(onActor([&] { return service_.reconciles == 4 && desk_->nextReconcile(); }));
  // 60 s would be far too early after a successful run, so a fifth run here shows that the failure
  // shortened the wait.
  clock_.advance(std::chrono::seconds(60));
  base::blocking(node_, [&] { desk_->tickShares(); });
  EXPECT_TRUE(onActor([&] { return service_.reconciles == 5; }));
}

TEST_F(ShareOperationsTest, TheOwnersViewAndName) {
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->wireShares(kSession); }), std::nullopt);
  // The book has no owner yet and the fake account remembers no address, so the node's name is
  // what remains.
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->ownerName(); }), "작업실 PC");
  apply(ShareBook{.sessions = {{kSession.text(), {{.account = kGuest, .name = "김", .email = "k@e.com"},
                                                  {.account = accountNumber(2)}}}},
                  .owner = " 주인 "});
  // The first guest looks at this session (its connection names it in upper case), the
  // second at another one: only the first is viewing, and the other's flag stays absent.
  viewers_[kSession] = {"C0FFEE00-1111-2222-3333-444455556666"};
  // Viewing is asked per session: this guest is active elsewhere and must not be marked in
  // kSession.
  viewers_[kSecond] = {accountNumber(2)};
  const auto shares = base::blocking(node_, [&] { return desk_->wireShares(kSession); });
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 2u);
  // Role and state were not given when the book was filled, so this also fixes their defaults,
  // read access and active.
  EXPECT_EQ((*shares)[0], (wire::WireShare{.account = kGuest, .name = "김", .email = "k@e.com",
                                           .role = WireShareRole::Read, .state = WireShareState::Active,
                                           .viewing = true}));
  EXPECT_EQ((*shares)[1].viewing, std::nullopt);
  // The owner was stored with spaces around the name and comes back trimmed, ahead of the node's
  // name.
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->ownerName(); }), "주인");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
