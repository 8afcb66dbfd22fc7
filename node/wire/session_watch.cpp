#include "node/wire/session_watch.h"

#include "node/wire/session_key.h"
#include "node/wire/wire_state.h"

namespace varnel::wire {

std::span<const base::EnumName<SessionWatch::Event::Kind>> enumNames(SessionWatch::Event::Kind) {
  using K = SessionWatch::Event::Kind;
  static constexpr base::EnumName<K> kNames[] = {
      {K::Finished, "finished"},
      {K::NeedsPermission, "needsPermission"},
      {K::Exited, "exited"},
  };
  return kNames;
}

namespace {

using State = WireDisplay::State;

// The event kind for an own session whose display state went from `before` to
// `session.display.state`, if that change is worth one:
//   to exited                  -> exited
//   to awaitingPermission      -> needsPermission
//   to finished, from working or awaitingPermission, with no background agents
//                              -> finished (a turn that ends while agents still run
//                                 in the background is not over for the user)
//   anything else              -> nothing
std::optional<SessionWatch::Event::Kind> ownKind(State before, const WireSession& session) {
  using Kind = SessionWatch::Event::Kind;
  switch (session.display.state) {
    case State::Exited:
      return Kind::Exited;
    case State::AwaitingPermission:
      return Kind::NeedsPermission;
    case State::Finished: {
      const bool turnEnded = before == State::Working || before == State::AwaitingPermission;
      const bool agentsRun = session.backgroundAgents.value_or(0) != 0;
      if (turnEnded && !agentsRun) return Kind::Finished;
      return std::nullopt;
    }
    case State::Idle:
    case State::Working:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SessionWatch::Event> SessionWatch::update(std::string_view machine,
                                                      const WireState& state) {
  std::vector<Event> events;
  const std::string machineKey(machine);

  const auto remembered = last_.find(machineKey);
  const bool haveBaseline = remembered != last_.end() && !remembered->second.empty();
  std::unordered_map<base::Uuid, State> now;
  for (const WireWorkspace& workspace : state.workspaces) {
    for (const WireSession& session : workspace.sessions) {
      now[session.id] = session.display.state;
      if (!haveBaseline) continue;
      const auto before = remembered->second.find(session.id);
      if (before == remembered->second.end() || before->second == session.display.state) continue;
      if (SessionKey::isHidden(SessionKey::session(session.id), &state)) continue;
      const std::optional<Event::Kind> kind = ownKind(before->second, session);
      if (!kind) continue;
      events.push_back(Event{
          .machine = machineKey,
          .session = session.id,
          .title = session.title,
          .kind = *kind,
          .external = false,
          .preview = *kind == Event::Kind::Finished ? session.lastMessage : std::nullopt,
      });
    }
  }
  last_[machineKey] = std::move(now);

  // TODO(w3): outside sessions once wire_external_session.h lands.
  return events;
}

void SessionWatch::forget(std::string_view machine) { last_.erase(std::string(machine)); }

std::optional<std::string> SessionWatch::place(const Event& event, const WireState& state) {
  if (!event.external) {
    for (const WireWorkspace& workspace : state.workspaces) {
      for (const WireSession& session : workspace.sessions) {
        if (session.id == event.session) return workspace.name;
      }
    }
    return std::nullopt;
  }
  // TODO(w3): outside sessions once wire_external_session.h lands.
  return std::nullopt;
}

}  // namespace varnel::wire
