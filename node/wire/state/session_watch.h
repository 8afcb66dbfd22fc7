#pragma once
// SessionWatch: turns successive node states of one or more machines into events
// (a session finished its turn, needs a permission answer or an answer to a
// question, or its agent exited), and gives each event the texts of a notice.
//
//   SessionWatch watch;
//   watch.update("local", first);                  // baseline: no events
//   for (const SessionWatch::Event& e : watch.update("local", next)) {
//     auto notice = SessionWatch::Notice::make(e, SessionWatch::place(e, next),
//                                              next.nodeName);
//     // notice.title "my-app · 작업실 PC", notice.body "작업을 마쳤어요", …
//   }
//
// What the watch remembers of a machine is exactly its last state: a machine's
// first update (and the first after forget) only records. A session gives no
// event on the update in which it is first listed, and at most one event per
// listing. The watch drops events of sessions hidden in the new state; it never
// looks at the muted list: callers filter muted sessions themselves.
//
// Thread safety: a plain value without locks. Each owner keeps its own watch and
// calls it from one place at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/session/wire_session.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

struct WireState;

class SessionWatch {
 public:
  struct Event {
    enum class Kind { Finished, NeedsPermission, Exited };

    std::string machine{};  // the machine key given to update()
    base::Uuid session{};
    std::string title{};
    Kind kind = Kind::Finished;
    bool external = false;  // an outside session
    // Only for a finished own session: its last message, when it has one.
    std::optional<std::string> preview{};

    bool operator==(const Event&) const = default;
  };

  // The texts of a notice for one event.
  struct Notice {
    std::string title{};
    // The Korean rendering of bodyText; empty when it has none.
    std::string body{};
    // The localisable body: a notice code with string arguments.
    WireText bodyText{};

    // The notice for `event`. `place` is, as a rule, place(event, state); the
    // title is the place (or the session title when the place is absent or
    // empty), " · " and `machineName`. The body names the session only when its
    // title differs from what the notice title already shows. Pure.
    static Notice make(const Event& event, const std::optional<std::string>& place,
                       std::string_view machineName);

    bool operator==(const Notice&) const = default;
  };

  SessionWatch() = default;

  // Compares `state` with what the watch remembers of `machine` and returns the
  // events (own sessions first, then outside sessions, each in list order); then
  // remembers `state` in place of the old one. Never fails.
  std::vector<Event> update(std::string_view machine, const WireState& state);

  // Drops what the watch remembers of `machine`: its next update is a baseline.
  void forget(std::string_view machine);

  // The name of the workspace, or the last folder name, that holds the event's
  // session in `state`; nothing when the state does not list the session (or an
  // outside session's folder has no name in it).
  static std::optional<std::string> place(const Event& event, const WireState& state);

 private:
  // What the watch keeps of one outside session.
  struct External {
    bool running = false;
    std::optional<bool> busy{};
    bool takeover = false;  // a takeover step is present, whichever
    bool waiting = false;   // a waiting text is present and the session runs

    bool operator==(const External&) const = default;
  };

  static std::optional<Event::Kind> externalKind(const External& before, const External& now);

  template <class T>
  using ByMachine = std::unordered_map<std::string, std::unordered_map<base::Uuid, T>>;

  // The display state of every own session in each machine's last state.
  ByMachine<WireDisplay::State> last_;
  // Every outside session in each machine's last state.
  ByMachine<External> lastExternal_;
};

std::span<const base::EnumName<SessionWatch::Event::Kind>> enumNames(SessionWatch::Event::Kind);

}  // namespace varnel::wire
