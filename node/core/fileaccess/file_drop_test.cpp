#include "node/core/fileaccess/file_drop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(FileDrop, NumberedNamesKeepShortExtensions) {
  const std::tuple<std::string, int, bool, std::string> cases[] = {
      {"report.pdf", 1, false, "report.pdf"},         {"report.pdf", 3, false, "report (3).pdf"},
      {"archive.tar.gz", 2, false, "archive.tar (2).gz"}, {".env", 2, false, ".env (2)"},
      {"notes.old-1", 2, false, "notes.old-1 (2)"},   {"photos", 2, true, "photos (2)"},
      {"v1.2", 2, true, "v1.2 (2)"},
  };
  for (const auto& [name, n, folder, numbered] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileDrop::numbered(name, n, folder), numbered);
  }
  EXPECT_EQ(FileDrop::safeName("C:\\Users\\me\\a.txt"), "a.txt");
  EXPECT_EQ(FileDrop::safeName("/"), "file");
  EXPECT_EQ(FileDrop::safeName(".."), "file");
}

TEST(FileDrop, FilesGetFreeNamesAndPiecesAreMovedIntoPlace) {
  TempFolder temp("varnel-drop");
  auto drop = FileDrop::prepare(temp.path() / "in").value();
  base::replaceFile(temp.path() / "in/report.pdf", "1").value();
  base::replaceFile(temp.path() / "in/report (2).pdf", "2").value();
  EXPECT_EQ(drop->storeWhole("report.pdf", "3", std::nullopt).value().name, "report (3).pdf");

  auto begun = drop->begin("big.bin", 6, std::nullopt).value();
  EXPECT_FALSE(begun.done.has_value());
  EXPECT_TRUE(fs::exists(temp.path() / "in" / (".varnel-part-" + begun.id)));
  EXPECT_FALSE(drop->append(begun.id, 0, "abc").value().has_value());
  auto ahead = drop->append(begun.id, 5, "x");
  ASSERT_TRUE(ahead.isError());
  EXPECT_EQ(ahead.error().store.kind, AttachmentStore::Failure::Kind::OffsetMismatch);
  EXPECT_EQ(drop->append(begun.id, 3, "defg").error().store.kind, AttachmentStore::Failure::Kind::BeyondSize);
  EXPECT_EQ(drop->append(begun.id, 1, "BCDEF").value()->name, "big.bin");  // a repeated piece is accepted
  EXPECT_EQ(base::readWholeFile(temp.path() / "in/big.bin").value(), "aBCDEF");
  EXPECT_EQ(drop->append(begun.id, 6, "").error().description, "the copy was stopped");
  EXPECT_EQ(drop->begin("empty", 0, std::nullopt).value().done->name, "empty");

  auto removed = drop->begin("gone.bin", 10, std::nullopt).value();
  drop->remove(removed.id);
  EXPECT_FALSE(fs::exists(temp.path() / "in" / (".varnel-part-" + removed.id)));
}

TEST(FileDrop, FoldersAreReservedFilledAndRemoved) {
  TempFolder temp("varnel-drop");
  auto drop = FileDrop::prepare(temp.path()).value();
  EXPECT_EQ(drop->reserveFolder("photos").value(), "photos");
  EXPECT_EQ(drop->reserveFolder("photos").value(), "photos (2)");
  auto inner = drop->storeWhole("2024/a.jpg", "jpg", std::string("photos"));
  ASSERT_TRUE(inner.isOk());
  EXPECT_EQ(inner.value().path, (temp.path() / "photos/2024/a.jpg").string());
  EXPECT_TRUE(inner.value().isImage);
  EXPECT_EQ(drop->storeWhole("../x", "", std::string("photos")).error().description,
            "the path ../x cannot be used inside the folder");
  drop->removeFolder("../photos");  // not its own safe name: nothing happens
  EXPECT_TRUE(fs::exists(temp.path() / "photos/2024/a.jpg"));
  drop->removeFolder("photos");
  EXPECT_FALSE(fs::exists(temp.path() / "photos"));

  base::replaceFile(temp.path() / "plain", "x").value();
  EXPECT_EQ(FileDrop::prepare(temp.path() / "plain").error().description,
            (temp.path() / "plain").string() + " is a file, not a folder");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
