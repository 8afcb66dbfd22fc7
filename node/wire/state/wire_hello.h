#pragma once
// WireHello: what a node tells a client about itself right after the client has
// authenticated (the server message "hello"): identity, program and protocol
// versions, the folders it shows, the choices offered for new sessions, the
// features it supports, how the client reaches it and, for a share guest, who the
// guest is. WireChoice and WireModel are the elements of its lists.
//
//   WireHello hello{.nodeID = id, .name = "작업실 PC", .os = "Linux", .version = "1.30.0",
//                   .protocolVersion = 1, .home = "/home/me", ...};
//   hello.supports(WireFeature::thoughtSegments)   // false unless listed
//
// The flags `viaPeer` and `onThisPC` are written only when present; the node sets
// them to true or leaves them out, never false. A missing required member (the
// first ten fields) fails the record and the "hello" message carrying it.
//
// Thread safety: plain values; the functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/vocabulary/wire_share.h"
#include "node/wire/state/wire_terminal_font.h"

namespace varnel::wire {

// One choice a client may offer: a model, a permission mode or an effort level.
struct WireChoice {
  std::string value{};  // what the client sends back when it picks the choice
  std::string title{};
  std::optional<std::string> detail{};
  std::optional<std::string> command{};  // the agent command that selects it
  bool operator==(const WireChoice&) const = default;
};

// One entry of the model catalogue.
struct WireModel {
  std::string id{};
  std::string title{};
  std::optional<std::string> detail{};
  std::string group{};  // "default", "latest" or "version"
  bool operator==(const WireModel&) const = default;
};

struct WireHello {
  base::Uuid nodeID{};
  std::string name{};
  std::string os{};
  std::string version{};
  std::int64_t protocolVersion = 0;
  std::string home{};                // empty for a share guest
  std::vector<std::string> roots{};  // empty for a share guest
  std::vector<WireChoice> models{};
  std::vector<WireChoice> permissionModes{};
  std::vector<WireChoice> efforts{};
  std::optional<std::vector<std::string>> features{};
  std::optional<bool> viaPeer{};   // came in through the device network
  std::optional<bool> onThisPC{};  // the client runs on the node's own PC
  std::optional<WireTerminalFont> terminalFont{};
  std::optional<std::vector<WireModel>> modelCatalog{};
  std::optional<WireGuest> guest{};  // only on a share guest's connection

  // True when `features` is present and lists `feature` exactly.
  bool supports(std::string_view feature) const;

  bool operator==(const WireHello&) const = default;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireChoice& out);
base::WireJSON wireEncode(const WireChoice& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireModel& out);
base::WireJSON wireEncode(const WireModel& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireHello& out);
base::WireJSON wireEncode(const WireHello& value, const base::CodingOptions& options);

}  // namespace varnel::wire
