#include "desktop/local_node/node_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"

namespace varnel::desktop {
namespace VARNEL_UNITY_ID {

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(NodeFiles, RunFilePort) {
  struct Case {
    const char* bytes;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {R"({"pid":12,"port":7781})", 7781},
      {R"({"port":0})", 0},
      {R"({"port":70000})", std::nullopt},
      {R"({"port":-1})", std::nullopt},
      {R"({"port":"7781"})", std::nullopt},
      {R"({"port":7781.5})", std::nullopt},
      {R"({"port":7780.0})", std::nullopt},
      {R"({"port":7.78e3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([7781])", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(portOfRunFile(c.bytes), c.port);
  }
  EXPECT_EQ(pidOfRunFile(R"({"pid":4321,"port":1})"), 4321);
  EXPECT_EQ(pidOfRunFile(R"({"port":1})"), std::nullopt);  // removed at a clean stop
  EXPECT_EQ(pidOfRunFile(R"({"pid":0})"), std::nullopt);
}

TEST(NodeFiles, AdminSecretAndPidTexts) {
  const std::string hex(64, 'a');
  EXPECT_EQ(secretOfText(hex + "\n"), hex);
  EXPECT_EQ(secretOfText("  " + hex + "\r\n"), hex);
  for (const char* bad : {"ab cd", "abc\xc3\xa9", " \n\t", ""})
    EXPECT_EQ(secretOfText(bad), std::nullopt) << bad;
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {{"1234\r\n", 1234},           {"+1234", 1234},
               {"-1", std::nullopt},         {"12a", std::nullopt},
               {"4294967296", std::nullopt}, {"", std::nullopt},
               {"0", std::nullopt},          {"++1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pidOfText(c.text), c.pid);
  }
}

TEST(NodeFiles, ReadersFallBackOnMissingFiles) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{"/nonexistent/varnel-node", folder.path() / "data",
                          folder.path() / "state"};
  EXPECT_EQ(rememberedPort(locations.dataDir), 7780);
  EXPECT_EQ(readAdminSecret(locations.dataDir), std::nullopt);
  EXPECT_EQ(readExpectedNodeId(locations.dataDir), std::nullopt);
  EXPECT_EQ(readNodePid(locations), std::nullopt);
  write(locations.dataDir / "run.json", R"({"pid":77,"port":7790})");
  write(locations.dataDir / "node.json", R"({"id":"ABC","name":"pc"})");
  EXPECT_EQ(rememberedPort(locations.dataDir), 7790);
  EXPECT_EQ(readExpectedNodeId(locations.dataDir), "ABC");
  EXPECT_EQ(readNodePid(locations), 77);
}

// node.pid, written by install for the node it started, is one file for every data folder and
// outlives that node: it counts only when it names this data folder and run.json there names
// its pid, or none yet (the node is starting); else run.json's pid holds.
TEST(NodeFiles, NodePidCountsOnlyForItsDataFolderAndAMatchingRunFile) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{"/nonexistent/varnel-node", folder.path() / "data", folder.path() / "state"};
  const std::string own = locations.dataDir.string();
  struct Case {
    const char* name;
    std::string pidFile;
    std::optional<std::string> runFile;
    std::optional<pid_t> pid;
  } cases[] = {
      {"this folder, run.json names it", "88\n" + own + "\n", R"({"pid":88,"port":7790})", 88},
      {"this folder, the node starting", "88\n" + own + "\n", R"({"port":7790})", 88},
      {"this folder, no run.json yet", "88\n" + own + "\n", std::nullopt, 88},
      {"this folder, a later node in run.json", "88\n" + own + "\n", R"({"pid":77,"port":7790})", 77},
      {"another folder's node", "88\n" + (folder.path() / "other").string() + "\n", R"({"pid":77,"port":7790})", 77},
      {"another folder's node, none here", "88\n" + (folder.path() / "other").string() + "\n", std::nullopt, std::nullopt},
      {"an old file without a folder", "88\n", R"({"pid":77,"port":7790})", 77},
      {"an old file without a folder, none here", "88\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(locations.dataDir / "run.json");
    write(locations.stateDir / "node.pid", c.pidFile);
    if (c.runFile) write(locations.dataDir / "run.json", *c.runFile);
    EXPECT_EQ(readNodePid(locations), c.pid);
  }
}

TEST(NodeFiles, LocationsFollowTheNodesFolderRules) {
  const EnvironmentMap environment{{"HOME", "/home/u"}, {"VARNEL_NODE_DIR", "/d"}};
  NodeLocations a =
      findNodeLocations(environment, std::filesystem::path("/opt/varnel/varnel-desktop"));
  EXPECT_EQ(a.nodeProgram, "/opt/varnel/varnel-node");
  EXPECT_EQ(a.dataDir, "/d");
  EXPECT_EQ(a.stateDir, "/home/u/.local/state/varnel-node");
  NodeLocations b = findNodeLocations(
      {{"HOME", "/home/u"}, {"VARNEL_NODE_PROGRAM", "/b/varnel-node"}, {"XDG_STATE_HOME", "/st"}},
      std::filesystem::path("/opt/varnel/varnel-desktop"));
  EXPECT_EQ(b.nodeProgram, "/b/varnel-node");
  EXPECT_EQ(b.dataDir, "/home/u/.local/share/varnel-node");
  EXPECT_EQ(b.stateDir, "/st/varnel-node");
}

// The program is looked for as the node looks for its helpers, and then on $PATH and in the
// install places; the first executable file wins, and every place is named when none is.
TEST(NodeFiles, TheNodeProgramIsLookedForInEveryPlace) {
  test_support::TempFolder folder("varnel-desktop");
  const auto root = folder.path();
  const auto build = root / "build";
  write(build / "CMakeCache.txt", "");
  const auto app = build / "desktop" / "varnel-desktop";
  write(app, "");
  const auto onPath = root / "path-bin" / "varnel-node";
  const EnvironmentMap environment{
      {"HOME", (root / "home").string()},
      {"PATH", "relative:" + (root / "empty").string() + "::" + onPath.parent_path().string()}};
  auto executable = [](const std::filesystem::path& path) {
    write(path, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  const std::vector<std::filesystem::path> places{
      build / "desktop" / "varnel-node",
      build / "node" / "main" / "varnel-node",
      root / "empty" / "varnel-node",
      onPath,
      root / "home/.local/lib/varnel-code/current/bin/varnel-node",
      root / "home/.local/bin/varnel-node",
      "/usr/local/bin/varnel-node",
      "/usr/bin/varnel-node"};
  NodeLocations none = findNodeLocations(environment, app);
  EXPECT_EQ(none.nodeProgramPlaces, places);
  if (!locateNodeProgram(none)) {  // a machine with an installed node finds that one
    EXPECT_EQ(none.nodeProgram, places.front());
    std::string text;
    for (const auto& place : places) text += (text.empty() ? "" : ", ") + place.string();
    EXPECT_EQ(nodeProgramPlacesText(none), text);
  }
  // On $PATH only, as when the app runs from a build without its node: found there.
  executable(onPath);
  EXPECT_EQ(findNodeLocations(environment, app).nodeProgram, onPath);
  // A file that cannot run is passed over; the build's node comes before $PATH's.
  write(places[1], "");
  EXPECT_EQ(locateNodeProgram(findNodeLocations(environment, app)), onPath);
  executable(places[1]);
  EXPECT_EQ(findNodeLocations(environment, app).nodeProgram, places[1]);
  // A program beside the app comes first.
  executable(places[0]);
  NodeLocations beside = findNodeLocations(environment, app);
  EXPECT_EQ(beside.nodeProgram, places[0]);
  // Found again at each look: a node that went away is no longer found there.
  std::filesystem::remove(places[0]);
  EXPECT_EQ(locateNodeProgram(beside), places[1]);
  // Without a CMakeCache.txt the app's folder is no build.
  std::filesystem::remove(build / "CMakeCache.txt");
  EXPECT_EQ(findNodeLocations(environment, app).nodeProgramPlaces.at(1), places[2]);
  // $VARNEL_NODE_PROGRAM names the one program.
  EnvironmentMap named = environment;
  named["VARNEL_NODE_PROGRAM"] = (root / "x" / "varnel-node").string();
  NodeLocations only = findNodeLocations(named, app);
  EXPECT_EQ(only.nodeProgramPlaces, std::vector<std::filesystem::path>{root / "x" / "varnel-node"});
  EXPECT_EQ(locateNodeProgram(only), std::nullopt);
  EXPECT_EQ(nodeProgramPlacesText(only), (root / "x" / "varnel-node").string());
}

TEST(AppLog, LinesAndTheSizeLimit) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{"", folder.path() / "made" / "data", folder.path()};
  writeAppLog(locations, "첫 줄");
  const std::filesystem::path log = locations.dataDir / "app.log";
  auto text = base::readWholeFile(log);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text.value().size(), std::string("2026-01-01T00:00:00Z 첫 줄\n").size());
  EXPECT_TRUE(text.value().ends_with("Z 첫 줄\n"));
  // Exactly 1 MiB stays and grows; one byte more is deleted before the next line.
  write(log, std::string(kAppLogLimit, 'x'));
  writeAppLog(locations, "b");
  EXPECT_GT(std::filesystem::file_size(log), kAppLogLimit);
  writeAppLog(locations, "c");
  auto after = base::readWholeFile(log);
  ASSERT_TRUE(after.isOk());
  EXPECT_TRUE(after.value().ends_with("Z c\n"));
  EXPECT_EQ(after.value().size(), std::string("2026-01-01T00:00:00Z c\n").size());
}

TEST(AppLog, NodeLogLinesGoOnlyIntoAnExistingNodeLog) {
  test_support::TempFolder folder("varnel-desktop");
  NodeLocations locations{"", folder.path() / "data", folder.path() / "state"};
  appendNodeLog(locations, "ERROR Varnel Code 앱: x");
  EXPECT_FALSE(std::filesystem::exists(nodeLogPath(locations)));
  write(nodeLogPath(locations), "node line\n");
  appendNodeLog(locations, "ERROR Varnel Code 앱: y");
  const std::string text = base::readWholeFile(nodeLogPath(locations)).value();
  EXPECT_TRUE(text.starts_with("node line\n")) << text;
  EXPECT_TRUE(text.ends_with("Z ERROR Varnel Code 앱: y\n")) << text;
}

TEST(AppLog, TimeStamps) {
  EXPECT_EQ(formatUtcTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUtcTimestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatUtcTimestamp(-5), "1970-01-01T00:00:00Z");
}

// The node sweeps its data folder's leftover temporary files at start-up, while the app
// may be writing one of its own there.
TEST(AppFiles, TemporaryNamesSurviveTheNodesSweep) {
  test_support::TempFolder folder("varnel-desktop");
  const std::filesystem::path target = folder.path() / "app-settings.json";
  ASSERT_TRUE(replaceAppFile(target, "{}"));
  EXPECT_EQ(base::readWholeFile(target).value(), "{}");
  // What an app write in progress has on disk, beside a leftover of the node's own writer.
  const std::filesystem::path inProgress = appTemporaryName(target);
  write(inProgress, "{");
  write(folder.path() / ".devices.json.0f3c2a8e-1111-4222-8333-444455556666.tmp", "{");
  EXPECT_EQ(base::removeLeftoverTemporaryFiles(folder.path()), 1);
  EXPECT_TRUE(std::filesystem::exists(inProgress));
  EXPECT_FALSE(replaceAppFile(folder.path() / "missing" / "x.json", "{}"));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::desktop
