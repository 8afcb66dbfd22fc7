#pragma once
// ShareGateSummary: the one-line Korean summary of a node tool call that a shared
// session's agent makes towards another PC, from which the session's owner
// decides whether to let it through.
//
//   ShareGateSummary::text("mcp__varnel__varnel_run", {{"command", " dir "}}, std::nullopt)
//   // "다른 PC에서 실행: dir"
//
// Thread safety: pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"

namespace varnel::core::ShareGateSummary {

inline constexpr std::string_view kUnknownMachine = "다른 PC";

// `arguments` is the call's argument object; `machine` the display name of the
// PC the call is aimed at.
std::string text(std::string_view tool, const base::WireJSON& arguments,
                 const std::optional<std::string>& machine);

}  // namespace varnel::core::ShareGateSummary
