#pragma once
// GuestNotices: what share guests hear of the node's notices. The notice book keeps each
// shared session's notice that guests may see (`live`) and the ones that ended; this keeps
// which of them each guest has seen (by lower-case account; not persisted, like the book)
// and answers, from the share book and the mutes, which guest hears which kind of notice,
// each guest's notices and mutes for its state, and the share entries of a push.
//
//   GuestNotices guests;
//   const GuestFacts facts{.shares = book, .mutes = mutes, .notices = noticeBook,
//                          .answerable = answerable};
//   if (GuestNotices::hears(Kind::Finished, session, account, facts)) ...;
//   guests.saw(session, account, facts);          // "notice.seen" of a guest, or its mute
//   GuestNotices::View view = guests.view(account, facts);
//
// Thread safety: a plain value of the node actor (the books desk keeps one).

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "node/kit/push/push_decision.h"
#include "node/kit/settings/notice_book.h"
#include "node/kit/settings/session_mutes.h"
#include "node/kit/shares/share_book.h"
#include "node/wire/state/wire_notice.h"

namespace varnel::kit {

// What the answers stand on, read at the moment of one call.
struct GuestFacts {
  const ShareBook& shares;
  const SessionMutes& mutes;
  const NoticeBook& notices;
  // Whether a writer could answer one of the session's open permission cards as a guest's
  // view of them shows (one that is not owner-only); false when the session is not hosted.
  const std::function<bool(const base::Uuid& session)>& answerable;
};

class GuestNotices {
 public:
  // Whether the guest hears notices of `kind` for the session: it needs an active share;
  // "shared" notices are never heard; a permission notice only by a writer while one of the
  // session's cards is answerable for it; nothing of a session the guest muted.
  static bool hears(wire::WireNotice::Kind kind, const base::Uuid& session, std::string_view account,
                    const GuestFacts& facts);

  // The guest saw the session's guest notice (an active share needed). True when that id
  // was new for it.
  bool saw(const base::Uuid& session, std::string_view account, const GuestFacts& facts);
  // The guest watched the session as the notice was raised or while it was live. True when
  // the id was new for it.
  bool note(std::string_view account, const std::string& id);
  // Only the ids of notices still live stay; an account left with none goes.
  void keepLive(const NoticeBook& notices);
  // The ids the guest has seen (empty when none).
  const std::set<std::string>& seen(std::string_view account) const;

  // The share entries of a push's session as the push decision asks for them, in the book's
  // order: each entry's role where the account holds an active share, whether that guest
  // hears the push's kind and the ids it saw. Empty when the session is not shared; an
  // entry without an active share is listed, but not as hearing.
  std::vector<PushDecision::ShareEntry> pushEntries(const PushEvent& event, const GuestFacts& facts) const;

  // What the guest's state carries of notices: the guest's own mutes of sessions shared
  // with it, the live notices it hears and has not seen, and the ids of those it saw or that
  // ended (so that its apps drop them). Each absent when empty.
  struct View {
    std::optional<std::vector<std::string>> muted;
    std::optional<std::vector<wire::WireNotice>> notices;
    std::optional<std::vector<std::string>> seen;
  };
  View view(std::string_view account, const GuestFacts& facts) const;

  bool empty() const { return seen_.empty(); }

 private:
  std::map<std::string, std::set<std::string>> seen_;
};

}  // namespace varnel::kit
