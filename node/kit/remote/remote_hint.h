#pragma once
// The system-prompt addition of a hosted agent: on which PC it runs, which other PCs the
// device network lists, and how to use the cross-machine tools it is offered. A session
// another PC opened is told who opened it and how to report back instead.
//
//   remoteHint({.net = net, .nodeName = "책상 PC", .os = "Linux", .tools = names});
//   // "Varnel Code: this Claude Code session runs on the PC \"책상 PC\" (Linux). ..."
//
// The guidance names only offered tools: each of its sentences stands for the tools it
// names, and a sentence whose tools are not all offered is left out.
//
// Thread safety: pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/workspace/workspace_list.h"
#include "node/wire/net/wire_net.h"

namespace varnel::kit {

// The views are read during the call only, but must outlive it: a temporary string bound
// to one is gone before remoteHint reads it.
struct HintInputs {
  const wire::WireNet& net;
  std::string_view nodeName;
  std::string_view os;  // this PC's operating system word
  // Who opened the session from another PC; none for a session of this PC.
  std::optional<core::SessionOrigin> openedBy = std::nullopt;
  // The folder of the session's workspace, when it is listed.
  std::optional<std::string> folder = std::nullopt;
  std::string_view home = {};
  // The tools the session is offered.
  std::vector<std::string_view> tools = {};
};

std::optional<std::string> remoteHint(const HintInputs& inputs);

}  // namespace varnel::kit
