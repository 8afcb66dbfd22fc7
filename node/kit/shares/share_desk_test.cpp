#include "node/kit/shares/share_desk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/async/blocking.h"
#include "base/async/spawn.h"
#include "base/async/waiters.h"
#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::WireShareRole;
using wire::WireShareState;

const base::Uuid kSession = *base::Uuid::parse("9A8B7C6D-0000-4000-8000-000000000001");
const base::Uuid kSecond = *base::Uuid::parse("0F000000-0000-4000-8000-000000000002");
const char* const kGuest = "c0ffee00-1111-2222-3333-444455556666";

ShareBook bookWith(const base::Uuid& session, std::vector<ShareEntry> entries) {
  return ShareBook{.sessions = {{session.text(), std::move(entries)}}};
}

ShareEntry guest(std::string account, WireShareRole role = WireShareRole::Read) {
  return ShareEntry{.account = std::move(account), .name = "손님", .email = "guest@example.com", .role = role};
}

// A desk on a real actor and pool with "shares.json" in a temporary folder. Its retry
// clock is a manual one the test moves.
class ShareDeskTest : public ::testing::Test {
 protected:
  ShareDeskTest() : pool_(system_), node_("node", system_) {
    node_.useBlockingPool(pool_);
    desk_ = make(folder_.path() / "shares.json");
  }
  ~ShareDeskTest() override {
    base::blocking(node_, [&] {
      desk_->stop();
      desk_.reset();
    });
  }

  std::shared_ptr<ShareDesk> make(fs::path file) {
    ShareDesk::Services services{
        .executor = node_,
        .clock = clock_,
        .pool = pool_,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }},
        .file = std::move(file),
        .clients = std::make_shared<Clients>(*this),
        .marks = std::make_shared<Marks>(*this),
    };
    return base::blocking(node_, [&] { return ShareDesk::create(services, ShareDesk::load(services.file)); });
  }

  // What owners are told, in `told_`; nobody views a session.
  class Clients final : public ShareDesk::Clients {
   public:
    explicit Clients(ShareDeskTest& test) : test_(test) {}
    void tellOwners(std::string text) override { test_.told_.push_back(std::move(text)); }
    std::set<std::string> guestViewers(const base::Uuid&) const override { return {}; }

   private:
    ShareDeskTest& test_;
  };
  // The sessions marked, in `marked_`.
  class Marks final : public ShareDesk::Marks {
   public:
    explicit Marks(ShareDeskTest& test) : test_(test) {}
    void sharesChanged(const base::Uuid& session) override { test_.marked_.push_back(session); }

   private:
    ShareDeskTest& test_;
  };

  // Applies on the actor and waits until the apply and its save are over.
  ShareChange apply(ShareBook next) {
    std::optional<ShareChange> change;
    bool done = false;
    base::spawn(node_, "apply", [&]() -> base::Task<void> {
      auto applying = desk_->applyShares(std::move(next));
      change = co_await applying;
      auto saving = desk_->saved();
      (void)co_await saving;
      done = true;
    });
    EXPECT_TRUE(test_support::eventually([&] {
      return base::blocking(node_, [&] { return done; });
    }));
    return change.value_or(ShareChange{});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  base::SystemClock system_;
  base::ManualClock clock_;
  test_support::TempFolder folder_{"varnel-shares"};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> told_;       // on the actor
  std::vector<base::Uuid> marked_;      // on the actor
  // Declared after all the actor's work touches (the log, the folder): the
  // executor's end runs what is left of that work.
  base::BlockingPool pool_;
  base::SerialExecutor node_;
  std::shared_ptr<ShareDesk> desk_;
};

TEST_F(ShareDeskTest, ApplySavesTheNormalisedBookOwnerOnlyAndMarksChangedSessions) {
  const fs::path file = folder_.path() / "shares.json";
  ShareBook next = bookWith(kSession, {guest("C0FFEE00-1111-2222-3333-444455556666", WireShareRole::Write)});
  next.sessions["garbage"] = {guest(kGuest)};
  const ShareChange change = apply(next);

  EXPECT_EQ(change.sessions, std::set<base::Uuid>{kSession});
  EXPECT_EQ(change.after, next.normalized());
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->role(kGuest, kSession); }), WireShareRole::Write);
  EXPECT_EQ(base::blocking(node_, [&] { return marked_; }), std::vector<base::Uuid>{kSession});

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ShareBook::decode(base::readWholeFile(file).value()), next.normalized());
  // A new desk reads what the old one wrote.
  EXPECT_EQ(ShareDesk::load(file), next.normalized());

  // Applying the same book again changes no session.
  EXPECT_TRUE(apply(next).sessions.empty());
  // Removing the last guest drops the key, and the file says so.
  EXPECT_EQ(apply(ShareBook{}).sessions, std::set<base::Uuid>{kSession});
  EXPECT_TRUE(ShareDesk::load(file).sessions.empty());
}

TEST_F(ShareDeskTest, TheSnapshotIsSharedUntilTheBookChanges) {
  const auto first = base::blocking(node_, [&] { return desk_->snapshot(); });
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->snapshot(); }), first);
  const ShareBook next = bookWith(kSession, {guest(kGuest, WireShareRole::Write)});
  apply(next);
  const auto second = base::blocking(node_, [&] { return desk_->snapshot(); });
  // A holder of the old snapshot keeps the book it took; a new one sees the change.
  EXPECT_TRUE(first->sessions.empty());
  EXPECT_EQ(*second, next.normalized());
  EXPECT_EQ(second->role(kGuest, kSession), WireShareRole::Write);
  // Emptied again, the snapshot follows: nothing stale is kept.
  apply(ShareBook{});
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->snapshot(); })->sessions.empty());
}

TEST_F(ShareDeskTest, WatchersRunOnTheNewBookAndTheApplyWaitsForThem) {
  base::Waiters<int> release;
  bool released = false;
  std::vector<std::optional<WireShareRole>> seen;
  std::vector<std::set<base::Uuid>> changes;
  base::blocking(node_, [&] {
    desk_->watch([&](ShareChange change) -> base::Task<void> {
      seen.push_back(desk_->role(kGuest, kSession));
      changes.push_back(change.sessions);
      while (!released) {
        const auto since = release.notifiedCount();
        if (released) break;
        auto waiting = release.wait(0, system_.steadyNow() + std::chrono::seconds(60),
                                    base::WaitOptions{.check = std::nullopt, .since = since});
        co_await waiting;
      }
    });
  });
  bool applied = false;
  base::spawn(node_, "apply", [&]() -> base::Task<void> {
    auto applying = desk_->applyShares(bookWith(kSession, {guest(kGuest)}));
    (void)co_await applying;
    applied = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return seen.size() == 1; }); }));
  EXPECT_EQ(base::blocking(node_, [&] { return seen[0]; }), WireShareRole::Read);
  // The watcher has not finished: neither has the apply, and nothing is marked yet.
  EXPECT_FALSE(base::blocking(node_, [&] { return applied || !marked_.empty(); }));
  base::blocking(node_, [&] {
    released = true;
    release.notify(0);
  });
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return applied; }); }));
  EXPECT_EQ(base::blocking(node_, [&] { return changes; }), std::vector<std::set<base::Uuid>>{{kSession}});
  EXPECT_EQ(base::blocking(node_, [&] { return marked_; }), std::vector<base::Uuid>{kSession});
}

TEST_F(ShareDeskTest, AFailedSaveIsToldToTheOwnersAndWrittenAgainUntilItLands) {
  // The data folder is a plain file: no user, root included, can write below it.
  const fs::path blocked = folder_.path() / "data";
  { std::ofstream(blocked) << "x"; }
  base::blocking(node_, [&] {
    desk_->stop();
    desk_.reset();
  });
  desk_ = make(blocked / "shares.json");

  std::optional<bool> written;
  base::spawn(node_, "apply", [&]() -> base::Task<void> {
    auto applying = desk_->applyShares(bookWith(kSession, {guest(kGuest)}));
    (void)co_await applying;
    auto saving = desk_->saved();
    written = co_await saving;
  });
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return written.has_value(); }); }));
  EXPECT_FALSE(*written);
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->saveFailing(); }));
  // The book in memory stays in force.
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->role(kGuest, kSession); }), WireShareRole::Read);
  auto told = base::blocking(node_, [&] { return told_; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with(ShareDesk::kSaveFailedOwner)) << told[0];
  const auto logged = lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().starts_with(ShareDesk::kSaveFailed)) << logged.back();

  // Before the retry time the tick writes nothing.
  clock_.advance(ShareDesk::kSaveRetry - std::chrono::seconds(1));
  base::blocking(node_, [&] { desk_->tickSave(); });
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->saveFailing(); }));

  // Still failing at the retry: written again, failing again, the owner not told twice.
  clock_.advance(std::chrono::seconds(1));
  const std::size_t linesBefore = lines().size();
  base::blocking(node_, [&] { desk_->tickSave(); });
  ASSERT_TRUE(test_support::eventually([&] { return lines().size() > linesBefore; }));
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return desk_->saveFailing(); }); }));
  EXPECT_EQ(base::blocking(node_, [&] { return told_.size(); }), 1u);

  // The folder comes back: the next retry lands the book and the owners hear it.
  fs::remove(blocked);
  fs::create_directory(blocked);
  clock_.advance(ShareDesk::kSaveRetry);
  base::blocking(node_, [&] { desk_->tickSave(); });
  ASSERT_TRUE(test_support::eventually([&] { return base::blocking(node_, [&] { return !desk_->saveFailing(); }); }));
  EXPECT_EQ(ShareDesk::load(blocked / "shares.json"), bookWith(kSession, {guest(kGuest)}).normalized());
  told = base::blocking(node_, [&] { return told_; });
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], ShareDesk::kSavedAgain);
}

TEST_F(ShareDeskTest, QuickChangesLandInOrderAndTheLastBookWins) {
  std::vector<ShareBook> books;
  for (int i = 0; i < 20; ++i) {
    std::vector<ShareEntry> entries;
    for (int j = 0; j <= i % 5; ++j) entries.push_back(guest(base::Uuid::random().lowerText()));
    books.push_back(bookWith(i % 2 ? kSession : kSecond, std::move(entries)));
  }
  // On the actor: the applies that ended with their saves. The test ends only after all of
  // them, so that no apply resumes into a fixture already gone.
  std::size_t landed = 0;
  base::spawn(node_, "burst", [&]() -> base::Task<void> {
    for (const ShareBook& book : books) {
      // Not awaited in turn: every apply starts before the earlier saves end.
      base::spawn(node_, "one", [&, book]() -> base::Task<void> {
        auto applying = desk_->applyShares(book);
        (void)co_await applying;
        auto saving = desk_->saved();
        (void)co_await saving;
        ++landed;
      });
    }
    co_return;
  });
  ASSERT_TRUE(test_support::eventually([&] {
    return base::blocking(node_, [&] { return landed == books.size(); });
  }));
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->book(); }), books.back().normalized());
  EXPECT_EQ(ShareDesk::load(folder_.path() / "shares.json"), books.back().normalized());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
