#pragma once
// permissionCard: the card clients show for one permission request an agent holds open
// (a tool call to allow, a question form, a plan to approve), built from the session's
// PendingPermission.
//
//   auto card = permissionCard(pending, "/work/app", planTexts[pending.id]);
//   card.title      // "src/a.c 파일을 만들까요?" (the tool's permission title)
//
// Plan cards ("ExitPlanMode") show the plan: the input's "plan" text, else the text read
// from its plan file (`planText`), else the empty text; their input leaves out the plan.
//
// Thread safety: a pure function; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "node/core/session/pending_permission.h"
#include "node/wire/session/wire_permission.h"

namespace varnel::kit {

wire::WirePermission permissionCard(const core::PendingPermission& permission,
                                    std::optional<std::string_view> cwd,
                                    const std::optional<std::string>& planText);

}  // namespace varnel::kit
