#pragma once
// Finding a forwarded port by what a person typed: a whole id, a local port number, or the
// first four or more characters of an id (any case). Shared by the admin close route and
// the `varnel-node port` command line, which print the short id (the first eight
// characters of the id, lower case).
//
//   auto found = findPort("13389", ports);   // the port on 127.0.0.1:13389, or a Korean failure
//
// Thread safety: pure functions.

#include <string>
#include <vector>

#include "base/result.h"
#include "node/wire/net/wire_port.h"

namespace varnel::kit {

struct PortFindFailure {
  std::string message;
  bool operator==(const PortFindFailure&) const = default;
};

base::Result<wire::WirePort, PortFindFailure> findPort(const std::string& key,
                                                       const std::vector<wire::WirePort>& ports);
std::string shortPortID(const wire::WirePort& port);

}  // namespace varnel::kit
