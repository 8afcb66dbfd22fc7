#pragma once
// NodeNotices: the node's side of the notice book: it answers the book's questions from
// the mutes, runs the book once a second, takes "seen" from clients, closes the notices
// of muted sessions, logs why each owner notice ended, and hands released pushes and
// "clear this phone notice" requests to the push subsystem.
//
//   NodeNotices notices(nodeId, NoticeTiming{}, log, push);
//   auto raised = notices.update(state, now, mutes, isShared, isWatched);
//   if (notices.tick(now, watchedSessions, pushState)) markStateAndPublish();
//
// The node keeps no shares, so which guest hears what is not decided here: `shared` is a
// question the node answers.
//
// Thread safety: affine to the node actor. The push hand-off must not block: it starts
// its own work (the node does not wait for pushes).

#include <set>
#include <string>
#include <vector>

#include "platform/instance/log_lines.h"
#include "node/kit/settings/notice_book.h"
#include "node/kit/settings/session_mutes.h"

namespace varnel::kit {

// The push subsystem as the notices need it.
class PushHandOff {
 public:
  virtual ~PushHandOff() = default;
  // Sends held pushes that fell due, in sequence order.
  virtual void enqueue(std::vector<PushEvent> events) = 0;
  // Asks the hosted service to clear the phone notice of a notice the owner saw.
  virtual void sendPushSeen(const base::Uuid& node, const std::string& id) = 0;
};

// Where a "seen" came from.
enum class SeenBy { ThisPC, OtherPC };

// Whether pushes may go out now: the setting, and a usable sign-in.
struct PushState {
  bool notificationsOn = false;
  bool signedIn = false;
  bool canPush() const { return notificationsOn && signedIn; }
};

class NodeNotices {
 public:
  // Why an owner notice ended (written to the log only).
  static constexpr std::string_view kPassed = "지나감";
  static constexpr std::string_view kWatched = "그 세션을 봄";
  static constexpr std::string_view kSeenHere = "화면이 확인함";
  static constexpr std::string_view kSeenElsewhere = "다른 기기 화면이 확인함";
  static constexpr std::string_view kMuted = "알림을 끔";

  NodeNotices(base::Uuid node, NoticeTiming timing, platform::LogLines log, PushHandOff& push);

  const NoticeBook& book() const { return book_; }
  NoticeBook& book() { return book_; }
  const NoticeTiming& timing() const { return timing_; }

  struct Raised {
    std::vector<wire::WireNotice> created;
    std::vector<wire::WireNotice> guestOnly;
  };
  // A new owner state (called only when it differs from the last one noticed).
  Raised update(const wire::WireState& state, base::Date now, const SessionMutes& mutes,
                const NoticeBook::SessionQuestion& shared,
                const NoticeBook::SessionQuestion& watched, PushState push);
  // Once a second; true when the owner state must be published again.
  bool tick(base::Date now, const std::set<base::Uuid>& watched, PushState push);
  // An owner client marked a notice seen; true when it was open (publish then).
  bool seen(const std::string& id, SeenBy by, base::Date now, PushState push);
  // After the owner muted a session: its open notice (and any muted one's) ends.
  void closeMuted(const SessionMutes& mutes, base::Date now, PushState push);

 private:
  void afterSeen(const NoticeBook::Seen& seen, std::string_view reason, PushState push);

  const base::Uuid node_;
  const NoticeTiming timing_;
  const platform::LogLines log_;
  PushHandOff& push_;
  NoticeBook book_;
};

}  // namespace varnel::kit
