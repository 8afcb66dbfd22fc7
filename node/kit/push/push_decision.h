#pragma once
// PushWatch and PushDecision: which phone pushes a new owner state makes, and who gets each.
//
// PushWatch compares each owner state with the one before (a SessionWatch on the machine
// "local") and numbers the pushes it makes; a session seen for the first time announces
// nothing. PushDecision runs once for every owner state the notice book takes: while the
// setting is on and a sign-in is remembered it takes the watch's pushes, fills in their
// notice ids and recipients, drops the muted and the unheard ones, lets the notice book route
// the rest (now, skipped because a screen shows it, or held for the delay) and hands those to
// send to the queue. Switching the setting or the sign-in off forgets the baseline; switching
// back on starts a new one from the state the owner clients already have.
//
//   PushDecision decision({.log = log, .enqueue = [push](auto events) { push->enqueue(events); },
//                          .recipients = noShares});
//   decision.watch(state, created, guestOnly, book, facts);
//
// Every line of its log is INFO and names a push by its label (push_body.h), never by its
// title or folder.
//
// Thread safety: affine to the node actor; a plain object without threads or I/O.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/date.h"
#include "node/kit/settings/notice_book.h"
#include "node/wire/state/session_watch.h"
#include "node/wire/state/wire_notice.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/vocabulary/wire_share.h"
#include "platform/instance/log_lines.h"

namespace varnel::kit {

struct PushWatch {
  wire::SessionWatch watch;
  std::int64_t sequence = 0;  // the number of the last push made; it only grows

  // The pushes of the changes since the last state (none for the first).
  std::vector<PushEvent> update(const wire::WireState& state);
  // A turn end a share guest was watching, as a push of its session; none when the state
  // does not list the session.
  std::optional<PushEvent> finished(const wire::WireNotice& notice, const wire::WireState& state);
};

class PushDecision {
 public:
  // Who shares a session, as the decision asks: each entry's account (lower case) and
  // role, whether that guest hears notices of a kind, whether the guest saw a notice.
  struct ShareEntry {
    std::string account;
    wire::WireShareRole role = wire::WireShareRole::Read;
    bool hears = false;  // the guest gets notices of this push's kind for this session
    std::set<std::string> seen;  // the notice ids this guest has seen
  };

  struct Services {
    platform::LogLines log;
    // Hands the pushes to send to the queue; must not wait.
    std::function<void(std::vector<PushEvent>)> enqueue;
    // The share entries of a session for a push, in the book's order; empty when the
    // session is not shared. An entry without an active share (a paused one) is listed
    // without `hears`: the session is shared, but that guest is not told.
    std::function<std::vector<ShareEntry>(const PushEvent&)> shares;
  };

  // What the node knows at the moment of one state.
  struct Facts {
    bool notificationsOn = false;
    bool delayWhenActive = false;
    // An owner client reports that its user is present (and has spoken within 50 s).
    bool ownerAttentive = false;
    std::vector<std::string> muted;  // the owner's muted session keys
    double pushDelay = 30;
    base::Date now;
  };

  static constexpr std::string_view kSettingOff = "설정 꺼짐";
  static constexpr std::string_view kNoSignIn = "기억한 계정 로그인 없음";

  explicit PushDecision(Services services) : services_(std::move(services)) {}

  // One owner state with the notices the book created for it and those created for share
  // guests only.
  void watch(const wire::WireState& state, const std::vector<wire::WireNotice>& created,
             const std::vector<wire::WireNotice>& guestOnly, NoticeBook& book, const Facts& facts);
  // The recipients of a push: none for an unshared (or outside) session; else the owner
  // (unless muted) and each guest who hears it and has not seen its notice. May be empty.
  std::optional<std::vector<PushRecipient>> recipients(const PushEvent& event,
                                                       const std::vector<std::string>& muted) const;
  // The setting or the sign-in changed: a new baseline from `sent`, the state the owner
  // clients have (when pushes are on now).
  void changed(const std::optional<wire::WireState>& sent, bool notificationsOn);
  // Whether a sign-in is remembered. Returns true when that changed (call `changed` then).
  bool setSignedIn(bool signedIn);
  bool signedIn() const { return signedIn_; }
  bool seeded() const { return seeded_; }

 private:
  Services services_;
  PushWatch baseline_;
  bool seeded_ = false;
  bool signedIn_ = false;
};

}  // namespace varnel::kit
