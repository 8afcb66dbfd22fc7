/*
 * Builds the text that answers a held permission request and reads the plan file a plan approval
 * names. hookBody picks a core::HookResponse builder by two things, the decision's type and
 * whether the tool is the plan tool, and strips controls from typed text on the way. readPlan
 * works apart from it and returns nothing on failure.
 */
#include "node/kit/hooks/hook_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/text/utf8.h"
#include "node/core/agent/permission_mode.h"
#include "node/core/launch/hook_response.h"
#include "node/core/terminal/input_encoder.h"

namespace varnel::kit {

namespace {

using Decision = wire::ClientMessage::Decision;
constexpr std::string_view kPlanTool = "ExitPlanMode";

std::string deny() {
  return core::HookResponse::permission(
      core::PermissionDecision::deny(std::string(core::HookResponse::kDenialMessage)));
}

}  // namespace

std::string hookBody(const Decision& decision, const core::PendingPermission& permission) {
  const bool plan = permission.toolName == kPlanTool;
  const auto allow = [&] { return core::HookResponse::allow(permission.toolName, permission.input); };
  return std::visit(
      [&](const auto& value) -> std::string {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, Decision::Allow>) {
          return allow();
        } else if constexpr (std::is_same_v<Case, Decision::Deny>) {
          return deny();
        } else if constexpr (std::is_same_v<Case, Decision::Answers>) {
          if (plan) return allow();
          std::map<std::string, std::string> answers;
          // Only the answer is stripped of controls; the question stays the key as the client sent
          // it.
          for (const auto& [question, answer] : value.answers)
            answers[question] = core::InputEncoder::withoutControls(answer);
          // A null pointer means the input has no "questions"; an empty array then takes its
          // place.
          const base::WireJSON* questions = permission.input["questions"];
          return core::HookResponse::answer(questions ? *questions : base::WireJSON::array(),
                                            answers);
        } else if constexpr (std::is_same_v<Case, Decision::ApprovePlan>) {
          if (!plan) return allow();
          // Clients name manual approval "manual"; the agent calls it "default".
          std::optional<std::string> mode;
          // "manual" becomes "default", "acceptEdits" passes as it is, and "bypassPermissions"
          // leaves mode empty, so the plan is approved without one.
          const std::string& asked = value.mode;
          if (asked == core::PermissionModes::rawValue(core::PermissionMode::Manual))
            mode = "default";
          else if (core::PlanDecision::isApprovalMode(asked))
            mode = asked;
          return core::HookResponse::plan(core::PlanDecision::approve(std::move(mode)),
                                          permission.input);
        } else if constexpr (std::is_same_v<Case, Decision::KeepPlanning>) {
          if (!plan) return deny();
          return core::HookResponse::plan(
              core::PlanDecision::keepPlanning(core::InputEncoder::withoutControls(value.feedback)),
              permission.input);
        } else {
          return std::string(core::HookResponse::kAcknowledge);
        }
      },
      decision.value);
}

std::optional<std::string> readPlan(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; the type is
  // checked on the descriptor itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // A directory opens read-only without error, so this type check is what refuses it, as it does a
  // FIFO or a device.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(kPlanReadLimit, '\0');
  std::size_t filled = 0;
  // read may return fewer bytes than asked, so the loop goes on until the limit or the end of the
  // file.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // Bytes already read are dropped: a failed read gives no partial text.
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Cuts off the zero bytes the buffer was filled with, which would otherwise end up in the text
  // of a shorter file.
  bytes.resize(filled);
  // The limit counts bytes and may split a character; the lossy decoding deals with the broken
  // tail.
  return base::text::decodeUtf8Lossy(bytes);
}

}  // namespace varnel::kit
