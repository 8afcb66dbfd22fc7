/*
 * Runs the two readers, alone and inside whole attachment pulls, against a local window, and
 * checks the bytes, the failure texts, the requests made and the files left on disk. The fixture's
 * access leads to that window, and a test chooses the answer by setting the fixture's fields or
 * `custom` before it makes a request. Pieces read alone are collected by `gather`, while whole
 * pulls write into a temporary folder made for the case. Each test walks a table of cases, so
 * `window.seen()` grows from case to case and the newest request is its last entry.
 */
#include "node/kit/net/peer_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/file_drop.h"
#include "node/kit/net/gateway.h"
#include "node/kit/net/test_window.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Headers = std::map<std::string, std::string>;
using testing::TestWindow;

constexpr const char* kSecret = "the-run-secret";
const Headers kPlain = {{"Content-Type", "text/plain; charset=utf-8"}};

// A pull's readers against a stand-in window that lists "nodekey:b" named "B".
class PeerFilesTest : public ::testing::Test {
 protected:
  // The window function captures the fixture and reads `open` when it is called, so a test can
  // close the window after the access was made. The port is likewise asked for at each call.
  PeerFiles::Access access() {
    return {.network = [] { return testing::joinedNetwork({{"nodekey:b", "B"}}); },
            .window = [this]() -> std::optional<NetWindow> {
              if (!open) return std::nullopt;
              return NetWindow{"127.0.0.1", window.port()};
            },
            .secret = kSecret};
  }

  int status = 200;
  Headers headers = kPlain;
  std::string body;
  bool open = true;
  TestWindow::Answer custom;  // when set, answers instead of the three fields above
  // Declared last, so the fields its callback reads are built before it and destroyed after it.
  // Moving it above them would let the callback see members that do not exist yet or any more.
  TestWindow window{kSecret, [this](const TestWindow::Seen& seen, http::Socket& socket) {
                      if (custom) return custom(seen, socket);
                      TestWindow::answer(socket, status, headers, body);
                    }};
};

std::string failureOf(const core::PullError& error) { return error.description; }

// A piece read through a stream, gathered: what came before its bytes, and its bytes.
struct Gathered {
  core::AttachmentPull::PieceHead head;
  std::string data;
};
// Fails when bytes come before the head, so each test that uses it also checks that order. The
// parts are joined, which hides how many there were; a piece without bytes succeeds with empty
// data.
core::PullOutcome<Gathered> gather(const core::AttachmentPull::Stream& stream, const std::string& path,
                                   std::int64_t offset, std::int64_t length) {
  Gathered got;
  bool headed = false;
  auto read = stream(
      path, offset, length,
      [&](const core::AttachmentPull::PieceHead& head) -> core::PullOutcome<void> {
        headed = true;
        got.head = head;
        return {};
      },
      [&](std::string_view part) -> core::PullOutcome<void> {
        if (!headed) return core::PullError::failure("bytes before the head");
        got.data.append(part);
        return {};
      });
  // The sinks' own errors come back through the stream as well, so this one check covers a
  // refusal, a broken exchange and bytes out of order.
  if (read.isError()) return read.releaseError();
  return got;
}

// A sink that passes everything on and keeps the most bytes it was handed at once.
class MeasuredSink final : public core::PullSink {
 public:
  // Shares the inner sink, so the test can hold this object and ask for `largest()` after the pull
  // has run.
  explicit MeasuredSink(std::shared_ptr<core::PullSink> inner) : inner_(std::move(inner)) {}
  std::size_t largest() const { return largest_; }

  core::PullOutcome<wire::WireAttachment> storeWhole(const std::string& name, std::string_view data,
                                                     const std::optional<std::string>& in) override {
    note(data.size());
    return inner_->storeWhole(name, data, in);
  }
  // Nothing is noted here: `size` is the size announced for the file, not bytes handed over, and
  // would spoil the measure.
  core::PullOutcome<Begun> begin(const std::string& name, std::int64_t size,
                                 const std::optional<std::string>& in) override {
    return inner_->begin(name, size, in);
  }
  core::PullOutcome<std::optional<wire::WireAttachment>> append(const std::string& id, std::int64_t offset,
                                                                std::string_view data) override {
    note(data.size());
    return inner_->append(id, offset, data);
  }
  void remove(const std::string& id) override { inner_->remove(id); }
  core::PullOutcome<std::string> reserveFolder(const std::string& name) override { return inner_->reserveFolder(name); }
  void removeFolder(const std::string& name) override { inner_->removeFolder(name); }
  wire::WireAttachment folderAttachment(const std::string& name, std::int64_t size,
                                        std::int64_t files) const override {
    return inner_->folderAttachment(name, size, files);
  }

 private:
  // Raises the maximum without a lock. A failed exchange loads the stored value into `seen`, so
  // the loop ends once that value is at least `size`: with 10 stored and 20 and 30 noted at once,
  // 30 remains in either order.
  void note(std::size_t size) {
    std::size_t seen = largest_.load();
    while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
    }
  }
  std::shared_ptr<core::PullSink> inner_;
  std::atomic<std::size_t> largest_{0};
};

TEST_F(PeerFilesTest, PiecesOfAFileAndWhatTheirAnswersMean) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::string body;
    // Nothing here means that the case expects `failure`; an empty string would instead expect a
    // piece of no bytes.
    std::optional<std::string> data;
    std::optional<std::int64_t> total;
    std::string failure;
  };
  // The three refusals differ in their text: the 404's sentence is shown as it came, without its
  // line break, the 403's is put behind the machine's name, and the empty 500 gets its status
  // number instead.
  const std::vector<Case> cases = {
      {"a ranged piece", 206, {{"Content-Range", "bytes 0-3/20000000"}}, "0123", "0123", 20000000, ""},
      {"a range without a total", 206, {{"Content-Range", "bytes 0-3/*"}}, "0123", "0123", std::nullopt, ""},
      {"the whole file", 200, {}, "whole", "whole", std::nullopt, ""},
      {"the other node's sentence", 404, kPlain, "없는 파일이에요\n", std::nullopt, std::nullopt, "없는 파일이에요"},
      {"an empty refusal", 500, kPlain, "", std::nullopt, std::nullopt, "B에 닿지 못했어요 (HTTP 500)"},
      {"a refusal with a text", 403, kPlain, "권한이 없어요", std::nullopt, std::nullopt, "B에 닿지 못했어요: 권한이 없어요"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    status = c.status;
    headers = c.headers;
    body = c.body;
    auto piece = gather(PeerFiles::stream(access(), "nodekey:b"), "/a b", 0, 8388608);
    if (c.data) {
      ASSERT_TRUE(piece.isOk()) << failureOf(piece.error());
      EXPECT_EQ(piece.value().data, *c.data);
      // The three answers that succeed must announce exactly the bytes that follow: 4 for each
      // ranged piece and 5 for "whole", although 8388608 were asked for.
      EXPECT_EQ(piece.value().head.length, static_cast<std::int64_t>(c.data->size()));
      EXPECT_EQ(piece.value().head.total, c.total);
    } else {
      ASSERT_TRUE(piece.isError());
      EXPECT_EQ(failureOf(piece.error()), c.failure);
    }
    // One more request than before, so a piece costs exactly one GET and a refusal is not tried
    // again.
    ASSERT_EQ(window.seen().size(), i + 1);
    EXPECT_EQ(window.seen().back().target, "/peer/nodekey%3Ab/api/files/content?length=8388608&offset=0&path=%2Fa%20b");
  }
}

// A pull of a file that the other node sends four bytes at a time, each piece with the tag of
// the file's version it was read from ("ETag"), into a plain folder.
TEST_F(PeerFilesTest, APullJoinsNoPiecesOfTwoVersionsOfAFile) {
  using State = wire::WireAttachPull::Item::State;
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // of each piece in turn; "" for none
    State state;
    std::string error;
  };
  // Ten bytes sent four at a time make pieces at offsets 0, 4 and 8: "0123", "4567" and "89". That
  // is why each case has three tags.
  const std::string file = "0123456789";
  const std::vector<Case> cases = {
      {"one version throughout", {"\"7-10\"", "\"7-10\"", "\"7-10\""}, State::Done, ""},
      {"rewritten at its size after the first piece", {"\"7-10\"", "\"8-10\"", "\"8-10\""}, State::Failed,
       "파일이 받는 동안 바뀌었어요"},
      {"a node that tags no version", {"", "", ""}, State::Done, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case and `file` by reference, so the requests of a case must end within its
    // turn of the loop; the next turn replaces the function before it pulls again.
    custom = [&](const TestWindow::Seen& seen, http::Socket& socket) {
      const std::size_t at = seen.target.find("offset=");
      // The 7 skips "offset=", and stoul stops at the first character that is no digit:
      // "offset=4&path=..." gives 4.
      const std::size_t offset = at == std::string::npos ? 0 : std::stoul(seen.target.substr(at + 7));
      const std::string piece = file.substr(offset, 4);
      Headers sent = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                            std::to_string(offset + piece.size() - 1) + "/10"}};
      // Offset 8 takes tag 2. A fourth request would make `at` throw, as no case has a tag for it.
      // An empty tag sends no header at all, which leaves the piece's `modified` unset.
      if (const std::string& tag = c.tags.at(offset / 4); !tag.empty()) sent["ETag"] = tag;
      TestWindow::answer(socket, 206, sent, piece);
    };
    // A new folder for each case, so a file left by one case cannot pass for the result of the
    // next.
    test_support::TempFolder temp{"varnel-peer-pull"};
    auto drop = core::FileDrop::prepare(temp.path() / "in");
    ASSERT_TRUE(drop.isOk());
    auto pull = core::AttachmentPull::create({.request = "r1",
                                              .machine = "nodekey:b",
                                              .sink = drop.releaseValue(),
                                              .stream = PeerFiles::stream(access(), "nodekey:b"),
                                              .readTree = PeerFiles::treeReader(access(), "nodekey:b", false),
                                              .report = [](wire::WireAttachPull) {}},
                                             {core::AttachmentPull::item("/docs/a.txt", "a.txt", false)});
    pull->run();
    // Read after `run()` has returned, when the item's state is final.
    const auto item = pull->snapshot().items.at(0);
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.error.value_or(""), c.error);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "in"))
      left.push_back(entry.path().filename().string());
    // The whole listing is compared, so a partly written file under any name fails the case too. A
    // pull that fails at its second piece must have removed the "0123" it had already received.
    EXPECT_EQ(left, c.state == State::Done ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
  }
}

// Files larger than what a pull keeps of a piece, from a window that writes each range at
// once: every byte lands, the sink is never handed more than kHeldBytes at a time, and a link
// that drops inside a piece (its bytes partly written already) leaves nothing behind.
TEST_F(PeerFilesTest, APullKeepsABoundedPartOfEachPiece) {
  using State = wire::WireAttachPull::Item::State;
  constexpr std::size_t kHeld = core::AttachmentPull::kHeldBytes;
  constexpr std::size_t kPiece = core::AttachmentPull::kPieceBytes;
  // The pattern shifts from one block of 65536 bytes to the next, so blocks that land in the wrong
  // place do not compare equal. With seed 1 the byte at 0 is 1 and the byte at 65536 is (2031616 +
  // 1 + 1) % 251 = 24.
  const auto bytesOf = [](std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 65536 + seed) % 251);
    return bytes;
  };
  // By the name the request's path ends in: held until it ends, whole but larger than what
  // is kept, and in two pieces.
  const std::map<std::string, std::string> files = {
      {"small.txt", bytesOf(kHeld / 2, 1)},
      {"whole.bin", bytesOf(kHeld * 3 + 1, 2)},
      {"big.bin", bytesOf(kPiece + kHeld * 2 + 7, 3)},
  };
  struct Case {
    const char* name;
    std::optional<std::size_t> cutAt;  // of big.bin: the link drops there
    State state;
  };
  // The cut lies kHeld + 5 bytes into the second piece: more than a pull holds, so part of that
  // piece must have gone on to the sink before the link drops.
  const Case cases[] = {
      {"every piece arrives", std::nullopt, State::Done},
      {"the link drops inside the second piece", kPiece + kHeld + 5, State::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    custom = [&](const TestWindow::Seen& seen, http::Socket& socket) {
      const std::size_t at = seen.target.find("offset=");
      const std::size_t offset = std::stoul(seen.target.substr(at + 7));
      // The query's names are sorted, which puts the path last. In "path=%2Fdocs%2Fbig.bin" the
      // last "%2F" stands before the file's name, and 3 is its length.
      const std::size_t slash = seen.target.rfind("%2F");
      const std::string& file = files.at(seen.target.substr(slash + 3));
      const std::string piece = file.substr(offset, kPiece);
      // The response holds the whole piece, and its head is written as such even when fewer bytes
      // follow. The tag depends only on the file's size, so the pieces of one file agree and a
      // failure here is not one of changed versions.
      http::HTTPServer::Response response{
          .status = 206,
          .headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                            std::to_string(offset + piece.size() - 1) + "/" +
                                            std::to_string(file.size())},
                      {"ETag", "\"1-" + std::to_string(file.size()) + "\""}},
          .body = piece};
      std::size_t sent = piece.size();
      // big.bin is known by its size. The test of `offset` keeps the unsigned subtraction from
      // wrapping. At offset 0 the result is kPiece + kHeld + 5, more than the piece, and the next
      // line brings it down to the whole piece; at offset kPiece it is kHeld + 5, and the piece is
      // cut.
      if (c.cutAt && file.size() == files.at("big.bin").size() && offset < *c.cutAt) sent = *c.cutAt - offset;
      if (sent >= piece.size()) sent = piece.size();
      (void)socket.write(response.head() + piece.substr(0, sent), 30);
    };
    test_support::TempFolder temp{"varnel-peer-pull"};
    auto drop = core::FileDrop::prepare(temp.path() / "in");
    ASSERT_TRUE(drop.isOk());
    // Kept in a variable of its own because `largest()` is asked after the pull, which knows it
    // only as a PullSink.
    auto sink = std::make_shared<MeasuredSink>(drop.releaseValue());
    std::vector<wire::WireAttachPull::Item> items;
    // The map is sorted by name, so big.bin is the first item and the two others follow it. In the
    // second case they must still be Done: one file's failure does not end the pull.
    for (const auto& [name, bytes] : files) items.push_back(core::AttachmentPull::item("/docs/" + name, name, false));
    auto pull = core::AttachmentPull::create({.request = "r1",
                                              .machine = "nodekey:b",
                                              .sink = sink,
                                              .stream = PeerFiles::stream(access(), "nodekey:b"),
                                              .readTree = PeerFiles::treeReader(access(), "nodekey:b", false),
                                              .report = [](wire::WireAttachPull) {}},
                                             std::move(items));
    pull->run();
    std::map<std::string, std::string> landed;
    // Reads whatever is in the folder, not only the expected names, so that leftovers are counted
    // below.
    for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "in")) {
      auto bytes = base::readWholeFile(entry.path());
      ASSERT_TRUE(bytes.isOk());
      landed[entry.path().filename().string()] = bytes.releaseValue();
    }
    for (const auto& item : pull->snapshot().items) {
      SCOPED_TRACE(item.name);
      const State expected = item.name == "big.bin" ? c.state : State::Done;
      EXPECT_EQ(item.state, expected) << item.error.value_or("");
      if (expected == State::Done) {
        ASSERT_TRUE(landed.contains(item.name));
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both files' bytes on a
        // mismatch.
        EXPECT_TRUE(landed.at(item.name) == files.at(item.name));
      } else {
        EXPECT_FALSE(landed.contains(item.name));
      }
    }
    // Three files, or two when big.bin failed. A partial file under another name would pass the
    // checks by name above but not this count.
    EXPECT_EQ(landed.size(), c.state == State::Done ? files.size() : files.size() - 1);
    EXPECT_LE(sink->largest(), kHeld);
    // Without this, a sink that was never handed anything would satisfy the upper bound with 0.
    EXPECT_GT(sink->largest(), 0u);
  }
}

TEST_F(PeerFilesTest, FolderTreesAndAnOldNode) {
  struct Case {
    const char* name;
    bool all;
    int status;
    std::string body;
    // Nothing here means that the case expects `failure`. An empty tree is a success, as in the
    // case of every file.
    std::optional<wire::WireFolderTree> tree;
    std::string failure;
    std::string target;
  };
  const std::string path = "/peer/nodekey%3Ab/api/files/tree?path=%2Fdocs";
  // With `all` the query starts with all=1, as names are sorted; without it the name is left out,
  // not sent as 0. The two 404 cases differ only in their text, and only the first asks for an
  // update of the other PC.
  const std::vector<Case> cases = {
      {"a tree", false, 200, R"({"files":[{"path":"a.txt","size":3}],"skipped":[]})",
       wire::WireFolderTree{.files = {{"a.txt", 3}}}, "", path},
      {"every file", true, 200, R"({"files":[],"skipped":[]})", wire::WireFolderTree{},
       "", "/peer/nodekey%3Ab/api/files/tree?all=1&path=%2Fdocs"},
      {"a node without the route", false, 404, "없는 API예요\n", std::nullopt,
       "B의 Varnel가 오래돼 폴더를 가져올 수 없어요. 그 PC를 업데이트해 주세요", path},
      {"another 404", false, 404, "없는 경로예요", std::nullopt, "없는 경로예요", path},
      {"an unreadable list", false, 200, "[1,2", std::nullopt, "B이 알 수 없는 폴더 목록을 보냈어요", path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    headers = c.status == 200 ? Headers{{"Content-Type", "application/json"}} : kPlain;
    body = c.body;
    // The reader is used straight from the call that makes it, so it must own its access and
    // machine name.
    auto tree = PeerFiles::treeReader(access(), "nodekey:b", c.all)("/docs");
    if (c.tree) {
      ASSERT_TRUE(tree.isOk()) << failureOf(tree.error());
      EXPECT_EQ(tree.value(), *c.tree);
    } else {
      ASSERT_TRUE(tree.isError());
      EXPECT_EQ(failureOf(tree.error()), c.failure);
    }
    EXPECT_EQ(window.seen().back().target, c.target);
    // The request's header names are looked up in lower case here, although the client is given
    // "X-Varnel-Mesh".
    EXPECT_EQ(window.seen().back().headers["x-varnel-mesh"], kSecret);
  }
}

TEST_F(PeerFilesTest, NoWindowOrAnUnlistedMachineNeverReachesTheWindow) {
  struct Case {
    const char* name;
    bool open;
    std::string machine;
    std::string failure;
  };
  // The first case names a listed machine but has no window; the two others have a window but no
  // such machine. "../logout" gets the same text as any unlisted name, and so never becomes part
  // of a request's path.
  const std::vector<Case> cases = {
      {"not in the device network", false, "nodekey:b", "기기 네트워크에 들어가 있지 않아요"},
      {"a machine the network does not list", true, "nodekey:x", std::string(Gateway::kUnknownMachine)},
      {"a path for a machine", true, "../logout", std::string(Gateway::kUnknownMachine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open = c.open;
    auto piece = gather(PeerFiles::stream(access(), c.machine), "/a", 0, 10);
    ASSERT_TRUE(piece.isError());
    EXPECT_EQ(failureOf(piece.error()), c.failure);
    auto tree = PeerFiles::treeReader(access(), c.machine, false)("/a");
    ASSERT_TRUE(tree.isError());
    EXPECT_EQ(failureOf(tree.error()), c.failure);
  }
  // Asked once after all cases: three cases with two readers each make six calls, and none of them
  // may have sent a request.
  EXPECT_TRUE(window.seen().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
