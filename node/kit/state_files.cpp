#include "node/kit/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files/atomic_file.h"

namespace varnel::kit {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::optional<std::string>> readStateFile(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Error::fromErrno("open " + path.string(), errno);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::fromErrno("read " + path.string(), errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

base::Result<void> createPrivateDirectory(const fs::path& path) {
  if (path.empty()) return {};
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::Error::fromErrno("mkdir " + path.string(), ENOTDIR);
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    auto parent = createPrivateDirectory(path.parent_path());
    if (parent.isError()) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error::fromErrno("mkdir " + path.string(), errno);
  return {};
}

base::Result<void> replaceStateFile(const fs::path& path, std::string_view bytes,
                                    FileSecrecy secrecy) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  TRY(createPrivateDirectory(folder));
  return base::replaceFile(path, bytes,
                           secrecy == FileSecrecy::OwnerOnly ? base::FileAccess::Private
                                                             : base::FileAccess::Shared);
}

base::Result<fs::path> moveAside(const fs::path& path, long long secondsSince1970) {
  fs::path target = path;
  target += ".broken-" + std::to_string(secondsSince1970);
  if (::rename(path.c_str(), target.c_str()) != 0)
    return base::Error::fromErrno("rename " + path.string(), errno);
  return target;
}

}  // namespace varnel::kit
