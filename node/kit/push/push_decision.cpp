/*
 * Turns successive owner states into phone pushes and settles who gets each. PushWatch::update
 * feeds PushDecision::watch, which attaches notice ids, asks recipients() who hears the push,
 * drops what nobody should get and passes the rest through the notice book to the queue. The
 * baseline inside PushWatch and the seeded_ flag decide what counts as news, and both change in
 * watch() and changed(). After setSignedIn() returns true the caller runs changed(), so that the
 * baseline matches the new setting.
 */
#include "node/kit/push/push_decision.h"

#include <algorithm>
#include <cctype>

#include "base/json/coding.h"
#include "node/kit/push/push_body.h"
#include "node/wire/state/session_key.h"

namespace varnel::kit {

namespace {

// The watch keeps its baseline under this name, so update and forget must be given the same one.
constexpr std::string_view kMachine = "local";

wire::WireNotice::Kind noticeKind(wire::SessionWatch::Event::Kind kind) {
  switch (kind) {
    case wire::SessionWatch::Event::Kind::Finished:
      return wire::WireNotice::Kind::Finished;
    case wire::SessionWatch::Event::Kind::NeedsPermission:
      return wire::WireNotice::Kind::Permission;
    case wire::SessionWatch::Event::Kind::Exited:
      return wire::WireNotice::Kind::Exited;
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return wire::WireNotice::Kind::Finished;
}

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Hosted and outside sessions have separate key forms, so a mute has to be looked up by the form
// that fits the event.
std::string muteKey(const PushEvent& event) {
  return event.external ? wire::SessionKey::external(event.session) : wire::SessionKey::session(event.session);
}

}  // namespace

std::vector<PushEvent> PushWatch::update(const wire::WireState& state) {
  std::vector<PushEvent> events;
  for (const wire::SessionWatch::Event& event : watch.update(kMachine, state)) {
    // Counted up before use, so the first push is number 1. Forgetting the watch's baseline leaves
    // the counter alone, and numbers are not reused after pushes are switched off and on.
    ++sequence;
    events.push_back(PushEvent{.node = state.nodeID,
                               .kind = noticeKind(event.kind),
                               .session = event.session,
                               .external = event.external,
                               .title = event.title,
                               .folder = wire::SessionWatch::place(event, state),
                               .pc = state.nodeName,
                               .sequence = sequence});
  }
  return events;
}

// Draws on the same counter as update() but does not touch the watch, so the baseline stays as it
// was. Only sessions inside workspaces are searched.
std::optional<PushEvent> PushWatch::finished(const wire::WireNotice& notice, const wire::WireState& state) {
  for (const auto& workspace : state.workspaces)
    for (const auto& session : workspace.sessions) {
      if (session.id != notice.session) continue;
      ++sequence;
      // Built just so that place() can work out the folder the way it does for a watched event.
      const wire::SessionWatch::Event event{.machine = std::string(kMachine),
                                            .session = session.id,
                                            .title = session.title,
                                            .kind = wire::SessionWatch::Event::Kind::Finished};
      return PushEvent{.node = state.nodeID,
                       .kind = wire::WireNotice::Kind::Finished,
                       .session = session.id,
                       .title = session.title,
                       .folder = wire::SessionWatch::place(event, state),
                       .pc = state.nodeName,
                       .sequence = sequence,
                       .id = notice.id};
    }
  return std::nullopt;
}

// No value and an empty list mean different things to watch(): no value is an unshared session,
// whose mute is still to be checked; an empty list is a shared one with nobody to tell.
std::optional<std::vector<PushRecipient>> PushDecision::recipients(
    const PushEvent& event, const std::vector<std::string>& muted) const {
  if (event.external) return std::nullopt;
  const std::vector<ShareEntry> entries = services_.shares ? services_.shares(event) : std::vector<ShareEntry>{};
  if (entries.empty()) return std::nullopt;
  std::vector<PushRecipient> list;
  // The owner's mute removes the owner alone; guests stay on the list.
  if (!contains(muted, wire::SessionKey::session(event.session))) list.push_back(PushRecipient{});
  for (const ShareEntry& entry : entries) {
    if (!entry.hears) continue;
    // An event without an id cannot be matched against what a guest has seen, so that guest is
    // kept.
    if (event.id && entry.seen.contains(*event.id)) continue;
    std::string account = entry.account;
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(account.begin(), account.end(), account.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    list.push_back(PushRecipient{.account = std::move(account), .role = entry.role});
  }
  return list;
}

void PushDecision::watch(const wire::WireState& state, const std::vector<wire::WireNotice>& created,
                         const std::vector<wire::WireNotice>& guestOnly, NoticeBook& book, const Facts& facts) {
  const platform::LogLines& log = services_.log;
  if (!facts.notificationsOn || !signedIn_) {
    // seeded_ is true only on the first state after pushes stop, so the reason is logged once and
    // not for every state.
    if (seeded_) {
      seeded_ = false;
      log.info("푸시를 보내지 않아요: " + std::string(!facts.notificationsOn ? kSettingOff : kNoSignIn));
    }
    // With the baseline gone, changes made while pushes are off are not announced later.
    baseline_.watch.forget(kMachine);
    return;
  }
  // Kept from before the update, because the guest-only notices below are passed over on the state
  // that starts a baseline.
  const bool wasSeeded = seeded_;
  seeded_ = true;
  std::vector<PushEvent> events = baseline_.update(state);
  if (!wasSeeded) log.info("푸시: 지금 상태를 기준으로 삼아요 (처음 본 세션은 알리지 않아요)");

  std::vector<PushEvent> kept;
  for (PushEvent& event : events) {
    // The id has to be set before recipients() runs, which uses it to leave out guests who saw the
    // notice.
    if (auto notice = NoticeBook::notice(event, created)) event.id = notice->id;
    auto to = recipients(event, facts.muted);
    if (!to) {
      // Tested here only for unshared and outside sessions; for shared ones recipients() has
      // already applied the mute.
      if (contains(facts.muted, muteKey(event))) {
        log.info("푸시를 걸러요: 알림을 끈 세션이에요 (" + pushLogLabel(event) + ")");
        continue;
      }
      kept.push_back(std::move(event));
      continue;
    }
    if (to->empty()) {
      log.info("푸시를 걸러요: 공유한 세션에 받을 사람이 없어요 (" + pushLogLabel(event) + ")");
      continue;
    }
    event.recipients = std::move(*to);
    kept.push_back(std::move(event));
  }
  if (wasSeeded) {
    for (const wire::WireNotice& notice : guestOnly) {
      auto event = baseline_.finished(notice, state);
      if (!event) continue;
      std::vector<PushRecipient> guests;
      // These notices were created for guests only, so the owner is taken out again. A session no
      // longer shared gives no list and ends in the log line below.
      if (auto to = recipients(*event, facts.muted))
        for (PushRecipient& r : *to)
          if (!r.isOwner()) guests.push_back(std::move(r));
      if (guests.empty()) {
        log.info("푸시를 걸러요: 공유한 사람이 보던 턴 끝인데 받을 손님이 없어요 (" + pushLogLabel(*event) + ")");
        continue;
      }
      event->recipients = std::move(guests);
      kept.push_back(std::move(*event));
    }
  }
  if (kept.empty()) return;
  for (const PushEvent& event : kept) log.info("알릴 일이 생겼어요 (" + pushLogLabel(event) + ")");

  std::optional<double> delay;
  if (facts.delayWhenActive && facts.ownerAttentive) delay = facts.pushDelay;
  // `kept` is moved away here; from now on the pushes live in the three lists of `routed`.
  NoticeBook::Routed routed = book.route(std::move(kept), created, delay, facts.now);
  for (const PushEvent& event : routed.skipped)
    log.info("푸시를 걸러요: 그 세션을 보고 있는 화면이 있어요 (" + pushLogLabel(event) +
             (event.recipients ? ", 공유한 사람 몫" : "") + ")");
  for (const PushEvent& event : routed.held)
    log.info("푸시를 " + std::to_string(static_cast<long long>(delay.value_or(0))) +
             "초 늦춰요: PC 화면을 쓰는 중이에요 (" + pushLogLabel(event) + ")");
  // A state whose pushes were all held or skipped does not call the queue.
  if (!routed.send.empty() && services_.enqueue) services_.enqueue(std::move(routed.send));
}

void PushDecision::changed(const std::optional<wire::WireState>& sent, bool notificationsOn) {
  // Forgetting first makes the update at the end start afresh from `sent` instead of comparing
  // with an older state.
  baseline_.watch.forget(kMachine);
  // Switched off now: said here, since the next state finds no baseline left to say it by.
  if (seeded_ && (!notificationsOn || !signedIn_))
    services_.log.info("푸시를 보내지 않아요: " + std::string(!notificationsOn ? kSettingOff : kNoSignIn));
  // Left false even when `sent` gives a new baseline: the next watch() then logs its baseline line
  // and passes over guest-only notices, but still pushes what changed since `sent`.
  seeded_ = false;
  if (notificationsOn && signedIn_ && sent) (void)baseline_.update(*sent);
}

bool PushDecision::setSignedIn(bool signedIn) {
  // Reporting only real changes keeps a repeated sign-in from resetting the baseline.
  if (signedIn == signedIn_) return false;
  signedIn_ = signedIn;
  return true;
}

}  // namespace varnel::kit
