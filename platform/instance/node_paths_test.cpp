/*
 * Checks how the node's folders are picked from an environment map, created private and cleaned
 * up, how helper programs are searched for, and how a missing, broken or unreadable state file is
 * reported. The picking of folders runs on plain maps and creates nothing. The other tests act on
 * real files, each in its own TempFolder that goes away with the test. Modes, owners, process ids
 * and the log's pipe are real as well, so the account running the tests matters: one case gives a
 * folder to another user.
 */
#include "platform/instance/node_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/files/atomic_file.h"
#include "platform/instance/node_files_test_support.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempFolder;

// Uses lstat, so a link would show its own mode and not its target's; the mask drops the file type
// and the set-id and sticky bits, leaving values such as 0700.
mode_t modeOf(const fs::path& path) {
  struct stat info;
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(NodePaths, WithoutHomeTheAccountsOwnFolderNotTheRoot) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const fs::path own = entry->pw_dir;
  // With "/" as the account's home, the password entry and the last fallback of homeFor give the
  // same answer, and the comparisons below could not tell them apart.
  ASSERT_NE(own, "/") << "this account's home is the root; the case shows nothing here";
  for (const Environment& environment : {Environment{}, Environment{{"HOME", ""}}}) {
    SCOPED_TRACE(environment.empty() ? "no HOME" : "empty HOME");
    EXPECT_EQ(NodePaths::homeFor(environment), own);
    EXPECT_EQ(NodePaths::dataDirectoryFor(environment), own / ".local/share/varnel-node");
    EXPECT_EQ(NodePaths::stateDirectoryFor(environment), own / ".local/state/varnel-node");
  }
  EXPECT_EQ(NodePaths::homeFor({{"HOME", "/home/u"}}), "/home/u");
}

TEST(NodePaths, FoldersFromTheEnvironment) {
  struct Case {
    std::string name;
    Environment environment;
    fs::path data, state, settingsBase, projects;
  };
  // Expected values are compared as paths, where "/srv/node/" and "/srv/node" differ: the data
  // override must keep its trailing slash while the state override must lose it. "/tmp" is
  // expected wherever the map holds neither XDG_RUNTIME_DIR nor TMPDIR, so a TMPDIR in the test's
  // real environment must not leak in.
  const std::vector<Case> cases = {
      {"override names the data folder exactly",
       {{"VARNEL_NODE_DIR", "/srv/node/"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}},
       "/srv/node/", "/home/u/.local/state/varnel-node", "/tmp", "/home/u/.claude/projects"},
      {"state override wins over XDG, one trailing slash dropped",
       {{"VARNEL_NODE_STATE_DIR", "/srv/state/"}, {"XDG_STATE_HOME", "/s"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/varnel-node", "/srv/state", "/tmp", "/home/u/.claude/projects"},
      {"an empty state override counts as unset",
       {{"VARNEL_NODE_STATE_DIR", ""}, {"XDG_STATE_HOME", "/s"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/varnel-node", "/s/varnel-node", "/tmp", "/home/u/.claude/projects"},
      {"XDG folders",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", "/run/user/1"},
        {"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/home/u"}},
       "/d/varnel-node", "/s/varnel-node", "/run/user/1", "/c/projects"},
      {"home fallbacks; relative XDG values are ignored",
       {{"XDG_DATA_HOME", "relative"}, {"TMPDIR", "/var/tmp"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/varnel-node", "/home/u/.local/state/varnel-node", "/var/tmp",
       "/home/u/.claude/projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NodePaths::dataDirectoryFor(c.environment), c.data);
    EXPECT_EQ(NodePaths::stateDirectoryFor(c.environment), c.state);
    EXPECT_EQ(NodePaths::settingsBaseFor(c.environment), c.settingsBase);
    EXPECT_EQ(NodePaths::claudeProjectsFor(c.environment), c.projects);
  }
}

TEST(NodePaths, StandardMakesPrivateFoldersAndAPrivateSettingsFolder) {
  TempFolder dir;
  fs::create_directories(dir.path() / "data");
  ::chmod((dir.path() / "data").c_str(), 0755);  // an existing, too open data folder
  fs::create_directories(dir.path() / "run");
  const Environment environment = {{"VARNEL_NODE_DIR", (dir.path() / "data").string()},
                                   {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                   {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                   {"HOME", dir.path().string()}};
  // The data folder exists with 0755 and must be narrowed, the state folder is missing and must be
  // created, and "run" serves only as the parent of the settings folder.
  NodePaths paths = MUST(NodePaths::standard(environment));
  EXPECT_EQ(modeOf(paths.dataDirectory), 0700u);
  EXPECT_EQ(modeOf(paths.stateDirectory), 0700u);
  EXPECT_EQ(modeOf(paths.settingsDirectory), 0700u);
  EXPECT_EQ(paths.settingsDirectory.parent_path(), dir.path() / "run");
  const std::string name = paths.settingsDirectory.filename();
  EXPECT_EQ(name.rfind("varnel-hooks-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  // The 9 is the dash after the process id plus 8 hex digits: for process 1234 the name has 13 + 4
  // + 9 = 26 characters.
  EXPECT_EQ(name.size(), std::string("varnel-hooks-").size() + std::to_string(::getpid()).size() + 9);

  // Settings files are private; a removed folder is made again.
  const auto id = *base::Uuid::parse("0E3B7C1A-1111-4222-8333-944455556666");
  fs::path file = MUST(paths.writeSettings("{}", id));
  // The id was parsed from upper case, yet the file name must come out in lower case.
  EXPECT_EQ(file.filename(), "0e3b7c1a-1111-4222-8333-944455556666.json");
  EXPECT_EQ(modeOf(file), 0600u);
  paths.removeSettingsDirectory();
  EXPECT_FALSE(fs::exists(paths.settingsDirectory));
  file = MUST(paths.writeSettings("{\"a\":1}", id));
  EXPECT_EQ(MUST(base::readWholeFile(file)), "{\"a\":1}");
}

TEST(NodePaths, ASettingsFolderThatIsNotOursOrNotPrivateIsRefused) {
  TempFolder dir;
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_TRUE(makeOwnedPrivateDirectory(open).isError());
  const fs::path link = dir.path() / "link";
  // The link's target is this test's own private folder, so nothing but being a link can cause the
  // refusal.
  fs::create_directory_symlink(dir.path(), link);
  EXPECT_TRUE(makeOwnedPrivateDirectory(link).isError());
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // The mode is already 0700, which leaves the owner as the sole ground for refusal. Changing an
  // owner needs root rights (CAP_CHOWN) on Linux; without them the test stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(makeOwnedPrivateDirectory(foreign).isError());
  const fs::path mine = dir.path() / "mine";
  MUST(makeOwnedPrivateDirectory(mine));
  MUST(makeOwnedPrivateDirectory(mine));  // reuse of our own private folder is fine
}

TEST(NodePaths, StaleSettingsFoldersAreRemovedAndLiveOnesKept) {
  TempFolder dir;
  // A process that has ended: a child we reaped.
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and stream flushing the child inherited from the test program.
  // The parent must then reap it, since an unreaped child still holds its process id and would not
  // count as gone.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The flag tells whether the folder must survive. 4294967296 is 2^32, too large for a 32-bit
  // process id; cut down to 32 bits it would become 0, so it has to be treated as invalid instead.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"varnel-hooks-" + std::to_string(::getpid()) + "-abcdef12", true},  // running
      {"varnel-hooks-1-abcdef12", true},                                  // init, running
      {"varnel-hooks-" + std::to_string(ended) + "-abcdef12", false},
      {"varnel-hooks-x-abcdef12", false},
      {"varnel-hooks-4294967296-abcdef12", false},
      {"other-folder", true},
  };
  for (const auto& [name, kept] : cases) fs::create_directory(dir.path() / name);
  // A folder with content shows that removal is recursive; a plain rmdir would fail on it.
  fs::create_directory(dir.path() / "varnel-hooks-x-abcdef12" / "inner");
  // The three are the ended process, "x" and the oversized number.
  EXPECT_EQ(NodePaths::removeStaleSettingsDirectories(dir.path()), 3);
  for (const auto& [name, kept] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(dir.path() / name), kept);
  }
}

// The stream is a temporary, closed at the end of its statement, so the content is on file before
// the mode is set. The script is never run here; just its place and mode matter.
void writeProgram(const fs::path& file, mode_t mode = 0755) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  ::chmod(file.c_str(), mode);
}

// A node run from its build folder finds the helpers where the build put them, in their own
// folders; one beside the node, the environment's and the configured path come first.
TEST(NodePaths, HelpersAreFoundBesideTheNodeThenInItsBuildTree) {
  TempFolder root;
  const fs::path build = root.path() / "build";
  const fs::path node = build / "node/main/varnel-node";
  writeProgram(node);
  std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n";
  const std::string built = (build / "screen/varnel-screen").string();
  const std::string beside = (build / "node/main/varnel-screen").string();
  writeProgram(built);
  auto find = [&](const std::optional<std::string>& configured, const Environment& environment,
                  const std::optional<fs::path>& program) {
    return NodePaths::findHelper(configured, environment, "VARNEL_SCREEN_PATH", "varnel-screen", "screen",
                                 program);
  };

  auto fromBuild = find(std::nullopt, {}, node);
  EXPECT_EQ(fromBuild.found, built);
  // Places that were tried without success stay in the list, ahead of the one that matched.
  EXPECT_EQ(fromBuild.looked, (std::vector<std::string>{beside, built}));

  auto everyPlace = find("/nowhere/a", {{"VARNEL_SCREEN_PATH", "/nowhere/b"}}, node);
  EXPECT_EQ(everyPlace.found, built);
  EXPECT_EQ(everyPlace.looked, (std::vector<std::string>{"/nowhere/a", "/nowhere/b", beside, built}));

  writeProgram(beside);
  // Both copies exist now, so this checks the order; the one beside the node is then removed so
  // that later steps depend on the build tree again.
  EXPECT_EQ(find(std::nullopt, {}, node).found, beside);
  fs::remove(beside);

  // Another program's build folder is not this helper's.
  EXPECT_EQ(NodePaths::findHelper(std::nullopt, {}, "VARNEL_NET_PATH", "varnel-net", "net", node).found,
            std::nullopt);
  // A file that cannot be run is looked at and passed over.
  ::chmod(built.c_str(), 0644);
  // 0644 has no execute bit at all, so the file is not executable even for root.
  EXPECT_EQ(find(std::nullopt, {}, node).found, std::nullopt);
  ::chmod(built.c_str(), 0755);

  // Without the build's cache the folders are no build tree: only beside the node is looked.
  fs::remove(build / "CMakeCache.txt");
  auto noBuild = find(std::nullopt, {}, node);
  EXPECT_EQ(noBuild.found, std::nullopt);
  EXPECT_EQ(noBuild.looked, std::vector<std::string>{beside});
  // A node program elsewhere, or none known: empty values are no places.
  std::ofstream(build / "CMakeCache.txt") << "x\n";
  // The cache file is back, so the node's place in "bin" instead of "node/main" is what rules out
  // the build tree.
  EXPECT_EQ(find(std::nullopt, {}, build / "bin/varnel-node").looked,
            std::vector<std::string>{(build / "bin/varnel-screen").string()});
  EXPECT_TRUE(find("", {{"VARNEL_SCREEN_PATH", ""}}, std::nullopt).looked.empty());
}

TEST(StateFile, MissingReadsEmptyBrokenIsMovedAsideWithAnErrorLine) {
  TempFolder dir;
  base::ManualClock clock;
  int errors[2];
  // Non-blocking, so that a missing log line makes the read below fail at once instead of hanging
  // the test.
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0);
  NodeLog log(clock, errors[1]);
  const fs::path file = dir.path() / "workspaces.json";

  EXPECT_EQ(MUST(readStateFile(file)), std::nullopt);

  MUST(base::replaceFile(file, "{"));
  EXPECT_EQ(MUST(readStateFile(file)), std::optional<std::string>("{"));
  // The caller's decoder failed: move it aside (twice in the same second: no overwrite).
  fs::path first = MUST(moveAsideBroken(file, clock.wallNow(), log, "unexpected end"));
  // The first move took the file away, so it must be written again before a second move can
  // collide with the first copy's name.
  MUST(base::replaceFile(file, "["));
  fs::path second = MUST(moveAsideBroken(file, clock.wallNow(), log, "unexpected end"));
  // 1767225600 is 2026-01-01T00:00:00Z, the time the log line below carries too. Nothing advances
  // the manual clock, so both moves fall in the same second and the second gets "-2".
  EXPECT_EQ(first.filename(), "workspaces.json.broken-1767225600");
  EXPECT_EQ(second.filename(), "workspaces.json.broken-1767225600-2");
  EXPECT_EQ(MUST(base::readWholeFile(first)), "{");
  EXPECT_FALSE(fs::exists(file));
  char buffer[512];
  const ssize_t got = ::read(errors[0], buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  // Both moves log to the pipe, so the text is cut after the first line feed. With no line feed,
  // npos + 1 wraps to 0 and the empty string fails the comparison.
  EXPECT_EQ(std::string(buffer, got).substr(0, std::string(buffer, got).find('\n') + 1),
            "2026-01-01T00:00:00Z ERROR workspaces.json을 읽지 못해 "
            "workspaces.json.broken-1767225600로 옮겼어요: unexpected end\n");
  ::close(errors[0]);
  ::close(errors[1]);
}

TEST(StateFile, AFileThatExistsButCannotBeReadIsAnErrorNotEmpty) {
  TempFolder dir;
  const fs::path file = dir.path() / "devices.json";
  // Unlike removing the read permission, this also fails for root.
  fs::create_directory(file);  // reading a folder fails with EISDIR
  auto read = readStateFile(file);
  ASSERT_TRUE(read.isError());
  EXPECT_EQ(read.error().code(), EISDIR);
}

}  // namespace
}  // namespace varnel::platform
