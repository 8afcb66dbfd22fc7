#include "node/core/launch/wsl_output.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

// What wsl.exe writes for its own listings: UTF-16LE, CR LF line ends.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WSLOutput, DecodesUTF16AndUTF8) {
  EXPECT_EQ(WSLOutput::text(utf16le("Ubuntu\r\n")), "Ubuntu\r\n");
  EXPECT_EQ(WSLOutput::text(utf16le("ab") + "c"), "ab");  // an odd last byte is dropped
  EXPECT_EQ(WSLOutput::text(std::string("\0", 1)), std::string("\0", 1));  // one byte: UTF-8
  EXPECT_EQ(WSLOutput::text("h\xC3\xA9"), "h\xC3\xA9");
  EXPECT_EQ(WSLOutput::text(std::string("\x00\xD8" "a\0", 4)), "\xEF\xBF\xBD" "a");
}

TEST(WSLOutput, RunningListInEitherEncoding) {
  const std::vector<std::string> expected = {"Ubuntu", "Debian-12"};
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-16LE with CR LF", utf16le("Ubuntu\r\nDebian-12\r\n")},
      {"UTF-16LE with a byte order mark", "\xFF\xFE" + utf16le("Ubuntu\r\nDebian-12\r\n")},
      {"UTF-8", "Ubuntu\nDebian-12\n"},
      {"UTF-8 with a BOM and CRs", "\xEF\xBB\xBFUbuntu\r\n\r\nDebian-12\r"},
      {"invalid names dropped", "Ubuntu\n..\nbad name\nDebian-12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSLOutput::distros(c.bytes), expected);
  }
}

TEST(WSLOutput, DefaultDistribution) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"starred line", utf16le("  NAME      STATE    VERSION\r\n* Ubuntu    Running  2\r\n  Debian    Stopped  2\r\n"),
       "Ubuntu"},
      {"no star", "  NAME STATE VERSION\n  Ubuntu Running 2\n", std::nullopt},
      {"starred invalid name stops the search", "* ..  Running 2\n* Debian Running 2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSLOutput::defaultDistro(c.bytes), c.expected);
  }
}

TEST(WSLOutput, DistributionFacts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> override;
    std::optional<WSLDistroInfo> expected;
  };
  const Case cases[] = {
      {"home, shell, /mnt/c/", "/home/me:/bin/zsh\n/mnt/c/\n", std::nullopt,
       WSLDistroInfo{"U", "/home/me", "/bin/zsh", "/mnt/", "/home/me/.claude"}},
      {"root home", "/:/bin/sh\n/mnt/c/", std::nullopt, WSLDistroInfo{"U", "/", "/bin/sh", "/mnt/", "/.claude"}},
      {"mount at /c/", "/h:/bin/sh\r\n/c/\r\n", std::nullopt, WSLDistroInfo{"U", "/h", "/bin/sh", "/", "/h/.claude"}},
      {"mount line / keeps the default", "/h:/bin/sh\n/\n", std::nullopt,
       WSLDistroInfo{"U", "/h", "/bin/sh", "/mnt/", "/h/.claude"}},
      {"no shell", "/h:\n", std::nullopt, WSLDistroInfo{"U", "/h", std::nullopt, "/mnt/", "/h/.claude"}},
      {"absolute override", "/h:/bin/sh\n", "/cfg", WSLDistroInfo{"U", "/h", "/bin/sh", "/mnt/", "/cfg"}},
      {"relative override ignored", "/h:/bin/sh\n", "cfg", WSLDistroInfo{"U", "/h", "/bin/sh", "/mnt/", "/h/.claude"}},
      {"no colon", "/home/me\n", std::nullopt, std::nullopt},
      {"relative home", "home:/bin/sh\n", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSLOutput::info("U", c.bytes, c.override), c.expected);
  }
}

TEST(WSLOutput, AgentFound) {
  const auto found = WSLOutput::claude(
      "U", "noise\n@@claude /old\n@@claude /usr/bin/claude \n@@version   \n"
           "@@auth {\"loggedIn\": true}\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/usr/bin/claude");
  EXPECT_EQ(found->version, std::nullopt);
  ASSERT_TRUE(found->auth);
  EXPECT_TRUE(found->auth->loggedIn);
  EXPECT_EQ(WSLOutput::claude("U", "@@claude bin/claude\n"), std::nullopt);
  EXPECT_EQ(WSLOutput::claude("U", "@@version 1.0\n"), std::nullopt);
}

TEST(WSLOutput, PidsAndFacts) {
  EXPECT_EQ(WSLOutput::pids("  42\n 7 x -3 99999999999\n"), (std::set<std::int32_t>{42, 7, -3}));
  const auto facts = WSLOutput::facts("claude\n--resume\n\n\n@@\n\n@@\nsoon\n");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->arguments, (std::vector<std::string>{"claude", "--resume"}));
  EXPECT_EQ(facts->cwd, std::nullopt);
  EXPECT_EQ(facts->startedAt, std::nullopt);
  const auto full = WSLOutput::facts("node\n\n@@\n/home/me\n@@\n1700000000.25\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cwd, "/home/me");
  EXPECT_EQ(full->startedAt, 1700000000.25);
  EXPECT_EQ(WSLOutput::facts("node\n\n@@\n/home\n"), std::nullopt);
  EXPECT_EQ(WSLOutput::facts("\n@@\n/h\n@@\n1\n"), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
