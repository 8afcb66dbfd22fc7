/*
 * Works out the node's folders from an environment map and prepares them on disk. standard() is
 * the start-up path: it resolves the data, state and projects folders, makes the first two
 * private, clears settings folders left by dead processes, then creates one for this process.
 * writeSettings() and removeSettingsDirectory() use that folder later. The remaining functions
 * read state files, move unreadable ones aside under a new name, and search for helper programs.
 * Lookups take the environment as an argument, so a caller can pass any map in place of the real
 * one.
 */
#include "platform/instance/node_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files/atomic_file.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// Keeps "not set" (nullopt) apart from "set but empty", since callers treat the two differently.
std::optional<std::string> lookup(const Environment& environment, std::string_view key) {
  auto it = environment.find(std::string(key));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

fs::path home(const Environment& environment) { return NodePaths::homeFor(environment); }

// An XDG base folder: the variable when it holds an absolute path (the XDG rule: relative
// values are ignored), else the fallback under the home folder.
fs::path xdgBase(const Environment& environment, std::string_view key, const char* fallback) {
  if (auto value = lookup(environment, key); value && !value->empty() && (*value)[0] == '/')
    return *value;
  return home(environment) / fallback;
}

}  // namespace

fs::path NodePaths::homeFor(const Environment& environment) {
  if (auto value = lookup(environment, "HOME"); value && !value->empty()) return *value;
  // A service manager or `env -i` may start us without HOME: the account's own folder,
  // never "/" (whose .local the node could not or must not write).
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system names no size, hence the 16 KiB. The strings in `entry`
  // point into this buffer, so it has to live until the path is copied out on return.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    // Skips entries without a name. Only the first equals sign splits, so "A=b=c" gives A the
    // value "b=c".
    if (equals == std::string_view::npos || equals == 0) continue;
    // emplace() keeps the first entry when a name appears twice.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// Only the last folder is made 0700; missing parents get the default permissions. An existing
// folder keeps its mode unless `tighten` asks for the change.
base::Result<void> makePrivateDirectories(const fs::path& path, TightenExisting tighten) {
  std::error_code error;
  // The error is dropped because mkdir() below fails and reports it if the parent is still
  // missing.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), error);
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::Error::fromErrno("mkdir", errno);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return base::Error::fromErrno("stat", errno);
  // mkdir() gives EEXIST for a plain file too, so the type is checked here. stat() follows links,
  // so a link to a folder is accepted.
  if (!S_ISDIR(info.st_mode)) return base::Error::fromErrno("mkdir", ENOTDIR);
  // Only the owner may normally change a mode, so a folder of another user is left as it is
  // instead of failing with EPERM.
  if ((made || tighten == TightenExisting::Yes) && info.st_uid == ::geteuid() &&
      (info.st_mode & 0777) != 0700 &&
      ::chmod(path.c_str(), 0700) != 0)
    return base::Error::fromErrno("chmod", errno);
  return {};
}

// Stricter than makePrivateDirectories, as the parent may be a shared folder such as /tmp: an
// existing path is never repaired, only accepted or refused. It creates no parents.
base::Result<void> makeOwnedPrivateDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have narrowed it; it must not have been widened, but be exact.
    if (::chmod(path.c_str(), 0700) != 0) return base::Error::fromErrno("chmod", errno);
    return {};
  }
  if (errno != EEXIST) return base::Error::fromErrno("mkdir", errno);
  struct stat info;
  // lstat() looks at the path itself, so a link is refused even when it leads to a proper folder.
  if (::lstat(path.c_str(), &info) != 0) return base::Error::fromErrno("lstat", errno);
  if (!S_ISDIR(info.st_mode))
    return base::Error::fromMessage(path.string() + " exists and is not a folder");
  if (info.st_uid != ::geteuid())
    return base::Error::fromMessage(path.string() + " belongs to another user");
  // Any bit for group or others is enough: 0750 & 0077 leaves 0050, so that folder is refused.
  if ((info.st_mode & 0077) != 0)
    return base::Error::fromMessage(path.string() + " is open to other users");
  return {};
}

fs::path NodePaths::dataDirectoryFor(const Environment& environment) {
  if (auto value = lookup(environment, directoryOverrideKey)) return *value;
  return xdgBase(environment, "XDG_DATA_HOME", ".local/share") / "varnel-node";
}

fs::path NodePaths::stateDirectoryFor(const Environment& environment) {
  if (auto value = lookup(environment, stateDirectoryOverrideKey); value && !value->empty()) {
    // Drops one trailing slash, so "/srv/state/" becomes "/srv/state" and its parent_path() is
    // "/srv", not the folder itself. A lone "/" is kept.
    if (value->size() > 1 && value->back() == '/') value->pop_back();
    return *value;
  }
  return xdgBase(environment, "XDG_STATE_HOME", ".local/state") / "varnel-node";
}

// The first absolute path wins: the user's runtime folder, then TMPDIR, then /tmp. Relative and
// empty values are passed over.
fs::path NodePaths::settingsBaseFor(const Environment& environment) {
  if (auto value = lookup(environment, "XDG_RUNTIME_DIR"); value && !value->empty() && (*value)[0] == '/')
    return *value;
  if (auto value = lookup(environment, "TMPDIR"); value && !value->empty() && (*value)[0] == '/')
    return *value;
  return "/tmp";
}

fs::path NodePaths::claudeProjectsFor(const Environment& environment) {
  if (auto value = lookup(environment, "CLAUDE_CONFIG_DIR"); value && !value->empty())
    return fs::path(*value) / "projects";
  return home(environment) / ".claude" / "projects";
}

base::Result<NodePaths> NodePaths::standard(const Environment& environment) {
  NodePaths paths;
  paths.dataDirectory = dataDirectoryFor(environment);
  paths.stateDirectory = stateDirectoryFor(environment);
  paths.claudeProjects = claudeProjectsFor(environment);
  TRY(makePrivateDirectories(paths.dataDirectory, TightenExisting::Yes));
  TRY(makePrivateDirectories(paths.stateDirectory, TightenExisting::Yes));
  const fs::path base = settingsBaseFor(environment);
  removeStaleSettingsDirectories(base);
  // The process id in the name is what removeStaleSettingsDirectories reads back to tell whether
  // the owner still runs. The random tail keeps the name apart from a leftover folder of an
  // earlier process with the same id.
  const std::string name = std::string(settingsPrefix) + std::to_string(::getpid()) + "-" +
                           base::Uuid::random().lowerText().substr(0, 8);
  paths.settingsDirectory = base / name;
  TRY(makeOwnedPrivateDirectory(paths.settingsDirectory));
  return paths;
}

// Returns how many folders were removed completely. A base folder that cannot be opened counts as
// none, so start-up goes on.
int NodePaths::removeStaleSettingsDirectories(const fs::path& base) {
  int removed = 0;
  DIR* folder = ::opendir(base.c_str());
  if (folder == nullptr) return 0;
  // Names are collected first and removed after closedir(), so the folder does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name(entry->d_name);
    if (name.substr(0, settingsPrefix.size()) != settingsPrefix) continue;
    std::string_view rest = name.substr(settingsPrefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Stale unless a live process is found: a name with no digits after the prefix, or with more
    // than ten, has no possible owner.
    bool isStale = true;
    // Ten digits at most keep stoull() from overflowing.
    if (digits > 0 && digits <= 10) {
      const unsigned long long pid = std::stoull(std::string(rest.substr(0, digits)));
      if (pid <= 4294967295ULL) {
        // A process that exists (even one we may not signal) keeps its folder.
        const bool exists = pid != 0 && pid <= 0x7fffffffULL &&
                            (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        isStale = !exists;
      }
    }
    if (isStale) stale.emplace_back(name);
  }
  ::closedir(folder);
  for (const std::string& name : stale) {
    const fs::path path = base / name;
    struct stat info;
    // Only our own real folders: never follow a link, never touch another user's files.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    std::error_code error;
    // Counted only when something was removed and no error came up, so a half-emptied folder is
    // not included.
    if (fs::remove_all(path, error) > 0 && !error) ++removed;
  }
  return removed;
}

base::Result<fs::path> NodePaths::writeSettings(std::string_view bytes,
                                                const base::Uuid& routeId) const {
  // Checked again on each write: the folder is recreated if it has gone, and the write is refused
  // if the folder no longer passes the ownership and mode checks.
  TRY(makeOwnedPrivateDirectory(settingsDirectory));
  // Named by route, so a second write for the same route replaces the first file.
  const fs::path file = settingsDirectory / (routeId.lowerText() + ".json");
  // The agent only needs the file in place; whether the folder reached the disk does not
  // matter to a session that reads it now.
  TRY(base::requireReplaced(base::replaceFile(file, bytes, base::FileAccess::Private)));
  return file;
}

// Errors are ignored; what stays behind can be cleared by a later start, once this process id is
// no longer in use.
void NodePaths::removeSettingsDirectory() const {
  std::error_code ignored;
  fs::remove_all(settingsDirectory, ignored);
}

// A missing file is a normal answer, nullopt, while an empty file gives an empty string. Other
// failures stay errors, so a caller does not mistake an unreadable file for a first start.
base::Result<std::optional<std::string>> readStateFile(const fs::path& path) {
  auto bytes = base::readWholeFile(path);
  if (bytes.isOk()) return std::optional<std::string>(bytes.releaseValue());
  if (bytes.error().call() == "open" && bytes.error().code() == ENOENT)
    return std::optional<std::string>();
  return bytes.releaseError();
}

base::Result<fs::path> renameBroken(const fs::path& path, base::Clock::WallTime now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  fs::path target;
  // Example: state.json at second 1700000000 becomes state.json.broken-1700000000; if that name is
  // taken, "-2" is added, then "-3".
  for (int attempt = 1;; ++attempt) {
    target = path;
    target += ".broken-" + std::to_string(seconds);
    if (attempt > 1) target += "-" + std::to_string(attempt);
    // Never replace an earlier broken copy: it may be the only one of its data.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    // Only a taken name is worth another try, and the attempt limit ends the loop after "-101".
    if (errno != EEXIST || attempt > 100) return base::Error::fromErrno("rename", errno);
  }
  return target;
}

// Logs only after the rename has worked; when it fails, the caller gets the error and the file is
// still in its old place.
base::Result<fs::path> moveAsideBroken(const fs::path& path, base::Clock::WallTime now,
                                       NodeLog& log, std::string_view why) {
  const fs::path target = TRY(renameBroken(path, now));
  log.error(path.filename().string() + "을 읽지 못해 " + target.filename().string() +
            "로 옮겼어요: " + std::string(why));
  return target;
}

// Candidates are listed in order of priority: configured path, environment variable, the node's
// own folder, then the build tree. `looked` keeps the full list even after a match, and `found`
// stays empty when nothing fits.
NodePaths::HelperSearch NodePaths::findHelper(const std::optional<std::string>& configured,
                                              const Environment& environment, std::string_view variable,
                                              std::string_view program, std::string_view buildFolder,
                                              const std::optional<std::filesystem::path>& nodeProgram) {
  HelperSearch search;
  auto add = [&](std::string candidate) {
    if (!candidate.empty()) search.looked.push_back(std::move(candidate));
  };
  if (configured) add(*configured);
  if (auto found = environment.find(std::string(variable)); found != environment.end()) add(found->second);
  if (nodeProgram && !nodeProgram->empty()) {
    const std::filesystem::path folder = nodeProgram->parent_path();
    add((folder / program).string());
    // A node run from its build folder: the build puts each program in a folder of its own.
    const std::filesystem::path build = folder.parent_path().parent_path();
    std::error_code error;
    // For a node at /b/node/main/x, `build` is /b and the candidate is /b/<buildFolder>/<program>.
    // The CMakeCache.txt check keeps an installed path that merely has the same shape from
    // matching.
    if (folder.filename() == "main" && folder.parent_path().filename() == "node" && !build.empty() &&
        std::filesystem::is_regular_file(build / "CMakeCache.txt", error))
      add((build / buildFolder / program).string());
  }
  for (const std::string& candidate : search.looked) {
    std::error_code error;
    // The regular-file test is needed because folders usually pass X_OK as well.
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      search.found = candidate;
      break;
    }
  }
  return search;
}

}  // namespace varnel::platform
