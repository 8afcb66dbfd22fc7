#pragma once
// The update's texts in the UI language (app.log lines stay Korean): the tray's offer and
// tooltip, the notification, the banner of the main window's page and its script, the
// install's status lines, the dialog that asks before an install, the failure alert.
//
// Threading contract: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::desktop {

// "가" after a last digit 2, 4, 5 or 9; "이" after any other digit or without digits.
std::string_view versionParticle(std::string_view version);

namespace update_texts {
std::string trayItem(bool english, std::string_view version);
std::string trayTooltip(bool english, std::string_view version);
std::string noticeTitle(bool english);
std::string noticeBody(bool english, std::string_view version);
std::string offer(bool english, std::string_view version);
// The offer while an install waits for `busy` working sessions (0: it installs shortly).
std::string waitingOffer(bool english, std::string_view version, std::int64_t busy);
std::string downloading(bool english);
std::string downloaded(bool english, unsigned percent);
std::string installing(bool english);
std::string failed(bool english, std::string_view error);
// The dialog before an install: its question, with the working sessions when there are any.
std::string question(bool english, std::string_view version, std::int64_t busy);
}  // namespace update_texts

// The script that shows or updates the banner: the offer with its "Update now" button, the
// offer with the wait's clause and "Install now" while an install waits for working
// sessions, or a status line without a button while an install runs.
std::string updateBannerScript(bool english, std::string_view version,
                               const std::optional<std::string>& progress,
                               std::optional<std::int64_t> waiting);

}  // namespace varnel::desktop
