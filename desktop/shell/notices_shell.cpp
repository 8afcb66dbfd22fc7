/*
 * Shows, replaces and closes desktop notifications, holding one reference to each until the daemon
 * closes it, it is withdrawn or showing it fails. Both entry points call `start` first and then
 * work on the process-wide `Notices` state, where a notification sits either in `byTag` or in
 * `untagged`. `forget` and the withdraw loop take the pointer out of its container before they
 * drop the reference. Clicks arrive later from the main loop, so what they need is kept in the
 * notification's action or in the shared state.
 */
#include "desktop/shell/notices_shell.h"

#include <libnotify/notify.h>

#include <map>
#include <set>

namespace varnel::desktop {
namespace {

struct Notices {
  bool started = false;
  bool markup = false;
  std::map<std::string, NotifyNotification*> byTag;  // one reference each
  std::set<NotifyNotification*> untagged;            // held until the daemon closes them
  // One callback for all of the web app's notices: a click on an older notification runs the one
  // from the latest `showNotices` call.
  std::function<void(const std::string&)> onClick;
};

Notices& notices() {
  static Notices* state = new Notices();  // for the life of the process
  return *state;
}

// Connects to the daemon once. After a failure `started` stays false, so the next notice tries
// again. The capabilities are read only on success, and `markup` stays false unless the daemon
// lists "body-markup".
bool start() {
  Notices& state = notices();
  if (state.started) return true;
  if (!notify_init("Varnel Code")) return false;
  state.started = true;
  GList* caps = notify_get_server_caps();
  for (GList* cap = caps; cap; cap = cap->next)
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") state.markup = true;
  g_list_free_full(caps, g_free);
  return true;
}

// Drops the reference held for a notification, whichever container has it. One that is in neither
// is left alone, so the reference is never dropped twice.
void forget(NotifyNotification* notification) {
  Notices& state = notices();
  if (state.untagged.erase(notification)) {
    g_object_unref(notification);
    return;
  }
  // The map is keyed by tag, so the notification has to be searched for by value.
  for (auto it = state.byTag.begin(); it != state.byTag.end(); ++it) {
    if (it->second == notification) {
      state.byTag.erase(it);
      g_object_unref(notification);
      return;
    }
  }
}

void onClosed(NotifyNotification* notification, gpointer) { forget(notification); }

// `script` belongs to the notification's action and is only borrowed here.
void onDefault(NotifyNotification*, char*, gpointer script) {
  if (notices().onClick) notices().onClick(*static_cast<std::string*>(script));
}

}  // namespace

void showNotices(const NoticeRequest& request, bool english,
                 const std::function<void(const std::string& script)>& onClick,
                 const std::function<void(const std::string& line)>& log) {
  if (request.show.empty() && request.withdraw.empty()) return;
  if (!start()) {
    if (!request.show.empty()) log("알림을 보이지 못했어요: notify_init");
    return;
  }
  Notices& state = notices();
  // Set before anything is shown, so a click on a notification from this request finds its
  // callback.
  state.onClick = onClick;
  for (const Notice& notice : request.show) {
    std::string title = clipNoticeText(notice.title);
    std::string body = clipNoticeText(notice.body);
    // Only the body is markup to the daemon; the summary is plain text.
    if (state.markup) body = markupEscaped(body);
    NotifyNotification* notification = nullptr;
    // Showing and withdrawing both pass the tag through `noticeTag`, so they look up the same key.
    const std::optional<std::string> key =
        notice.tag ? std::optional(noticeTag(*notice.tag)) : std::nullopt;
    if (key) {
      if (auto found = state.byTag.find(*key); found != state.byTag.end()) {
        notification = found->second;
        notify_notification_update(notification, title.c_str(), body.c_str(), nullptr);
        // The reused object still carries the earlier notice's action and hints. Clearing the
        // actions also frees the old click script, so a click runs the new one.
        notify_notification_clear_actions(notification);
        notify_notification_clear_hints(notification);
      }
    }
    if (!notification) {
      notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      // Connected only on creation: a reused notification already has the handler, and a second
      // one would call `forget` twice for one closing.
      g_signal_connect(notification, "closed", G_CALLBACK(onClosed), nullptr);
      if (key)
        state.byTag[*key] = notification;
      else
        state.untagged.insert(notification);
    }
    notify_notification_set_app_name(notification, "Varnel Code");
    notify_notification_set_hint(notification, "suppress-sound",
                                 g_variant_new_boolean(!notice.sound));
    // The action owns a heap copy of the script, because the click comes after `request` is gone;
    // the last argument deletes that copy together with the action.
    notify_notification_add_action(
        notification, "default", english ? "Open" : "열기", NOTIFY_ACTION_CALLBACK(onDefault),
        new std::string(noticeClickScript(notice)),
        [](gpointer script) { delete static_cast<std::string*>(script); });
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      log(std::string("알림을 보이지 못했어요: ") + (error ? error->message : "Notify"));
      if (error) g_error_free(error);
      // This also frees the tag of a reused notification, so the next notice with that tag creates
      // a new one.
      forget(notification);
    }
  }
  // Runs after the show loop, so a tag that is in both lists ends up closed. An unknown tag is
  // skipped.
  for (const std::string& tag : request.withdraw) {
    auto found = state.byTag.find(noticeTag(tag));
    if (found == state.byTag.end()) continue;
    NotifyNotification* notification = found->second;
    // Closed here: the daemon's answer would come later, and a new notice with this tag
    // must not update the withdrawn one.
    state.byTag.erase(found);
    notify_notification_close(notification, nullptr);
    g_object_unref(notification);
  }
}

void showAppNotice(const std::string& title, const std::string& body,
                   const std::function<void()>& onClick) {
  if (!start()) return;
  Notices& state = notices();
  // The escaped temporary lives until the end of this whole statement, so its `c_str()` is valid
  // during the call.
  NotifyNotification* notification =
      notify_notification_new(title.c_str(), state.markup ? markupEscaped(body).c_str() : body.c_str(), nullptr);
  g_signal_connect(notification, "closed", G_CALLBACK(onClosed), nullptr);
  state.untagged.insert(notification);
  notify_notification_set_app_name(notification, "Varnel Code");
  // Unlike `showNotices`, the callback is copied into the action itself, so it doesn't touch
  // `state.onClick`.
  notify_notification_add_action(
      notification, "default", "Varnel Code",
      NOTIFY_ACTION_CALLBACK(+[](NotifyNotification*, char*, gpointer click) {
        (*static_cast<std::function<void()>*>(click))();
      }),
      new std::function<void()>(onClick),
      [](gpointer click) { delete static_cast<std::function<void()>*>(click); });
  if (!notify_notification_show(notification, nullptr)) forget(notification);
}

}  // namespace varnel::desktop
