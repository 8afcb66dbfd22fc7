/*
 * Runs the walk on real folders built on disk, then checks the name rules, the size limits and the
 * JSON form without one. The fixture gives each test a fresh temporary folder, which `file` and
 * `folder` fill. Its `scan` expects success, so tests of a failing root call WireFolderTree::scan
 * themselves.
 */
#include "node/wire/files/wire_folder_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "node/wire/vocabulary/wire_coding.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Skipping = WireFolderTree::Skipping;
using Texts = std::vector<std::string>;

using test_support::expectPassesUnprivileged;
using test_support::isUnprivilegedRerun;

class FolderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnel-scan-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's, so it needs a writable buffer, and `root_` is
    // set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Give back permissions taken away by a test so the folder can be removed.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ignored)) {
      // `is_directory` follows links, so links are excluded here; otherwise the permissions of a
      // link's target would be changed.
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(root_, ignored);
  }

  void file(const std::string& relative, std::size_t size = 0) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
  }
  void folder(const std::string& relative) { fs::create_directories(root_ / relative); }

  WireFolderTree scan(std::int64_t maxFiles = WireAttachmentFolder::maxFiles,
                      Skipping skipping = Skipping::On) {
    auto tree = WireFolderTree::scan(root_, maxFiles, skipping);
    EXPECT_TRUE(tree.isOk()) << (tree.isError() ? tree.error().text() : "");
    // A failed scan has already been reported above; the empty tree lets the test run on to its
    // other checks.
    return tree.isOk() ? tree.value() : WireFolderTree{};
  }

  static Texts paths(const WireFolderTree& tree) {
    Texts out;
    for (const auto& f : tree.files) out.push_back(f.path);
    return out;
  }

  fs::path root_;
};

TEST_F(FolderScanTest, EmptyFolder) {
  const WireFolderTree tree = scan();
  EXPECT_EQ(tree, WireFolderTree{});
  EXPECT_EQ(MUST(encodeWire(tree)), R"({"files":[],"skipped":[]})");
  EXPECT_EQ(tree.totalSize(), 0);
  // The limit is looked at only when a file is about to be added, so even 0 cuts nothing here.
  EXPECT_EQ(scan(0).truncated, std::nullopt);  // nothing to cut
}

TEST_F(FolderScanTest, FileLimit) {
  for (const char* name : {"a", "b", "c"}) file(name);
  struct Case {
    std::int64_t maxFiles;
    std::size_t files;
    std::optional<bool> truncated;
  };
  // With three files, a limit of 3 leaves the mark absent, not false; 2 stops at the third file
  // and 0 at the first.
  const Case cases[] = {{3, 3, std::nullopt}, {2, 2, true}, {0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFiles);
    const WireFolderTree tree = scan(c.maxFiles);
    EXPECT_EQ(tree.files.size(), c.files);
    EXPECT_EQ(tree.truncated, c.truncated);
  }
}

TEST_F(FolderScanTest, TruncatedWalkKeepsOwnFilesThenLastSubfolderFirst) {
  file("z.txt");
  file("a/1.txt");
  file("a/2.txt");
  file("b/1.txt");
  file("b/2.txt");
  const WireFolderTree tree = scan(3);
  // "z.txt" is taken while the root is listed. "b" was pushed after "a", so it is walked next and
  // its two files fill the limit of 3; the walk then stops at "a/1.txt".
  EXPECT_EQ(paths(tree), (Texts{"b/1.txt", "b/2.txt", "z.txt"}));
  EXPECT_EQ(tree.truncated, true);
}

TEST_F(FolderScanTest, SkippedFolders) {
  file("sub/node_modules/pkg/index.js");
  // "Node_Modules2" differs from a skipped name by one character and must be kept, as the match is
  // on the whole name.
  file("sub/Node_Modules2/keep.js");
  file("sub/main.js");
  file(".GIT/config");
  const WireFolderTree on = scan();
  EXPECT_EQ(paths(on), (Texts{"sub/Node_Modules2/keep.js", "sub/main.js"}));
  EXPECT_EQ(on.skipped, (Texts{".GIT/", "sub/node_modules/"}));

  const WireFolderTree off = scan(WireAttachmentFolder::maxFiles, Skipping::Off);
  // Upper-case letters have lower code points, so "sub/Node_Modules2" comes before "sub/main.js".
  EXPECT_EQ(paths(off), (Texts{".GIT/config", "sub/Node_Modules2/keep.js", "sub/main.js",
                               "sub/node_modules/pkg/index.js"}));
  EXPECT_TRUE(off.skipped.empty());
}

TEST_F(FolderScanTest, JunkFiles) {
  file("Thumbs.db");
  file("DESKTOP.INI");
  file("keep.txt");
  // The "._" rule is for entries that are not folders, so this folder is entered and its file
  // kept.
  file("._cache/inner.txt");
  EXPECT_EQ(paths(scan()), (Texts{"._cache/inner.txt", "keep.txt"}));
  EXPECT_EQ(paths(scan(WireAttachmentFolder::maxFiles, Skipping::Off)),
            (Texts{"._cache/inner.txt", "DESKTOP.INI", "Thumbs.db", "keep.txt"}));
}

TEST_F(FolderScanTest, AppleDoubleFilesAreDroppedWhateverTheSetting) {
  file("._photo.jpg");
  file("photo.jpg");
  for (Skipping skipping : {Skipping::On, Skipping::Off}) {
    const WireFolderTree tree = scan(WireAttachmentFolder::maxFiles, skipping);
    EXPECT_EQ(paths(tree), (Texts{"photo.jpg"}));
    // Dropped companion files leave no text in `skipped`, unlike links and skipped folders.
    EXPECT_TRUE(tree.skipped.empty());
  }
}

TEST_F(FolderScanTest, LinksAreListedNeverFollowed) {
  file("target/a.txt");
  fs::create_directory_symlink(root_ / "target", root_ / "x");
  fs::create_symlink(root_ / "target/a.txt", root_ / "target/link.txt");
  for (Skipping skipping : {Skipping::On, Skipping::Off}) {
    const WireFolderTree tree = scan(WireAttachmentFolder::maxFiles, skipping);
    EXPECT_EQ(paths(tree), (Texts{"target/a.txt"}));
    // `skipped` is in the order met, not sorted: "x" is seen while the root is listed, before
    // "target" is walked.
    EXPECT_EQ(tree.skipped, (Texts{"x (링크)", "target/link.txt (링크)"}));
  }
}

TEST_F(FolderScanTest, SpecialFilesAreDropped) {
  // A pipe is neither folder, link nor regular file, so it is dropped without a note.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  file("real", 4);
  const WireFolderTree tree = scan();
  EXPECT_EQ(paths(tree), (Texts{"real"}));
  EXPECT_EQ(tree.totalSize(), 4);
}

TEST_F(FolderScanTest, UnreadableFolders) {
  // Root can read folders whatever their permission bits, so under root the test is run again
  // without privileges and this process stops here. The assertion keeps a rerun that is still root
  // from starting another.
  if (::geteuid() == 0) {
    ASSERT_FALSE(isUnprivilegedRerun()) << "the unprivileged rerun still runs as root";
    folder("unprivileged");
    // `mkdtemp` makes the folder for its owner alone; other users need the execute bit to reach
    // the subfolder inside it.
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    expectPassesUnprivileged("FolderScanTest.UnreadableFolders", root_ / "unprivileged");
    return;
  }
  file("a/b/secret.txt");
  file("a/ok.txt");
  // Reading the attributes of "b" needs access to "a" only, so "b" is still recognized as a folder
  // and the failure comes when it is listed.
  fs::permissions(root_ / "a/b", fs::perms::none);
  const WireFolderTree tree = scan();
  EXPECT_EQ(paths(tree), (Texts{"a/ok.txt"}));
  EXPECT_EQ(tree.skipped, (Texts{"a/b/ (읽지 못함)"}));

  // The same lack of permission on the root is an error, not an entry in `skipped`.
  fs::permissions(root_, fs::perms::none);
  EXPECT_TRUE(WireFolderTree::scan(root_, 10, Skipping::On).isError());
}

TEST_F(FolderScanTest, MissingFolderFails) {
  auto tree = WireFolderTree::scan(root_ / "nope", 10, Skipping::On);
  ASSERT_TRUE(tree.isError());
  EXPECT_EQ(tree.error().call(), "opendir");
  EXPECT_EQ(tree.error().code(), ENOENT);
}

TEST_F(FolderScanTest, OrderIsCodePointOrderOfWholePaths) {
  file("a.txt");
  file("B.txt");
  file("a/x.txt");
  file("a-b");
  file("a/b");
  // Decomposed é sorts as the composed letter; the path keeps its own form.
  file("e\u0301x");
  file("\u00E9a");
  // Paths are compared whole, and "-" (2D), "." (2E) and "/" (2F) follow one another, which puts
  // "a-b" before "a.txt" before "a/b". Both accented names begin with é once composed, so "a"
  // against "x" decides; by raw bytes the decomposed name, starting with a plain "e", would come
  // first.
  EXPECT_EQ(paths(scan()),
            (Texts{"B.txt", "a-b", "a.txt", "a/b", "a/x.txt", "\u00E9a", "e\u0301x"}));
}

TEST_F(FolderScanTest, SizesAndTotal) {
  file("one", 1);
  file("dir/three", 3);
  const WireFolderTree tree = scan();
  // The walk meets "one" first, in the root; the final sort moves "dir/three" ahead of it.
  EXPECT_EQ(tree.files, (std::vector<WireFolderTree::File>{{.path = "dir/three", .size = 3},
                                                           {.path = "one", .size = 1}}));
  EXPECT_EQ(tree.totalSize(), 4);
}

TEST_F(FolderScanTest, SkippedListHoldsAtMostFifty) {
  file("t");
  for (int i = 0; i < 60; ++i) {
    // Starting at 100 keeps all numbers three digits long, so name order is number order: l100 to
    // l149 are listed and the last ten dropped.
    fs::create_symlink(root_ / "t", root_ / ("l" + std::to_string(100 + i)));
  }
  const WireFolderTree tree = scan();
  ASSERT_EQ(tree.skipped.size(), 50u);
  EXPECT_EQ(tree.skipped.front(), "l100 (링크)");
  EXPECT_EQ(tree.skipped.back(), "l149 (링크)");
  // "t" sorts after the links, so finding it shows that a full `skipped` list does not end the
  // walk.
  EXPECT_EQ(paths(tree), (Texts{"t"}));
}

TEST(WireAttachmentFolder, Skips) {
  struct Case {
    const char* name;
    bool isDirectory;
    bool skipped;
  };
  // Several names appear both as folder and as file, since the same name may be skipped as one and
  // kept as the other.
  const Case cases[] = {
      {"Node_Modules", true, true}, {"node_modules", false, false},
      {"$RECYCLE.BIN", true, true}, {"System Volume Information", true, true},
      {"THUMBS.DB", false, true},   {"thumbs.db", true, false},
      {"._cache", false, true},     {"._cache", true, false},
      {".DS_Store", false, true},   {"src", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireAttachmentFolder::skips(c.name, c.isDirectory), c.skipped);
  }
  EXPECT_EQ(WireAttachmentFolder::skippedFolders().size(), 23u);
  EXPECT_EQ(WireAttachmentFolder::junkFiles().size(), 5u);
}

TEST(WireAttachmentFolder, IsLarge) {
  struct Case {
    std::int64_t files;
    std::int64_t bytes;
    bool large;
  };
  // The first row sits exactly on both limits and is not large; each other row passes one limit by
  // 1 with the other value at 0, so either is enough.
  const Case cases[] = {{2000, 1073741824, false}, {2001, 0, true}, {0, 1073741825, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(WireAttachmentFolder::isLarge(c.files, c.bytes), c.large);
  }
}

TEST(WireFolderTree, Coding) {
  // 5,000,000,000 is beyond the 32-bit range, so a size narrowed on the way would fail the
  // comparison.
  const WireFolderTree tree{.files = {{.path = "a/b.txt", .size = 5'000'000'000}},
                            .skipped = {"node_modules/"},
                            .truncated = true};
  const std::string text = MUST(encodeWire(tree));
  EXPECT_EQ(text, R"({"files":[{"path":"a/b.txt","size":5000000000}],"skipped":["node_modules/"],)"
                  R"("truncated":true})");
  EXPECT_EQ(decodeWire<WireFolderTree>(text).value(), tree);
  // The first text lacks `skipped`; in the second, one file without `size` fails the whole tree.
  EXPECT_TRUE(decodeWire<WireFolderTree>(R"({"files":[]})").isError());
  EXPECT_TRUE(decodeWire<WireFolderTree>(R"({"files":[{"path":"a"}],"skipped":[]})").isError());
}

}  // namespace
}  // namespace varnel::wire
