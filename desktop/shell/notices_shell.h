#pragma once
// The web app's notices as desktop notifications (libnotify, the session's notification
// daemon). A notice's tag maps to the notification shown for it, so a later notice with the
// same tag replaces it and a dismissal closes it; the daemon itself knows no tags. The
// default action (a click) runs `onClick` with the notice's script. Texts are clipped, and
// the body escaped when the daemon renders markup (the summary is plain text to it).
//
// Threading contract: UI thread only (libnotify's signals arrive on its main loop).

#include <functional>
#include <string>

#include "desktop/requests/notices.h"

namespace varnel::desktop {

// `log`: the app.log line of a notification that could not be shown.
void showNotices(const NoticeRequest& request, bool english,
                 const std::function<void(const std::string& script)>& onClick,
                 const std::function<void(const std::string& line)>& log);

// One notification of the app's own (the update's): a click runs `onClick`.
void showAppNotice(const std::string& title, const std::string& body,
                   const std::function<void()>& onClick);

}  // namespace varnel::desktop
