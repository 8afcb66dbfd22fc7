#include "node/kit/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/secure_random.h"

namespace varnel::kit {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::fromErrno("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string hexSuffix() {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : platform::secureRandomBytes(6)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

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
  auto made = createPrivateDirectory(folder);
  if (made.isError()) return made;
  fs::path temporary = folder / ("." + path.filename().string() + ".tmp-" + hexSuffix());
  mode_t mode = secrecy == FileSecrecy::OwnerOnly ? 0600 : 0644;
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (file.fd < 0) return base::Error::fromErrno("open " + temporary.string(), errno);
  auto fail = [&](base::Error error) -> base::Result<void> {
    ::unlink(temporary.c_str());
    return error;
  };
  // The umask may have narrowed the mode; a shared file should still be readable.
  if (::fchmod(file.fd, mode) != 0) return fail(base::Error::fromErrno("fchmod", errno));
  auto written = writeAll(file.fd, bytes);
  if (written.isError()) return fail(written.releaseError());
  if (::fsync(file.fd) != 0) return fail(base::Error::fromErrno("fsync", errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(base::Error::fromErrno("rename " + path.string(), errno));
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

base::Result<fs::path> moveAside(const fs::path& path, long long secondsSince1970) {
  fs::path target = path;
  target += ".broken-" + std::to_string(secondsSince1970);
  if (::rename(path.c_str(), target.c_str()) != 0)
    return base::Error::fromErrno("rename " + path.string(), errno);
  return target;
}

}  // namespace varnel::kit
