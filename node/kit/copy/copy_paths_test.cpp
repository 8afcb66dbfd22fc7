#include "node/kit/copy/copy_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/testing/temp_folder.h"
#include "base/text/whitespace.h"
#include "node/core/fileaccess/path_canon.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class CopyPathsTest : public ::testing::Test {
 protected:
  CopyPathsTest() {
    put(project_ / "notes.txt", "notes");
    put(home_ / "data" / "a.csv", "1,2");
    put(home_ / "data" / "node_modules" / "x.js", "x");
    put(home_ / "data" / "sub" / "b.csv", "3,4,5");
  }
  test_support::TempFolder temp_{"varnel-copy-paths"};
  fs::path top_ = core::PathCanon::canonical(temp_.path().string());
  fs::path home_ = top_ / "home";
  fs::path project_ = top_ / "proj";
};

// Relative paths are the session folder's, "~" paths the home's; a folder is scanned with
// the heavy folders skipped unless includeAll.
TEST_F(CopyPathsTest, APutPicksItsPathsOnThisPC) {
  auto picked = CopyPaths::pickHere({" notes.txt ", "~/data"}, project_.string(), home_.string(), false);
  ASSERT_TRUE(std::holds_alternative<RemoteFilePick>(picked));
  const RemoteFilePick& pick = std::get<RemoteFilePick>(picked);
  EXPECT_EQ(pick.paths, (std::vector<std::string>{(project_ / "notes.txt").string(), (home_ / "data").string()}));
  EXPECT_EQ(pick.folders, std::vector<std::string>{(home_ / "data").string()});
  ASSERT_EQ(pick.files.size(), 2u);
  EXPECT_EQ(pick.files[0].size, 5);
  EXPECT_EQ(pick.files[0].isDirectory, std::nullopt);
  EXPECT_EQ(pick.files[1].isDirectory, true);
  EXPECT_EQ(pick.files[1].files, 2);
  EXPECT_EQ(pick.files[1].size, 8);
  auto all = CopyPaths::pickHere({"~/data"}, project_.string(), home_.string(), true);
  EXPECT_EQ(std::get<RemoteFilePick>(all).files[0].files, 3);
}

TEST_F(CopyPathsTest, APutPickFailsAtTheFirstPathItCannotUse) {
  fs::create_directories(home_ / "locked");
  put(home_ / "locked" / "secret.txt", "s");
  fs::permissions(home_ / "locked" / "secret.txt", fs::perms::none);
  struct Case {
    std::vector<std::string> paths;
    std::string text;
  };
  const Case cases[] = {
      {{"missing.txt", "~/data"}, "missing.txt does not exist on this PC."},
      {{"~/data", " gone.txt "}, " gone.txt  does not exist on this PC."},
  };
  for (const Case& c : cases) {
    auto picked = CopyPaths::pickHere(c.paths, project_.string(), home_.string(), false);
    ASSERT_TRUE(std::holds_alternative<RemoteFileFailure>(picked));
    EXPECT_EQ(std::get<RemoteFileFailure>(picked).text, c.text);
  }
  // Root reads every file whatever its mode: the unreadable case holds for other users only.
  if (::geteuid() != 0) {
    auto picked = CopyPaths::pickHere({"~/locked/secret.txt"}, project_.string(), home_.string(), false);
    EXPECT_EQ(std::get<RemoteFileFailure>(picked).text, "~/locked/secret.txt cannot be read on this PC.");
  }
}

TEST(CopyPaths, APeerPickAsksWhichPathsAreFolders) {
  std::vector<std::string> asked;
  const auto tree = [&](const std::string& path) -> std::optional<wire::WireFolderTree> {
    asked.push_back(path);
    if (path != "~/photos") return std::nullopt;
    return wire::WireFolderTree{.files = {{"a.jpg", 10}, {"b.jpg", 20}}};
  };
  const RemoteFilePick pick = CopyPaths::pickPeer({" ~/photos ", "  ", "/srv/report.pdf"}, tree);
  EXPECT_EQ(asked, (std::vector<std::string>{"~/photos", "/srv/report.pdf"}));
  EXPECT_EQ(pick.paths, (std::vector<std::string>{"~/photos", "/srv/report.pdf"}));
  EXPECT_EQ(pick.folders, std::vector<std::string>{"~/photos"});
  ASSERT_EQ(pick.files.size(), 2u);
  EXPECT_EQ(pick.files[0], (wire::WireRemoteRequest::File{.path = "~/photos", .size = 30, .isDirectory = true, .files = 2}));
  EXPECT_EQ(pick.files[1], (wire::WireRemoteRequest::File{.path = "/srv/report.pdf"}));
  EXPECT_EQ(CopyPaths::pickPeer({}, tree), RemoteFilePick{});
}

TEST(CopyPaths, WhereCopiesLand) {
  const std::string session = "/home/me/proj";
  const std::string home = "/home/me";
  struct Case {
    std::optional<std::string> to;
    std::string folder;  // empty: refused
  };
  const Case gets[] = {
      {std::nullopt, "/home/me/proj/.varnel/attachments/Studio PC"},
      {"  ", "/home/me/proj/.varnel/attachments/Studio PC"},
      {"~", "/home/me"},
      {"~/inbox", "/home/me/inbox"},
      {"/srv/in", "/srv/in"},
      {"out/today", "/home/me/proj/out/today"},
      {"./out", "/home/me/proj/out"},
      {"out/../x", ""},
      {"..", ""},
  };
  for (const Case& c : gets) {
    SCOPED_TRACE(c.to.value_or("(none)"));
    auto folder = CopyPaths::fetchFolder(c.to, session, home, "Studio PC");
    if (c.folder.empty()) {
      ASSERT_TRUE(std::holds_alternative<RemoteFileFailure>(folder));
      EXPECT_EQ(std::get<RemoteFileFailure>(folder).text,
                "to must be an absolute folder on this PC or a folder inside this session's folder (without ..): " +
                    std::string(base::text::trimmingWhitespaceAndNewlines(*c.to)));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(folder));
      EXPECT_EQ(std::get<std::string>(folder), c.folder);
    }
  }
  EXPECT_EQ(CopyPaths::receiveFolder(std::nullopt, "Studio", home), "/home/me/Varnel Files/Studio");
  EXPECT_EQ(CopyPaths::receiveFolder(" ", "Studio", home), "/home/me/Varnel Files/Studio");
  EXPECT_EQ(CopyPaths::receiveFolder("inbox", "Studio", home), "/home/me/inbox");
  EXPECT_EQ(CopyPaths::receiveFolder("~/in", "Studio", home), "/home/me/in");
  EXPECT_EQ(CopyPaths::receiveFolder("/tmp/in", "Studio", home), "/tmp/in");
}

TEST(CopyPaths, AbsolutePathsAndEntryNames) {
  for (const auto& [text, absolute] : std::vector<std::pair<std::string, bool>>{
           {"/srv/x", true}, {"\\\\server\\share", true}, {" C:\\x ", true}, {"C:x", true},
           {"C:", false}, {"x", false}, {"~/x", false}, {"rel/x", false}, {"", false}}) {
    EXPECT_EQ(CopyPaths::isAbsolutePath(text), absolute) << text;
  }
  EXPECT_EQ(CopyPaths::entryName("/srv/data/report.pdf"), "report.pdf");
  EXPECT_EQ(CopyPaths::entryName("C:\\work\\app"), "app");
  EXPECT_EQ(CopyPaths::entryName("/srv/data/"), "file");
  EXPECT_EQ(CopyPaths::entryName(".."), "file");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
