#include "node/kit/node_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uuid.h"
#include "node/kit/state_files.h"

namespace varnel::kit {

namespace {

std::string lookup(const Environment& environment, const std::string& key) {
  auto it = environment.find(key);
  return it == environment.end() ? std::string() : it->second;
}

std::filesystem::path home(const Environment& environment) {
  std::string value = lookup(environment, "HOME");
  return value.empty() ? std::filesystem::path("/") : std::filesystem::path(value);
}

}  // namespace

std::filesystem::path dataDirectory(const Environment& environment) {
  if (auto it = environment.find("VARNEL_NODE_DIR"); it != environment.end())
    return std::filesystem::path(it->second);
  std::string xdg = lookup(environment, "XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return std::filesystem::path(xdg) / "varnel-node";
  return home(environment) / ".local" / "share" / "varnel-node";
}

base::Result<NodeFolders> standardFolders(const Environment& environment) {
  NodeFolders folders;
  folders.dataDirectory = dataDirectory(environment);
  TRY(createPrivateDirectory(folders.dataDirectory));
  std::string runtime = lookup(environment, "XDG_RUNTIME_DIR");
  std::filesystem::path base = !runtime.empty() && runtime[0] == '/'
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::temp_directory_path();
  folders.settingsDirectory = base / ("varnel-hooks-" + std::to_string(::getpid()) + "-" +
                                      base::Uuid::random().lowerText().substr(0, 8));
  if (::mkdir(folders.settingsDirectory.c_str(), 0700) != 0)
    return base::Error::fromErrno("mkdir " + folders.settingsDirectory.string(), errno);
  std::string config = lookup(environment, "CLAUDE_CONFIG_DIR");
  folders.claudeProjects =
      (config.empty() ? home(environment) / ".claude" : std::filesystem::path(config)) / "projects";
  return folders;
}

base::Result<int> lockDataDirectory(const std::filesystem::path& dataDirectory) {
  auto file = dataDirectory / "node.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::fromErrno("open " + file.string(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    return base::Error::fromErrno("flock " + file.string(), code);
  }
  return fd;
}

}  // namespace varnel::kit
