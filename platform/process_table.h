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

// Every TCP socket in the listening state, IPv4 then IPv6, with the processes holding it
// (one scan of /proc for all of them, not one a port).
std::vector<Listener> allListeners();
// Parses the text of /proc/net/tcp or tcp6: every listening row (pids empty).
std::vector<Listener> parseAllListening(const std::string& text, bool ipv6);
// A process's short name as the kernel keeps it (/proc/<pid>/comm, as `ss -p` shows it),
// or nothing when it cannot be read.
std::optional<std::string> processName(pid_t pid);

// The two ends of a loopback connection a listener accepted, as the accepted socket has
// them: its own address and port (the listener's) and the peer's that accept returned.
struct LoopbackEnds {
  std::string listenerAddress;
  std::uint16_t listenerPort = 0;
  std::string peerAddress;
  std::uint16_t peerPort = 0;
};

// The account owning the other end of an accepted loopback connection: the kernel's row of
// the connecting socket alone (local end the peer's address and port, remote end the
// listener's, an IPv4 address matching its v4-mapped IPv6 form). Matching the addresses, not
// just the ports, keeps a socket of another account that borrowed the listener's port number
// on another loopback address from passing as this row, and the accepted socket's own row
// (owned by the listener's account) is never taken for it. Nothing when no such row is there
// (the peer already gone).
std::optional<uid_t> loopbackPeerOwner(const LoopbackEnds& ends);
// The same, over given texts of /proc/net/tcp and tcp6.
std::optional<uid_t> loopbackPeerOwnerIn(const std::string& tcp, const std::string& tcp6, const LoopbackEnds& ends);

}  // namespace varnel::platform
