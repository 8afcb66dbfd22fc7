/*
 * Covers the order and trimming of program candidates, the early stop of locate(), and the
 * transcript search. The search test builds its project folders under a fresh temporary root and
 * adds files step by step, so each lookup differs from the one before by one file.
 */
#include "node/core/launch/claude_locator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(ClaudeLocator, Candidates) {
  // The quoted and the spaced piece both trim to /opt/tools and give one entry, the empty piece
  // between them gives none, and the final "/" stands for the root folder.
  EXPECT_EQ(ClaudeLocator::candidates("/home/me", "\"/opt/tools/\"::  /opt/tools :/usr/bin/:/"),
            (std::vector<std::string>{"/home/me/.local/bin/claude", "/opt/tools/claude",
                                      "/usr/bin/claude", "/claude"}));
  EXPECT_EQ(ClaudeLocator::candidates("/home/me", std::nullopt),
            (std::vector<std::string>{"/home/me/.local/bin/claude"}));
  EXPECT_EQ(ClaudeLocator::candidates("/home/me", "/home/me/.local/bin"),
            (std::vector<std::string>{"/home/me/.local/bin/claude"}));
}

TEST(ClaudeLocator, LocateAsksInOrderAndStops) {
  std::vector<std::string> asked;
  const auto found = ClaudeLocator::locate("/h", "/a:/b:/c", [&](const std::string& p) {
    asked.push_back(p);
    // Says yes on the third question, so "/c/claude" must not appear in the record.
    return asked.size() == 3;
  });
  EXPECT_EQ(found, "/b/claude");
  EXPECT_EQ(asked, (std::vector<std::string>{"/h/.local/bin/claude", "/a/claude", "/b/claude"}));
  EXPECT_EQ(ClaudeLocator::locate("/h", "/a", [](const std::string&) { return false; }),
            std::nullopt);
}

TEST(TranscriptLocator, ProjectFolderName) {
  EXPECT_EQ(TranscriptLocator::projectFolderName("/tmp/fx/wsA/bash-hooks"),
            "-tmp-fx-wsA-bash-hooks");
  EXPECT_EQ(TranscriptLocator::projectFolderName("C:\\Users\\me\\my app"), "C--Users-me-my-app");
  // Two Korean letters give two dashes after the slash's own, although each takes three bytes in
  // UTF-8.
  EXPECT_EQ(TranscriptLocator::projectFolderName("/home/한글"), "-home---");
}

TEST(TranscriptLocator, Find) {
  // mkdtemp() writes the final name into this buffer, so it must be a writable array.
  char pattern[] = "/tmp/varnel-projects-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  // Parsed from upper case while the file name is lower case, which checks that find() lowers the
  // ID.
  const auto id = base::Uuid::parse("32496C28-8F89-48D7-BE44-69F9F2D50850").value();
  const std::string name = "32496c28-8f89-48d7-be44-69f9f2d50850.jsonl";
  fs::create_directories(root / "-work-a");
  fs::create_directories(root / "-work-b");
  EXPECT_EQ(TranscriptLocator::find(id, root.string(), "/work/a"), std::nullopt);
  std::ofstream(root / "-work-b" / name) << "{}\n";
  // Not in the folder's own project folder: found in another one.
  EXPECT_EQ(TranscriptLocator::find(id, root.string(), "/work/a"),
            (root / "-work-b" / name).string());
  std::ofstream(root / "-work-a" / name) << "{}\n";
  // Both folders now hold the file, so this shows that the working folder's own one is preferred.
  EXPECT_EQ(TranscriptLocator::find(id, root.string(), "/work/a"),
            (root / "-work-a" / name).string());
  EXPECT_EQ(TranscriptLocator::find(id, (root / "absent").string(), std::nullopt), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnel::core
