#pragma once
// ImportCommand: `varnel-node import <workspaces.json>`. Reads a workspace list kept
// elsewhere, sends it to the running node's import route with the admin secret, and says
// what was imported. The secret goes only to a listener that belongs to this account, as
// `pair` does: another user's program on the port would otherwise receive the key to this
// node.
//
//   auto said = ImportCommand::run(line.arguments(), dataDir, given port);
//   if (said.isOk()) print(said.value()); else fail(said.error().text);
//
// Thread safety: blocking (file reads, one loopback request); call from the command's
// main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnel::kit {

struct ImportFailure {
  std::string text;  // one Korean line
  bool operator==(const ImportFailure&) const = default;
};

namespace ImportCommand {

// The import: `arguments` is the whole argument list (the command word first); `port` the
// given one, else the one in run.json, else 7780. The lines to print, or the failure.
base::Result<std::string, ImportFailure> run(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& dataDirectory,
                                             std::optional<std::uint16_t> port);

// What the node's answer of the route says, as printed lines; a failure for an answer
// that is not a 200 with the three counts.
base::Result<std::string, ImportFailure> answer(int status, const std::string& body);

}  // namespace ImportCommand
}  // namespace varnel::kit
