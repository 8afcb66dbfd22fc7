#pragma once
// ScreenDisplay: whether the X display named by DISPLAY in the helpers' environment takes
// connections: ":N" (or "unix:N", with an optional ".screen") is the socket
// /tmp/.X11-unix/XN, abstract or on disk. A display on another host is taken as reachable
// (the node connects only to this PC's own sockets). No DISPLAY: not reachable.
//
// Threading contract: blocks briefly on a local connect; call off the actor.

#include <map>
#include <optional>
#include <string>

namespace varnel::kit {

struct ScreenDisplay {
  // The display number of a local DISPLAY value; none for a remote or unreadable one.
  static std::optional<int> localNumber(const std::string& display);
  static bool reachable(const std::map<std::string, std::string>& environment);
};

}  // namespace varnel::kit
