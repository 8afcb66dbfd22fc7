/*
 * Answers questions about processes and TCP sockets from the text under /proc. Listener queries
 * work in two stages: the IPv4 and IPv6 tables are parsed into entries with a user and a socket
 * inode, then findHolders matches those inodes against the open descriptors of running processes
 * to fill in the pids. The ownership checks need only the first stage, because the tables already
 * name the user of each socket. Nothing is kept between calls, so each answer is a snapshot that
 * may be out of date once it returns.
 */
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
  // A field of another length is handed back undecoded, which also keeps every substr below within
  // the string.
  if (hex.size() != count * 2) return hex;
  for (std::size_t word = 0; word < count / 4; ++word) {
    // On a little-endian host "0100007F" becomes the value 0x0100007F, whose bytes in memory are
    // 7F 00 00 01, and inet_ntop prints these as 127.0.0.1.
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
  // readlink writes no terminating null, so the string below is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  // The kernel adds this suffix to the link when the executable has been unlinked or replaced, as
  // after an upgrade under a running process. Without it the result is the path the process was
  // started from.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

namespace {

// One row of /proc/net/tcp: the fields the callers read.
struct TcpRow {
  std::string local, remote, state, uid, inode;
};

std::vector<TcpRow> tcpRows(const std::string& text) {
  std::vector<TcpRow> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, timeout;
    TcpRow row;
    // The columns are read by position, so the unused ones still have to be extracted to reach uid
    // and inode. A row with fewer than ten fields is skipped.
    if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >>
          row.uid >> timeout >> row.inode))
      continue;
    out.push_back(std::move(row));
  }
  return out;
}

// "0100007F:1F90" → address text and port; nothing when malformed.
std::optional<std::pair<std::string, std::uint16_t>> endpoint(const std::string& field, bool ipv6) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The port is hex in ordinary digit order, unlike the address: "1F90" is 8080.
  const unsigned long port = std::strtoul(field.c_str() + colon + 1, nullptr, 16);
  if (port > 65535) return std::nullopt;
  return std::pair{decodeAddress(field.substr(0, colon), ipv6), static_cast<std::uint16_t>(port)};
}

// An IPv4 address in its v4-mapped IPv6 form ("::ffff:127.0.0.1") as IPv4.
std::string unmappedText(const std::string& address) {
  constexpr std::string_view mapped = "::ffff:";
  // The dot tells a mapped IPv4 address, which inet_ntop prints in dotted form, from other text
  // with the same prefix.
  if (address.starts_with(mapped) && address.find('.') != std::string::npos) return address.substr(mapped.size());
  return address;
}

bool loopbackText(const std::string& address) {
  return address.starts_with("127.") || address.starts_with("::ffff:127.") || address == "::1";
}

}  // namespace

std::vector<Listener> parseAllListening(const std::string& text, bool ipv6) {
  std::vector<Listener> out;
  for (const TcpRow& row : tcpRows(text)) {
    if (row.state != "0A") continue;  // TCP_LISTEN
    const auto local = endpoint(row.local, ipv6);
    if (!local) continue;
    Listener listener;
    listener.localAddress = local->first;
    listener.port = local->second;
    listener.uid = static_cast<uid_t>(std::strtoul(row.uid.c_str(), nullptr, 10));
    listener.inode = std::strtoul(row.inode.c_str(), nullptr, 10);
    out.push_back(std::move(listener));
  }
  return out;
}

// Finds the user at the far end of a connection. Both ends of a loopback connection have a row of
// their own here, with local and remote swapped, so the match wants the peer's address as local
// and the listener's as remote. Matching the other way round would give the user of the accepting
// side.
std::optional<uid_t> loopbackPeerOwnerIn(const std::string& tcp, const std::string& tcp6, const LoopbackEnds& ends) {
  const std::string listener = unmappedText(ends.listenerAddress);
  const std::string peer = unmappedText(ends.peerAddress);
  if (!loopbackText(listener) || !loopbackText(peer)) return std::nullopt;
  // Both tables are searched because an IPv4 connection made through an IPv6 socket is listed in
  // the tcp6 table with mapped addresses. Comparing unmapped text lets either form match.
  for (const bool ipv6 : {false, true}) {
    for (const TcpRow& row : tcpRows(ipv6 ? tcp6 : tcp)) {
      if (row.state == "0A") continue;
      const auto local = endpoint(row.local, ipv6);
      const auto remote = endpoint(row.remote, ipv6);
      if (!local || !remote || local->second != ends.peerPort || remote->second != ends.listenerPort) continue;
      if (unmappedText(local->first) != peer || unmappedText(remote->first) != listener) continue;
      return static_cast<uid_t>(std::strtoul(row.uid.c_str(), nullptr, 10));
    }
  }
  return std::nullopt;
}

std::optional<uid_t> loopbackPeerOwner(const LoopbackEnds& ends) {
  return loopbackPeerOwnerIn(procTableText("/proc/net/tcp"), procTableText("/proc/net/tcp6"), ends);
}

std::optional<std::string> processName(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::readWholeFile("/proc/" + std::to_string(pid) + "/comm");
  if (text.isError()) return std::nullopt;
  std::string name = text.releaseValue();
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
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
    // Rows for other ports are dropped before their address is decoded.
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

namespace {

// Fills each listener's `pids` from one walk over every process's descriptors.
void findHolders(std::vector<Listener>& out) {
  if (out.empty()) return;
  std::map<unsigned long, Listener*> byInode;
  // The map points into `out`, so the vector must not grow or be reordered until the walk is over.
  for (auto& l : out) byInode[l.inode] = &l;
  for (pid_t pid : processIDs()) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    // A process that has ended since the listing, or whose descriptors this user may not read, is
    // passed over. A listener can therefore come back with no pids although some process holds it.
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (!allDigits(entry->d_name)) continue;
      char target[64];
      std::string link = fdDir + "/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      // A socket descriptor links to text such as "socket:[12345]", and that number is the inode
      // column of the TCP tables. Files, pipes and other descriptors do not match the pattern.
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      // Several processes can hold one socket, for example after a fork, so the walk goes on after
      // a match and collects each of them.
      if (auto it = byInode.find(inode); it != byInode.end()) it->second->pids.insert(pid);
    }
    ::closedir(dir);
  }
}

}  // namespace

std::vector<Listener> listeners(std::uint16_t port) {
  auto out = tcpListenersOn(port);
  findHolders(out);
  return out;
}

std::vector<Listener> allListeners() {
  auto out = parseAllListening(procTableText("/proc/net/tcp"), false);
  auto six = parseAllListening(procTableText("/proc/net/tcp6"), true);
  out.insert(out.end(), six.begin(), six.end());
  // Runs once the two tables are joined, so that a single walk over the processes serves both.
  findHolders(out);
  return out;
}

std::set<pid_t> listeningPIDs(std::uint16_t port) {
  std::set<pid_t> out;
  // A process listening on both IPv4 and IPv6 appears once, as the set merges the holders of every
  // socket on the port.
  for (const auto& l : listeners(port)) out.insert(l.pids.begin(), l.pids.end());
  return out;
}

// Decides from the uid column alone, so it needs no access to other processes' descriptors. With
// nothing listening on a matching address the answer is false.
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
