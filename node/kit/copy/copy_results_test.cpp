/*
 * Pins down the answer an agent reads after a copy, from hand-made item snapshots and without
 * copying a file. `item` and `facts` build the two inputs, and CopyResults turns them into counts,
 * file lists, English reasons and a `next` sentence. The cases cover a finished get as exact JSON,
 * a put with skipped and failed entries, a put still running, and a copy where no file arrived.
 * The expected texts are compared word for word, so a change of wording in CopyResults has to be
 * made here too.
 */
#include "node/kit/copy/copy_results.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Item = wire::WireAttachPull::Item;
using State = core::RemoteCopy::Result::State;
using core::RemoteCopy::Direction;

// `name` stays "x" because the expected texts are built from `source`; an item without a size
// passes nullopt.
Item item(std::string source, Item::State state, std::optional<std::int64_t> size, std::int64_t received) {
  Item out;
  out.source = std::move(source);
  out.name = "x";
  out.state = state;
  out.size = size;
  out.received = received;
  return out;
}

// The 45 here is what comes back as "within about 45 seconds" in the text for a running copy.
CopyResults::Facts facts(Direction direction) {
  return {.direction = direction, .transfer = "t1", .machine = "Studio", .paths = {"a"}, .folder = "/in",
          .source = std::nullopt, .elapsed = 3, .callSlice = 45};
}

TEST(CopyResults, AGetOfOneFileThatArrived) {
  Item done = item("/srv/a.txt", Item::State::Done, 10, 10);
  done.attachment = wire::WireAttachment{.path = "/in/a.txt"};
  const auto result = CopyResults::result(facts(Direction::Get), {done}, State::Done);
  EXPECT_EQ(result.json(),
            R"({"bytes":10,"direction":"get","elapsed":3,"files":[{"from":"/srv/a.txt","path":"/in/a.txt"}],)"
            R"("folder":"/in","machine":"Studio","next":"The files are on this PC now at the paths in files.",)"
            R"("paths":["a"],"state":"done","total":10,"transfer":"t1"})");
}

// What is left out and what failed, in the agent's words; "total" only when every size is known.
TEST(CopyResults, SkippedAndFailedEntriesReadInEnglish) {
  Item folder = item("C:\\work\\app", Item::State::Done, 100, 40);
  folder.attachment = wire::WireAttachment{.path = "/in/app", .isDirectory = true};
  folder.skipped = std::vector<std::string>{"node_modules"};
  // The two known Korean endings become "(unreadable)" and "(link)" after the entry's path. The
  // third has another shape, so the whole of it is replaced by "could not copy", still joined to
  // the folder with a slash.
  folder.failures = std::vector<std::string>{"lib/x.so (읽지 못함)", "lib/y (링크)", "z: 파일이 없어요"};
  Item missing = item("/srv/gone.txt", Item::State::Failed, std::nullopt, 0);
  missing.error = "파일이 없어요";
  Item stopped = item("/srv/half.bin", Item::State::Canceled, 50, 20);
  const auto result = CopyResults::result(facts(Direction::Put), {folder, missing, stopped}, State::Done);
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_TRUE(result.files[0].isFolder);
  EXPECT_EQ(result.skipped, std::vector<std::string>{"C:\\work\\app/node_modules"});
  EXPECT_EQ(result.failed, (std::vector<std::string>{"/srv/gone.txt: could not copy", "/srv/half.bin: not copied",
                                                     "C:\\work\\app/lib/x.so (unreadable)", "C:\\work\\app/lib/y (link)",
                                                     "C:\\work\\app/could not copy"}));
  // 100 for the folder, 0 for the missing file and 20 for the stopped one make 120.
  EXPECT_EQ(result.bytes, 120);  // the done folder counts its size, the others what arrived
  // The missing file has no size, and one unknown size is enough to leave the total out.
  EXPECT_EQ(result.total, std::nullopt);
  EXPECT_EQ(result.next,
            "The files are on Studio now at the paths in files. Use those paths there, for example with varnel_run. "
            "Skipped folders like node_modules or .git were not copied; pass includeAll: true if they are needed.");
}

TEST(CopyResults, ACopyStillRunningAndOneThatCopiedNothing) {
  const auto copying = CopyResults::result(facts(Direction::Put), {item("/a", Item::State::Copying, 8, 4)}, State::Copying);
  EXPECT_EQ(copying.next,
            "Still copying; this is not an error. Each call returns within about 45 seconds so the request is not cut "
            "off. Call varnel_files_wait with this transfer now, in this same turn, until it returns done.");
  EXPECT_EQ(copying.total, 8);
  EXPECT_TRUE(copying.files.empty());
  Item failed = item("/srv/a", Item::State::Failed, std::nullopt, 0);
  // An item without an error adds no reason, so the sentence ends there; with two failed items
  // below, just the one with a reason is quoted.
  EXPECT_EQ(CopyResults::nothingCopied({failed}), "No file was copied.");
  Item reasoned = item("/srv/b", Item::State::Failed, std::nullopt, 0);
  reasoned.error = "outside the folders Varnel may read on that PC";
  EXPECT_EQ(CopyResults::nothingCopied({failed, reasoned}),
            "No file was copied: /srv/b: outside the folders Varnel may read on that PC");
  // No items at all gives no total, not a total of 0.
  EXPECT_EQ(CopyResults::result(facts(Direction::Get), {}, State::Done).total, std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
