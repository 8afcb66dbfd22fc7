#include "node/core/launch/wsl_path.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(WSLPath, ReadsNetworkPaths) {
  struct Case {
    const char* text;
    std::optional<WSLPath> expected;
  };
  const Case cases[] = {
      {R"(\\wsl.localhost\Ubuntu\home\me)", WSLPath{"Ubuntu", "/home/me"}},
      {R"(\\WSL$\Ubuntu)", WSLPath{"Ubuntu", "/"}},
      {"//wsl.localhost/Ubuntu/a/./b/../c", WSLPath{"Ubuntu", "/a/c"}},
      {R"(\\Wsl.LocalHost/Debian-12\x\..\..\..\y\)", WSLPath{"Debian-12", "/y"}},
      {R"(\\wsl.localhost)", std::nullopt},
      {R"(\\wsl.localhost\)", std::nullopt},
      {R"(\\server\share)", std::nullopt},
      {R"(\wsl.localhost\Ubuntu)", std::nullopt},
      {R"(\\wsl.localhost\My Distro\x)", std::nullopt},
      {R"(\\wsl.localhost\..\x)", std::nullopt},
      {"C:\\Users", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WSLPath::fromWindowsPath(c.text), c.expected);
    EXPECT_EQ(WSLPath::isWSL(c.text), c.expected.has_value());
  }
  const std::string longName = "//wsl.localhost/" + std::string(65, 'a');
  EXPECT_FALSE(WSLPath::fromWindowsPath(longName));
  EXPECT_TRUE(WSLPath::fromWindowsPath("//wsl.localhost/" + std::string(64, 'a')));
}

TEST(WSLPath, MakeNeedsANameAndAnAbsolutePath) {
  EXPECT_EQ(WSLPath::make("Ubuntu", "/a//b/"), (WSLPath{"Ubuntu", "/a/b"}));
  EXPECT_FALSE(WSLPath::make("Ubuntu", "a/b"));
  EXPECT_FALSE(WSLPath::make("Ubuntu", ""));
  EXPECT_FALSE(WSLPath::make("", "/"));
  EXPECT_FALSE(WSLPath::make(".", "/"));
  EXPECT_FALSE(WSLPath::make("Ub:untu", "/"));
}

TEST(WSLPath, WritesTheNetworkFormWithoutATrailingSlash) {
  EXPECT_EQ((WSLPath{"Ubuntu", "/"}).windowsPath(), "//wsl.localhost/Ubuntu");
  EXPECT_EQ((WSLPath{"Ubuntu", "/home/me"}).windowsPath(), "//wsl.localhost/Ubuntu/home/me");
}

TEST(WSLPath, Cleans) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/../..", "/"}, {"/a/../../b/./c//", "/b/c"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(WSLPath::clean(in), out);
  }
}

TEST(WSLPath, DrivePathsToLinux) {
  struct Case {
    const char* windows;
    const char* automount;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"(C:\Users\me)", "/mnt/", "/mnt/c/Users/me"},
      {"C:", "/mnt/", "/mnt/c"},
      {R"(C:\)", "/mnt", "/mnt/c"},
      {R"(d:\x)", "/", "/d/x"},
      {R"(C:\a\..\..\..\b)", "/mnt/", "/b"},
      {"C:foo", "/mnt/", std::nullopt},
      {R"(1:\x)", "/mnt/", std::nullopt},
      {"C", "/mnt/", std::nullopt},
      {R"(\\wsl$\Other\home\x)", "/mnt/", "/home/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(WSLPath::linuxPathOfWindowsPath(c.windows, c.automount), c.expected);
  }
}

TEST(WSLPath, LinuxPathsToDrives) {
  struct Case {
    const char* linuxPath;
    const char* automount;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/mnt/c/Users/me", "/mnt", "C:/Users/me"},
      {"/mnt/c", "/mnt/", "C:/"},
      {"/mnt/c/../d/x", "/mnt", "D:/x"},
      {"/d/x", "/", "D:/x"},
      {"/mnt/cd/x", "/mnt", std::nullopt},
      {"/home/me", "/mnt", std::nullopt},
      {"/mnt", "/mnt", std::nullopt},
      {"/mnt/1/x", "/mnt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linuxPath);
    EXPECT_EQ(WSLPath::windowsPathOfLinuxPath(c.linuxPath, c.automount), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
