#pragma once
// RelayRepair: says when nebula must be started anew because a device the control server
// lists online stays unreachable. nebula 1.6 can leave a relay's bookkeeping for two
// devices broken when both begin a relayed handshake at the same moment (the relay logs
// "unknown relay"): each side then resends its handshake through the dead relay entry until
// one of them restarts, which is what two nodes asking each other as one comes back do.
//
// It reads nebula's log lines: a peer that is listed online and whose handshakes time out
// `timeouts` times in a row, with no handshake answered in between, asks for a restart. The
// device with the lower mesh address waits for one timeout more, so that of two stuck sides
// one restarts first and the other sees its handshake answered. Restarts are at least
// `spacing` apart: a peer that is really gone (its uplink down before the control server
// notices) costs this device at most one restart per spacing.
//
//   RelayRepair repair({.address = "100.64.0.3"});
//   if (repair.line(line, peers, clock.steadyNow())) restartNebula();
//
// Thread safety: a plain value for one thread.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "net/mesh/mesh_engine.h"

namespace varnel::net {

class RelayRepair {
 public:
  struct Settings {
    std::string address;  // this device's mesh IPv4
    int timeouts = 2;     // in a row, for the device with the higher address
    std::chrono::seconds spacing{120};
  };
  explicit RelayRepair(Settings settings);

  // Takes one of nebula's log lines; true when nebula should be restarted now (the counts
  // start again, as for a new nebula).
  bool line(std::string_view line, const std::vector<MeshPeer>& peers, base::Clock::SteadyTime now);
  // The peer whose handshakes asked for the latest restart.
  const std::string& stuckPeer() const { return stuckPeer_; }

  // The value of `key=` in a logfmt line (quotes taken off), or nothing.
  static std::optional<std::string_view> field(std::string_view line, std::string_view key);

 private:
  const Settings settings_;
  std::map<std::string, int, std::less<>> timedOut_;  // mesh address -> timeouts in a row
  std::optional<base::Clock::SteadyTime> restartedAt_;
  std::string stuckPeer_;
};

}  // namespace varnel::net
