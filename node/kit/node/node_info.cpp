/*
 * Supplies the fixed line that states the program's version, platform and protocol.
 */
#include "node/kit/node/node_info.h"

namespace varnel::kit::NodeInfo {

std::string_view versionLine() { return "varnel-node 1.30.0 (Linux, protocol 1)"; }

}  // namespace varnel::kit::NodeInfo
