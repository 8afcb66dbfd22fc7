#pragma once
// Wire builders: pure functions that turn the node's values into the records clients see.
// Here: the hello (segments and tools are chat/segment_builders, permission cards
// publish/permission_card).
//
//   auto hello = makeHello({.nodeID = id, .name = "작업실 PC", .home = "/home/me",
//                           .features = node.helloFeatures()});
//   hello.models.size()    // 5: default, fable, opus, sonnet, haiku
//
// Thread safety: pure functions; any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/wire/state/wire_hello.h"

namespace varnel::kit {

struct HelloFacts {
  base::Uuid nodeID;
  std::string name;
  std::string home;
  std::vector<std::string> roots;
  std::optional<std::vector<std::string>> features;
  // The model catalogue's entries; empty gives an empty `modelCatalog`.
  std::vector<wire::WireModel> catalog;
};

// The hello before the connecting client's own flags (viaPeer, onThisPC, terminalFont,
// guest), which the caller sets: this node's os, version and protocol, the five models, the
// five selectable permission modes (never "dontAsk") and the six effort levels.
wire::WireHello makeHello(HelloFacts facts);

}  // namespace varnel::kit
