#pragma once
// NoticeBook: the node's memory of the notices it raised about its own sessions (a
// turn finished, a permission answer is awaited, the agent exited). It turns successive
// owner states into new notices, decides when a notice is over, keeps the notices share
// guests may still see, remembers which notices were seen and which were pushed to the
// owner's devices, and splits the push events of one state change into those to send
// now, to skip, and to hold back for a while.
//
//   NoticeBook book;
//   auto result = book.update(state, nodeId, now, muted, shared, watched);
//   auto routed = book.route(events, result.created, timing.pushDelay, now);
//   auto ticked = book.tick(now, watchedSessions, timing.keepSeen);   // once a second
//
// A plain value without threads, I/O or a clock of its own (every call takes `now`);
// not persisted, so a node starts with an empty book and numbers notices from 1 again.
//
// Thread safety: a plain value; its owner (the node actor) calls it from one place.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/wire/vocabulary/wire_share.h"
#include "node/wire/state/wire_notice.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/state/session_watch.h"

namespace varnel::kit {

struct NoticeTiming {
  double pushDelay = 30;  // an owner push held back when the caller asks for a delay
  double dwell = 1;       // focus time before a client counts as watching a session
  double keepSeen = 600;  // how long seen ids and ended guest notices are kept
  bool operator==(const NoticeTiming&) const = default;
};

// Who a push goes to: the owner (neither account nor role) or a share guest.
struct PushRecipient {
  std::optional<std::string> account;
  std::optional<wire::WireShareRole> role;
  bool isOwner() const { return !account && !role; }
  bool operator==(const PushRecipient&) const = default;
};

// One push about a notice of this node, as the push watch builds it.
struct PushEvent {
  base::Uuid node;
  wire::WireNotice::Kind kind = wire::WireNotice::Kind::Finished;  // never Shared
  base::Uuid session;
  bool external = false;
  std::string title;
  std::optional<std::string> folder;
  std::string pc;
  std::int64_t sequence = 0;
  std::optional<std::string> id;  // the notice's id, filled in by route
  std::optional<std::vector<PushRecipient>> recipients;  // absent: the owner alone
  bool operator==(const PushEvent&) const = default;
};

class NoticeBook {
 public:
  // What marking one owner notice seen found out.
  struct Seen {
    std::string id;
    bool pushed = false;   // its push went out: the owner's devices should clear it
    bool delayed = false;  // a held-back push for it was dropped
    bool operator==(const Seen&) const = default;
  };

  struct Updated {
    std::vector<wire::WireNotice> created;    // raised now (also the guest-only ones)
    std::vector<Seen> seen;                   // owner notices that ended now
    std::vector<wire::WireNotice> guestOnly;  // raised for share guests alone
  };
  struct Ticked {
    std::vector<Seen> seen;
    std::vector<PushEvent> due;  // held pushes released now, by sequence
    bool changed = false;        // the owner state must be published again
  };
  struct Routed {
    std::vector<PushEvent> send;
    std::vector<PushEvent> skipped;
    std::vector<PushEvent> held;
  };

  // The caller's answers about one session: did the owner mute it (given whether it
  // is an outside session), has it any share entry, does an owner client watch it.
  using MutedQuestion = std::function<bool(const base::Uuid&, bool external)>;
  using SessionQuestion = std::function<bool(const base::Uuid&)>;

  // Takes a new owner state; see the .cpp for the steps.
  Updated update(const wire::WireState& state, const base::Uuid& node, base::Date now,
                 const MutedQuestion& muted, const SessionQuestion& shared,
                 const SessionQuestion& watched);
  // The owner saw the open notice of that id; nothing when none is open.
  std::optional<Seen> markSeen(const std::string& id, base::Date now);
  // Once a second: notices of watched sessions are seen, held pushes fall due, old
  // seen ids and ended guest notices are dropped.
  Ticked tick(base::Date now, const std::set<base::Uuid>& watched, double keepSeen);
  // Makes the notice the guests' notice of its session (the older one ends).
  void keepForGuests(const wire::WireNotice& notice, base::Date now);
  // Splits the push events of one owner state change. `delay` (seconds) holds the
  // owner's pushes back; guests are never skipped or held here.
  Routed route(std::vector<PushEvent> events, const std::vector<wire::WireNotice>& created,
               std::optional<double> delay, base::Date now);
  // A finish of a shared session that the owner saw before any state showed it.
  void noteViewedFinish(const base::Uuid& session) { viewedFinishes_.insert(session); }

  // The notice a push event is about: same session and kind (never a shared notice).
  static std::optional<wire::WireNotice> notice(const PushEvent& event,
                                                const std::vector<wire::WireNotice>& notices);
  // Whether the condition the notice announced is over in `state`.
  static bool passed(const wire::WireNotice& notice, const wire::WireState& state);

  // The open notices by `at`, then id; nothing when none.
  std::optional<std::vector<wire::WireNotice>> wireNotices() const;
  // The seen ids by the time they were marked, then id; nothing when none.
  std::optional<std::vector<std::string>> wireSeen() const;

  const std::map<base::Uuid, wire::WireNotice>& open() const { return open_; }
  const std::map<base::Uuid, wire::WireNotice>& live() const { return live_; }
  const std::map<std::string, base::Date>& seen() const { return seen_; }
  const std::set<std::string>& pushed() const { return pushed_; }
  struct Ended {
    wire::WireNotice notice;
    base::Date at;
  };
  const std::map<std::string, Ended>& ended() const { return ended_; }
  std::int64_t sequence() const { return sequence_; }

 private:
  struct Delayed {
    PushEvent event;
    base::Date due;
  };

  wire::WireNotice make(const wire::SessionWatch::Event& event, const wire::WireState& state,
                        const base::Uuid& node, base::Date now);
  void endLive(const base::Uuid& session, base::Date now);

  wire::SessionWatch watch_;
  std::int64_t sequence_ = 0;
  std::map<base::Uuid, wire::WireNotice> open_;
  std::map<std::string, base::Date> seen_;
  std::set<std::string> pushed_;
  std::map<std::string, Delayed> delayed_;
  std::map<base::Uuid, wire::WireNotice> live_;
  std::map<std::string, Ended> ended_;
  std::set<base::Uuid> viewedFinishes_;
};

}  // namespace varnel::kit
