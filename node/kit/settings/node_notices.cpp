#include "node/kit/settings/node_notices.h"

#include "node/wire/state/session_key.h"

namespace varnel::kit {

namespace {

std::string_view noticeKindWord(wire::WireNotice::Kind kind) {
  switch (kind) {
    case wire::WireNotice::Kind::Finished:
      return "finished";
    case wire::WireNotice::Kind::Permission:
      return "permission";
    case wire::WireNotice::Kind::Exited:
      return "exited";
    case wire::WireNotice::Kind::Shared:
      return "shared";
  }
  return "finished";
}

std::string ownerMuteKey(const base::Uuid& session, bool external) {
  return external ? wire::SessionKey::external(session) : wire::SessionKey::session(session);
}

}  // namespace

NodeNotices::NodeNotices(base::Uuid node, NoticeTiming timing, platform::LogLines log, PushHandOff& push)
    : node_(node), timing_(timing), log_(std::move(log)), push_(push) {}

void NodeNotices::afterSeen(const NoticeBook::Seen& seen, std::string_view reason,
                            PushState push) {
  if (seen.delayed) log_.info("늦춘 푸시를 보내지 않아요: 확인했어요 (" + std::string(reason) + ")");
  if (seen.pushed && push.canPush()) {
    log_.info("폰 알림을 지우게 해요 (" + std::string(reason) + ")");
    push_.sendPushSeen(node_, seen.id);
  }
}

NodeNotices::Raised NodeNotices::update(const wire::WireState& state, base::Date now,
                                        const SessionMutes& mutes,
                                        const NoticeBook::SessionQuestion& shared,
                                        const NoticeBook::SessionQuestion& watched,
                                        PushState push) {
  NoticeBook::Updated updated = book_.update(
      state, node_, now,
      [&](const base::Uuid& session, bool external) {
        return mutes.isOwnerMuted(ownerMuteKey(session, external));
      },
      shared, watched);
  for (const wire::WireNotice& notice : updated.created) {
    if (!book_.seen().contains(notice.id)) continue;
    log_.info("알림을 확인함으로 내요: 그 세션을 보고 있는 화면이 있어요 (" +
              std::string(noticeKindWord(notice.kind)) + ", " +
              wire::SessionKey::session(notice.session).substr(0, 8) + ")");
  }
  for (const NoticeBook::Seen& seen : updated.seen) afterSeen(seen, kPassed, push);
  return {std::move(updated.created), std::move(updated.guestOnly)};
}

bool NodeNotices::tick(base::Date now, const std::set<base::Uuid>& watched, PushState push) {
  NoticeBook::Ticked ticked = book_.tick(now, watched, timing_.keepSeen);
  for (const NoticeBook::Seen& seen : ticked.seen) afterSeen(seen, kWatched, push);
  if (!ticked.due.empty() && push.canPush()) {
    log_.info("늦춘 푸시를 보내요: 확인하지 않았어요 (" + std::to_string(ticked.due.size()) + "개)");
    push_.enqueue(std::move(ticked.due));
  }
  return ticked.changed;
}

bool NodeNotices::seen(const std::string& id, SeenBy by, base::Date now, PushState push) {
  const std::optional<NoticeBook::Seen> seen = book_.markSeen(id, now);
  if (!seen) return false;
  afterSeen(*seen, by == SeenBy::OtherPC ? kSeenElsewhere : kSeenHere, push);
  return true;
}

void NodeNotices::closeMuted(const SessionMutes& mutes, base::Date now, PushState push) {
  std::vector<std::string> ids;
  for (const auto& [session, notice] : book_.open()) {
    if (mutes.isOwnerMuted(ownerMuteKey(session, notice.external.value_or(false)))) {
      ids.push_back(notice.id);
    }
  }
  for (const std::string& id : ids) {
    if (auto seen = book_.markSeen(id, now)) afterSeen(*seen, kMuted, push);
  }
}

}  // namespace varnel::kit
