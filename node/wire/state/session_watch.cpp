#include "node/wire/state/session_watch.h"

#include <algorithm>

#include "base/text/whitespace.h"
#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_state.h"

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

using DisplayState = WireDisplay::State;

// The event kind for an own session whose display state went from `before` to
// `session.display.state`, if that change is worth one:
//   to exited                  -> exited
//   to awaitingPermission      -> needsPermission
//   to finished, from working or awaitingPermission, with no background agents
//                              -> finished (a turn that ends while agents still run
//                                 in the background is not over for the user)
//   anything else              -> nothing
std::optional<SessionWatch::Event::Kind> ownKind(DisplayState before, const WireSession& session) {
  using Kind = SessionWatch::Event::Kind;
  switch (session.display.state) {
    case DisplayState::Exited:
      return Kind::Exited;
    case DisplayState::AwaitingPermission:
      return Kind::NeedsPermission;
    case DisplayState::Finished: {
      const bool turnEnded = before == DisplayState::Working || before == DisplayState::AwaitingPermission;
      const bool agentsRun = session.backgroundAgents.value_or(0) != 0;
      if (turnEnded && !agentsRun) return Kind::Finished;
      return std::nullopt;
    }
    case DisplayState::Idle:
    case DisplayState::Working:
      return std::nullopt;
  }
  return std::nullopt;
}

// The last non-empty component of a Windows, WSL or POSIX path, splitting at
// both separators: a folder ending in a backslash still gives its own name; a path
// made only of separators gives nothing.
std::optional<std::string> lastFolderName(std::string_view folder) {
  const std::size_t end = folder.find_last_not_of("/\\");
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t separator = folder.find_last_of("/\\", end);
  const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
  return std::string(folder.substr(begin, end + 1 - begin));
}

}  // namespace

std::vector<SessionWatch::Event> SessionWatch::update(std::string_view machine,
                                                      const WireState& state) {
  std::vector<Event> events;
  const std::string machineKey(machine);

  const auto remembered = last_.find(machineKey);
  const bool haveBaseline = remembered != last_.end() && !remembered->second.empty();
  std::unordered_map<base::Uuid, DisplayState> now;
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

  const auto rememberedExternal = lastExternal_.find(machineKey);
  const bool haveExternalBaseline =
      rememberedExternal != lastExternal_.end() && !rememberedExternal->second.empty();
  std::unordered_map<base::Uuid, External> nowExternal;
  if (state.external) {
    for (const WireExternalSession& session : *state.external) {
      const External record{
          .running = session.running,
          .busy = session.busy,
          .takeover = session.takeover.has_value(),
          .waiting = session.waiting.has_value() && session.running,
      };
      nowExternal[session.id] = record;
      if (!haveExternalBaseline) continue;
      const auto before = rememberedExternal->second.find(session.id);
      if (before == rememberedExternal->second.end()) continue;
      const std::optional<Event::Kind> kind = externalKind(before->second, record);
      if (!kind) continue;
      if (SessionKey::isHidden(SessionKey::external(session.id), &state)) continue;
      events.push_back(Event{
          .machine = machineKey,
          .session = session.id,
          .title = session.title,
          .kind = *kind,
          .external = true,
          .preview = std::nullopt,
      });
    }
  }
  lastExternal_[machineKey] = std::move(nowExternal);
  return events;
}

// An outside session has no display state; what the watch can see is its agent
// process running, working on a turn (`busy`), a takeover in progress, and a
// waiting text:
//   finished         busy true -> false while running, no takeover before or now
//                    (busy absent before means the agent never said it worked)
//   needsPermission  gained a waiting text while running, no takeover now
// Outside sessions never give exited: their process ending is not the node's to
// report.
std::optional<SessionWatch::Event::Kind> SessionWatch::externalKind(const External& before,
                                                                    const External& now) {
  if (now.takeover) return std::nullopt;
  if (before.running && before.busy == true && !before.takeover && now.running &&
      now.busy == false) {
    return Event::Kind::Finished;
  }
  if (!before.waiting && now.waiting) return Event::Kind::NeedsPermission;
  return std::nullopt;
}

SessionWatch::Notice SessionWatch::Notice::make(const Event& event,
                                                const std::optional<std::string>& place,
                                                std::string_view machineName) {
  using Code = WireText::Code;
  const std::string& base = place && !place->empty() ? *place : event.title;

  Notice notice;
  notice.title = base + " · " + std::string(machineName);

  // The title shows the place; the body names the session only when that is not
  // already its title.
  std::optional<std::string> session;
  if (!event.title.empty() && event.title != base) session = event.title;

  Code code = Code::NoticeExited;
  switch (event.kind) {
    case Event::Kind::Finished:
      code = event.external ? Code::NoticeFinishedExternal : Code::NoticeFinished;
      break;
    case Event::Kind::NeedsPermission:
      code = event.external ? Code::NoticePermissionExternal : Code::NoticePermission;
      break;
    case Event::Kind::Exited:
      code = Code::NoticeExited;
      break;
  }

  const std::string_view reply =
      event.preview ? base::text::trimmingWhitespaceAndNewlines(*event.preview) : "";
  if (code == Code::NoticeFinished && !reply.empty()) {
    notice.bodyText = WireText::notice(Code::NoticeReply, session, std::string(reply));
  } else {
    notice.bodyText = WireText::notice(code, session);
  }
  notice.body = notice.bodyText.korean().value_or("");
  return notice;
}

void SessionWatch::forget(std::string_view machine) {
  const std::string machineKey(machine);
  last_.erase(machineKey);
  lastExternal_.erase(machineKey);
}

std::optional<std::string> SessionWatch::place(const Event& event, const WireState& state) {
  if (!event.external) {
    for (const WireWorkspace& workspace : state.workspaces) {
      for (const WireSession& session : workspace.sessions) {
        if (session.id == event.session) return workspace.name;
      }
    }
    return std::nullopt;
  }
  if (!state.external) return std::nullopt;
  const auto found =
      std::find_if(state.external->begin(), state.external->end(),
                   [&](const WireExternalSession& session) { return session.id == event.session; });
  if (found == state.external->end()) return std::nullopt;
  if (found->workspaceID) {
    for (const WireWorkspace& workspace : state.workspaces) {
      if (workspace.id == *found->workspaceID) return workspace.name;
    }
  }
  return lastFolderName(found->folder);
}

}  // namespace varnel::wire
