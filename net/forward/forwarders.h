#pragma once
// The WSL forwarders: `hook-forward`, `status-forward` and `mcp-forward` carry what an
// agent writes on standard input to a node route on this machine's loopback and hand the
// answer back on standard output in the form the agent expects.
//
//   int code = runForward("hook-forward", {"http://127.0.0.1:7780/hook/x"}, std::cin, io, token);
//
// Only http://127.0.0.1:<port>/… or http://localhost:<port>/… targets are taken. With a
// token, every request carries it in X-Varnel-Token.
//
// Thread safety: `mcp-forward` runs one thread per input line; every output line is one
// write under one lock, and nothing is written once the forwarder has closed.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/reporter.h"

namespace varnel::net {

struct ForwardTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query as written
  bool operator==(const ForwardTarget&) const = default;
};
base::Result<ForwardTarget, std::string> forwardTarget(const std::vector<std::string>& arguments);

// The -32000 replies owed for the requests in a line that could not be forwarded (nothing
// for notifications and undecodable lines).
std::optional<std::string> unreachableReplies(const std::string& line, const std::string& error);

// The data of each event of a server-sent event stream, in order.
std::vector<std::string> eventData(const std::string& stream);

int runForward(const std::string& word, const std::vector<std::string>& arguments,
               std::istream& input, const NetIO& io, const std::string& token,
               double mcpDrainSeconds = 2);

}  // namespace varnel::net
