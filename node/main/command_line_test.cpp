#include "node/main/command_line.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

TEST(CommandLine, OptionsAreReadFromAFlatList) {
  CommandLine line({"run", "--log", "--port", "auto", "--port", "7781", "--root", "/a",
                    "--web", "--root", "--root", "/b", "--root"});
  EXPECT_EQ(line.command(), "run");
  EXPECT_EQ(line.option("--port"), "auto");
  EXPECT_EQ(line.port(), 7780);  // "auto" is no number here
  // A value is taken unchanged even when it looks like an option.
  EXPECT_EQ(line.option("--web"), "--root");
  EXPECT_EQ(line.options("--root"), (std::vector<std::string>{"/a", "--root", "/b"}));
  EXPECT_TRUE(line.flag("--log"));
  EXPECT_FALSE(line.flag("--clear"));
  EXPECT_EQ(CommandLine({"pair", "--port"}).option("--port"), std::nullopt);
  EXPECT_EQ(CommandLine({"pair", "--port", "+7790"}).port(), 7790);
  EXPECT_EQ(CommandLine({}).command(), std::nullopt);
}

// What install writes for the node at login: "auto" stays automatic, or the node fails at
// login whenever 7780 is taken.
TEST(CommandLine, InstalledRunArgumentsKeepThePortAsGiven) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> run;
  };
  const Case cases[] = {
      {{"install"}, {"run", "--port", "7780"}},
      {{"install", "--port", "auto"}, {"run", "--port", "auto"}},
      {{"install", "--port", "7791"}, {"run", "--port", "7791"}},
      {{"install", "--port", "x"}, {"run", "--port", "7780"}},
      {{"install", "--web", "site", "--port", "auto", "--root", "/r", "--listen", "0.0.0.0"},
       {"run", "--port", "auto", "--listen", "0.0.0.0", "--web", "/home/u/site", "--root", "/r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.size());
    EXPECT_EQ(CommandLine(c.given).installedRunArguments("/home/u"), c.run);
  }
}

// A command's own words, wherever its options stand: the values of --port and --env are
// never among them.
TEST(CommandLine, OperandsLeaveOutOptionsAndTheirValues) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> operands;
  };
  const Case cases[] = {
      {{"unpair"}, {}},
      {{"unpair", "phone"}, {"phone"}},
      {{"unpair", "--port", "7781", "my", "phone"}, {"my", "phone"}},
      {{"unpair", "my", "--env", "A=1", "phone", "--port", "7781"}, {"my", "phone"}},
      {{"import", "--port", "a.json"}, {}},
      {{"rename", "--internet", "lab"}, {"lab"}},
      {{"unpair", "--port"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    EXPECT_EQ(CommandLine(c.given).operands(), c.operands);
  }
}

TEST(CommandLine, CarriedEnvironment) {
  CommandLine line({"run", "--env", "A=1", "--env", "A=2", "--env", "=x", "--env", "NOEQ",
                    "--env", "EMPTY=", "--env", "URL=a=b", "--env"});
  std::map<std::string, std::string> expected{{"A", "2"}, {"EMPTY", ""}, {"URL", "a=b"}};
  EXPECT_EQ(line.carriedEnvironment(), expected);
}

TEST(CommandLine, UsageTextListsOnlyTheCommandsThatExist) {
  std::string usage(usageText());
  EXPECT_EQ(usage.rfind("사용법:\n", 0), 0u);
  for (const char* present : {"varnel-node run [--port 7780|auto]", "varnel-node pair",
                              "varnel-node install", "varnel-node uninstall",
                              "varnel-node claude-token [--clear]", "varnel-node version",
                              "varnel-node import <workspaces.json> [--port 7780]",
                              "varnel-node join [--port 7780] < 초대 코드 파일",
                              "varnel-node invite [--port 7780]",
                              "varnel-node login [--port 7780] < 연결 코드 파일",
                              "varnel-node rename <이름> [--port 7780]",
                              "varnel-node control start [--url <주소> | --internet] [--stun <공인 IP:3478>] [--port 7780]",
                              "varnel-node power check",
                              "varnel-node power setup --dry-run [--auto-login | --auto-login-off]"}) {
    SCOPED_TRACE(present);
    EXPECT_NE(usage.find(present), std::string::npos);
  }
  // Codes come on standard input: a program's arguments are open to every account of the PC.
  for (const char* absent : {"varnel-node power-helper", "varnel-node login <", "varnel-node join <"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(usage.find(absent), std::string::npos);
  }
  EXPECT_EQ(usage.back(), '\n');
}

// `<command> --help` shows that command alone (all its forms) and where the data folder is.
TEST(CommandLine, EachCommandHasItsOwnUsage) {
  const std::string environment = "\n환경 변수: VARNEL_NODE_DIR(데이터 폴더)";
  const struct Case {
    const char* command;
    std::vector<const char*> forms;
  } cases[] = {
      {"run", {"  varnel-node run [--port 7780|auto]"}},
      {"pair", {"  varnel-node pair [--port 7780]"}},
      {"devices", {"  varnel-node devices [--port 7780]"}},
      {"unpair", {"  varnel-node unpair <기기 이름|ID> [--port 7780]"}},
      {"power", {"  varnel-node power check", "  varnel-node power setup --dry-run"}},
      {"control", {"  varnel-node control start"}},
      {"version", {"  varnel-node version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string usage = usageOf(c.command);
    EXPECT_TRUE(usage.starts_with("사용법:\n  varnel-node ")) << usage;
    std::size_t forms = 0;
    for (std::size_t at = 0; (at = usage.find("  varnel-node ", at)) != std::string::npos; ++at) ++forms;
    EXPECT_EQ(forms, c.forms.size()) << usage;
    for (const char* form : c.forms) EXPECT_NE(usage.find(std::string("\n") + form), std::string::npos) << usage;
    EXPECT_NE(usage.find(environment), std::string::npos) << usage;
    EXPECT_EQ(usage.back(), '\n');
  }
  // The run lines come whole, with their explanations.
  EXPECT_NE(usageOf("run").find("--port auto는 지난번 포트"), std::string::npos);
  EXPECT_EQ(usageOf("run").find("varnel-node pair"), std::string::npos);
  EXPECT_EQ(usageOf("nothing"), usageText());
}

}  // namespace
}  // namespace varnel::kit
