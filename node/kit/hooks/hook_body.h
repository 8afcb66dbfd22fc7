#pragma once
// The answers the node gives the agent on a held permission request, and the plan file a
// plan approval names.
//
//   hookBody(Decision{Decision::Deny{}}, pending)
//   // {"hookSpecificOutput":{"decision":{"behavior":"deny","message":"사용자가 ..."},...}}
//
// By the decision and the tool ("ExitPlanMode" exact):
//   allow         ExitPlanMode: the plan approved without a mode; AskUserQuestion: allowed
//                 with its input passed back; any other tool: a plain allow
//   deny          deny with the node's denial message
//   answers       ExitPlanMode: as allow; else the input's "questions" (an empty array when
//                 absent) and the chosen answers
//   approvePlan   ExitPlanMode: approved, with the mode when it is one an approval may set
//                 ("acceptEdits", "default"), else without; any other tool: as allow
//   keepPlanning  ExitPlanMode: keep planning with the feedback; any other tool: deny
//   terminal      an empty body (the agent asks in its terminal)
// Free text a person typed (answers, feedback) keeps tab and line feed and loses every
// other C0 and C1 control and DEL.
//
// Thread safety: pure functions, except readPlan (file I/O, blocking: run it on the pool).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "node/core/session/pending_permission.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

inline constexpr std::size_t kPlanReadLimit = 524288;  // 512 KiB

std::string hookBody(const wire::ClientMessage::Decision& decision,
                     const core::PendingPermission& permission);

// The text of a plan file: at most its first 512 KiB, as UTF-8 with invalid sequences
// replaced. Nothing when the path names no regular file or cannot be read. The file is
// opened non-blocking and checked on the open descriptor, so a FIFO or a device never
// hangs the reader and a file swapped in after a check is not read. Blocks on file I/O.
std::optional<std::string> readPlan(const std::filesystem::path& path);

}  // namespace varnel::kit
