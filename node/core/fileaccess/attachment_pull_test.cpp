/*
 * Runs whole pulls against an in-memory source and a real destination folder on disk, then checks
 * the item states, the files that arrived and what was left behind. The fixture wires a
 * FakeSource's readers, a session folder, a hand-moved clock and a list of reports into each pull
 * that `make` builds; tests that need their own reader or sink call `create` themselves. Most
 * copies run on the test's own thread, so the result can be read as soon as `run` returns. Tests
 * about confirmation, cancelling and `start` bring in a second thread and poll the snapshot or
 * join before they check the end state. The last two tests need no pull: they check how machine
 * names and Content-Range values are resolved, and the two languages of the texts.
 */
#include "node/core/fileaccess/attachment_pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/file_drop.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using State = wire::WireAttachPull::Item::State;
using test_support::TempFolder;

const base::Uuid kSession = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455556666");

// A source machine in memory: files by path, and what a read of each piece returned.
struct FakeSource {
  // Held for a whole read or tree walk, because several tests run the copy on another thread.
  std::mutex lock;
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, std::int64_t>> reads;
  bool sendTotal = true;
  std::optional<std::int64_t> shrinkTo;  // the file shrinks after its first piece
  std::optional<std::string> changeTo;   // the file's bytes after its first piece
  std::optional<std::int64_t> stamp;     // the modification stamp each piece carries
  bool touchAfterFirst = false;          // the stamp moves on after the first piece
  std::int64_t treeBonus = 0;            // added to the first file's size in a tree

  // The returned function keeps a pointer to this source, so the source must outlive the pull that
  // uses it.
  AttachmentPull::Read reader() {
    return [this](const std::string& path, std::int64_t offset, std::int64_t length) -> PullOutcome<AttachmentPull::Piece> {
      std::lock_guard held(lock);
      // Noted before the lookup, so a read of a missing file is recorded too.
      reads.emplace_back(path, offset);
      auto found = files.find(path);
      if (found == files.end()) return PullError::of(FileService::Problem::of(FileService::Problem::Kind::NotFound));
      // A reference, not a copy: the changes made below must be what the next read of this file
      // sees.
      std::string& bytes = found->second;
      const auto total = static_cast<std::int64_t>(bytes.size());
      // `substr` throws when its start lies past the end, so the start is clamped. A file cut to
      // 100 bytes and read at offset 8388608 gives start 100 and length 0: an empty piece with
      // total 100, not an error.
      const std::int64_t start = std::min(offset, total);
      // The bytes, the total and the stamp are all taken before the file is altered, so the first
      // piece describes the old version and only later pieces show the change.
      AttachmentPull::Piece piece{bytes.substr(start, std::min(length, total - start)), std::nullopt};
      if (sendTotal) piece.total = total;
      piece.modified = stamp;
      if (shrinkTo && offset == 0) bytes.resize(*shrinkTo);
      if (changeTo && offset == 0) bytes = *changeTo;
      // Raises the stored stamp itself, so every later piece carries the new value until a test
      // sets the stamp again.
      if (touchAfterFirst && stamp && offset == 0) ++*stamp;
      return piece;
    };
  }
  // Lists a folder by path prefix, in the map's key order. A path with no files under it gives an
  // empty tree rather than an error.
  AttachmentPull::ReadTree treeReader() {
    return [this](const std::string& path) -> PullOutcome<wire::WireFolderTree> {
      std::lock_guard held(lock);
      wire::WireFolderTree tree;
      for (const auto& [file, bytes] : files) {
        // The added slash keeps a sibling with a longer name out: "/src/big" must not match
        // "/src/bigger/x".
        if (file.starts_with(path + "/")) {
          // Only the first listed file is inflated, and only in the tree: the reader still hands
          // out its real bytes.
          const std::int64_t bonus = tree.files.empty() ? treeBonus : 0;
          // Skips the folder and its slash: for "/src/docs" (9 characters), "/src/docs/sub/b.txt"
          // is cut at 10 and becomes "sub/b.txt".
          tree.files.push_back({file.substr(path.size() + 1), static_cast<std::int64_t>(bytes.size()) + bonus});
        }
      }
      return tree;
    };
  }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty session
// folder, store, source and report list. The pulls' callbacks point into the fixture, so no copy
// may still run when a test ends.
class AttachmentPullTest : public ::testing::Test {
 protected:
  AttachmentPullTest() { fs::create_directories(session_); }

  std::shared_ptr<AttachmentPull> make(std::vector<wire::WireAttachPull::Item> items,
                                       PullTexts texts = PullTexts::korean(), bool autoConfirm = false,
                                       std::shared_ptr<PullSink> sink = nullptr) {
    // Without a sink of its own, a test writes into the session's attachment folder, the one
    // `leftovers` looks at.
    if (!sink) sink = std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt, clock_);
    return AttachmentPull::create({.request = "r1",
                                   .session = kSession,
                                   .machine = "local",
                                   .sink = sink,
                                   .read = source_.reader(),
                                   .readTree = source_.treeReader(),
                                   .texts = texts,
                                   .autoConfirm = autoConfirm,
                                   .report = [this](wire::WireAttachPull snapshot) {
                                     // Reports come from whichever thread runs the copy, and the
                                     // first one from the caller of `start`.
                                     std::lock_guard held(reportsLock_);
                                     reports_.push_back(std::move(snapshot));
                                   },
                                   .clock = &clock_},
                                  std::move(items));
  }
  fs::path attachments() const { return session_ / ".varnel/attachments"; }
  // Lists files and folders at every depth, in no fixed order, so callers that compare names sort
  // first. The `.partial` folder itself is left out but what lies in it is not, so an abandoned
  // upload shows up here. A folder that was never created counts as empty.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(attachments())) return names;
    for (const auto& entry : fs::recursive_directory_iterator(attachments())) {
      if (entry.path().filename() != ".gitignore" && entry.path().filename() != ".partial") {
        names.push_back(entry.path().lexically_relative(attachments()).string());
      }
    }
    return names;
  }

  // Declared first because the session folder and the store are built from its path; it is also
  // destroyed after them.
  TempFolder temp_{"varnel-pull"};
  fs::path session_ = temp_.path() / "project";
  std::shared_ptr<AttachmentStore> store_ = std::make_shared<AttachmentStore>(temp_.path() / "records");
  // No test here moves this clock, so as far as the report throttle can tell, no time passes
  // during a copy.
  base::ManualClock clock_;
  FakeSource source_;
  std::mutex reportsLock_;
  std::vector<wire::WireAttachPull> reports_;
};

TEST_F(AttachmentPullTest, SmallFilesAreStoredWholeAndLargeOnesInPieces) {
  // 2 * 8388608 + 5 = 16777221 bytes: two full pieces and a last one of five bytes, which catches
  // a copy that handles only whole pieces.
  const std::string large(AttachmentPull::kPieceBytes * 2 + 5, 'L');
  source_.files = {{"/src/empty.txt", ""}, {"/src/small.txt", "small"}, {"/src/large.bin", large}};
  auto pull = make({AttachmentPull::item("/src/empty.txt", "empty.txt", false),
                    AttachmentPull::item("/src/small.txt", "small.txt", false),
                    AttachmentPull::item("/src/large.bin", "large.bin", false)});
  pull->run();
  const auto done = pull->snapshot();
  ASSERT_EQ(done.items.size(), 3u);
  for (const auto& item : done.items) EXPECT_EQ(item.state, State::Done) << item.source << item.error.value_or("");
  EXPECT_EQ(done.items[0].received, 0);
  EXPECT_EQ(done.items[2].received, static_cast<std::int64_t>(large.size()));
  EXPECT_EQ(base::readWholeFile(attachments() / "large.bin").value(), large);
  EXPECT_EQ(base::readWholeFile(attachments() / "small.txt").value(), "small");
  std::vector<std::int64_t> offsets;
  for (const auto& [path, offset] : source_.reads) {
    if (path == "/src/large.bin") offsets.push_back(offset);
  }
  // One read per piece, in order, and no extra read to find the end of the file.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, AttachmentPull::kPieceBytes, 2 * AttachmentPull::kPieceBytes}));
  EXPECT_TRUE(done.isFinished());
  // `is_empty` throws for a path that does not exist, so this also requires that the folder for
  // partial uploads is there.
  EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
}

TEST_F(AttachmentPullTest, AFileThatShrinksFailsAndLeavesNothing) {
  // 8388618 bytes, ten more than one piece, so a second read is needed and finds the file cut to
  // 100 bytes.
  source_.files = {{"/src/log", std::string(AttachmentPull::kPieceBytes + 10, 'x')}};
  source_.shrinkTo = 100;
  auto pull = make({AttachmentPull::item("/src/log", "log", false)});
  pull->run();
  const auto item = pull->snapshot().items[0];
  EXPECT_EQ(item.state, State::Failed);
  EXPECT_EQ(item.error, "파일이 받는 동안 줄었어요");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
}

// A file written to while it is copied would arrive as pieces of two versions: a change of
// its size or of its modification stamp after the first piece fails the item.
TEST_F(AttachmentPullTest, AFileChangedMeanwhileFailsAndLeavesNothing) {
  const std::string first(AttachmentPull::kPieceBytes + 10, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> changeTo;
    bool stamped;
    bool touched;
    std::optional<std::string> error;  // nothing: the copy is done
  };
  // Each case isolates one sign of change. Growth shows only in the total (8388618, then 8388622),
  // as no stamp is sent. The rewrite keeps its size, so only the stamp gives it away. The
  // shrinking file changes both, and the shrink wording must win. The last one carries a steady
  // stamp, which must not fail the copy.
  const Case cases[] = {
      {"grows", first + "more", false, false, "파일이 받는 동안 바뀌었어요"},
      {"same size, new stamp", std::string(first.size(), 'y'), true, true, "파일이 받는 동안 바뀌었어요"},
      {"shrinks", std::string(100, 'x'), true, true, "파일이 받는 동안 줄었어요"},
      {"untouched", std::nullopt, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source alters its stored bytes and stamp in place, so each case has to put both back.
    source_.files = {{"/src/log", first}};
    source_.changeTo = c.changeTo;
    source_.stamp = c.stamped ? std::optional<std::int64_t>(1700000000000000000) : std::nullopt;
    source_.touchAfterFirst = c.touched;
    auto pull = make({AttachmentPull::item("/src/log", "log", false)});
    pull->run();
    const auto item = pull->snapshot().items[0];
    if (c.error) {
      EXPECT_EQ(item.state, State::Failed);
      EXPECT_EQ(item.error, *c.error);
      EXPECT_TRUE(leftovers().empty());
    } else {
      EXPECT_EQ(item.state, State::Done);
      ASSERT_TRUE(item.attachment.has_value());
      // Frees the name "log" and keeps the folder empty, which the `leftovers` check of a failing
      // case relies on.
      fs::remove(attachments() / "log");
    }
    EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
  }
  // The stamp left by the last case is still set and no longer moves, so the four added bytes
  // alone must cause the failure.
  source_.files = {{"/src/log", first}};
  source_.changeTo = first + "more";
  auto english = make({AttachmentPull::item("/src/log", "log", false)}, PullTexts::english());
  english->run();
  EXPECT_EQ(english->snapshot().items[0].error, "the file changed while it was copied");
}

TEST_F(AttachmentPullTest, FoldersAreReservedAndCountTheirFailures) {
  source_.files = {{"/src/docs/a.txt", "a"}, {"/src/docs/sub/b.txt", "bb"}};
  auto pull = make({AttachmentPull::item("/src/docs", "docs", true), AttachmentPull::item("/src/missing", "m", false)});
  pull->run();
  const auto done = pull->snapshot();
  EXPECT_EQ(done.items[0].state, State::Done);
  EXPECT_EQ(done.items[0].doneFiles, 2);
  // The received count of a folder adds up its files: 1 byte for a.txt and 2 for b.txt.
  EXPECT_EQ(done.items[0].received, 3);
  EXPECT_EQ(done.items[0].attachment->mention, "@.varnel/attachments/docs/");
  EXPECT_EQ(done.items[0].attachment->files, 2);
  EXPECT_EQ(base::readWholeFile(attachments() / "docs/sub/b.txt").value(), "bb");
  // Each item ends on its own: the missing file fails with the file service's wording while the
  // folder before it stays done.
  EXPECT_EQ(done.items[1].state, State::Failed);
  EXPECT_EQ(done.items[1].error, "파일이 없어요");
}

// The copy of a pulled folder went (the sweep took it, or a person deleted it), and the same
// folder is pulled again into a sink that has seen the first copy's subfolders.
TEST_F(AttachmentPullTest, AFolderPulledAgainAfterItsCopyWentGetsItsSubfoldersAgain) {
  source_.files = {{"/src/docs/a.txt", "a"}, {"/src/docs/sub/deep/b.txt", "bb"}};
  auto drop = FileDrop::prepare(temp_.path() / "drop");
  ASSERT_TRUE(drop.isOk());
  // Both kinds of destination must pass. Each sink object is used for both rounds, since the test
  // is about what a sink remembers from the first one.
  const std::vector<std::pair<std::shared_ptr<PullSink>, fs::path>> sinks = {
      {std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt, clock_), attachments()},
      {drop.releaseValue(), temp_.path() / "drop"}};
  for (const auto& [sink, folder] : sinks) {
    SCOPED_TRACE(folder.string());
    for (int round = 0; round < 2; ++round) {
      auto pull = make({AttachmentPull::item("/src/docs", "docs", true)}, PullTexts::korean(), false, sink);
      pull->run();
      const auto item = pull->snapshot().items[0];
      EXPECT_EQ(item.state, State::Done) << item.error.value_or("");
      // The name must not become "docs-2": the first copy is gone, so its name is free again.
      EXPECT_EQ(item.name, "docs");
      EXPECT_EQ(item.doneFiles, 2) << (item.failures ? item.failures->front() : "");
      // A failed read is compared as an empty text, so a missing file fails the check instead of
      // reaching for a value that is not there.
      auto copied = base::readWholeFile(folder / "docs/sub/deep/b.txt");
      EXPECT_EQ(copied.isOk() ? copied.value() : "", "bb");
      // Deleted straight on disk and not through `removeFolder`, so the sink is not told. If it
      // relied on having made "docs/sub/deep" earlier, the second round would fail to write b.txt.
      fs::remove_all(folder / "docs");
    }
  }
}

TEST_F(AttachmentPullTest, AFolderWhoseEveryFileFailsIsRemoved) {
  // The tree names 51 files the reader cannot find.
  auto sink = std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt, clock_);
  auto pull = AttachmentPull::create(
      {.request = "r",
       .session = kSession,
       .machine = "m",
       .sink = sink,
       .read = [](const std::string&, std::int64_t, std::int64_t) -> PullOutcome<AttachmentPull::Piece> {
         return PullError::failure("peer gone");
       },
       .readTree = [](const std::string&) -> PullOutcome<wire::WireFolderTree> {
         wire::WireFolderTree tree;
         // Names f100 to f150: 51 files, one more than kMaxFailures, all with three digits so that
         // f100 comes first in list order and in sorted order.
         for (int i = 0; i < 51; ++i) tree.files.push_back({"f" + std::to_string(100 + i), 1});
         // Marks the tree as cut off, which must add the closing "the rest" entry to the skipped
         // list.
         tree.truncated = true;
         return tree;
       },
       .clock = &clock_},
      {AttachmentPull::item("/src/gone", "gone", true)});
  pull->run();
  const auto item = pull->snapshot().items[0];
  EXPECT_EQ(item.state, State::Failed);
  // The item's error quotes the first file's failure as the reason for the whole folder.
  EXPECT_EQ(item.error, "파일을 하나도 가져오지 못했어요 (f100: peer gone)");
  // The count stays exact at 51 while the list of texts stops at 50.
  EXPECT_EQ(item.failedFiles, 51);
  EXPECT_EQ(item.failures->size(), 50u);
  // The number in this text is kTreeLimit, not the 51 files the tree held.
  EXPECT_EQ(item.skipped->back(), "파일 100000개 뒤의 나머지");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AttachmentPullTest, LargeFoldersWaitForConfirmation) {
  // Past 1 GiB by what the tree says (2001 files count the same way).
  source_.files = {{"/src/big/a", "a"}, {"/src/big/b", "b"}};
  // The tree then claims 1073741824 + 1 + 1 = 1073741826 bytes, just past 1 GiB, while the reader
  // still delivers one byte per file.
  source_.treeBonus = std::int64_t{1} << 30;
  auto pull = make({AttachmentPull::item("/src/big", "big", true)});
  std::thread copy([&] { pull->run(); });
  ASSERT_TRUE(test_support::eventually([&] { return pull->snapshot().items[0].state == State::Confirm; }));
  EXPECT_FALSE(fs::exists(attachments() / "big"));  // nothing reserved while asking
  // This pull was not begun with `start`, so it has no runner and the rest of the copy runs on the
  // answering thread. Once `confirm` has returned and the copy thread is joined, nothing is left
  // running and the end state can be checked without polling.
  pull->confirm();
  copy.join();
  EXPECT_EQ(pull->snapshot().items[0].state, State::Done);
  EXPECT_EQ(pull->snapshot().items[0].doneFiles, 2);

  // With confirmation given in advance, a single `run` goes through to the end on this thread.
  auto automatic = make({AttachmentPull::item("/src/big", "big", true)}, PullTexts::korean(), true);
  automatic->run();
  EXPECT_EQ(automatic->snapshot().items[0].state, State::Done);
  // The confirmed copy above still holds the name "big", so this one gets the next free name.
  EXPECT_EQ(automatic->snapshot().items[0].name, "big-2");
}

// A folder waiting for its person's yes holds no thread (clients each waiting on a few such
// copies would hold the whole pool): the copy gives its thread back while it asks, and the
// answer, a yes or a cancel, hands the rest to the runner again.
TEST_F(AttachmentPullTest, AFolderWaitingForConfirmationHoldsNoThread) {
  source_.files = {{"/src/big/a", "a"}, {"/src/big/b", "b"}, {"/src/after.txt", "after"}};
  source_.treeBonus = std::int64_t{1} << 30;
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "confirmed" : "canceled");
    std::mutex lock;
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    const auto runner = [&](std::function<void()> job) {
      std::lock_guard held(lock);
      // Counted before the thread exists. Counting inside the thread would let a wait for zero
      // succeed before the job had begun.
      ++running;
      threads.emplace_back([&running, job = std::move(job)] {
        job();
        --running;
      });
    };
    // The canceled round uses another folder name, so the final listing would show a "big-no" if
    // anything of it stayed.
    auto pull = make({AttachmentPull::item("/src/big", yes ? "big" : "big-no", true),
                      AttachmentPull::item("/src/after.txt", "after.txt", false)});
    pull->start(runner);
    ASSERT_TRUE(test_support::eventually([&] { return pull->snapshot().items[0].state == State::Confirm; }));
    // The Confirm state becomes visible a moment before `run` returns, so the thread's end has to
    // be waited for.
    EXPECT_TRUE(test_support::eventually([&] { return running == 0; })) << "the copy holds its thread while it asks";
    if (yes) {
      pull->confirm();
    } else {
      pull->cancel();
    }
    // Final items are not enough: a job may still be on its way out, so the running count must
    // reach zero too.
    EXPECT_TRUE(test_support::eventually([&] {
      const auto items = pull->snapshot().items;
      return items[0].isFinal() && items[1].isFinal() && running == 0;
    }));
    {
      std::lock_guard held(lock);
      for (std::thread& thread : threads) thread.join();
    }
    const auto done = pull->snapshot();
    EXPECT_EQ(done.items[0].state, yes ? State::Done : State::Canceled);
    EXPECT_EQ(done.items[1].state, yes ? State::Done : State::Canceled);
  }
  // Both rounds wrote to the same folder, so this shows at once that the confirmed copy is
  // complete and the canceled one left nothing, not even an "after.txt" of its own.
  auto left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>({"after.txt", "big", "big/a", "big/b"}));
}

TEST_F(AttachmentPullTest, CancelWhileAskingCancelsEveryItemAndLeavesNothing) {
  for (int i = 0; i < 2001; ++i) source_.files["/src/big/" + std::to_string(i)] = "x";
  source_.files["/src/after.txt"] = "after";  // 2001 files: large, asked first
  auto pull = make({AttachmentPull::item("/src/big", "big", true), AttachmentPull::item("/src/after.txt", "after.txt", false)});
  std::thread copy([&] { pull->run(); });
  ASSERT_TRUE(test_support::eventually([&] { return pull->snapshot().items[0].state == State::Confirm; }));
  pull->cancel();
  copy.join();
  const auto done = pull->snapshot();
  EXPECT_EQ(done.items[0].state, State::Canceled);
  // The second item was never begun, yet the cancel has to settle it as well.
  EXPECT_EQ(done.items[1].state, State::Canceled);
  EXPECT_FALSE(done.items[0].error.has_value());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AttachmentPullTest, CancelDuringACopyRemovesThePartialUpload) {
  const std::string large(AttachmentPull::kPieceBytes * 3, 'L');
  source_.files = {{"/src/large.bin", large}};
  // Declared ahead of `create` because the reader below calls back into it. The reader captures it
  // by reference; a shared_ptr copy stored in the setup would make the pull own itself.
  std::shared_ptr<AttachmentPull> pull;
  bool canceledOnce = false;
  auto sink = std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt, clock_);
  auto read = source_.reader();
  pull = AttachmentPull::create({.request = "r",
                                 .session = kSession,
                                 .machine = "m",
                                 .sink = sink,
                                 .read = [&](const std::string& path, std::int64_t offset, std::int64_t length) {
                                   // The owner cancels while the second piece is on its way.
                                   if (offset > 0 && !canceledOnce) {
                                     canceledOnce = true;
                                     // Cancels from inside a read, on the copy thread. This works
                                     // only because the pull holds no lock while reading; `cancel`
                                     // would otherwise wait for its own thread forever.
                                     pull->cancel();
                                   }
                                   // The read still succeeds, so the pull itself has to notice the
                                   // cancel before it writes these bytes to an upload already
                                   // removed. The item must end Canceled, not Failed.
                                   return read(path, offset, length);
                                 },
                                 .readTree = source_.treeReader(),
                                 .clock = &clock_},
                                {AttachmentPull::item("/src/large.bin", "large.bin", false)});
  pull->run();
  EXPECT_EQ(pull->snapshot().items[0].state, State::Canceled);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
}

// A streamed piece of a large file ends inside itself, after some of its bytes were written:
// a stop from the owner ends it at the next write, a reader that hands on more or fewer bytes
// than it announced fails it; either way nothing of the file stays.
TEST_F(AttachmentPullTest, AStreamedPieceEndedInsideLeavesNothing) {
  enum class Ending { Stop, MoreThanAnnounced, FewerThanAnnounced };
  struct Case {
    const char* name;
    Ending ending;
    State state;
    std::string error;
  };
  const Case cases[] = {
      {"stopped by the owner", Ending::Stop, State::Canceled, ""},
      {"more bytes than announced", Ending::MoreThanAnnounced, State::Failed, "파일이 받는 동안 바뀌었어요"},
      {"fewer bytes than announced", Ending::FewerThanAnnounced, State::Failed, "파일을 끝까지 받지 못했어요"},
  };
  constexpr std::int64_t kSize = AttachmentPull::kPieceBytes * 2;
  // 3 * 1048576 + 4096 = 3149824. Parts are 65536 bytes, so the first part at or past this point
  // starts at 3211264, after 49 parts: three held blocks are full and one more part is waiting.
  constexpr std::int64_t kEndsAt = AttachmentPull::kHeldBytes * 3 + 4096;  // inside the first piece
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<AttachmentPull> pull;
    std::int64_t handed = 0;
    // The setup gets no `read` at all, so these copies can only work through the stream.
    const auto stream = [&](const std::string&, std::int64_t offset, std::int64_t length,
                            const AttachmentPull::HeadSink& head,
                            const AttachmentPull::BytesSink& bytes) -> PullOutcome<void> {
      const std::int64_t count = std::min(length, kSize - offset);
      // Total and stamp are the same for every piece, so neither can be what fails the copy; only
      // the number of bytes handed on can.
      if (auto headed = head({count, kSize, 7}); headed.isError()) return headed;
      const std::string part(65536, 'S');
      for (std::int64_t at = 0; at < count; at += static_cast<std::int64_t>(part.size())) {
        if (offset + at >= kEndsAt) {
          // Reports success after 3211264 of the 8388608 announced bytes, so the pull has to count
          // for itself to see that some are missing.
          if (c.ending == Ending::FewerThanAnnounced) return {};
          // Hands on a whole piece's worth again on top of the 3211264 bytes already passed, which
          // overshoots the announced length. These bytes are not added to `handed`.
          if (c.ending == Ending::MoreThanAnnounced) return bytes(std::string(count, 'M'));
          // Parts keep coming until a write returns an error, so the check keeps a later part from
          // cancelling again.
          if (!pull->snapshot().items[0].isFinal()) pull->cancel();
        }
        handed += static_cast<std::int64_t>(part.size());
        if (auto passed = bytes(part); passed.isError()) return passed;
      }
      return {};
    };
    pull = AttachmentPull::create({.request = "r",
                                   .session = kSession,
                                   .machine = "m",
                                   .sink = std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt,
                                                                            clock_),
                                   .stream = stream,
                                   .readTree = source_.treeReader(),
                                   .clock = &clock_},
                                  {AttachmentPull::item("/src/large.bin", "large.bin", false)});
    pull->run();
    const auto item = pull->snapshot().items[0];
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.error.value_or(""), c.error);
    // Past the held bytes (so some were written) and short of the piece's end.
    EXPECT_GT(handed, static_cast<std::int64_t>(AttachmentPull::kHeldBytes));
    // After the stop, the copy may go on until its held block is full again: 64 parts are 4194304
    // bytes, under this bound of 3149824 + 1048576 = 4198400.
    EXPECT_LT(handed, kEndsAt + static_cast<std::int64_t>(AttachmentPull::kHeldBytes));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::is_empty(attachments() / ".partial"));
  }
}

// A sink whose first write of a file named `at` comes just after the owner cancelled (on its
// own thread, between the copy thread's last look at the cancel and its write), and whose
// removal of the folder for that cancel found it busy: a file of the copy came in while the
// removal listed the folder, so the folder stayed.
struct CancelBeforeWrite final : PullSink {
  CancelBeforeWrite(std::shared_ptr<PullSink> inner, std::string at) : inner(std::move(inner)), at(std::move(at)) {}
  // Cancels once, at the first name that ends in `at`; other names leave `done` untouched. The
  // cancel runs on its own thread and is joined, so it is complete before the write goes on. The
  // join would hang if the pull held its lock while calling its sink.
  void cancelOnce(const std::string& name) {
    if (name.ends_with(at) && pull && !std::exchange(done, true)) {
      std::thread owner([this] { pull->cancel(); });
      owner.join();
    }
  }
  PullOutcome<wire::WireAttachment> storeWhole(const std::string& name, std::string_view data,
                                               const std::optional<std::string>& in) override {
    // The order is the point of this sink: the write reaches the real destination after the cancel
    // has already tried to remove the folder.
    cancelOnce(name);
    return inner->storeWhole(name, data, in);
  }
  PullOutcome<Begun> begin(const std::string& name, std::int64_t size, const std::optional<std::string>& in) override {
    cancelOnce(name);
    return inner->begin(name, size, in);
  }
  PullOutcome<std::optional<wire::WireAttachment>> append(const std::string& id, std::int64_t offset,
                                                          std::string_view data) override {
    return inner->append(id, offset, data);
  }
  void remove(const std::string& id) override { inner->remove(id); }
  PullOutcome<std::string> reserveFolder(const std::string& name) override { return inner->reserveFolder(name); }
  // Swallows the first removal, the one made by the cancel, and passes on later ones. The folder
  // goes only if the copy thread removes it again after its own write.
  void removeFolder(const std::string& name) override {
    if (!std::exchange(removalFoundBusy, true)) return;
    inner->removeFolder(name);
  }
  wire::WireAttachment folderAttachment(const std::string& name, std::int64_t size, std::int64_t files) const override {
    return inner->folderAttachment(name, size, files);
  }
  std::shared_ptr<PullSink> inner;
  std::string at;
  // False until the first removal has been swallowed. The cancelling thread sets it and is joined
  // before the copy thread goes on, so it needs no lock.
  bool removalFoundBusy = false;
  // Set once the pull exists. The pull owns this sink in turn, so the test must reset this to
  // break the cycle.
  std::shared_ptr<AttachmentPull> pull;
  bool done = false;
};

// The cancel removes the reserved folder while the copy thread writes into it: what that
// write makes must not outlive the cancel, in either kind of destination.
TEST_F(AttachmentPullTest, ACancelRacingAFolderCopysWriteLeavesNoFolderBehind) {
  // The file in "a" is listed first, so the cancel strikes at the first write, before anything has
  // been copied into the reserved folder.
  source_.files = {{"/src/tree/a/1.txt", "one"}, {"/src/tree/b/2.txt", "two"}};
  auto drop = FileDrop::prepare(temp_.path() / "drop");
  ASSERT_TRUE(drop.isOk());
  const std::vector<std::pair<std::shared_ptr<PullSink>, fs::path>> sinks = {
      {std::make_shared<AttachmentSink>(store_, session_, kSession, std::nullopt, clock_), attachments()},
      {drop.releaseValue(), temp_.path() / "drop"}};
  for (const auto& [inner, folder] : sinks) {
    SCOPED_TRACE(folder.string());
    auto sink = std::make_shared<CancelBeforeWrite>(inner, "1.txt");
    auto pull = make({AttachmentPull::item("/src/tree", "tree", true)}, PullTexts::korean(), false, sink);
    sink->pull = pull;
    pull->run();
    // Without this the sink and the pull would keep each other alive after the test.
    sink->pull.reset();
    EXPECT_EQ(pull->snapshot().items[0].state, State::Canceled);
    EXPECT_FALSE(fs::exists(folder / "tree"));
  }
}

TEST_F(AttachmentPullTest, StartReportsFirstAndFolderProgressIsThrottled) {
  for (int i = 0; i < 20; ++i) source_.files["/src/many/" + std::to_string(i)] = "x";
  auto pull = make({AttachmentPull::item("/src/many", "many", true)});
  std::thread copy;
  // The thread variable can take only one hand-off while it is unjoined; that is enough because
  // this folder is too small to wait for confirmation.
  pull->start([&](std::function<void()> run) { copy = std::thread(std::move(run)); });
  copy.join();
  std::lock_guard held(reportsLock_);
  ASSERT_FALSE(reports_.empty());
  // The first report is made before the copy is handed over, so it must still show the item
  // waiting.
  EXPECT_EQ(reports_.front().items[0].state, State::Waiting);
  EXPECT_EQ(reports_.back().items[0].state, State::Done);
  // The clock never moved: one throttled report in the folder, beside the state changes.
  EXPECT_LT(reports_.size(), 8u);
}

TEST(AttachmentPullSource, ThisPcOrAMachineOfTheNetwork) {
  const base::Uuid self = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const base::Uuid other = *base::Uuid::parse("ABCDEF12-2222-4333-8444-555555555555");
  wire::WireNet net;
  net.id = "dev-self";
  wire::WireNet::Machine machine;
  machine.id = "dev-other";
  // The capital V checks that the host name is matched without regard to case. Its last 8
  // characters are the start of the other node's id.
  machine.hostname = "Varnel-abcdef12";
  net.machines.push_back(machine);
  EXPECT_EQ(AttachmentPull::source("local", self, net), std::nullopt);
  EXPECT_EQ(AttachmentPull::source("dev-self", self, net), std::nullopt);
  EXPECT_EQ(AttachmentPull::source(self.text(), self, net), std::nullopt);
  EXPECT_EQ(AttachmentPull::source(other.text(), self, net), std::string("dev-other"));
  // An id that matches no machine is passed through unchanged rather than refused.
  EXPECT_EQ(AttachmentPull::source("dev-third", self, net), std::string("dev-third"));
  EXPECT_EQ(AttachmentPull::total("bytes 0-8388607/20000000"), 20000000);
  // The total counts even when the range before the slash is unknown; in the next check it is the
  // total itself that is unknown.
  EXPECT_EQ(AttachmentPull::total("bytes */42"), 42);
  EXPECT_EQ(AttachmentPull::total("bytes 0-1/*"), std::nullopt);
  EXPECT_EQ(AttachmentPull::total(""), std::nullopt);
}

TEST(PullTexts, EnglishNeverCarriesKorean) {
  const PullTexts english = PullTexts::english();
  const PullTexts korean = PullTexts::korean();
  using StoreKind = AttachmentStore::Failure::Kind;
  EXPECT_EQ(english.describe(PullError::of(AttachmentStore::Failure::of(StoreKind::DiskFull))),
            "not enough disk space on the receiving PC");
  EXPECT_EQ(korean.describe(PullError::of(AttachmentStore::Failure::of(StoreKind::DiskFull))),
            "그 PC에 저장 공간이 모자라요");
  // One Hangul syllable is enough to replace the whole text, so the English word "refused" goes
  // with it.
  EXPECT_EQ(english.describe(PullError::failure("다른 기기에 닿지 못했어요: refused")), "could not copy the file");
  EXPECT_EQ(english.describe(PullError::of(FileService::Problem::of(FileService::Problem::Kind::NotFound))),
            "does not exist");
  // A text without Hangul passes through unchanged, so the agent still sees the actual cause.
  EXPECT_EQ(english.describe(PullError::other(base::Error::fromMessage("io broke"))), "io broke");
  EXPECT_EQ(english.rest(100000), "everything after the first 100000 files");
  EXPECT_EQ(korean.rest(100000), "파일 100000개 뒤의 나머지");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
