/*
 * Checks path choice, command quoting, the entry's life on disk, pid parsing and a real process
 * start. Environments are passed as explicit maps, so the XDG and node variables of the account
 * running the tests do not change the expected paths. The entry test runs desktop-file-validate
 * and the start test runs /bin/true and /bin/sleep, so these programs must be installed.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/testing/temp_folder.h"
#include "platform/instance/node_paths.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

// With HOME as the only variable, the entry and the state folder both fall back to their defaults
// below the temporary folder.
struct TempHome : test_support::TempFolder {
  TempHome() : TempFolder("varnel-auto") {}
  EnvironmentMap environment() const { return {{"HOME", path().string()}}; }
};

TEST(Autostart, StateDirectory) {
  struct Case {
    EnvironmentMap environment;
    std::string folder;
  };
  // The node's own variable comes first, then an absolute XDG_STATE_HOME, then the home default.
  // An empty or relative value counts as unset, and a trailing slash is dropped.
  const Case cases[] = {
      {{{"VARNEL_NODE_STATE_DIR", "/d/state/"}, {"HOME", "/h"}}, "/d/state"},
      {{{"VARNEL_NODE_STATE_DIR", ""}, {"HOME", "/h"}}, "/h/.local/state/varnel-node"},
      {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/varnel-node"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/varnel-node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(Autostart::stateDirectory(c.environment), c.folder);
  }
  EXPECT_EQ(Autostart::entryPath({{"HOME", "/h"}}), "/h/.config/autostart/varnel-node.desktop");
  EXPECT_EQ(Autostart::entryPath({{"XDG_CONFIG_HOME", "/c"}}), "/c/autostart/varnel-node.desktop");
}

TEST(Autostart, RunValueCarriesOnlyTheNodeVariables) {
  // PATH must not be carried, and the space in "/c d" must not split the pair into two arguments.
  auto value = Autostart::runValue("/opt/v/varnel-node", {"run", "--port", "7780"},
                                   {{"CLAUDE_CONFIG_DIR", "/c d"}, {"PATH", "/bin"}});
  EXPECT_EQ(value, (RunValue{"/opt/v/varnel-node", "run", "--port", "7780", "--env",
                             "CLAUDE_CONFIG_DIR=/c d"}));
  EXPECT_EQ(Autostart::absolutePath("web", "/home/u/"), "/home/u/web");
  EXPECT_EQ(Autostart::absolutePath("/srv/web", "/home/u"), "/srv/web");
}

TEST(Autostart, ExecLineReadsBackToTheSameArguments) {
  // These rows cover plain words, spaces with inner quotes, characters escaped inside quotes, a
  // percent sign, an empty last argument, and reserved characters that need quotes but no
  // backslash.
  const RunValue cases[] = {
      {"/opt/varnel/varnel-node", "run", "--port", "7780"},
      {"/opt/my apps/varnel-node", "run", "--web", "/srv/web \"x\""},
      {"/p/varnel-node", "run", "--root", "/a$b`c\\d", "--root", "100%", ""},
      {"/p/varnel-node", "run", "--env", "VARNEL_NODE_DIR=/d;e#f"},
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(Autostart::execLine(value));
    EXPECT_EQ(Autostart::parseExec(Autostart::execLine(value)), value);
  }
  EXPECT_EQ(Autostart::parseExec("\"unterminated"), std::nullopt);
}

TEST(Autostart, EntryIsWrittenReadRemovedAndValid) {
  TempHome home;
  auto environment = home.environment();
  EXPECT_EQ(Autostart::registeredValue(environment), std::nullopt);
  // The C++ literal holds a single backslash, which passes through both the quoting and the
  // escaping layer before it must come back unchanged.
  RunValue value{"/opt/my apps/varnel-node", "run", "--port", "7781", "--root", "C:\\odd"};
  ASSERT_TRUE(Autostart::registerEntry(value, environment).isOk());
  EXPECT_EQ(Autostart::registeredValue(environment), value);
  // The validator's error output joins its normal output, so a failure shows its messages.
  std::string command = "desktop-file-validate '" + Autostart::entryPath(environment) + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  std::string output;
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose gives the command's exit status; a missing validator also makes it nonzero.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_TRUE(Autostart::unregisterEntry(environment));
  // The second removal finds no file, which is reported as false.
  EXPECT_FALSE(Autostart::unregisterEntry(environment));
}

TEST(Autostart, InstalledPID) {
  TempHome home;
  auto environment = home.environment();
  // An output stream creates files but not folders.
  std::filesystem::create_directories(Autostart::stateDirectory(environment));
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  // "-5" fails at its sign, and "99999999999" has eleven digits, one over the length limit.
  const Case cases[] = {{"4321", 4321}, {"4321\n", 4321}, {"4321\n/home/u/data\n", 4321}, {"", std::nullopt},
                        {"-5", std::nullopt}, {"12x", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      // The stream closes at the end of this block, so the text is on disk before it is read.
      // Opening it again truncates the previous case.
      std::ofstream out(Autostart::stateDirectory(environment) + "/node.pid");
      out << c.text;
    }
    EXPECT_EQ(Autostart::installedPID(environment), c.pid);
  }
}

TEST(Autostart, StartNowReportsAProgramThatEndsAtOnce) {
  TempHome home;
  auto environment = home.environment();
  // /bin/true ends well within the 1.5 s wait, and startNow reaps it, so nothing is left to clean
  // up.
  auto quick = Autostart::startNow({"/bin/true"}, environment);
  ASSERT_TRUE(quick.isError());
  EXPECT_NE(quick.error().text().find("켜지자마자 끝났어요"), std::string::npos);
  // Sleeping for 30 s outlasts the wait. The process is then this test's own child, which is why
  // it is killed and reaped at the end.
  auto lasting = Autostart::startNow({"/bin/sleep", "30"}, environment);
  ASSERT_TRUE(lasting.isOk());
  // The second start has replaced the pid that the first one wrote.
  EXPECT_EQ(Autostart::installedPID(environment), lasting.value());
  // node.pid is one file for every data folder: it names the folder of the node it started.
  std::ifstream written(Autostart::stateDirectory(environment) + "/node.pid");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
            std::to_string(lasting.value()) + "\n" + NodePaths::dataDirectoryFor(environment).string() + "\n");
  ::kill(lasting.value(), SIGKILL);
  ::waitpid(lasting.value(), nullptr, 0);
}

}  // namespace
}  // namespace varnel::platform
