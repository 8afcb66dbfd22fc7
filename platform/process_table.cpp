#include "platform/process_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <sstream>

#include "base/files/atomic_file.h"

namespace varnel::platform {

namespace {

// The whole file, or nothing when it cannot be read (no IPv6, say): an empty table.
std::string procTableText(const char* path) {
  auto text = base::readWholeFile(path);
  return text.isOk() ? text.releaseValue() : std::string();
}

bool allDigits(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// /proc/net/tcp writes addresses as the bytes of the in-memory value in hex, in 32-bit
// words of host order.
std::string decodeAddress(const std::string& hex, bool ipv6) {
  unsigned char bytes[16] = {};
  std::size_t count = ipv6 ? 16 : 4;
  if (hex.size() != count * 2) return hex;
  for (std::size_t word = 0; word < count / 4; ++word) {
    std::uint32_t value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return text;
}

// The sockets listening on the port, IPv4 and IPv6, before their owning processes are known.
std::vector<Listener> tcpListenersOn(std::uint16_t port) {
  auto out = parseTcpTable(procTableText("/proc/net/tcp"), port, false);
  auto six = parseTcpTable(procTableText("/proc/net/tcp6"), port, true);
  out.insert(out.end(), six.begin(), six.end());
  return out;
}

}  // namespace

std::vector<pid_t> processIDs() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir))
    if (allDigits(entry->d_name)) out.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  ::closedir(dir);
  return out;
}

std::optional<std::string> processImagePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<Listener> parseTcpTable(const std::string& text, std::uint16_t port, bool ipv6) {
  std::vector<Listener> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (localPort != port) continue;
    Listener listener;
    listener.localAddress = decodeAddress(local.substr(0, colon), ipv6);
    listener.port = port;
    listener.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    listener.inode = std::strtoul(inode.c_str(), nullptr, 10);
    out.push_back(std::move(listener));
  }
  return out;
}

std::vector<Listener> listeners(std::uint16_t port) {
  auto out = tcpListenersOn(port);
  if (out.empty()) return out;
  std::map<unsigned long, Listener*> byInode;
  for (auto& l : out) byInode[l.inode] = &l;
  for (pid_t pid : processIDs()) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (!allDigits(entry->d_name)) continue;
      char target[64];
      std::string link = fdDir + "/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      if (auto it = byInode.find(inode); it != byInode.end()) it->second->pids.insert(pid);
    }
    ::closedir(dir);
  }
  return out;
}

std::set<pid_t> listeningPIDs(std::uint16_t port) {
  std::set<pid_t> out;
  for (const auto& l : listeners(port)) out.insert(l.pids.begin(), l.pids.end());
  return out;
}

bool listenerOwnedBy(std::uint16_t port, uid_t uid) {
  const auto found = tcpListenersOn(port);
  // The request goes to 127.0.0.1: whoever listens on loopback or on every address of
  // the port takes it. Every such socket must be ours.
  bool any = false;
  for (const auto& l : found) {
    bool reaches = l.localAddress == "127.0.0.1" || l.localAddress == "0.0.0.0" ||
                   l.localAddress == "::" || l.localAddress == "::ffff:127.0.0.1";
    if (!reaches) continue;
    if (l.uid != uid) return false;
    any = true;
  }
  return any;
}

}  // namespace varnel::platform
