/*
 * Finds out whether a display can be used by reading its number from DISPLAY and making one trial
 * connection to the matching Unix socket, closed again at once. The abstract name is tried before
 * the path on disk.
 */
#include "node/kit/screen/screen_display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace varnel::kit {

namespace {

bool connectsTo(const std::string& path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name begins with a zero byte, which the zeroed address already holds, so the name
  // is copied one byte further in.
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name is exactly as long as this length says, so no ending zero is counted; a path
  // on disk includes its own.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<int> ScreenDisplay::localNumber(const std::string& display) {
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string rest = display.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  int number = -1;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // The whole text must be a number: ":1.0" gives 1, while ":1a" gives none.
  if (error != std::errc() || end != rest.data() + rest.size() || number < 0) return std::nullopt;
  return number;
}

bool ScreenDisplay::reachable(const std::map<std::string, std::string>& environment) {
  auto found = environment.find("DISPLAY");
  if (found == environment.end() || found->second.empty()) return false;
  auto number = localNumber(found->second);
  if (!number) return found->second.find(':') != std::string::npos;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(*number);
  return connectsTo(path, true) || connectsTo(path, false);
}

}  // namespace varnel::kit
