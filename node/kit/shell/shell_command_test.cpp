#include "node/kit/shell/shell_command.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(ShellCommand, TheEnvironmentLosesParentSessionMarkersAndTheHookToken) {
  const ShellCommand::Environment node{{"PATH", "/bin"},
                                       {"HOME", "/home/ann"},
                                       {"CLAUDECODE", "1"},
                                       {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                                       {"CLAUDE_CODE_SESSION_ID", "x"},
                                       {"VARNEL_TOKEN", "secret"},
                                       {"VARNEL_NODE_DIR", "/data"}};
  EXPECT_EQ(ShellCommand::environment(node),
            (ShellCommand::Environment{
                {"PATH", "/bin"}, {"HOME", "/home/ann"}, {"VARNEL_NODE_DIR", "/data"}}));
}

TEST(ShellCommand, TheLoginShellIsShellThenPasswdThenBash) {
  struct Case {
    const char* name;
    ShellCommand::Environment environment;
    std::optional<std::string> passwd;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"$SHELL", {{"SHELL", "/bin/zsh"}}, "/bin/dash", "/bin/zsh"},
           {"empty $SHELL", {{"SHELL", ""}}, "/bin/dash", "/bin/dash"},
           {"passwd", {}, "/usr/bin/fish", "/usr/bin/fish"},
           {"nothing", {}, std::nullopt, "/bin/bash"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShellCommand::loginShell(c.environment, c.passwd), c.expected);
  }
  EXPECT_EQ(ShellCommand::interactive({{"SHELL", "/bin/zsh"}}),
            (ShellLaunch{"/bin/zsh", {"-l"}, "zsh"}));
}

TEST(ShellCommand, OneShotCommandsAndTheInstallerRunInShC) {
  EXPECT_EQ(ShellCommand::oneShot("echo hi | wc -c"),
            (ShellLaunch{"/bin/sh", {"-c", "echo hi | wc -c"}, "sh"}));
  const ShellLaunch install = ShellCommand::install();
  EXPECT_EQ(install.executable, "/bin/sh");
  EXPECT_EQ(install.title, "Claude Code 설치");
  ASSERT_EQ(install.arguments.size(), 2u);
  EXPECT_NE(install.arguments[1].find("install.sh"), std::string::npos);
  EXPECT_EQ(ShellCommand::home({{"HOME", "/home/ann"}}), "/home/ann");
}

}  // namespace
}  // namespace varnel::kit
