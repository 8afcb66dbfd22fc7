/*
 * One fixed literal: it must change together with the header's constants.
 */
#include "platform/instance/node_info.h"

namespace varnel::platform::NodeInfo {

std::string_view versionLine() { return "varnel-node 1.30.0 (Linux, protocol 1)"; }

}  // namespace varnel::platform::NodeInfo
