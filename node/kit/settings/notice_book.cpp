#include "node/kit/settings/notice_book.h"

#include <algorithm>

#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_external_session.h"

namespace varnel::kit {

namespace {

using wire::WireDisplay;
using wire::WireNotice;

const wire::WireSession* stateSession(const wire::WireState& state, const base::Uuid& id) {
  for (const auto& workspace : state.workspaces) {
    for (const auto& session : workspace.sessions) {
      if (session.id == id) return &session;
    }
  }
  return nullptr;
}

bool beforeNotice(const WireNotice& a, const WireNotice& b) {
  if (a.at != b.at) return a.at < b.at;
  return a.id < b.id;
}

}  // namespace

bool NoticeBook::passed(const WireNotice& notice, const wire::WireState& state) {
  if (notice.kind == WireNotice::Kind::Shared) return false;
  if (notice.external.value_or(false)) {
    if (!state.external) return true;
    const auto& list = *state.external;
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const auto& e) { return e.id == notice.session; });
    if (entry == list.end()) return true;
    if (notice.kind == WireNotice::Kind::Permission) return !entry->running || !entry->waiting;
    return entry->busy == true;
  }
  const wire::WireSession* session = stateSession(state, notice.session);
  if (!session) return true;
  const WireDisplay::State display = session->display.state;
  switch (notice.kind) {
    case WireNotice::Kind::Finished:
      return display == WireDisplay::State::Working ||
             display == WireDisplay::State::AwaitingPermission;
    case WireNotice::Kind::Permission:
      return display != WireDisplay::State::AwaitingPermission;
    case WireNotice::Kind::Exited:
      return display != WireDisplay::State::Exited;
    case WireNotice::Kind::Shared:
      return false;
  }
  return false;
}

std::optional<NoticeBook::Seen> NoticeBook::markSeen(const std::string& asked, base::Date now) {
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [&](const auto& entry) { return entry.second.id == asked; });
  if (found == open_.end()) return std::nullopt;
  // Callers may pass the open notice's own id: copy it before the notice goes.
  const std::string id = asked;
  open_.erase(found);
  seen_[id] = now;
  Seen seen{.id = id, .pushed = pushed_.erase(id) > 0, .delayed = delayed_.erase(id) > 0};
  return seen;
}

void NoticeBook::endLive(const base::Uuid& session, base::Date now) {
  const auto found = live_.find(session);
  if (found == live_.end()) return;
  ended_[found->second.id] = Ended{found->second, now};
  live_.erase(found);
}

void NoticeBook::keepForGuests(const WireNotice& notice, base::Date now) {
  endLive(notice.session, now);
  live_[notice.session] = notice;
}

WireNotice NoticeBook::make(const wire::SessionWatch::Event& event, const wire::WireState& state,
                            const base::Uuid& node, base::Date now) {
  ++sequence_;
  const auto texts = wire::SessionWatch::Notice::make(
      event, wire::SessionWatch::place(event, state), state.nodeName);
  return WireNotice{.id = WireNotice::idFor(node, event.session, sequence_),
                    .session = event.session,
                    .external = event.external ? std::optional<bool>(true) : std::nullopt,
                    .kind = WireNotice::kindOf(event.kind),
                    .title = texts.title,
                    .body = texts.body,
                    .at = now,
                    .bodyText = texts.bodyText};
}

NoticeBook::Updated NoticeBook::update(const wire::WireState& state, const base::Uuid& node,
                                       base::Date now, const MutedQuestion& muted,
                                       const SessionQuestion& shared,
                                       const SessionQuestion& watched) {
  Updated result;
  // 1. Owner notices whose condition is over.
  std::vector<std::string> over;
  for (const auto& [session, notice] : open_) {
    if (passed(notice, state)) over.push_back(notice.id);
  }
  for (const std::string& id : over) {
    if (auto seen = markSeen(id, now)) result.seen.push_back(*seen);
  }
  // 2. Guest notices that are over, or whose session is no longer shared.
  std::vector<base::Uuid> ending;
  for (const auto& [session, notice] : live_) {
    if (passed(notice, state) || !shared(session)) ending.push_back(session);
  }
  for (const base::Uuid& session : ending) endLive(session, now);
  // 3-4. New events.
  for (const wire::SessionWatch::Event& event : watch_.update("local", state)) {
    const bool isMuted = muted(event.session, event.external);
    bool forGuests = false;
    if (event.external) {
      if (isMuted) continue;
    } else {
      const bool isShared = shared(event.session);
      if (isMuted && !isShared) continue;
      forGuests = isMuted || isShared;
    }
    WireNotice notice = make(event, state, node, now);
    result.created.push_back(notice);
    if (forGuests) keepForGuests(notice, now);
    if (isMuted) continue;  // a shared session the owner muted: for its guests alone
    if (const auto older = open_.find(event.session); older != open_.end()) {
      if (auto seen = markSeen(older->second.id, now)) result.seen.push_back(*seen);
    }
    if (!event.external && watched(event.session)) {
      seen_[notice.id] = now;  // born seen: routing skips its owner push
    } else {
      open_[event.session] = std::move(notice);
    }
  }
  // 5-6. Finishes of shared sessions the owner saw first.
  for (const base::Uuid& id : viewedFinishes_) {
    if (!shared(id)) continue;
    const wire::WireSession* session = stateSession(state, id);
    if (!session || wire::SessionKey::isHidden(wire::SessionKey::session(id), &state)) continue;
    if (session->backgroundAgents && *session->backgroundAgents != 0) continue;
    const wire::SessionWatch::Event event{.machine = "local",
                                          .session = id,
                                          .title = session->title,
                                          .kind = wire::SessionWatch::Event::Kind::Finished,
                                          .external = false,
                                          .preview = session->lastMessage};
    WireNotice notice = make(event, state, node, now);
    result.created.push_back(notice);
    result.guestOnly.push_back(notice);
    keepForGuests(notice, now);
  }
  viewedFinishes_.clear();
  return result;
}

NoticeBook::Ticked NoticeBook::tick(base::Date now, const std::set<base::Uuid>& watched,
                                    double keepSeen) {
  Ticked result;
  const std::size_t seenBefore = seen_.size();
  const std::size_t endedBefore = ended_.size();
  // 1 before 2: a held push of a session watched in this same tick is dropped as seen.
  for (const base::Uuid& session : watched) {
    const auto found = open_.find(session);
    if (found == open_.end()) continue;
    if (auto seen = markSeen(found->second.id, now)) result.seen.push_back(*seen);
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    const bool stillOpen = std::any_of(open_.begin(), open_.end(),
                                       [&](const auto& entry) { return entry.second.id == id; });
    if (stillOpen) {
      pushed_.insert(id);
      result.due.push_back(std::move(it->second.event));
    }
    it = delayed_.erase(it);
  }
  std::erase_if(seen_, [&](const auto& entry) { return now.secondsSince(entry.second) >= keepSeen; });
  std::erase_if(ended_,
                [&](const auto& entry) { return now.secondsSince(entry.second.at) >= keepSeen; });
  std::stable_sort(result.due.begin(), result.due.end(),
                   [](const PushEvent& a, const PushEvent& b) { return a.sequence < b.sequence; });
  result.changed = !result.seen.empty() || seen_.size() != seenBefore ||
                   ended_.size() != endedBefore;
  return result;
}

std::optional<WireNotice> NoticeBook::notice(const PushEvent& event,
                                             const std::vector<WireNotice>& notices) {
  for (const WireNotice& notice : notices) {
    if (notice.kind != WireNotice::Kind::Shared && notice.session == event.session &&
        notice.kind == event.kind) {
      return notice;
    }
  }
  return std::nullopt;
}

NoticeBook::Routed NoticeBook::route(std::vector<PushEvent> events,
                                     const std::vector<WireNotice>& created,
                                     std::optional<double> delay, base::Date now) {
  Routed result;
  const auto hold = [&](const std::string& id, PushEvent event) {
    const base::Date due = base::Date::fromSecondsSince1970(now.secondsSince1970() + *delay);
    delayed_.insert_or_assign(id, Delayed{event, due});
    result.held.push_back(std::move(event));
  };
  for (PushEvent& event : events) {
    const std::optional<WireNotice> found = notice(event, created);
    event.id = found ? std::optional<std::string>(found->id) : std::nullopt;
    if (!event.recipients) {
      if (!found) {
        result.send.push_back(std::move(event));
      } else if (seen_.contains(found->id)) {
        result.skipped.push_back(std::move(event));
      } else if (!delay) {
        pushed_.insert(found->id);
        result.send.push_back(std::move(event));
      } else {
        hold(found->id, std::move(event));
      }
      continue;
    }
    const std::vector<PushRecipient>& recipients = *event.recipients;
    const bool hasOwner = std::any_of(recipients.begin(), recipients.end(),
                                      [](const PushRecipient& r) { return r.isOwner(); });
    bool ownerNow = false;
    if (hasOwner) {
      PushEvent ownerOnly = event;
      ownerOnly.recipients = std::vector<PushRecipient>{PushRecipient{}};
      if (!found || (!seen_.contains(found->id) && !delay)) {
        ownerNow = true;
      } else if (seen_.contains(found->id)) {
        result.skipped.push_back(std::move(ownerOnly));
      } else {
        hold(found->id, std::move(ownerOnly));
      }
    }
    std::vector<PushRecipient> sendTo;
    if (ownerNow) sendTo.push_back(PushRecipient{});
    for (const PushRecipient& r : recipients) {
      if (!r.isOwner()) sendTo.push_back(r);
    }
    if (sendTo.empty()) continue;
    if (ownerNow && event.id) pushed_.insert(*event.id);
    event.recipients = std::move(sendTo);
    result.send.push_back(std::move(event));
  }
  return result;
}

std::optional<std::vector<WireNotice>> NoticeBook::wireNotices() const {
  if (open_.empty()) return std::nullopt;
  std::vector<WireNotice> out;
  for (const auto& entry : open_) out.push_back(entry.second);
  std::sort(out.begin(), out.end(), beforeNotice);
  return out;
}

std::optional<std::vector<std::string>> NoticeBook::wireSeen() const {
  if (seen_.empty()) return std::nullopt;
  std::vector<std::pair<base::Date, std::string>> entries;
  for (const auto& [id, at] : seen_) entries.emplace_back(at, id);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& entry : entries) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace varnel::kit
