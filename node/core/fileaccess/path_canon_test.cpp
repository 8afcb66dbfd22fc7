#include "node/core/fileaccess/path_canon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/temp_folder.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

struct FormCase {
  std::string path;
  std::optional<std::string> form;
};

TEST(PathCanon, DriveRoots) {
  const FormCase cases[] = {
      {"c:", "C:/"},       {"C:\\", "C:/"},       {"c:/", "C:/"},  {"C:/", "C:/"},
      {"C:\\x", std::nullopt}, {"C:.", std::nullopt}, {"\xC3\xA9:", std::nullopt},
      {"/", std::nullopt}, {"", std::nullopt},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathCanon::driveRoot(c.path), c.form);
  }
}

TEST(PathCanon, UncAndWslForms) {
  const FormCase cases[] = {
      {"\\\\wsl.localhost\\Ubuntu\\", "//wsl.localhost/Ubuntu"},
      {"\\\\wsl$\\Ubuntu", "//wsl.localhost/Ubuntu"},
      {"\\\\wsl$\\Ubuntu\\home\\me\\..", "//wsl.localhost/Ubuntu/home"},
      {"//WSL.LOCALHOST/Ubuntu/home", "//wsl.localhost/Ubuntu/home"},
      // Not a distribution name: read as a share, the host kept as written.
      {"\\\\wsl$\\My Distro\\x", "//wsl$/My Distro/x"},
      {"\\\\Server\\Share\\Docs\\..\\Pics\\", "//Server/Share/Pics"},
      {"\\\\server\\share\\..\\..\\x", "//server/share/x"},
      {"\\\\server\\share\\.", "//server/share"},
      {"\\\\server\\share\\a\\..\\..\\b", "//server/share/b"},
      {"\\\\server", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"/home/me", std::nullopt},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathCanon::unc(c.path), c.form);
  }
}

TEST(PathCanon, AbsolutePaths) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},           {"/home/me", true},      {"C:/", true},     {"C:\\x", true},
      {"\\\\server\\share", true}, {"C:", false},     {"Users\\me", false}, {"me/x", false},
      {"\\x", false},        {"\\\\?\\C:\\x", false}, {"", false},       {"~/x", false},
  };
  for (const auto& [path, absolute] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PathCanon::isAbsolute(path), absolute);
  }
}

TEST(PathCanon, ExpandAndJoin) {
  const std::string home = "/home/me";
  const std::pair<std::string, std::string> expansions[] = {
      {"~", "/home/me"},           {"~/Documents", "/home/me/Documents"},
      {" ./a/b\n", "/home/me/a/b"}, {"notes.txt", "/home/me/notes.txt"},
      {"/etc/hosts", "/etc/hosts"}, {"C:\\x", "C:\\x"},
  };
  for (const auto& [path, expanded] : expansions) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PathCanon::expand(path, home), expanded);
  }
  EXPECT_EQ(PathCanon::expand("~", "/home/me/"), "/home/me/");  // home unchanged
  EXPECT_EQ(PathCanon::joinRelative("/", "x/y"), "/x/y");
  EXPECT_EQ(PathCanon::joinRelative("/home/me//", "a/../b"), "/home/me/a/../b");
  EXPECT_EQ(PathCanon::joinRelative("/home/me/", ""), "/home/me");
  EXPECT_EQ(PathCanon::join("/home/me", "notes.txt"), "/home/me/notes.txt");
  EXPECT_EQ(PathCanon::join("/", "notes.txt"), "/notes.txt");
  EXPECT_EQ(PathCanon::join("//server/share/", "a"), "//server/share/a");
}

TEST(PathCanon, LinuxPathsAreStandardizedWithLinksResolved) {
  varnel::test_support::TempFolder folder("varnel-canon");
  const std::string real = PathCanon::canonical(folder.path().string());
  fs::create_directories(folder.path() / "me" / "project");
  fs::create_directory_symlink(folder.path() / "me", folder.path() / "link");
  EXPECT_EQ(PathCanon::canonical(real + "/me/../me/project/"), real + "/me/project");
  EXPECT_EQ(PathCanon::canonical(real + "/link/project"), real + "/me/project");
  EXPECT_EQ(PathCanon::displayed(real + "/link/./project/"), real + "/link/project");
  EXPECT_EQ(PathCanon::canonical(real + "/me/missing/../x"), real + "/me/x");
  EXPECT_EQ(PathCanon::canonical("/"), "/");
  EXPECT_EQ(PathCanon::canonical("C:\\"), "C:/");
}

// What a path reaches is what the kernel opens: a run of leading slashes is the root, never a
// share, and links below it are resolved as below "/".
TEST(PathCanon, LeadingSlashesReachTheRoot) {
  varnel::test_support::TempFolder folder("varnel-canon");
  const std::string real = PathCanon::canonical(folder.path().string());
  fs::create_directories(folder.path() / "me" / "project");
  fs::create_directory_symlink(folder.path() / "me", folder.path() / "link");
  for (const std::string lead : {"//", "///", "/////"}) {
    SCOPED_TRACE(lead);
    EXPECT_EQ(PathCanon::resolved(lead + real.substr(1) + "/link/project").value(), real + "/me/project");
    EXPECT_EQ(PathCanon::resolved(lead).value(), "/");
    EXPECT_EQ(PathCanon::resolved(lead + "etc").value(), "/etc");
    EXPECT_TRUE(PathCanon::isAbsolute(lead + "etc"));
  }
  EXPECT_EQ(PathCanon::resolved("\\\\server\\share\\a").value(), "//server/share/a");  // a share's own form
}

TEST(PathCanon, LinuxPathsCompareCaseSensitivelyAndDriveFormsDoNot) {
  EXPECT_TRUE(PathCanon::isInside("/srv/Shared/a", "/srv/Shared"));
  EXPECT_FALSE(PathCanon::isInside("/srv/shared/a", "/srv/Shared"));
  EXPECT_FALSE(PathCanon::isInside("/srv/Shared2", "/srv/Shared"));
  EXPECT_TRUE(PathCanon::isInside("/anything", "/"));
  EXPECT_TRUE(PathCanon::isInside("//Server/Share/x", "//server/share"));
  EXPECT_TRUE(PathCanon::isInside("C:/Users/ME/x", "c:/users/me"));
}

TEST(PathCanon, RelativePaths) {
  struct Case {
    std::string path, root;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"/srv/proj/src/a.ts", "/srv/proj", "src/a.ts"},
      {"/srv/proj", "/srv/proj/", ""},  // the root itself: empty, not absent
      {"/x", "/", "x"},
      {"/srv/proj2", "/srv/proj", std::nullopt},
      {"/srv/Proj/a", "/srv/proj", std::nullopt},
      {"\\\\server\\share\\a\\b", "//SERVER/share", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(PathCanon::relative(c.path, c.root), c.rest);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
