#pragma once
// The feature names a node's hello announces: the wire's list in hello order for the node's
// conditions, without the names the node hides. A node hides the names whose subsystems its
// build does not serve, so a client never offers what the node cannot do.
//
//   helloFeatureList({}, featuresNotServed())   // {"shells", "agentChat", ...}
//
// Thread safety: pure functions; any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

// Every hello name (under any conditions) that the node does not serve.
std::set<std::string, std::less<>> featuresNotServed();

std::vector<std::string> helloFeatureList(const wire::WireFeature::Conditions& conditions,
                                          const std::set<std::string, std::less<>>& hidden);

}  // namespace varnel::kit
