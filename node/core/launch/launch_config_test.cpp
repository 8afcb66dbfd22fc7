/*
 * Pins the arguments, environment, JSON texts and shell commands that LaunchConfig builds, mostly
 * by comparing them with literals written out in full. Most JSON results go through parsed() and
 * are read key by key, while escapes and key order are checked on the raw text. The two fixed ids
 * supply the session and route parts of the expected strings. One test goes further: it runs the
 * status-line command in a real shell with its own curl script first on the path, then reads the
 * files that script wrote, so it needs a POSIX system with /bin/sh.
 */
#include "node/core/launch/launch_config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/wire_json.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Uuid;
using base::WireJSON;

// Written in upper case while the tests expect lower case, so an id passed through unchanged would
// fail them.
const Uuid kSession = Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3").value();
const Uuid kRoute = Uuid::parse("FFEEDDCC-BBAA-4998-8776-655443322110").value();

using Args = std::vector<std::string>;

// Compares whole argument lists, so a changed order fails as well as a missing or extra argument.
TEST(LaunchConfig, CommandLine) {
  struct Case {
    const char* name;
    LaunchConfig::Mode mode;
    std::optional<LaunchConfig::VarnelTools> tools;
    Args addDirectories;
    Args defaults;
    Args expected;
  };
  // One "--add-dir" takes both folders, and the option that follows ends the list. With no folders
  // the flag itself must be absent, as the first case shows. The defaults come after the tools'
  // arguments.
  const Case cases[] = {
      {"new, bare",
       LaunchConfig::Mode::New,
       std::nullopt,
       {},
       {},
       {"--session-id", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json"}},
      {"resume, two folders, tools without prompt, defaults last",
       LaunchConfig::Mode::Resume,
       LaunchConfig::VarnelTools{"{}", std::nullopt},
       {"/a", "/b"},
       {"--model", "opus"},
       {"--resume", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json", "--add-dir",
        "/a", "/b", "--mcp-config", "{}", "--model", "opus"}},
      {"tools with prompt",
       LaunchConfig::Mode::New,
       LaunchConfig::VarnelTools{"{}", "hint"},
       {},
       {},
       {"--session-id", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json",
        "--mcp-config", "{}", "--append-system-prompt", "hint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchConfig launch = LaunchConfig::make("claude", kSession, c.mode, "/s.json", "tok", {},
                                                   c.defaults, c.tools, c.addDirectories);
    EXPECT_EQ(launch.executable, "claude");
    EXPECT_EQ(launch.arguments, c.expected);
  }
  EXPECT_EQ(LaunchConfig::modeForSession(true), LaunchConfig::Mode::Resume);
  EXPECT_EQ(LaunchConfig::modeForSession(false), LaunchConfig::Mode::New);
}

// The markers are matched by exact case: "CLAUDECODE" goes, "claudecode" stays. An inherited
// VARNEL_TOKEN is overwritten, so a node that itself runs with a token does not hand that one on.
TEST(LaunchConfig, EnvironmentDropsParentMarkersAndSetsTheToken) {
  std::map<std::string, std::string> parent = {{"CLAUDECODE", "1"},
                                               {"claudecode", "kept"},
                                               {"CLAUDE_CODE_MESSAGING_TOKEN", "x"},
                                               {"VARNEL_TOKEN", "old"},
                                               {"PATH", "/bin"}};
  const LaunchConfig launch = LaunchConfig::make("claude", kSession, LaunchConfig::Mode::New, "/s",
                                                 "new-token", parent, {}, std::nullopt, {});
  EXPECT_EQ(launch.environment,
            (std::map<std::string, std::string>{
                {"claudecode", "kept"}, {"VARNEL_TOKEN", "new-token"}, {"PATH", "/bin"}}));
}

// Uses EXPECT because the ASSERT macros only work in functions that return void. Text that does
// not parse is reported and gives a default WireJSON.
WireJSON parsed(const base::Result<std::string, base::WriteError>& text) {
  EXPECT_TRUE(text.isOk());
  auto value = WireJSON::parse(text.value());
  EXPECT_TRUE(value.isOk());
  return value.isOk() ? value.value() : WireJSON();
}

TEST(LaunchConfig, SettingsHooks) {
  const auto text = LaunchConfig::settingsJSON(4321, kRoute, false, std::nullopt, std::nullopt);
  const WireJSON settings = parsed(text);
  // Looks at the raw text, since the "\/" escapes are gone once the JSON is parsed.
  EXPECT_NE(text.value().find(R"(http:\/\/127.0.0.1:4321\/hook\/ffeeddcc-)"), std::string::npos);
  const WireJSON* hooks = settings["hooks"];
  ASSERT_TRUE(hooks && hooks->objectValue());
  // Together with the loop below, which finds each of the 13 names in kHookEvents, this count
  // shows that no other event is present.
  EXPECT_EQ(hooks->objectValue()->size(), 13u);
  EXPECT_EQ((*hooks)["SessionStart"], nullptr);
  EXPECT_EQ(settings["permissions"], nullptr);
  for (std::string_view event : LaunchConfig::kHookEvents) {
    SCOPED_TRACE(event);
    const WireJSON* list = (*hooks)[event];
    ASSERT_TRUE(list && list->arrayValue() && list->arrayValue()->size() == 1);
    const WireJSON& group = list->arrayValue()->front();
    EXPECT_EQ(group["matcher"], nullptr);
    const WireJSON& handler = group["hooks"]->arrayValue()->front();
    EXPECT_EQ(*handler["type"], WireJSON::string("http"));
    EXPECT_EQ(*handler["url"],
              WireJSON::string("http://127.0.0.1:4321/hook/ffeeddcc-bbaa-4998-8776-655443322110"));
    // 86400 is 24 * 60 * 60, one day for the user to answer; the other events get 5 seconds.
    EXPECT_EQ(*handler["timeout"], WireJSON::integer(event == "PermissionRequest" ? 86400 : 5));
    // The header holds the variable's name as literal text, and allowedEnvVars lists the same
    // name. The settings text therefore stays free of the token.
    EXPECT_EQ(*(*handler["headers"])["X-Varnel-Token"], WireJSON::string("$VARNEL_TOKEN"));
    EXPECT_EQ(*handler["allowedEnvVars"], WireJSON::array({WireJSON::string("VARNEL_TOKEN")}));
  }
  EXPECT_EQ(*(*settings["statusLine"])["type"], WireJSON::string("command"));
  // Descriptor 4 keeps the status while the pipe from printf takes over standard input.
  // Redirections run left to right: 3<&0 first saves the pipe as descriptor 3, where curl reads
  // the header, then 0<&4 puts the status back as the body. Swapped, both would be the status. The
  // last echo prints the empty status line.
  EXPECT_EQ(*(*settings["statusLine"])["command"],
            WireJSON::string("exec 4<&0; printf 'X-Varnel-Token: %s\\n' \"$VARNEL_TOKEN\" | curl -s "
                             "--max-time 1 -X POST -H @/dev/fd/3 -H \"Content-Type: application/json\" "
                             "--data-binary @- http://127.0.0.1:4321/statusline/"
                             "ffeeddcc-bbaa-4998-8776-655443322110 3<&0 0<&4 >/dev/null 2>&1; echo"));
}

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, which then fails the caller's comparison with a non-empty text.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status-line command run by the system's shell as the agent runs it (the status on a
// socket as its standard input), with a curl of the test's own on the path that keeps what
// it was given: the hook token reaches curl as a header read from a file it names, never in
// its arguments (which every user of the machine can read), and the status the agent
// writes is the body as it was written.
TEST(LaunchConfig, TheStatusLineCommandKeepsTheTokenOutOfArguments) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/varnel-status-line-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  {
    // The inner block closes the stream, so the whole script is on disk before the shell starts
    // it.
    std::ofstream curl(root / "curl");
    // Writes its arguments one to a line, then treats an argument starting with "@/" as a file
    // name: "@/dev/fd/3" becomes "cat /dev/fd/3" into headers. "@-" does not match that pattern,
    // so standard input is left for the last cat, which stores the body.
    curl << "#!/bin/sh\n"
            "out=" << root.string() << "\n"
            "printf '%s\\n' \"$@\" > \"$out/args\"\n"
            ": > \"$out/headers\"\n"
            "for a in \"$@\"; do case \"$a\" in @/*) cat \"${a#@}\" >> \"$out/headers\";; esac; done\n"
            "cat > \"$out/body\"\n";
  }
  std::filesystem::permissions(root / "curl", std::filesystem::perms::owner_all);
  // Has a line break inside and one at the end, so a body that was trimmed or joined on the way
  // would differ.
  const std::string status = "{\"model\":{\"id\":\"x\"},\n \"cwd\":\"@/etc/passwd\"}\n";
  const std::string command = LaunchConfig::statusLineCommand(4321, kRoute, std::nullopt, std::nullopt);
  int pair[2];
  // On Linux a socket cannot be opened again through a /dev/fd path, so a command that named the
  // status that way would fail here though it works with a pipe. Close-on-exec keeps the original
  // two descriptors out of the shell.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The short text fits in the socket's buffer, so it can be written before there is a reader. The
  // shutdown after it gives the script's last cat its end of input; without it the child would
  // wait forever and so would waitpid.
  ASSERT_EQ(::write(pair[0], status.data(), status.size()), static_cast<ssize_t>(status.size()));
  ::shutdown(pair[0], SHUT_WR);
  // The test's folder comes first so that its curl is found before an installed one; the system
  // folders supply cat.
  const std::string path = "PATH=" + root.string() + ":/usr/bin:/bin";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The copy that dup2 makes on descriptor 0 does not carry the close-on-exec flag, so it survives
  // execve as the shell's standard input. Status 127 marks an execve that failed.
  if (child == 0) {
    ::dup2(pair[1], 0);
    const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    // The shell gets just these two variables, nothing from the environment of the test run.
    const char* envp[] = {path.c_str(), "VARNEL_TOKEN=s3cret-token", nullptr};
    ::execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(pair[1]);
  int waited = 0;
  ASSERT_EQ(::waitpid(child, &waited, 0), child);
  ::close(pair[0]);
  // The closing echo sets the exit status, so a failed curl would not show here; the recorded
  // files below cover that.
  EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << waited;
  const std::string args = fileText(root / "args");
  EXPECT_EQ(args.find("s3cret-token"), std::string::npos) << args;
  EXPECT_NE(args.find("http://127.0.0.1:4321/statusline/ffeeddcc-bbaa-4998-8776-655443322110"),
            std::string::npos)
      << args;
  // An exact match: one header, ended by the line break from printf, and no part of the status
  // mixed in.
  EXPECT_EQ(fileText(root / "headers"), "X-Varnel-Token: s3cret-token\n");
  EXPECT_EQ(fileText(root / "body"), status);
  EXPECT_EQ(fileText(root / "out"), "\n") << "the status line the agent shows stays empty";
  std::filesystem::remove_all(root);
}

TEST(LaunchConfig, SettingsAllowListHasElevenTools) {
  const WireJSON settings =
      parsed(LaunchConfig::settingsJSON(1, kRoute, true, std::nullopt, std::nullopt));
  const WireJSON* allow = (*settings["permissions"])["allow"];
  ASSERT_TRUE(allow && allow->arrayValue());
  // The count guards the entries between the first and the last, which are not compared by name.
  ASSERT_EQ(allow->arrayValue()->size(), 11u);
  EXPECT_EQ(allow->arrayValue()->front(), WireJSON::string("mcp__varnel__varnel_list_machines"));
  EXPECT_EQ(allow->arrayValue()->back(), WireJSON::string("mcp__varnel__varnel_files_wait"));
  // These three must stay off the list so that the agent asks the user before it runs them.
  for (const char* askFirst : {"varnel_run", "varnel_put_files", "varnel_get_files"}) {
    EXPECT_EQ(std::count(allow->arrayValue()->begin(), allow->arrayValue()->end(),
                         WireJSON::string(std::string("mcp__varnel__") + askFirst)),
              0);
  }
}

TEST(LaunchConfig, ForwarderAndHelperCommands) {
  // The quote in the path tests the shell quoting: a single-quoted string cannot contain one, so
  // it is closed, followed by \' and opened again, turning it's into 'it'\''s'.
  const LaunchConfig::Forwarder forwarder{"/mnt/c/it's/varnel-net.exe"};
  // A forwarder and a status helper are both given; the forwarder wins and "/ignored" appears in
  // neither command.
  const WireJSON settings =
      parsed(LaunchConfig::settingsJSON(7, kRoute, false, forwarder, "/ignored"));
  const WireJSON& handler =
      (*(*settings["hooks"])["Stop"]->arrayValue()->front()["hooks"]).arrayValue()->front();
  EXPECT_EQ(*handler["type"], WireJSON::string("command"));
  EXPECT_EQ(*handler["command"],
            WireJSON::string("'/mnt/c/it'\\''s/varnel-net.exe' hook-forward "
                             "http://127.0.0.1:7/hook/ffeeddcc-bbaa-4998-8776-655443322110"));
  EXPECT_EQ(handler["headers"], nullptr);
  EXPECT_EQ(*(*settings["statusLine"])["command"],
            WireJSON::string("'/mnt/c/it'\\''s/varnel-net.exe' status-forward "
                             "http://127.0.0.1:7/statusline/ffeeddcc-bbaa-4998-8776-655443322110"));
  // The helper arrives already quoted, in the form shellNeutralPath returns, and goes into the
  // command unchanged. Quoting it again would make the quotes part of the file name.
  EXPECT_EQ(LaunchConfig::statusLineCommand(7, kRoute, std::nullopt, "'/opt/my net/vn'"),
            "'/opt/my net/vn' status-forward "
            "http://127.0.0.1:7/statusline/ffeeddcc-bbaa-4998-8776-655443322110");
}

TEST(LaunchConfig, McpConfiguration) {
  const auto direct = LaunchConfig::mcpConfigJSON(9, kRoute, std::nullopt);
  ASSERT_TRUE(direct.isOk());
  // Compares raw text to fix the sorted keys and the unescaped "/". The variable is written
  // ${VARNEL_TOKEN} here, with braces, unlike in the hook headers.
  EXPECT_EQ(
      direct.value(),
      R"({"mcpServers":{"varnel":{"headers":{"X-Varnel-Token":"${VARNEL_TOKEN}"},)"
      R"("type":"http","url":"http://127.0.0.1:9/mcp/ffeeddcc-bbaa-4998-8776-655443322110"}}})");
  const WireJSON forwarded =
      parsed(LaunchConfig::mcpConfigJSON(9, kRoute, LaunchConfig::Forwarder{"/mnt/c/v n.exe"}));
  const WireJSON& server = *(*forwarded["mcpServers"])["varnel"];
  EXPECT_EQ(*server["type"], WireJSON::string("stdio"));
  // The space stays unquoted, because command and args are separate JSON values and not one shell
  // line.
  EXPECT_EQ(*server["command"], WireJSON::string("/mnt/c/v n.exe"));
  EXPECT_EQ(*server["args"],
            WireJSON::array(
                {WireJSON::string("mcp-forward"),
                 WireJSON::string("http://127.0.0.1:9/mcp/ffeeddcc-bbaa-4998-8776-655443322110")}));
  EXPECT_EQ(*(*server["env"])["VARNEL_TOKEN"], WireJSON::string("${VARNEL_TOKEN}"));
  // WSLENV names the variables that WSL passes on to a Windows process; without it the forwarder
  // would start without the token.
  EXPECT_EQ(*(*server["env"])["WSLENV"], WireJSON::string("VARNEL_TOKEN"));
}

TEST(LaunchConfig, ShellNeutralPath) {
  // The drive paths that give nothing fail for different reasons: a space, no drive letter, no
  // name after the root, a digit as the drive, and bytes outside ASCII. A space is accepted in a
  // POSIX path because that form can be quoted, but a line break is refused there too.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\Tools\varnel-net.exe)", "C:/Tools/varnel-net.exe"},
      {R"(C:\PROGRA~1\Varnel\vn.exe)", "C:/PROGRA~1/Varnel/vn.exe"},
      {R"(C:\Program Files\vn.exe)", std::nullopt},
      {R"(\\server\share\vn.exe)", std::nullopt},
      {R"(C:\)", std::nullopt},
      {R"(1:\x\vn.exe)", std::nullopt},
      {"C:/Tools/\xC3\xA9.exe", std::nullopt},
      {"relative/vn", std::nullopt},
      // POSIX program paths: safe ones as they are, others quoted for the shell.
      {"/usr/local/bin/varnel-net", "/usr/local/bin/varnel-net"},
      {"/opt/My Tools/varnel-net", "'/opt/My Tools/varnel-net'"},
      {"/opt/it's/vn", R"('/opt/it'\''s/vn')"},
      {"/opt/a\nb/vn", std::nullopt},
  };
  // The path is the trace label, so a failure names its case.
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LaunchConfig::shellNeutralPath(path), expected);
  }
}

}  // namespace
}  // namespace varnel::core
