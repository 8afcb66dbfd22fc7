/*
 * Runs a real file area on its actor and blocking pool against a temporary folder tree, and checks
 * what reaches the client, the session's folder and the saved book. The test thread owns none of
 * the area's state: it hops onto the actor through blocking calls or spawned coroutines, then
 * polls until the work there and on the pool has settled. Replies gather in one list that is
 * guarded by a lock and grows through a test, so the helpers search it from the newest end. Tests
 * that build a second area replace the first one, on the actor, over the same folders.
 */
#include "node/kit/files/file_area.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/path_canon.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using State = wire::WireAttachPull::Item::State;

// The only session that the area under test can map to a folder; a pull for any other id is
// refused.
const base::Uuid kSession = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455556666");
const base::Uuid kClient = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455557777");
const base::Uuid kSelf = *base::Uuid::parse("0f3c2a1b-1111-4222-8333-944455558888");

// The area on a real actor with a real blocking pool, as the node runs it; one workspace
// folder holds the session.
class FileAreaTest : public ::testing::Test {
 protected:
  // The actor gets its pool before any coroutine runs on it, and the folders exist before the area
  // is built over them. The area is then created and its book read, so each test body begins with
  // a started area.
  FileAreaTest() : pool_(clock_), node_("node", clock_), log_(clock_, ::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    node_.useBlockingPool(pool_);
    fs::create_directories(workspace_);
    fs::create_directories(home_);
    fs::create_directories(data_);
    make(nullptr, nullptr);
    run([this]() -> base::Task<void> { co_await area_->start(); });
  }
  // A new area; `network` and `peerReaders` as the node gives them.
  void make(std::function<wire::WireNet()> network,
            std::function<FileArea::PeerReaders(const std::string&, bool)> peerReaders,
            decltype(FileArea::Services::saveBook) saveBook = nullptr) {
    // The old area is released on the actor because its destructor stops pulls there. The new one
    // is not started here: a test that needs its saved book read calls start itself.
    if (area_) base::blocking(node_, [&] { area_.reset(); });
    area_ = base::blocking(node_, [&] {
      return FileArea::create({.executor = node_,
                               .pool = pool_,
                               .clock = clock_,
                               .log = platform::LogLines::writingTo(log_),
                               .dataFolder = data_,
                               .roots = {home_.string()},
                               .hidden = {data_.string()},
                               .sessionFolder = [this](const base::Uuid& session) -> std::optional<fs::path> {
                                 if (session == kSession) return workspace_;
                                 return std::nullopt;
                               },
                               .workspaceFolders = [this] { return std::vector<std::string>{workspace_.string()}; },
                               .selfNode = kSelf,
                               .network = std::move(network),
                               .peerReaders = std::move(peerReaders),
                               .saveBook = std::move(saveBook)});
    });
  }
  // The area goes first, on the actor, so its pulls are told to stop. Waiting for an empty queue
  // and idle threads then keeps pool jobs from touching the temporary folder or the members while
  // they are being destroyed.
  ~FileAreaTest() override {
    base::blocking(node_, [&] { area_.reset(); });
    pool_.waitForCounts([](const base::BlockingPool::Counts& counts) { return counts.queued == 0 && counts.idle == counts.threads; });
  }

  // Runs a coroutine on the actor and blocks the calling thread until it ends. Call it from the
  // test thread only: on the actor it would wait for itself. The captures by reference stay valid
  // because this frame outlives the coroutine's last step.
  template <class F>
  void run(F make) {
    std::promise<void> done;
    base::spawn(node_, "test", [&]() -> base::Task<void> {
      co_await make();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Polls a condition every 2 ms for up to 20 seconds and returns false on timeout. The condition
  // runs on the actor, so it may read the area directly, but it still needs the lock for the reply
  // list.
  template <class F>
  bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (base::blocking(node_, [&] { return done(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  FileArea::Reply reply() {
    // A reply may arrive on a pool thread as well as on the actor, hence the lock.
    return [this](const wire::ServerMessage& message) {
      std::lock_guard held(lock_);
      replies_.push_back(message);
    };
  }
  // Returns a copy of the newest snapshot, so the caller can use it after the lock is gone.
  // Reports of earlier pulls stay in the list; wait for the current pull to end before reading its
  // result.
  std::optional<wire::WireAttachPull> lastPull() {
    std::lock_guard held(lock_);
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
      if (const auto* pull = it->as<wire::ServerMessage::AttachPull>()) return pull->pull;
    }
    return std::nullopt;
  }
  std::optional<std::string> lastError() {
    std::lock_guard held(lock_);
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
      if (const auto* error = it->as<wire::ServerMessage::Error>()) return error->message;
    }
    return std::nullopt;
  }
  // Returns once the area has handled the request on the actor. A refusal is therefore readable at
  // once, and a started pull is already counted, which is what makes waiting for a pull count of
  // zero meaningful.
  void attach(wire::ClientMessage::AttachFromMachine message) {
    base::blocking(node_, [&] { area_->attachFromMachine(message, kClient, reply()); });
  }

  // Declaration order matters from here on: the clock comes before the pool, the actor and the log
  // that are built with it, and the folder before the paths derived from it.
  base::SystemClock clock_;
  base::BlockingPool pool_;
  base::SerialExecutor node_;
  test_support::TempFolder folder_{"varnel-file-area"};
  // Canonical, so that a temporary folder reached through a symbolic link still compares equal to
  // the paths the area resolves.
  fs::path top_ = core::PathCanon::canonical(folder_.path().string());
  fs::path workspace_ = top_ / "project";
  fs::path home_ = top_ / "home";
  fs::path data_ = top_ / "data";
  platform::NodeLog log_;
  std::mutex lock_;
  std::vector<wire::ServerMessage> replies_;
  std::shared_ptr<FileArea> area_;
};

TEST_F(FileAreaTest, ALocalPullPutsFilesAndFoldersIntoTheSession) {
  base::replaceFile(home_ / "shot.png", "png").value();
  fs::create_directories(home_ / "docs" / "sub");
  base::replaceFile(home_ / "docs" / "sub" / "a.txt", "a").value();
  // A folder is named twice, among the paths and again among the folders. With no place given, the
  // items land under .varnel/attachments, and docs keeps its inner tree, so a.txt arrives as
  // docs/sub/a.txt.
  attach({.request = "r1", .session = kSession, .machine = "local",
          .paths = {(home_ / "shot.png").string(), (home_ / "docs").string()}, .folders = {(home_ / "docs").string()}});
  ASSERT_TRUE(eventually([&] { return area_->pullCount() == 0; }));
  auto pull = lastPull();
  ASSERT_TRUE(pull.has_value());
  ASSERT_TRUE(pull->isFinished());
  EXPECT_EQ(pull->items[0].state, State::Done);
  EXPECT_EQ(pull->items[1].state, State::Done);
  EXPECT_EQ(base::readWholeFile(workspace_ / ".varnel/attachments/shot.png").value(), "png");
  EXPECT_EQ(base::readWholeFile(workspace_ / ".varnel/attachments/docs/sub/a.txt").value(), "a");
}

// A hard link inside the home to a file of the data folder is that file: no copy of it lands
// in the session, neither alone nor inside a folder; nor does a path cut at a NUL.
TEST_F(FileAreaTest, APullCopiesNoHiddenFileUnderAnotherNameNorACutPath) {
  base::replaceFile(data_ / "admin.secret", "secret").value();
  base::replaceFile(home_ / "a.txt", "a").value();
  fs::create_directories(home_ / "docs");
  // A hard link has no target path to resolve: by its name the file lies inside the allowed home
  // folder, so comparing paths alone would let it through.
  fs::create_hard_link(data_ / "admin.secret", home_ / "secret.txt");
  fs::create_hard_link(data_ / "admin.secret", home_ / "docs" / "secret.txt");
  base::replaceFile(home_ / "docs" / "b.txt", "b").value();
  // The NUL is added as a one-character string because appending the literal "\0" would add
  // nothing. Read as a C string, the path would end at a.txt, a file that exists and may be
  // served, so a cut path would succeed quietly.
  attach({.request = "r1", .session = kSession, .machine = "local",
          .paths = {(home_ / "secret.txt").string(), (home_ / "a.txt").string() + std::string(1, '\0') + ".png",
                    (home_ / "docs").string()},
          .folders = {(home_ / "docs").string()}});
  ASSERT_TRUE(eventually([&] { return area_->pullCount() == 0; }));
  auto pull = lastPull();
  ASSERT_TRUE(pull.has_value());
  ASSERT_EQ(pull->items.size(), 3u);
  EXPECT_EQ(pull->items[0].error, "허용한 폴더 밖이에요");
  EXPECT_EQ(pull->items[1].error, "절대 경로가 아니에요");
  EXPECT_FALSE(fs::exists(workspace_ / ".varnel/attachments/secret.txt"));
  EXPECT_FALSE(fs::exists(workspace_ / ".varnel/attachments/a.txt"));
  EXPECT_FALSE(fs::exists(workspace_ / ".varnel/attachments/docs/secret.txt"));
}

TEST_F(FileAreaTest, RefusalsAndOtherMachines) {
  // These first four requests are refused before any pull starts, so each error is read straight
  // after the call, without polling.
  attach({.request = "r1", .session = base::Uuid::random(), .machine = "local", .paths = {"/x"}});
  EXPECT_EQ(lastError(), "이 PC에 없는 세션이에요");
  attach({.request = "r2", .session = kSession, .machine = "local", .paths = {}});
  EXPECT_EQ(lastError(), "가져올 파일을 골라 주세요");
  attach({.request = "", .session = kSession, .machine = "local", .paths = {"/x"}});
  EXPECT_EQ(lastError(), "가져올 파일을 골라 주세요");
  attach({.request = "r3", .session = kSession, .machine = "local", .paths = {"/x"},
          .place = wire::WireAttachPlace{.subfolder = "/etc"}});
  EXPECT_EQ(lastError(), "받을 곳은 세션 폴더 안이어야 해요: /etc");
  // Outside the roots, a local path fails its item.
  attach({.request = "r4", .session = kSession, .machine = "local", .paths = {"/etc/hostname"}});
  // This request is accepted and becomes a pull; the failure is reported on its item instead of as
  // an error message.
  ASSERT_TRUE(eventually([&] { return area_->pullCount() == 0; }));
  EXPECT_EQ(lastPull()->items[0].error, "허용한 폴더 밖이에요");
  // Another PC: this node is in no device network.
  attach({.request = "r5", .session = kSession, .machine = "dev-other", .paths = {"/x"}});
  // The fixture's area has no network callback, so a machine other than this PC fails its item
  // too.
  ASSERT_TRUE(eventually([&] { return area_->pullCount() == 0; }));
  EXPECT_EQ(lastPull()->items[0].error, "기기 네트워크에 들어가 있지 않아요");
}

// Which PC a pull reads from follows the device network as it is: this PC by its network id,
// another PC by its machine id or by its node id's mesh host name, through that PC's readers.
TEST_F(FileAreaTest, APullOfAnotherPCReadsThroughItsReaders) {
  // The peer's reader answers "there" for the same path, so the copied content shows which PC was
  // read.
  base::replaceFile(home_ / "here.txt", "here").value();
  std::mutex asked;
  std::vector<std::string> machines;
  make(
      [] {
        wire::WireNet net;
        net.phase = wire::WireNet::Phase::Joined;
        net.id = "dev-self";
        // The host name carries the first eight hex digits of the node id in lower case; the
        // second case below gives that id in upper case and must still find dev-b.
        net.machines.push_back({.id = "dev-b", .name = "B", .hostname = "varnel-1234abcd"});
        return net;
      },
      [&](const std::string& machine, bool) {
        {
          std::lock_guard held(asked);
          machines.push_back(machine);
        }
        return FileArea::PeerReaders{
            [](const std::string&, std::int64_t, std::int64_t) -> core::PullOutcome<core::AttachmentPull::Piece> {
              // One piece holds the whole file: 5 is the byte length of "there". No stream is set,
              // so the pieces come through this reader.
              return core::AttachmentPull::Piece{"there", 5, std::nullopt};
            },
            [](const std::string&) -> core::PullOutcome<wire::WireFolderTree> { return wire::WireFolderTree{}; }};
      });
  struct Case {
    std::string machine;
    std::optional<std::string> asked;
    std::string content;
  };
  // An empty middle field means that no peer readers may be requested, as for this PC's network id
  // and its node id.
  const std::vector<Case> cases = {
      {"dev-b", "dev-b", "there"},
      {"1234ABCD-0000-4000-8000-000000000000", "dev-b", "there"},
      {"dev-self", std::nullopt, "here"},
      {kSelf.text(), std::nullopt, "here"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    {
      std::lock_guard held(asked);
      machines.clear();
    }
    const std::string name = "got" + std::to_string(++n) + ".txt";
    // Each case gets its own subfolder, in1 to in4, so the equally named copies never meet.
    attach({.request = "r" + std::to_string(n), .session = kSession, .machine = c.machine,
            .paths = {(home_ / "here.txt").string()},
            .place = wire::WireAttachPlace{.subfolder = "in" + std::to_string(n)}});
    ASSERT_TRUE(eventually([&] { return area_->pullCount() == 0; }));
    ASSERT_EQ(lastPull()->items[0].state, State::Done) << lastPull()->items[0].error.value_or("");
    EXPECT_EQ(base::readWholeFile(workspace_ / ("in" + std::to_string(n)) / "here.txt").value(), c.content);
    std::lock_guard held(asked);
    // Compares the whole list, so a second request for readers within one pull would fail as well.
    EXPECT_EQ(machines, c.asked ? std::vector<std::string>{*c.asked} : std::vector<std::string>{});
  }
}

TEST_F(FileAreaTest, ALeavingClientStopsItsPullsAndLeavesNoFolder) {
  fs::create_directories(home_ / "big");
  // Enough files for the folder's item to stop and wait for the client's confirmation, which this
  // test never gives.
  for (int i = 0; i < 2001; ++i) std::ofstream(home_ / "big" / std::to_string(i)).put('x');
  attach({.request = "r1", .session = kSession, .machine = "local", .paths = {(home_ / "big").string()},
          .folders = {(home_ / "big").string()}});
  ASSERT_TRUE(eventually([&] {
    auto pull = lastPull();
    return pull && pull->items[0].state == State::Confirm;
  }));
  base::blocking(node_, [&] { area_->clientLeft(kClient); });
  EXPECT_EQ(base::blocking(node_, [&] { return area_->pullCount(); }), 0u);
  // A pool job may still be winding down after the pull is dropped; checking earlier could miss a
  // folder it leaves behind.
  pool_.waitForCounts([](const base::BlockingPool::Counts& counts) { return counts.queued == 0 && counts.idle == counts.threads; });
  EXPECT_FALSE(fs::exists(workspace_ / ".varnel/attachments/big"));
}

TEST_F(FileAreaTest, FilesAttachedByPathBecomeReadableAndAreSaved) {
  const fs::path outside = top_ / "outside.txt";
  base::replaceFile(outside, "outside").value();
  base::replaceFile(workspace_ / "in.txt", "in").value();
  // The file lies beside the home folder, not in it, so it is unreadable until it has been
  // attached.
  EXPECT_TRUE(area_->service().read(outside.string()).isError());
  std::vector<wire::WireAttachedFile> files;
  files.push_back({.path = outside.string(), .mention = "@" + outside.string()});
  files.push_back({.path = (workspace_ / "in.txt").string(), .mention = "@in.txt"});
  // Both mentions must occur in the text, since a file whose mention is missing from it is not
  // remembered.
  const std::string text = "see @" + outside.string() + " and @in.txt";
  run([&]() -> base::Task<void> { co_await area_->rememberAttachedFiles(files, text, kSession); });
  EXPECT_EQ(area_->service().read(outside.string()).value().data, "outside");
  const auto placed = base::blocking(node_, [&] { return area_->placed(kSession); });
  EXPECT_EQ(placed.size(), 2u);
  auto saved = core::AttachedFileBook::load(data_ / "attached-files.json", base::Date()).value();
  EXPECT_EQ(saved.book.filePaths().size(), 2u);
}

// The first save of the book is held on its way to the disk until the pool has nothing else
// running: a second save that went ahead of it meanwhile would be written over by the older book.
TEST_F(FileAreaTest, TheLastSavedBookIsTheNewest) {
  // The settled check further down counts busy threads, so work left from the fixture's start must
  // end first.
  pool_.waitForCounts([](const base::BlockingPool::Counts& counts) { return counts.queued == 0 && counts.idle == counts.threads; });
  std::promise<void> firstEntered;
  std::promise<void> release;
  // The save callback is stored in a std::function, which needs copyable captures; a shared future
  // can be copied, a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  auto saves = std::make_shared<std::atomic<int>>(0);
  make(nullptr, nullptr, [&firstEntered, released, saves](const fs::path& file, const std::string& text) {
    // Only the first call signals and waits; setting the promise a second time would throw.
    if (saves->fetch_add(1) == 0) {
      firstEntered.set_value();
      released.wait();
    }
    return base::requireReplaced(base::replaceFile(file, text));
  });
  run([this]() -> base::Task<void> { co_await area_->start(); });
  const std::vector<fs::path> paths = {workspace_ / "first.txt", workspace_ / "second.txt"};
  for (const fs::path& path : paths) base::replaceFile(path, "x").value();
  std::atomic<int> remembered = 0;
  // Attaches the first count files in one message: for 2 the text is " @first.txt @second.txt". It
  // does not wait for the coroutine, since the first one stays held until the release.
  auto remember = [&](std::size_t count) {
    std::vector<wire::WireAttachedFile> files;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      files.push_back({.path = paths[i].string(), .mention = "@" + paths[i].filename().string()});
      text += " @" + paths[i].filename().string();
    }
    base::spawn(node_, "remember", [this, files, text, &remembered]() -> base::Task<void> {
      co_await area_->rememberAttachedFiles(files, text, kSession);
      ++remembered;
    });
  };
  remember(1);
  ASSERT_EQ(firstEntered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  remember(2);
  // The book in memory takes the second file while the first save is still blocked, so the two
  // versions now differ: one file in the held text, two in memory.
  const bool newerKept = eventually([&] { return area_->book().filePaths().size() == 2; });
  // Whatever the second save started has ended; only the held one is left running.
  const bool settled = eventually([&] {
    // With four threads, for example, three idle ones leave exactly one busy: the held save.
    const base::BlockingPool::Counts counts = pool_.counts();
    return counts.queued == 0 && counts.threads - counts.idle == 1;
  });
  // Released before the assertions, because a failed one returns from the test and would leave
  // while the save is still held.
  release.set_value();
  ASSERT_TRUE(newerKept);
  ASSERT_TRUE(settled);
  // Both coroutines have ended, so nothing refers to the counter any more, and both saves have
  // gone through the callback. Had the older text been written last, the file would hold one path
  // instead of two.
  ASSERT_TRUE(eventually([&] { return remembered == 2 && saves->load() == 2; }));
  auto saved = core::AttachedFileBook::load(data_ / "attached-files.json", base::Date()).value();
  EXPECT_EQ(saved.book.filePaths().size(), 2u);
}

TEST_F(FileAreaTest, ListingsAreAnswered) {
  base::replaceFile(home_ / "a.txt", "a").value();
  base::blocking(node_, [&] { area_->list("q1", home_.string(), base::Uuid::random(), reply()); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard held(lock_);
    return !replies_.empty();
  }));
  // Held to the end of the test because the pointer below points into the reply list.
  std::lock_guard held(lock_);
  const auto* files = replies_.back().as<wire::ServerMessage::Files>();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->request, "q1");
  ASSERT_EQ(files->entries.size(), 1u);
  EXPECT_EQ(files->entries[0].name, "a.txt");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
