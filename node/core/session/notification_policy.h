#pragma once
// NotificationPolicy: which change of a session's display deserves a notice to
// the user, and its text.
//
// A notice goes out only while the app is not in the foreground, when a session
// starts waiting for a permission answer (from any other display) or finishes a
// turn (with the reply's first line as its body).
//
//   NotificationPolicy::notice("myapp", SessionDisplay::Working{},
//                              SessionDisplay::Finished{}, false, "All tests pass.")
//   // UserNotice{.title = "myapp", .body = "All tests pass."}
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/session/session_state.h"

namespace varnel::core {

// One notice shown to the user.
struct UserNotice {
  std::string title{};
  std::string body{};
  bool operator==(const UserNotice&) const = default;
};

namespace NotificationPolicy {

inline constexpr std::string_view kAwaitingPermissionBody = "승인을 기다리고 있어요";
inline constexpr std::string_view kFinishedBody = "작업을 마쳤어요";
// The longest reply preview in a finished notice, in characters.
inline constexpr std::size_t kPreviewLimit = 120;

// The notice for a change from `from` to `to`, titled with the workspace's
// name; nothing when the app is active or the change deserves none (between two
// permission counts, into idle, working or exited). Pure.
std::optional<UserNotice> notice(std::string_view workspaceName, const SessionDisplay& from,
                                 const SessionDisplay& to, bool appIsActive,
                                 std::optional<std::string_view> lastMessage);

}  // namespace NotificationPolicy
}  // namespace varnel::core
