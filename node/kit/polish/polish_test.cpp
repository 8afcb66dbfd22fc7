/*
 * Checks the path cache on real temporary folders and the polish answer rules on tables of cases.
 * The cache tests pass in their own times, so none waits for a list to grow stale. The answer
 * tests cover the refusal before a run and the judgement after it, with two fixed lambdas standing
 * in for the judge.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/kit/polish/polish_answer.h"
#include "node/kit/polish/polish_path_cache.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using platform::ClaudeCommand;
using wire::WirePromptPolished;

// Creates the parent folders first, so a test can name a deep file in one call.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  base::replaceFile(path, "x").value();
}

TEST(PolishPathCache, WalksBreadthFirstByNameWithoutLinksSkippedNamesOrDotFolders) {
  test_support::TempFolder root;
  const fs::path app = root.path() / "app";
  touch(app / "src" / "main.cpp");
  // Deep enough to pass the default depth of 6: "src" is level one and "d" is level six, so "e"
  // and "f.txt" must not appear.
  touch(app / "src" / "deep" / "a" / "b" / "c" / "d" / "e" / "f.txt");
  touch(app / "README.md");
  touch(app / ".env");  // a dot file is listed; a dot folder is not
  touch(app / ".git" / "config");
  touch(app / "node_modules" / "x" / "index.js");
  // Starts with a dot like .env but is missing from the expected list, so it's the attachment
  // rules that drop it, not the dot folder rule.
  touch(app / "._README.md");
  // Points at the parent of `app`; following it would lead back into `app` again and again.
  fs::create_directory_symlink(root.path(), app / "loop");

  const auto paths = PolishPathCache::scan(app, root.path() / "elsewhere-home");
  EXPECT_EQ(paths, (std::vector<std::string>{
                       ".env", "README.md", "src", "src/deep", "src/main.cpp", "src/deep/a",
                       "src/deep/a/b", "src/deep/a/b/c", "src/deep/a/b/c/d"}))
      << "folders six levels down are listed, not entered";
  // The third argument is the limit: the walk stops at the third path, before it enters src.
  EXPECT_EQ(PolishPathCache::scan(app, root.path() / "home", 3),
            (std::vector<std::string>{".env", "README.md", "src"}));
}

TEST(PolishPathCache, AHomeInsideTheFolderIsNeverWalked) {
  test_support::TempFolder root;
  touch(root.path() / "ann" / "secret.txt");
  EXPECT_TRUE(PolishPathCache::scan(root.path(), root.path() / "ann").empty());
  EXPECT_TRUE(PolishPathCache::scan(root.path() / "ann", root.path() / "ann").empty());
  // The reverse nesting is allowed: a folder inside the home is walked, and only a folder that is
  // or contains the home gives nothing.
  EXPECT_EQ(PolishPathCache::scan(root.path() / "ann", root.path()),
            (std::vector<std::string>{"secret.txt"}));
}

TEST(PolishPathCache, ListsStayFreshForFiveMinutesAndStaleOnesGoOnTheNextStore) {
  PolishPathCache cache;
  const PolishPathCache::Time t0{};
  cache.store({"a"}, "/w/one", t0);
  EXPECT_EQ(cache.paths("/w/one", t0 + std::chrono::seconds(299)), (std::vector<std::string>{"a"}));
  // 299 s is fresh and 300 s is not, which pins the limit as exclusive.
  EXPECT_EQ(cache.paths("/w/one", t0 + std::chrono::seconds(300)), std::nullopt);
  cache.store({}, "/w/two", t0 + std::chrono::seconds(300));  // an empty list is kept too
  EXPECT_EQ(cache.paths("/w/two", t0 + std::chrono::seconds(301)), std::vector<std::string>{});
  // Asked as of t0, when the list would have an age of zero, so only its removal by the second
  // store explains the missing value.
  EXPECT_EQ(cache.paths("/w/one", t0), std::nullopt) << "dropped when the stale entry went";
}

TEST(PolishAnswer, RequestsThatMustNotRun) {
  struct Case {
    const char* name;
    bool workspace;
    std::string text;
    bool ready;
    std::optional<std::string> failure;
  };
  // The pairs around 20000 fix the limit as inclusive. The Hangul case takes 3 bytes a syllable in
  // UTF-8, 60000 bytes in all, and still passes, so the limit counts characters and not bytes.
  const Case cases[] = {
      {"no workspace", false, "hi", true, "failed"},
      {"blank", true, " \n\t ", true, "failed"},
      {"20000 characters", true, std::string(20000, 'a'), true, std::nullopt},
      {"20001 characters", true, std::string(20001, 'a'), true, "failed"},
      {"20000 Hangul syllables", true, [] { std::string s; for (int i = 0; i < 20000; ++i) s += "가"; return s; }(), true, std::nullopt},
      {"agent not ready", true, "hi", false, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = PolishAnswer::refusal("q1", c.workspace, c.text, c.ready);
    if (c.failure) {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->failure, c.failure);
      EXPECT_EQ(refused->request, "q1");
    } else {
      EXPECT_FALSE(refused.has_value());
    }
  }
}

TEST(PolishAnswer, ARunIsJudgedInOrder) {
  const auto yes = [](std::string_view, std::string_view, std::string_view) { return true; };
  const auto no = [](std::string_view, std::string_view, std::string_view) { return false; };
  const std::string good = R"({"result":"<transcript>리액트 고쳐</transcript>"})";
  struct Case {
    const char* name;
    std::optional<ClaudeCommand::Result> run;
    double seconds;
    bool accepted;
    std::optional<std::string> text;
    std::optional<std::string> failure;
  };
  // Cases after the first share a readable answer except "oops", so one input at a time decides
  // the result: 20.0 s is a timeout even with exit 0, while 19.9 s is accepted. "rejected" differs
  // from "polished" in the judge's verdict and a shorter time.
  const Case cases[] = {
      {"did not start", std::nullopt, 0.1, true, std::nullopt, "failed"},
      {"exit 0 at the limit is a timeout", ClaudeCommand::Result{0, good, 7}, 20.0, true, std::nullopt, "timeout"},
      {"non-zero exit", ClaudeCommand::Result{1, good, 7}, 1.0, true, std::nullopt, "failed"},
      {"unreadable answer", ClaudeCommand::Result{0, "oops", 7}, 1.0, true, std::nullopt, "failed"},
      {"rejected", ClaudeCommand::Result{0, good, 7}, 1.0, false, std::nullopt, "rejected"},
      {"polished", ClaudeCommand::Result{0, good, 7}, 19.9, true, "리액트 고쳐", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WirePromptPolished answer =
        PolishAnswer::judge("q2", c.run, c.seconds, "리엑트 고쳐", "ko",
                            c.accepted ? PolishAnswer::Judge(yes) : PolishAnswer::Judge(no));
    EXPECT_EQ(answer.request, "q2");
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.failure, c.failure);
    // Each case sets either a text or a failure, so the failure is read only where it exists.
    EXPECT_EQ(PolishAnswer::outcome(answer), c.text ? "polished" : *c.failure);
  }
  // 1.23456 s is 1234.56 ms; the expected 1234 shows that the fraction is cut off, not rounded.
  EXPECT_EQ(PolishAnswer::logLine("dropped", std::chrono::duration<double>(1.23456)),
            "다듬기 dropped 1234ms");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
