#pragma once
// The desktop program's two flags: an argument counts only when it equals "--quit" or
// "--background" as a whole, at any position; every other argument is ignored.
//
// Threading contract: pure.

#include <string>
#include <vector>

namespace varnel::desktop {

struct StartFlags {
  bool quit = false;
  bool background = false;
  bool operator==(const StartFlags&) const = default;
};
StartFlags readStartFlags(const std::vector<std::string>& arguments);

}  // namespace varnel::desktop
