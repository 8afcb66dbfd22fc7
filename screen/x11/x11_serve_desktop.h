#pragma once
// The X11 backends of the serve loop, on $DISPLAY (or the named display).
//
// Thread safety: call on the serve loop's thread.

#include <optional>
#include <string>

#include "screen/serve.h"

namespace varnel::screen {

// Backends that cannot be opened are left out (logged): the serve loop then
// answers pings and reports the capture failure when a stream starts.
ServeDesktop x11ServeDesktop(const std::optional<std::string>& displayName, Logger& logger);

}  // namespace varnel::screen
