/*
 * Turns a change of display into at most one notice by testing for entry into a kind of display,
 * not for being in it. The first matching check returns.
 */
#include "node/core/session/notification_policy.h"

#include "node/core/chat/message_preview.h"

namespace varnel::core::NotificationPolicy {

std::optional<UserNotice> notice(std::string_view workspaceName, const SessionDisplay& from,
                                 const SessionDisplay& to, bool appIsActive,
                                 std::optional<std::string_view> lastMessage) {
  using D = SessionDisplay;
  if (appIsActive) return std::nullopt;
  // Only the kind is compared, so a count going from 1 to 2 raises no second notice.
  if (to.is<D::AwaitingPermission>() && !from.is<D::AwaitingPermission>()) {
    return UserNotice{.title = std::string(workspaceName),
                      .body = std::string(kAwaitingPermissionBody)};
  }
  if (to.is<D::Finished>() && !from.is<D::Finished>()) {
    std::optional<std::string> preview = MessagePreview::line(lastMessage, kPreviewLimit);
    // A missing preview falls back to the fixed text.
    return UserNotice{.title = std::string(workspaceName),
                      .body = preview ? std::move(*preview) : std::string(kFinishedBody)};
  }
  return std::nullopt;
}

}  // namespace varnel::core::NotificationPolicy
