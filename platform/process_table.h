#pragma once
// ProcessTable: the machine's processes and TCP listeners as /proc shows them, for the
// node sweep (which nodes run, who holds a port) and for the short commands that must
// know who owns the port they are about to send a secret to.
//
//   for (const auto& l : listeners(7780)) ...     // sockets listening on port 7780
//   listenerOwnedBy(7780, ::getuid())             // true: safe to send the admin secret
//
// Processes of other users are listed too; their program path may be unreadable (then
// absent), and their sockets' owning process may be unknown (pid 0).
//
// Thread safety: no state; every call reads /proc and blocks briefly.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnel::platform {

struct Listener {
  std::string localAddress;  // as /proc/net shows it, decoded: "127.0.0.1", "::", ...
  std::uint16_t port = 0;
  uid_t uid = 0;             // the socket's owner
  unsigned long inode = 0;
  std::set<pid_t> pids;      // processes holding it (empty when not visible)
};

// Every process id under /proc.
std::vector<pid_t> processIDs();
// The full program path of a process, or nothing when it cannot be read.
std::optional<std::string> processImagePath(pid_t pid);
// TCP sockets in the listening state on `port`, IPv4 then IPv6.
std::vector<Listener> listeners(std::uint16_t port);
// The processes holding a listener on `port`.
std::set<pid_t> listeningPIDs(std::uint16_t port);
// Whether a socket listening on `port` (on a loopback or any address) belongs to `uid`.
// False when nothing listens there or another account's socket does.
bool listenerOwnedBy(std::uint16_t port, uid_t uid);

// Parses the text of /proc/net/tcp or tcp6: the listening rows on `port` (pids empty).
std::vector<Listener> parseTcpTable(const std::string& text, std::uint16_t port, bool ipv6);

}  // namespace varnel::platform
