#pragma once
// NodeInfo: the constant facts the node reports about itself (program version, client
// protocol version, operating system).
//
// Thread safety: constants.

#include <string_view>

namespace varnel::platform::NodeInfo {

inline constexpr std::string_view version = "1.30.0";
inline constexpr int protocolVersion = 1;
inline constexpr std::string_view os = "Linux";

// "varnel-node 1.30.0 (Linux, protocol 1)": the `version` command's line.
std::string_view versionLine();

}  // namespace varnel::platform::NodeInfo
