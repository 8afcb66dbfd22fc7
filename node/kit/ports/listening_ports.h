#pragma once
// ListeningPorts: which TCP ports of this PC could be worth forwarding to another PC. Every
// listening socket the kernel's tables hold (IPv4 and IPv6) with its process's name where
// this user may see it (as `ss -ltnp` shows them), kept when a user could reach it here
// (loopback or every address; no port below 1024 but SSH; not the system's own programs
// nor the excluded processes), one entry a port, sorted by port, each labelled a developer
// server, a system program or an ordinary application.
//
//   auto ports = ListeningPorts::current({::getpid()});
//   ListeningPorts::visible(entries, {pid});     // the filter alone, over given entries
//
// Thread safety: no state; `current` reads /proc and blocks briefly (not on an executor).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/wire/net/wire_port.h"

namespace varnel::kit {

struct ListeningPorts {
  struct Entry {
    std::string address;
    std::int64_t port = 0;
    std::optional<pid_t> pid;
    std::string process;
    bool operator==(const Entry&) const = default;
  };

  // The kernel's listeners now, unfiltered.
  static std::vector<Entry> entries();
  static std::vector<wire::WireListeningPort> current(const std::set<pid_t>& excluding);
  static std::vector<wire::WireListeningPort> visible(const std::vector<Entry>& entries,
                                                      const std::set<pid_t>& excluding);
  static wire::WireListeningPort::Kind kind(const std::string& process, std::int64_t port);
};

}  // namespace varnel::kit
