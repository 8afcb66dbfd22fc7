/*
 * Runs a MemoDesk on a real serial executor with a real blocking pool and real files, and checks
 * what lands on disk, what stays in memory and what the hooks report. The test thread reaches the
 * desk through `base::blocking`, which runs code on the actor, and waits for background writes by
 * polling with `eventually`. `onDisk` reads the file past the desk, so memory and disk can be
 * compared. The hooks append to fixture fields on the actor.
 */
#include "node/kit/memo/memo_desk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::Task;
using Piece = wire::WireMemoPiece;

const base::Uuid kSession = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455556666");
const base::Uuid kOther = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455557777");

Piece note(std::string id) {
  return Piece{.id = std::move(id), .kind = Piece::Kind::Note, .blocks = {"메모"}};
}

// A desk on a real actor with a real blocking pool, as the node runs it.
class MemoDeskTest : public ::testing::Test {
 protected:
  MemoDeskTest() : pool_(clock_), node_("node", clock_), log_(clock_, devNull()) {
    node_.useBlockingPool(pool_);
    MemoDesk::Hooks hooks{
        .bookChanged = [this](const base::Uuid& s, const MemoBook& b) { changed_.push_back({s, b}); },
        .countsChanged = [this] { ++countChanges_; },
        .writeFailed = [this](const base::Uuid& s) { failed_.push_back(s); },
    };
    desk_ = base::blocking(node_, [&] {
      return MemoDesk::create(node_, folder_.path() / "memos", platform::LogLines::writingTo(log_), clock_, hooks);
    });
  }
  // The desk is let go on the actor it belongs to, while the fields its hooks write to still
  // exist.
  ~MemoDeskTest() override {
    base::blocking(node_, [&] { desk_.reset(); });
  }
  static int devNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

  // Waits (up to 20 s) until `done` holds on the actor.
  template <class F>
  bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (base::blocking(node_, [&] { return done(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  MemoBook onDisk(const base::Uuid& session) {
    return MemoStore::read(folder_.path() / "memos" / (session.lowerText() + ".json"), platform::LogLines::writingTo(log_),
                           clock_.wallNow()).value();
  }

  // Declared first because the pool, the executor and the log are built from it; fields are made
  // in this order and destroyed in reverse.
  base::SystemClock clock_;
  base::BlockingPool pool_;
  base::SerialExecutor node_;
  test_support::TempFolder folder_;
  platform::NodeLog log_;
  std::shared_ptr<MemoDesk> desk_;
  std::vector<std::pair<base::Uuid, MemoBook>> changed_;
  int countChanges_ = 0;
  std::vector<base::Uuid> failed_;
};

TEST_F(MemoDeskTest, TwoAddsArrivingTogetherShareOneLoadAndKeepBothPieces) {
  // A book on disk that is not in memory.
  ASSERT_TRUE(MemoStore::write(MemoBook{}.adding(note("old"), {}).value(),
                               folder_.path() / "memos" / (kSession.lowerText() + ".json")).isOk());
  int finished = 0;
  base::blocking(node_, [&] {
    for (const char* id : {"a", "b"}) {
      // The lambda captures nothing and gets what it needs as parameters: those are copied into
      // the coroutine's frame, while captures would die with the lambda object.
      base::spawn(node_, [](std::shared_ptr<MemoDesk> desk, std::string id, int& finished) -> Task<void> {
        MemoBook book = co_await desk->book(kSession);
        // Nothing suspends between taking the book and storing it, so the second task builds on
        // the first one's book: version 1 on disk, then 2, then 3.
        desk->store(book.adding(note(id), {}).value(), kSession);
        ++finished;
      }, desk_, id, std::ref(finished));
    }
  });
  ASSERT_TRUE(eventually([&] { return finished == 2 && !desk_->isUnsaved(kSession); }));
  const MemoBook book = onDisk(kSession);
  ASSERT_EQ(book.pieces.size(), 3u);
  EXPECT_EQ(book.version, 3);
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->counts().count(kSession); }), 3);
}

TEST_F(MemoDeskTest, WritesLandInOrderAndALoadAfterThemReadsTheLast) {
  base::blocking(node_, [&] {
    MemoBook book;
    // All 40 stores happen in one turn of the actor. `writeAll` skips to the newest queued book,
    // so how many writes run is not fixed, and only the last version is checked by number.
    for (int i = 0; i < 40; ++i) {
      book = book.adding(note("p" + std::to_string(i)), {}).value();
      desk_->store(book, kSession);
    }
    desk_->dropIdle({});  // pending writes keep the book in memory
    EXPECT_TRUE(desk_->holds(kSession));
  });
  ASSERT_TRUE(eventually([&] { return !desk_->isUnsaved(kSession); }));
  EXPECT_EQ(onDisk(kSession).version, 40);
  // `writeAll` clears `unsaved_` and `writes_` in the same actor turn, so once the book is no
  // longer unsaved nothing pins it, and a focus on another session lets it go.
  base::blocking(node_, [&] { desk_->dropIdle({kOther}); });
  EXPECT_FALSE(base::blocking(node_, [&] { return desk_->holds(kSession); }));
  // Memory no longer has the book, so this comes from the file. Its 40 pieces match the count the
  // desk kept, so the load fires no further `countsChanged`.
  const MemoBook loaded = base::blocking(node_, desk_->book(kSession));
  EXPECT_EQ(loaded.version, 40);
  // Queued books are written newest first, and each written one is published.
  ASSERT_FALSE(changed_.empty());
  EXPECT_EQ(changed_.back().second.version, 40);
  EXPECT_EQ(countChanges_, static_cast<int>(changed_.size())) << "every write changed the number of pieces";
}

// A book is published only once it is on disk, and the count the session list shows stays
// the one on disk until then.
TEST_F(MemoDeskTest, ABookIsPublishedOnlyOnceWritten) {
  std::vector<std::pair<std::int64_t, std::int64_t>> publishedAndOnDisk;
  std::vector<std::optional<std::int64_t>> shownCounts;
  base::blocking(node_, [&] {
    desk_.reset();
    MemoDesk::Hooks hooks{
        .bookChanged = [&](const base::Uuid& s, const MemoBook& b) {
          // Reading the file inside the hook pins the moment of publishing: the version told to
          // clients must already be there.
          publishedAndOnDisk.push_back({b.version, onDisk(s).version});
        },
        .countsChanged = [&] { shownCounts.push_back(desk_->shownCount(kSession)); },
    };
    desk_ = MemoDesk::create(node_, folder_.path() / "memos", platform::LogLines::writingTo(log_), clock_, hooks);
    MemoBook book;
    for (int i = 0; i < 10; ++i) {
      book = book.adding(note("p" + std::to_string(i)), {}).value();
      desk_->store(book, kSession);
    }
    // The actor is busy with this block, so no finished write can be taken in yet, however fast
    // the pool is.
    EXPECT_TRUE(publishedAndOnDisk.empty()) << "nothing is on disk yet";
    EXPECT_EQ(desk_->shownCount(kSession), std::nullopt);
    EXPECT_EQ(desk_->shown(kSession), nullptr);
  });
  ASSERT_TRUE(eventually([&] { return !desk_->isUnsaved(kSession); }));
  base::blocking(node_, [&] {
    ASSERT_FALSE(publishedAndOnDisk.empty());
    for (const auto& [published, stored] : publishedAndOnDisk) EXPECT_LE(published, stored);
    EXPECT_EQ(publishedAndOnDisk.back().first, 10);
    ASSERT_FALSE(shownCounts.empty());
    EXPECT_EQ(shownCounts.back(), 10);
    ASSERT_NE(desk_->shown(kSession), nullptr);
    EXPECT_EQ(desk_->shown(kSession)->version, 10);
  });
}

TEST_F(MemoDeskTest, AFailedWriteIsLoggedReportedAndLeavesTheBookUnsaved) {
  // The memos folder cannot be made: a file holds its name.
  base::replaceFile(folder_.path() / "memos", "in the way").value();
  base::blocking(node_, [&] { desk_->store(MemoBook{}.adding(note("a"), {}).value(), kSession); });
  ASSERT_TRUE(eventually([&] { return !failed_.empty(); }));
  EXPECT_EQ(failed_.front(), kSession);
  // Only a successful write clears the mark; the failed book has left the queue, so no retry runs
  // by itself.
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->isUnsaved(kSession); }));
  // No client looks at it now, yet the book stays: the file would give the old one back.
  ASSERT_TRUE(eventually([&] { return !desk_->writing(); }));
  // With `writes_` empty, the unsaved mark is all that keeps the book.
  base::blocking(node_, [&] { desk_->dropIdle({}); });
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->holds(kSession); }));
  EXPECT_EQ(base::blocking(node_, desk_->book(kSession)).pieces.size(), 1u);
  // Once the way is clear, the next change writes the whole book.
  fs::remove(folder_.path() / "memos");
  base::blocking(node_, [&] {
    MemoBook book = desk_->holds(kSession) ? MemoBook{} : MemoBook{};
    book = book.adding(note("a"), {}).value().adding(note("b"), {}).value();
    desk_->store(book, kSession);
  });
  ASSERT_TRUE(eventually([&] { return !desk_->isUnsaved(kSession); }));
  EXPECT_EQ(onDisk(kSession).pieces.size(), 2u);
}

TEST_F(MemoDeskTest, DroppingASessionsMemosDeletesTheFileWithAVersionOneHigher) {
  base::blocking(node_, [&] { desk_->store(MemoBook{}.adding(note("a"), {}).value(), kSession); });
  ASSERT_TRUE(eventually([&] { return !desk_->isUnsaved(kSession); }));
  // The first call stores an empty book at version 2; the second returns at once, as that session
  // has neither a count nor a book in memory.
  base::blocking(node_, [&] { desk_->drop(kSession); desk_->drop(kOther); });
  ASSERT_TRUE(eventually([&] { return !desk_->isUnsaved(kSession); }));
  EXPECT_FALSE(fs::exists(folder_.path() / "memos" / (kSession.lowerText() + ".json")));
  ASSERT_EQ(changed_.size(), 2u) << "a session without memos drops nothing";
  EXPECT_EQ(changed_.back().second, MemoBook{.version = 2});
  EXPECT_FALSE(base::blocking(node_, [&] { return desk_->counts().hasMemos(kSession); }));
}

TEST_F(MemoDeskTest, TheStartCountIsTakenOverAndAnnounced) {
  // Written past the desk, so it can learn of this book only by counting the folder.
  ASSERT_TRUE(MemoStore::write(MemoBook{}.adding(note("a"), {}).value(),
                               folder_.path() / "memos" / (kOther.lowerText() + ".json")).isOk());
  base::blocking(node_, desk_->countAtStart());
  // One call for the whole folder, not one per book; an empty folder would give none.
  EXPECT_EQ(countChanges_, 1);
  EXPECT_EQ(base::blocking(node_, [&] { return desk_->counts().count(kOther); }), 1);
  EXPECT_TRUE(base::blocking(node_, [&] { return desk_->counts().isCounted(); }));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
