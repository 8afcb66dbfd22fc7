/*
 * Locates the node's program and folders, reads the small files the node keeps there, and writes
 * the app's own log and files beside them. findNodeLocations produces the NodeLocations value that
 * most of the other functions take whole or as its data folder. Each reader pairs a file read with
 * a separate function that judges the bytes, so the acceptance rules can be applied without a
 * disk. Readers turn a missing or refused file into an empty optional or a default, and nothing is
 * cached between calls.
 */
#include "desktop/local_node/node_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <system_error>

#include "base/date.h"
#include "base/files/atomic_file.h"
#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "platform/instance/node_paths.h"

namespace varnel::desktop {
namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  auto bytes = base::readWholeFile(path);
  if (bytes.isError()) return std::nullopt;
  return bytes.releaseValue();
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  // Text of nothing but blanks gives an empty view; without this return the arithmetic below would
  // start from npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::int64_t> exactInteger(const base::WireJSON* value) {
  if (!value) return std::nullopt;
  const auto* number = value->numberPayload();
  // A number without an exact integer value is refused rather than rounded, so a pid or port is
  // never an approximation.
  if (!number || !number->hasExact) return std::nullopt;
  return number->exact;
}

}  // namespace

// Builds the ordered list of places first and then picks from it. The order is the precedence: the
// configured program alone, or else the desktop program's folder, its build folder, PATH and the
// install places.
NodeLocations findNodeLocations(const EnvironmentMap& environment,
                                const std::optional<std::filesystem::path>& selfProgram) {
  NodeLocations locations;
  std::vector<std::filesystem::path>& places = locations.nodeProgramPlaces;
  auto add = [&](const std::filesystem::path& place) {
    // Normalizing first lets the duplicate check see through spelling: "/usr/bin/./varnel-node"
    // from PATH and the later "/usr/bin/varnel-node" become one place.
    const std::filesystem::path normal = place.lexically_normal();
    if (std::find(places.begin(), places.end(), normal) == places.end()) places.push_back(normal);
  };
  const std::filesystem::path name{std::string(kNodeProgramName)};
  auto configured = environment.find(std::string(kNodeProgramVariable));
  if (configured != environment.end() && !configured->second.empty()) {
    // The variable names this one program: nothing else is looked for.
    places.push_back(configured->second);
  } else {
    if (selfProgram) {
      const std::filesystem::path folder = selfProgram->parent_path();
      add(folder / name);
      // A desktop program run from its build folder: the build puts the node elsewhere.
      const std::filesystem::path build = folder.parent_path();
      std::error_code error;
      // Both signs are required, the folder name and the CMake cache, so an installed folder that
      // happens to be called "desktop" does not add a build path.
      if (folder.filename() == "desktop" && !build.empty() &&
          std::filesystem::is_regular_file(build / "CMakeCache.txt", error))
        add(build / "node" / "main" / name);
    }
    if (auto path = environment.find("PATH"); path != environment.end()) {
      std::string_view rest = path->second;
      while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // Empty and relative entries are skipped, so the search does not depend on the current
        // folder. With PATH "/a::bin:/b" the places added are /a/varnel-node and /b/varnel-node.
        if (folder.starts_with('/')) add(std::filesystem::path(folder) / name);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    const std::filesystem::path home = platform::NodePaths::homeFor(environment);
    add(home / ".local" / "lib" / "varnel-code" / "current" / "bin" / name);
    add(home / ".local" / "bin" / name);
    add(std::filesystem::path("/usr/local/bin") / name);
    add(std::filesystem::path("/usr/bin") / name);
  }
  // The list cannot be empty here: one branch adds the configured path and the other ends with the
  // fixed install places. The first place remains as the answer when no executable is found, which
  // leaves callers a path to name.
  locations.nodeProgram = places.front();
  if (auto found = locateNodeProgram(locations)) locations.nodeProgram = *found;
  locations.dataDir = platform::NodePaths::dataDirectoryFor(environment);
  locations.stateDir = platform::NodePaths::stateDirectoryFor(environment);
  return locations;
}

std::optional<std::filesystem::path> locateNodeProgram(const NodeLocations& locations) {
  const std::vector<std::filesystem::path> single{locations.nodeProgram};
  // Both choices are const vectors, so the loop refers to the chosen one without copying it.
  // Locations filled in by hand, with no list of places, fall back to nodeProgram.
  for (const auto& place : locations.nodeProgramPlaces.empty() ? single : locations.nodeProgramPlaces) {
    std::error_code error;
    // The file type is checked as well because a folder that may be entered also passes X_OK.
    if (std::filesystem::is_regular_file(place, error) && ::access(place.c_str(), X_OK) == 0)
      return place;
  }
  return std::nullopt;
}

std::string nodeProgramPlacesText(const NodeLocations& locations) {
  if (locations.nodeProgramPlaces.empty()) return locations.nodeProgram.string();
  std::string text;
  for (const auto& place : locations.nodeProgramPlaces)
    text += (text.empty() ? "" : ", ") + place.string();
  return text;
}

std::optional<std::uint16_t> portOfRunFile(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  // A text such as 7780.0 is not an integer; its parse keeps no exact value.
  auto port = exactInteger(parsed.value()["port"]);
  // The range is checked on the 64-bit value, before the cast: 65536 would otherwise wrap to 0.
  // Port 0 itself is accepted.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<pid_t> pidOfRunFile(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  auto pid = exactInteger(parsed.value()["pid"]);
  // The upper bound is the largest 32-bit pid_t, so the cast below cannot change the value.
  if (!pid || *pid <= 0 || *pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<std::string> secretOfText(std::string_view text) {
  std::string_view secret = trimmed(text);
  if (secret.empty()) return std::nullopt;
  for (char c : secret)
    if (c < '!' || c > '~') return std::nullopt;
  return std::string(secret);
}

std::optional<pid_t> pidOfText(std::string_view text) {
  std::string_view digits = trimmed(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // One plus sign has been removed by now, so "+42" gives 42 while "++42" and "+-42" are refused.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The parse must consume all the digits: "42x" stops early and is refused, and a number above 32
  // bits reports an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value == 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<std::string> idOfNodeFile(std::string_view bytes) {
  auto parsed = base::WireJSON::parse(bytes);
  if (parsed.isError()) return std::nullopt;
  const base::WireJSON* id = parsed.value()["id"];
  if (!id || !id->stringValue()) return std::nullopt;
  return *id->stringValue();
}

std::uint16_t rememberedPort(const std::filesystem::path& dataDir) {
  auto bytes = readSmallFile(dataDir / "run.json");
  if (!bytes) return kDefaultNodePort;
  // The default covers a file that exists but holds no acceptable port, just as the line above
  // covers an unreadable one.
  return portOfRunFile(*bytes).value_or(kDefaultNodePort);
}

std::optional<std::string> readAdminSecret(const std::filesystem::path& dataDir) {
  auto bytes = readSmallFile(dataDir / "admin.secret");
  if (!bytes) return std::nullopt;
  return secretOfText(*bytes);
}

std::optional<std::string> readExpectedNodeId(const std::filesystem::path& dataDir) {
  auto bytes = readSmallFile(dataDir / "node.json");
  if (!bytes) return std::nullopt;
  return idOfNodeFile(*bytes);
}

std::optional<pid_t> readNodePid(const NodeLocations& locations) {
  std::optional<pid_t> recorded;
  // Read first because it serves twice: as the check on node.pid below and as the fallback at the
  // end.
  if (auto bytes = readSmallFile(locations.dataDir / "run.json")) recorded = pidOfRunFile(*bytes);
  // node.pid is one file for every data folder and stays after its node ends: it names its
  // node first only for this folder, and only while run.json names no other process.
  if (auto text = readSmallFile(locations.stateDir / "node.pid")) {
    const std::string_view lines = *text;
    const std::size_t end = lines.find('\n');
    // A node.pid without a newline has no folder line to compare, so it is passed over.
    if (end != std::string_view::npos) {
      auto pid = pidOfText(lines.substr(0, end));
      const std::filesystem::path folder(std::string(trimmed(lines.substr(end + 1))));
      // Both folders are normalized, so "/d/./node" and "/d/node" match. As an example, node.pid
      // says 200 for this folder: with no pid in run.json the result is 200, but with 100 recorded
      // there the result is 100.
      if (pid && !folder.empty() && folder.lexically_normal() == locations.dataDir.lexically_normal() &&
          (!recorded || recorded == pid))
        return pid;
    }
  }
  return recorded;
}

std::filesystem::path nodeLogPath(const NodeLocations& locations) {
  return locations.stateDir / "node.log";
}

std::string formatUtcTimestamp(std::int64_t seconds) {
  return base::Date::fromSecondsSince1970(static_cast<double>(seconds < 0 ? 0 : seconds)).iso8601();
}

void writeAppLog(const NodeLocations& locations, std::string_view message) {
  std::error_code ignored;
  std::filesystem::create_directories(locations.dataDir, ignored);
  const std::filesystem::path path = locations.dataDir / "app.log";
  const auto size = std::filesystem::file_size(path, ignored);
  // The error check matters: for a missing file file_size returns the largest possible value,
  // which would otherwise look like a file above the limit. A file of exactly the limit is kept
  // and still appended to.
  if (!ignored && size > kAppLogLimit) std::filesystem::remove(path, ignored);
  // O_APPEND places each write at the current end of the file, so lines from several writers do
  // not overwrite one another.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = formatUtcTimestamp(static_cast<std::int64_t>(std::time(nullptr))) + " " +
                           std::string(message) + "\n";
  // One write: lines of several threads land whole, one after another.
  [[maybe_unused]] const ssize_t wrote = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void appendNodeLog(const NodeLocations& locations, std::string_view text) {
  // Without O_CREAT a missing log makes open fail, and the line is dropped instead of a new file
  // appearing in the node's folder.
  const int fd = ::open(nodeLogPath(locations).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = formatUtcTimestamp(static_cast<std::int64_t>(std::time(nullptr))) + " " +
                           std::string(text) + "\n";
  [[maybe_unused]] const ssize_t wrote = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::filesystem::path appTemporaryName(const std::filesystem::path& target) {
  // Placed in the target's own folder because rename can replace a file atomically only within one
  // file system. For "/d/a.json" the name is "/d/.a.json.desktop-<uuid>.part".
  return target.parent_path() / ("." + target.filename().string() + ".desktop-" +
                                 base::Uuid::random().lowerText() + ".part");
}

bool replaceAppFile(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = appTemporaryName(target);
  // O_EXCL refuses a name that already exists, so the unlink further down can only remove a file
  // this call created.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::string_view rest = bytes;
  while (ok && !rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote <= 0)
      ok = false;
    else
      rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // The data is forced to disk before the rename; otherwise a power loss could leave the target's
  // name pointing at incomplete content.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // Until this rename succeeds the old target stays untouched, so a reader sees either the old
  // bytes or the new ones. A failed write, fsync or rename goes on to delete the temporary file.
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace varnel::desktop
