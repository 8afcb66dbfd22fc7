#pragma once
// PendingPermission: a permission request the agent is waiting on.
//
// Claude Code's PermissionRequest hook holds its HTTP connection open until the
// node answers. While it waits, the session keeps the request as a
// PendingPermission: publishing turns it into a permission card, the user's
// answer goes back to the held hook under `id`, and the request is removed when
// the answer is sent or the hook is gone. Two tools are answered with content
// rather than a bare allow or deny: "AskUserQuestion" (questions with options)
// and "ExitPlanMode" (a plan to approve).
//
//   auto pending = PendingPermission::create(requestID, envelope);  // none unless
//                                                                   // a permission request
//   if (pending && pending->isAnswerableQuestion()) show(pending->questions());
//
// Thread safety: plain values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"
#include "base/uuid.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/agent/user_question.h"

namespace varnel::core {

struct PendingPermission {
  // The tools whose permission request is answered with content rather than a
  // bare allow or deny.
  static constexpr std::array<std::string_view, 2> interactiveTools{"AskUserQuestion",
                                                                    "ExitPlanMode"};

  // The node's id of the held hook request; the card and the answer carry it.
  base::Uuid id{};
  // The subagent that asks; absent when the main agent asks.
  std::optional<std::string> agentID{};
  std::string toolName{};
  // The tool's input as the hook sent it.
  base::WireJSON input{};

  // The request of a PermissionRequest hook; nothing for any other event.
  static std::optional<PendingPermission> create(const base::Uuid& requestID,
                                                 const HookEnvelope& envelope);

  // The questions of an "AskUserQuestion" request; empty for other tools.
  std::vector<UserQuestion> questions() const;
  // The request carries at least one question to answer in a form.
  bool isAnswerableQuestion() const;
  // The request asks to approve a plan ("ExitPlanMode").
  bool isPlanApproval() const;
  // For a plan approval, the input's "plan" / "planFilePath" when they are
  // strings; nothing otherwise.
  std::optional<std::string> plan() const;
  std::optional<std::string> planFilePath() const;

  bool operator==(const PendingPermission&) const = default;
};

}  // namespace varnel::core
