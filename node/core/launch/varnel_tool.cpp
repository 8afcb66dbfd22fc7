#include "node/core/launch/varnel_tool.h"

#include <algorithm>

namespace varnel::core::VarnelTool {

bool isAskFirst(std::string_view name) {
  return std::find(kAskFirst.begin(), kAskFirst.end(), name) != kAskFirst.end();
}

bool isTool(std::string_view name) {
  return std::find(kAll.begin(), kAll.end(), name) != kAll.end();
}

std::string qualified(std::string_view name) {
  std::string out(kQualifiedPrefix);
  out += name;
  return out;
}

}  // namespace varnel::core::VarnelTool
