/*
 * Builds the XDG autostart entry for a command, reads it back, and can start the same command at
 * once as a detached process. A run value goes through two layers on its way into the entry:
 * execLine quotes the arguments, then escapeString protects that text as a desktop-file string.
 * registeredValue undoes them in reverse order, so a change to one side needs the matching change
 * on the other. Paths come from the environment map passed in, while startNow hands the child this
 * process's real environment. The entry file and node.pid are the only state that lasts between
 * calls.
 */
#include "platform/autostart.h"

#include "base/files/atomic_file.h"
#include "platform/instance/node_paths.h"
#include "platform/process/process_spawner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnel::platform {

namespace {

// A missing variable and an empty one look the same to callers, so both fall through to the
// default path.
std::string valueOf(const EnvironmentMap& environment, const std::string& key) {
  auto it = environment.find(key);
  return it == environment.end() ? std::string() : it->second;
}

std::string homeOf(const EnvironmentMap& environment) { return NodePaths::homeFor(environment).string(); }

// Reserved characters of the desktop-entry Exec key: an argument holding one is quoted.
bool needsQuotes(const std::string& argument) {
  // An empty argument has to be written as "" or it would vanish between two spaces. '%' is not in
  // the list below because execLine doubles it, quoted or not.
  if (argument.empty()) return true;
  for (char c : argument)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) return true;
  return false;
}

// Outer layer of the Exec value: it keeps the text on one line and doubles each backslash that
// execLine has already written. The argument C:\odd is quoted as "C:\\odd" and reaches the file
// with four backslashes.
std::string escapeString(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Inverse of escapeString. It also accepts \s and \;, which escapeString does not write, so
// entries edited by other tools can be read. An unknown escape makes the whole value unreadable
// instead of being passed on half decoded.
std::optional<std::string> unescapeString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 's': out.push_back(' '); break;
      case ';': out.push_back(';'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Creates each missing level in turn, so "/a/b" tries "/a" and then "/a/b". Results of mkdir are
// ignored because a level that exists already is the normal case; a real failure shows when the
// caller writes into the folder. The mode applies just to levels created here.
void makeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  std::stringstream parts(path);
  std::string piece;
  if (!path.empty() && path[0] == '/') partial = "";
  while (std::getline(parts, piece, '/')) {
    if (piece.empty()) continue;
    partial += "/" + piece;
    ::mkdir(partial.c_str(), mode);
  }
}

}  // namespace

const std::vector<std::string>& Autostart::carriedVariables() {
  static const std::vector<std::string> names{"VARNEL_NODE_DIR", "VARNEL_NODE_STATE_DIR",
                                              "CLAUDE_CONFIG_DIR"};
  return names;
}

std::string Autostart::stateDirectory(const EnvironmentMap& environment) {
  return NodePaths::stateDirectoryFor(environment).string();
}

std::string Autostart::logFile(const EnvironmentMap& environment) {
  return LogFile::defaultPath(environment).string();
}

std::string Autostart::entryPath(const EnvironmentMap& environment) {
  std::string xdg = valueOf(environment, "XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the default
  // under the home folder is used.
  std::string base = !xdg.empty() && xdg[0] == '/' ? xdg : homeOf(environment) + "/.config";
  return base + "/autostart/" + entryName;
}

std::optional<std::string> Autostart::executablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string Autostart::absolutePath(std::string_view path, std::string_view directory) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string dir(directory);
  // Dropping one trailing slash avoids a double one: "/home/u/" and "web" give "/home/u/web". The
  // root "/" becomes empty here and still gives "/web".
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(path);
}

RunValue Autostart::runValue(const std::string& program, std::vector<std::string> arguments,
                             const EnvironmentMap& environment) {
  RunValue value{program};
  value.insert(value.end(), arguments.begin(), arguments.end());
  // A desktop sign-in need not have the variables of the shell that registered the node, so they
  // travel inside the command. A variable that is set but empty is still carried, as "NAME=".
  for (const auto& name : carriedVariables())
    if (auto it = environment.find(name); it != environment.end()) {
      value.push_back("--env");
      value.push_back(name + "=" + it->second);
    }
  return value;
}

// Inner layer, undone by parseExec. For example, 100% becomes 100%% without quotes, while /a$b
// becomes "/a\$b" with them. A backslash is written before a character only inside quotes, and a
// backslash in the argument itself forces the quotes.
std::string Autostart::execLine(const RunValue& value) {
  std::string out;
  for (const auto& argument : value) {
    if (!out.empty()) out.push_back(' ');
    std::string piece;
    for (char c : argument) {
      if (c == '%') piece += "%%";  // field codes start with '%'
      else if (needsQuotes(argument) && std::strchr("\"`$\\", c)) {
        piece.push_back('\\');
        piece.push_back(c);
      } else {
        piece.push_back(c);
      }
    }
    out += needsQuotes(argument) ? "\"" + piece + "\"" : piece;
  }
  return out;
}

// Splits at spaces outside quotes and undoes what execLine wrote. Outside quotes a backslash is an
// ordinary character. An unclosed quote or a line without arguments yields nothing.
std::optional<RunValue> Autostart::parseExec(std::string_view exec) {
  RunValue out;
  std::string current;
  // Tells an argument that is present but empty from no argument at all: "" sets it without adding
  // a character, while repeated spaces leave it false and add nothing.
  bool started = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        current.push_back(exec[++i]);
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        current.push_back('%');
        ++i;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == ' ') {
      if (started) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // collected.
      current.clear();
      started = false;
    } else if (c == '"') {
      quoted = true;
      started = true;
    } else if (c == '%') {
      if (i + 1 < exec.size() && exec[i + 1] == '%') {
        current.push_back('%');
        ++i;
        started = true;
      }
      // Any other field code (%f, %u, ...) stands for nothing here.
      else if (i + 1 < exec.size()) ++i;
    } else {
      current.push_back(c);
      started = true;
    }
  }
  if (quoted) return std::nullopt;
  if (started) out.push_back(std::move(current));
  if (out.empty()) return std::nullopt;
  return out;
}

// Both layers meet here, quoting first and escaping second; registeredValue relies on this order.
std::string Autostart::entryText(const RunValue& value) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnel Node\n"
         "Comment=Varnel Code 노드를 로그인할 때 켜요\n"
         "Exec=" + escapeString(execLine(value)) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<void> Autostart::registerEntry(const RunValue& value,
                                            const EnvironmentMap& environment) {
  std::string path = entryPath(environment);
  // The autostart folder may not exist yet on a new account, and the write below needs it.
  makeDirectories(path.substr(0, path.rfind('/')), 0700);
  // A written entry is registered, even when flushing its folder failed.
  return base::requireReplaced(base::replaceFile(path, entryText(value), base::FileAccess::Shared));
}

bool Autostart::unregisterEntry(const EnvironmentMap& environment) {
  return ::unlink(entryPath(environment).c_str()) == 0;
}

std::optional<RunValue> Autostart::registeredValue(const EnvironmentMap& environment) {
  std::ifstream in(entryPath(environment));
  if (!in) return std::nullopt;
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Only Exec in the main group counts. Another group, such as a desktop action, may have an
      // Exec of its own, which must not be taken for the registered command.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inMainGroup && line.rfind("Exec=", 0) == 0) {
      // String escapes come off before the quoting is parsed, since they were put on last. The
      // first Exec line decides, even when it cannot be read.
      auto unescaped = unescapeString(std::string_view(line).substr(5));
      if (!unescaped) return std::nullopt;
      return parseExec(*unescaped);
    }
  }
  return std::nullopt;
}

// Reads the number startNow wrote and does not check that such a process still runs.
std::optional<pid_t> Autostart::installedPID(const EnvironmentMap& environment) {
  std::ifstream in(stateDirectory(environment) + "/node.pid");
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Ten digits are enough for INT_MAX, 2147483647, and keep the sum below far from overflowing a
  // long long. Larger ten-digit numbers are turned away by the range check after the loop.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The run value must hold at least the program, since its first element is read unchecked. The
// call blocks for the 1.5 s wait even when the start succeeds.
base::Result<pid_t> Autostart::startNow(const RunValue& value, const EnvironmentMap& environment) {
  // The folder has to exist before the start, because the child's output goes to node.log inside
  // it.
  std::string state = stateDirectory(environment);
  makeDirectories(state, 0700);
  // Its own session: the node outlives the terminal and the command that started it.
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  auto started = startDetached({.program = value.front(),
                                .arguments = RunValue(value.begin() + 1, value.end()),
                                .environment = std::move(inherited),
                                .output = state + "/node.log"});
  if (started.isError())
    return base::Error::fromMessage("노드를 켜지 못했어요: " +
                                    std::string(std::strerror(started.error().code())));
  // Writing node.pid is best effort: its result is dropped, and a running node is still reported
  // as started.
  const pid_t pid = started.value().pid;
  // One file for every data folder: it names the folder of the node it started.
  (void)base::replaceFile(state + "/node.pid",
                          std::to_string(pid) + "\n" + NodePaths::dataDirectoryFor(environment).string() + "\n",
                          base::FileAccess::Private);
  // Gives a node that fails during startup time to end, so that the check below can see it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
  int status = 0;
  // The node is our child until this command exits; reap it if it already ended.
  if (::waitpid(pid, &status, WNOHANG) == pid)
    return base::Error::fromMessage("노드(PID " + std::to_string(pid) + ")가 켜지자마자 끝났어요");
  return pid;
}

}  // namespace varnel::platform
