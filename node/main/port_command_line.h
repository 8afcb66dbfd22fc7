#pragma once
// PortCommandLine: `varnel-node port open|list|close`, forwarded ports from a console. Each
// is one request to the running node's admin port routes over the loopback (AdminCall: the
// port from --port, else run.json, else 7780; the admin secret only to a listener of this
// account), and the text the answer becomes.
//
//   auto said = PortCommandLine::run({"port", "open", "desk", "3000", "--label", "web"}, dataDir, given);
//   if (said.isOk()) print(said.value()); else fail(said.error().message);
//
// Options may stand anywhere: every argument beginning with "--" takes the next one as its
// value, so "port open desk --label 3000" has no port.
//
// Thread safety: no state. `run` blocks (file reads, /proc, one request, 30 s a wait);
// `describe` and `positional` are pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/result.h"
#include "node/wire/net/wire_port.h"

namespace varnel::kit {

namespace PortCommandLine {

inline constexpr std::string_view kUsage =
    "사용법: varnel-node port open <기기 이름|ID> <포트> [--label 이름] | port list | port close <id|로컬 포트>";

struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};

base::Result<std::string, Failure> run(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& dataDirectory,
                                       std::optional<std::uint16_t> port);
// The arguments after the command word that are neither an option nor an option's value.
std::vector<std::string> positional(const std::vector<std::string>& arguments);
// The listing's text at `now`.
std::string describe(const std::vector<wire::WirePort>& ports, base::Date now);

}  // namespace PortCommandLine
}  // namespace varnel::kit
