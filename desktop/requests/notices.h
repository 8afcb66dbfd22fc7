#pragma once
// The web app's notices: it navigates to https://varnel-notify.invalid/show?n=[...]&d=[...]
// or /dismiss?d=[...] and the app shows them as desktop notifications (libnotify) or
// withdraws them by their tags. A click brings the main window up and runs the notice's
// script in its page (`window.varnelOpenNotice` with the session it is about).
//
//   auto request = noticeRequest("/show", R"(n=[{"machine":"m","session":"s",...}])");
//   for (const Notice& notice : request->show) ...;   // at most four
//
// Threading contract: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::desktop {

struct Notice {
  std::string machine;
  std::string session;
  bool external = false;
  std::string title;  // as the page gave it (see clipNoticeText)
  std::string body;
  bool sound = false;
  std::optional<std::string> id;
  std::optional<std::string> tag;  // an empty tag is a tag
  bool operator==(const Notice&) const = default;
};

struct NoticeRequest {
  std::vector<Notice> show;           // the first four of a valid `n`
  std::vector<std::string> withdraw;  // the tags of `d`: no empty ones, at most 50
  bool operator==(const NoticeRequest&) const = default;
};

// The request of a navigation to the notice host: `path` must be exactly "/show" or
// "/dismiss"; `query` is the raw query (form-decoded here, first occurrence of a key counts).
// A show request whose `n` is missing or invalid (one invalid element spoils the list) shows
// nothing; a `d` that is not an array of strings withdraws nothing.
std::optional<NoticeRequest> noticeRequest(std::string_view path, std::string_view query);

// Trimmed of Unicode white space; over 240 characters it keeps 240 and adds "…".
std::string clipNoticeText(std::string_view text);
// The 64-bit FNV-1a hash of the tag's bytes as 16 lowercase hex digits: the key by which a
// later notice with the same tag replaces, and a dismissal withdraws, the earlier one.
std::string noticeTag(std::string_view tag);
// The text with &, <, >, " and ' written as entities, for daemons that read markup.
std::string markupEscaped(std::string_view text);
// What a click runs in the main window's page:
// window.varnelOpenNotice && window.varnelOpenNotice({"external":false,"machine":..,"session":..})
std::string noticeClickScript(const Notice& notice);

}  // namespace varnel::desktop
