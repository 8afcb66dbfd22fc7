#pragma once
// PowerInfo: what a node tells other PCs about its own power side at GET /api/power/info:
// its LAN interfaces as its power side last read them, from which peers learn how to wake
// it. The key "lan" is required when decoding.
//
//   auto info = base::decodeJson<PowerInfo>(body, {});
//
// Thread safety: a plain value; the coding functions are pure.

#include <vector>

#include "base/json/coding.h"
#include "node/wire/net/wire_lan.h"

namespace varnel::wire {

struct PowerInfo {
  std::vector<WireLAN> lan{};

  bool operator==(const PowerInfo&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, PowerInfo& out);
base::WireJSON wireEncode(const PowerInfo& value, const base::CodingOptions& options);

}  // namespace varnel::wire
