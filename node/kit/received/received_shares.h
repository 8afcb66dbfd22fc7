#pragma once
// ReceivedShares: the sessions other accounts share with this node's account, as the hosted
// service last listed them, the notices of newly received ones, the seen marks of closed
// notices, and what the network helper was last handed (the owner nodes its passes reach,
// when, under which window generation) and told back (which of those nodes are online).
// A plain value: the received desk holds the one instance on the node's actor and calls the
// operations below; nothing here does I/O.
//
//   auto opened = store.receive(rows, now, muted);   // notices of shares new since the last list
//   store.markSeen("share/" + id, now);              // closed: its id listed by wireSeen
//   state.received = store.wire();                   // rows with their live online mark
//
// Notices: a share raises one when it first shows up active in a list after the first list
// since start or since the store was cleared, unless its session is muted; the notice closes
// when the share leaves the list, when a client reports it seen, or when its session is muted.
// Seen marks are kept until they are `keep` seconds old.
//
// Thread safety: a plain value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/net/window_queries.h"
#include "node/wire/state/wire_notice.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::kit {

struct ReceivedShares {
  // Fixed intervals of the refresh.
  struct Timing {
    // While a client is connected directly; also the least time between two reactions to
    // a refused pass.
    std::chrono::seconds poll{60};
    std::chrono::seconds idle{1800};      // while no client is connected directly
    std::chrono::seconds passRenew{21600};  // passes older than this are fetched again
    bool operator==(const Timing&) const = default;
  };
  static constexpr std::string_view kNoticePrefix = "share/";

  std::vector<wire::WireReceivedShare> rows;  // the service's order; `online` always false here
  std::set<std::string> passNodes;             // lower-case owner nodes last handed over
  std::optional<base::Clock::SteadyTime> passesAt;
  // The earliest expiry (seconds since 1970) of the passes the helper last said it holds;
  // none when none of them expires.
  std::optional<std::int64_t> passesExpire;
  std::optional<base::Clock::SteadyTime> refreshedAt;
  std::map<std::string, bool> online;  // by lower-case node id, as the helper last said
  std::optional<std::string> account;  // lower-case e-mail the rows belong to
  std::optional<std::int64_t> passGeneration;
  // Lower-case ids of the last successful list; none before the first one.
  std::optional<std::set<std::string>> known;
  std::map<std::string, wire::WireNotice> notices;  // open notices by id
  std::map<std::string, base::Date> seen;           // closed notice ids, when closed
  std::optional<std::string> failure;               // the last failed list's message

  bool operator==(const ReceivedShares&) const = default;

  // "share/" + the id in lower case.
  static std::string noticeID(std::string_view shareID);

  // A fresh list: rows replaced, notices of shares no longer listed closed, notices opened
  // for new active shares whose session is not muted (see above). The opened notices, in
  // row order.
  std::vector<wire::WireNotice> receive(std::vector<wire::WireReceivedShare> fresh, base::Date now,
                                        const std::function<bool(const base::Uuid&)>& muted);
  // The share's rows go (id compared ignoring case) and its open notice is closed.
  void remove(std::string_view id, base::Date now);
  // Closes an open notice; false (nothing changed) when none has the id.
  bool markSeen(const std::string& id, base::Date now);
  // Closes the open notices of muted sessions; whether any was.
  bool closeMuted(const std::function<bool(const base::Uuid&)>& muted, base::Date now);
  // Drops the seen marks at least `keep` seconds old; whether any was.
  bool expireSeen(base::Date now, double keep);
  // A fresh store that keeps `refreshedAt` and the seen marks, every open notice marked
  // seen at `now`.
  ReceivedShares cleared(base::Date now) const;
  // Whether anything but seen marks and `refreshedAt` is held.
  bool holdsAnything() const;

  // For clients: none when empty.
  std::optional<std::vector<wire::WireReceivedShare>> wire() const;
  std::optional<std::vector<wire::WireNotice>> wireNotices() const;  // by at, then id
  std::optional<std::vector<std::string>> wireSeen() const;          // by time, then id
  // The lower-case nodes of the active rows.
  std::set<std::string> activeNodes() const;

  // The helper's reports by lower-case node id; a node reported twice is online if either
  // report says so.
  static std::map<std::string, bool> onlineNodes(const std::vector<SharedNodeStatus>& statuses);
  // The earliest non-zero `exp` among the helper's reports; none when there is none.
  static std::optional<std::int64_t> earliestExpiry(const std::vector<SharedNodeStatus>& statuses);
};

}  // namespace varnel::kit
