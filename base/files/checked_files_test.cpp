#include "base/files/checked_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::TempFolder;

mode_t modeOfFile(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(CheckedFiles, RealDirectoriesAreMadeAndFoundButNeverThroughALink) {
  TempFolder folder("varnel-checked");
  const fs::path base = folder.path();
  ASSERT_TRUE(makeRealDirectories(base, ".varnel/attachments/.partial").isOk());
  EXPECT_TRUE(isRealDirectory(base / ".varnel/attachments/.partial"));
  // Made already: the same call succeeds.
  EXPECT_TRUE(makeRealDirectories(base, ".varnel/attachments").isOk());

  // A link anywhere on the way is refused, and nothing is made where it points.
  TempFolder elsewhere("varnel-checked-out");
  fs::create_directory(base / "session");
  fs::create_directory_symlink(elsewhere.path(), base / "session" / ".varnel");
  auto refused = makeRealDirectories(base / "session", ".varnel/attachments");
  ASSERT_TRUE(refused.isError());
  EXPECT_TRUE(refused.error().code() == ELOOP || refused.error().code() == ENOTDIR);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "attachments"));
  EXPECT_FALSE(isRealDirectory(base / "session" / ".varnel"));

  // A file in the way, and a base that is a link.
  base::replaceFile(base / "file", "x").value();
  EXPECT_EQ(makeRealDirectories(base, "file/inner").error().code(), ENOTDIR);
  // The base itself is the caller's choice and may be reached through a link.
  fs::create_directory_symlink(base / "session", base / "linked");
  EXPECT_TRUE(makeRealDirectories(base / "linked", "a").isOk());
  EXPECT_TRUE(isRealDirectory(base / "session" / "a"));
  EXPECT_TRUE(makeRealDirectories(base, "a/../b").isError());
}

TEST(CheckedFiles, APieceCutsTheFileAtItsOffsetAndNeverCreatesOrFollows) {
  TempFolder folder("varnel-checked");
  const fs::path file = folder.path() / "partial";
  EXPECT_EQ(writePiece(file, 0, "abc").error().code(), ENOENT);  // never created
  ASSERT_TRUE(createNewFile(file, "").value());
  ASSERT_TRUE(writePiece(file, 0, "hello world").isOk());
  ASSERT_TRUE(writePiece(file, 5, "!").isOk());  // a resumed piece drops what followed
  EXPECT_EQ(readWholeFile(file).value(), "hello!");
  ASSERT_TRUE(writePiece(file, 2, "").isOk());  // an empty piece only cuts
  EXPECT_EQ(readWholeFile(file).value(), "he");
  EXPECT_EQ(fileSize(file), 2u);

  fs::create_symlink(file, folder.path() / "link");
  EXPECT_EQ(writePiece(folder.path() / "link", 0, "x").error().code(), ELOOP);
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(writePiece(folder.path() / "fifo", 0, "x").isError());  // and does not block
  EXPECT_FALSE(fileSize(folder.path() / "fifo").has_value());
  EXPECT_FALSE(fileSize(folder.path() / "missing").has_value());
}

TEST(CheckedFiles, MovesNeverReplaceAnExistingTarget) {
  TempFolder folder("varnel-checked");
  const fs::path from = folder.path() / "from";
  const fs::path to = folder.path() / "to";
  base::replaceFile(from, "new").value();
  base::replaceFile(to, "old").value();
  EXPECT_FALSE(moveNoReplace(from, to).value());
  EXPECT_EQ(readWholeFile(to).value(), "old");
  fs::remove(to);
  EXPECT_TRUE(moveNoReplace(from, to).value());
  EXPECT_EQ(readWholeFile(to).value(), "new");
  EXPECT_EQ(moveNoReplace(from, to).error().code(), ENOENT);
}

TEST(CheckedFiles, OnlyRegularFilesOpenForReadingAndFifosDoNotBlock) {
  TempFolder folder("varnel-checked");
  const fs::path file = folder.path() / "a.txt";
  base::replaceFile(file, "0123456789").value();
  auto fd = openRegularForReading(file, LinkRule::Refuse).value();
  EXPECT_EQ(readAt(fd.get(), 3, 4).value(), "3456");
  EXPECT_EQ(readAt(fd.get(), 8, 100).value(), "89");
  EXPECT_EQ(readAt(fd.get(), 20, 4).value(), "");

  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder.path() / "dir");
  fs::create_symlink(file, folder.path() / "link");
  fs::create_directory_symlink(folder.path(), folder.path() / "dirlink");
  struct Case {
    fs::path path;
    LinkRule links;
    bool opens;
  };
  const Case cases[] = {
      {folder.path() / "fifo", LinkRule::Follow, false},
      {"/dev/zero", LinkRule::Follow, false},
      {folder.path() / "dir", LinkRule::Follow, false},
      {folder.path() / "link", LinkRule::Follow, true},
      {folder.path() / "link", LinkRule::Refuse, false},
      {folder.path() / "dirlink" / "a.txt", LinkRule::Refuse, false},  // a link on the way
      {folder.path() / "missing", LinkRule::Follow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(openRegularForReading(c.path, c.links).isOk(), c.opens);
  }
}

// Without openat2 (an older kernel, a sandbox) the walk must refuse a link wherever it
// stands, exactly as the kernel does, and open the rest alike.
TEST(CheckedFiles, ALinkFreeOpenWalksAsOpenat2Does) {
  TempFolder folder("varnel-checked");
  const fs::path file = folder.path() / "a.txt";
  base::replaceFile(file, "0123456789").value();
  fs::create_directory(folder.path() / "sub");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(file, folder.path() / "link");
  fs::create_directory_symlink(folder.path() / "sub", folder.path() / "dirlink");
  base::replaceFile(folder.path() / "sub" / "b.txt", "b").value();
  const std::string top = folder.path().string();
  struct Case {
    std::string path;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {top + "/a.txt", 0},
      {top + "/sub/../a.txt", 0},
      {top + "//sub/./b.txt", 0},
      {top + "/link", ELOOP},
      {top + "/dirlink/b.txt", ELOOP},
      {top + "/dirlink/", ELOOP},
      {top + "/a.txt/", ENOTDIR},
      {top + "/a.txt/x", ENOTDIR},
      {top + "/missing", ENOENT},
      {top + "/missing/a.txt", ENOENT},
      {top + "/sub", EISDIR},
      {top + "/fifo", EINVAL},  // refused without blocking
      {"/proc/self/root" + top + "/a.txt", ELOOP},
      {"", ENOENT},
  };
  for (const LinkFreeOpen how : {LinkFreeOpen::Kernel, LinkFreeOpen::Walk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (how == LinkFreeOpen::Walk ? " (walk)" : " (kernel)"));
      auto opened = openRegularForReading(c.path, LinkRule::Refuse, how);
      if (c.error == 0) {
        ASSERT_TRUE(opened.isOk()) << opened.error().text();
        EXPECT_EQ(readAt(opened.value().get(), 0, 1).value().size(), 1u);
      } else {
        ASSERT_TRUE(opened.isError());
        EXPECT_EQ(opened.error().code(), c.error) << opened.error().text();
      }
    }
  }
}

// A folder opened for making things in: under LinkRule::Refuse no component may be a link, so
// a file written through it lands where the path says; replacing inside it keeps the old mode
// and never replaces a link or a folder.
TEST(CheckedFiles, AFolderOpensWithoutLinksAndReplacesOnlyRegularFilesInIt) {
  TempFolder folder("varnel-checked");
  TempFolder elsewhere("varnel-checked-out");
  const std::string top = folder.path().string();
  fs::create_directory(folder.path() / "sub");
  base::replaceFile(folder.path() / "a.txt", "a").value();
  fs::create_directory_symlink(elsewhere.path(), folder.path() / "out");
  struct Case {
    std::string path;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {top + "/sub", 0},
      {top + "/sub/../sub/", 0},
      {top + "/out", ELOOP},
      {top + "/out/", ELOOP},
      {top + "/out/../sub", ELOOP},
      {top + "/a.txt", ENOTDIR},
      {top + "/missing", ENOENT},
  };
  for (const LinkFreeOpen how : {LinkFreeOpen::Kernel, LinkFreeOpen::Walk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (how == LinkFreeOpen::Walk ? " (walk)" : " (kernel)"));
      auto opened = openFolder(c.path, LinkRule::Refuse, how);
      if (c.error == 0) {
        ASSERT_TRUE(opened.isOk()) << opened.error().text();
      } else {
        ASSERT_TRUE(opened.isError());
        EXPECT_EQ(opened.error().code(), c.error) << opened.error().text();
      }
    }
  }
  EXPECT_TRUE(openFolder(top + "/out", LinkRule::Follow).isOk());

  const UniqueFd sub = openFolder(top + "/sub", LinkRule::Refuse).value();
  base::replaceFile(folder.path() / "sub" / "secret", "a", FileAccess::Private).value();
  ASSERT_TRUE(replaceFileInFolderKeepingMode(sub.get(), "secret", "b").isOk());
  EXPECT_EQ(modeOfFile(folder.path() / "sub" / "secret"), 0600u);
  EXPECT_EQ(readWholeFile(folder.path() / "sub" / "secret").value(), "b");
  ASSERT_TRUE(replaceFileInFolderKeepingMode(sub.get(), "fresh", "c").isOk());
  EXPECT_EQ(modeOfFile(folder.path() / "sub" / "fresh"), 0644u);
  fs::create_symlink(elsewhere.path() / "x", folder.path() / "sub" / "link");
  fs::create_directory(folder.path() / "sub" / "inner");
  const struct {
    std::string name;
    int error;
  } refused[] = {{"link", ELOOP}, {"inner", EISDIR}, {"", EINVAL}, {"..", EINVAL}, {"inner/x", EINVAL}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto replaced = replaceFileInFolderKeepingMode(sub.get(), r.name, "d");
    ASSERT_TRUE(replaced.isError());
    EXPECT_EQ(replaced.error().stage, ReplaceStage::NotReplaced);
    EXPECT_EQ(replaced.error().error.code(), r.error);
  }
  EXPECT_TRUE(fs::is_symlink(folder.path() / "sub" / "link"));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "x"));
  EXPECT_FALSE(fs::exists(folder.path() / "sub" / "inner" / "x"));
}

// A cached read never waits for the disk and never fails for it: it gives a prefix of what a
// plain read gives, all of it for a file just written.
TEST(CheckedFiles, ACachedReadGivesWhatThePageCacheHolds) {
  TempFolder folder("varnel-checked");
  const fs::path file = folder.path() / "a.bin";
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  base::replaceFile(file, data).value();
  auto fd = openRegularForReading(file, LinkRule::Refuse).value();
  std::string bytes = "old";
  ASSERT_TRUE(readCachedAtInto(fd.get(), 5, 1 << 20, bytes).isOk());
  EXPECT_EQ(bytes, data.substr(5, 1 << 20));
  ASSERT_TRUE(readCachedAtInto(fd.get(), data.size() - 10, 100, bytes).isOk());
  EXPECT_EQ(bytes, data.substr(data.size() - 10));
  ASSERT_TRUE(readCachedAtInto(fd.get(), data.size() + 10, 100, bytes).isOk());
  EXPECT_EQ(bytes, "");
  // Dropped from the cache (where the file system can), a read may stop short, never wrong.
  ASSERT_EQ(::fdatasync(fd.get()), 0);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  ASSERT_TRUE(readCachedAtInto(fd.get(), 0, data.size(), bytes).isOk());
  EXPECT_EQ(bytes, data.substr(0, bytes.size()));
}

// What the page cache holds is counted up to its first missing page and never past the
// file's end; a file just written is held whole.
TEST(CheckedFiles, TheCachedLengthOfARangeEndsWhereThePageCacheDoes) {
  TempFolder folder("varnel-checked");
  const fs::path file = folder.path() / "a.bin";
  const std::string data((2 << 20) + 100, 'x');
  base::replaceFile(file, data).value();
  auto fd = openRegularForReading(file, LinkRule::Refuse).value();
  struct Case {
    std::uint64_t offset, length, held;
  } cases[] = {
      {0, data.size(), data.size()},
      {5, 1 << 20, 1 << 20},                 // not on a page boundary
      {4096 * 3 + 17, 10, 10},
      {data.size() - 10, 10, 10},
      {data.size() + 8192, 4096, 0},         // wholly past the end
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cachedLength(fd.get(), c.offset, c.length), c.held) << c.offset << "+" << c.length;
  }
  // Past the end within the last page: the page is held, the pages after it are not.
  EXPECT_LE(cachedLength(fd.get(), data.size() - 10, 1 << 20), 4096u);
  EXPECT_GE(cachedLength(fd.get(), data.size() - 10, 1 << 20), 10u);
  // What cannot be mapped (a pipe) is never counted as cached.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_EQ(cachedLength(pipeEnds[0], 0, 4096), 0u);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(CheckedFiles, FreeSpaceAndDiskFullErrors) {
  TempFolder folder("varnel-checked");
  EXPECT_TRUE(freeSpace(folder.path()).has_value());
  EXPECT_FALSE(freeSpace(folder.path() / "missing").has_value());
  EXPECT_TRUE(isDiskFull(Error::fromErrno("pwrite", ENOSPC)));
  EXPECT_TRUE(isDiskFull(Error::fromErrno("write", EDQUOT)));
  EXPECT_FALSE(isDiskFull(Error::fromErrno("write", EIO)));
  EXPECT_FALSE(isDiskFull(Error::fromMessage("disk full")));
}

TEST(CheckedFiles, AReplaceKeepsTheModeOfTheFileItReplaces) {
  TempFolder folder("varnel-checked");
  const fs::path secret = folder.path() / "secret";
  base::replaceFile(secret, "a", FileAccess::Private).value();
  ASSERT_TRUE(replaceFileKeepingMode(secret, "b").isOk());
  EXPECT_EQ(modeOfFile(secret), 0600u);
  EXPECT_EQ(readWholeFile(secret).value(), "b");
  ASSERT_TRUE(replaceFileKeepingMode(folder.path() / "fresh", "c").isOk());
  EXPECT_EQ(modeOfFile(folder.path() / "fresh"), 0644u);
}

TEST(CheckedFiles, AnUnwritablePieceOrFolderIsAnErrorForAnUnprivilegedUser) {
  TempFolder folder("varnel-checked");
  if (::geteuid() == 0) {
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    const fs::path scratch = folder.path() / "unprivileged";
    fs::create_directories(scratch);
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    test_support::expectPassesUnprivileged(
        "CheckedFiles.AnUnwritablePieceOrFolderIsAnErrorForAnUnprivilegedUser", scratch);
    return;
  }
  const fs::path file = folder.path() / "partial";
  ASSERT_TRUE(createNewFile(file, "abc").value());
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_EQ(writePiece(file, 0, "x").error().code(), EACCES);
  EXPECT_EQ(readWholeFile(file).value(), "abc");
  fs::create_directory(folder.path() / "closed");
  fs::permissions(folder.path() / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(makeRealDirectories(folder.path(), "closed/inner").error().code(), EACCES);
  fs::permissions(folder.path() / "closed", fs::perms::owner_all);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::base
