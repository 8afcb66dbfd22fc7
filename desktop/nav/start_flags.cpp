/*
 * Folds the arguments into two flags by exact comparison; repeats change nothing and both flags
 * can be set together.
 */
#include "desktop/nav/start_flags.h"

namespace varnel::desktop {

StartFlags readStartFlags(const std::vector<std::string>& arguments) {
  StartFlags flags;
  for (const std::string& argument : arguments) {
    if (argument == "--quit") flags.quit = true;
    if (argument == "--background") flags.background = true;
  }
  return flags;
}

}  // namespace varnel::desktop
