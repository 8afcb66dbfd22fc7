#pragma once
// NodeSweep: finds the other node processes of this machine (by program name) and the
// programs that hold the node's port (from /proc), stops the nodes that are in the way
// (through their stop signal, Linux's stand-in for the stop event) and tells apart the
// programs that are not nodes, which it never stops.
//
//   auto outcome = NodeSweep::stopNodes(7780, {"/opt/old"}, environment);
//   for (const auto& r : outcome.blockers()) ...   // what still keeps the port taken
//
// Thread safety: no state; every call blocks (stopping a node up to 15 s).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.h"
#include "platform/process_table.h"
#include "platform/stop_signals.h"

namespace varnel::kit {

struct NodeSweep {
  struct Running {
    pid_t pid = 0;
    std::optional<std::string> path;
    bool listensOnPort = false;
    // The path (or "경로를 읽지 못한 프로그램") and " (PID n)".
    std::string description() const;
    bool operator==(const Running&) const = default;
  };
  struct Plan {
    std::vector<Running> stop;
    std::vector<Running> portHolders;
  };
  struct Outcome {
    std::vector<std::pair<Running, platform::Stopped>> stopped;
    std::vector<Running> remaining;
    std::vector<Running> portHolders;
    // Remaining nodes that listen on the port, then the other port holders.
    std::vector<Running> blockers() const;
  };

  static constexpr const char* nodeImage = "varnel-node";

  static bool isNode(const std::optional<std::string>& path);
  // Whether `path` lies inside `folder` (trailing "/" ignored; "/" itself never matches).
  static bool isInside(const std::string& path, const std::string& folder);
  static std::vector<Running> snapshot(std::uint16_t port);
  static Plan plan(const std::vector<Running>& snapshot, const std::vector<std::string>& folders,
                   pid_t ownPID);
  static Outcome stopNodes(std::uint16_t port, const std::vector<std::string>& folders,
                           const platform::EnvironmentMap& environment);
  // Every process other than this one listening on `port`, nodes included.
  static std::vector<Running> portHolders(std::uint16_t port);
  // Keeps `port-holder.txt` in the state folder: the descriptions joined by ", "; an empty
  // list deletes it.
  static void recordPortHolders(const std::vector<Running>& holders,
                                const platform::EnvironmentMap& environment);
  static std::optional<std::string> program(const platform::RunValue& value);
  static std::optional<std::string> folder(const platform::RunValue& value);
  static std::optional<std::uint16_t> port(const platform::RunValue& value);
  // The Korean line for one stopped pair; nothing for NotRunning.
  static std::optional<std::string> reportLine(const Running& running,
                                               const platform::Stopped& result);
};

// The sweep folders: every --stop-folder value, then the folder of the registered entry's
// program.
std::vector<std::string> sweepFolders(const std::vector<std::string>& stopFolders,
                                      const std::optional<platform::RunValue>& registered);

}  // namespace varnel::kit
