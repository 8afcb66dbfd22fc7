#pragma once
// WireExternalSession: one Claude Code session on this PC that the node did not
// start, as clients see it beside the node's own sessions (an element of the node
// state's `external` list). The node fills it from its outside-session list.
//
//   WireExternalSession s{.id = id, .folder = "C:/work", .title = "빌드 고치기",
//                         .lastActivity = "2026-03-01T09:30:00Z", .running = false};
//   s.key();   // "ext:" + the upper-case UUID
//
// `busy` and `waiting` are set only for running sessions, `customTitle` only as
// true; `takeover` reads leniently: a text other than "waiting" or "stopping"
// reads as no takeover.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

struct WireExternalSession {
  // The step of a takeover of the session by the node.
  enum class Takeover { Waiting, Stopping };

  // The known texts of `waiting`, as the agent's own session record says them.
  // Other texts pass through unchanged.
  struct Waiting {
    static constexpr std::string_view permission = "permission prompt";
    static constexpr std::string_view input = "input needed";
    static constexpr std::string_view dialog = "dialog open";
    static constexpr std::string_view sandbox = "sandbox request";
    static constexpr std::string_view goal = "goal proposal";
  };

  base::Uuid id{};                    // the agent's session id
  std::string folder{};               // the session's working folder (a Windows or WSL path)
  std::string title{};                // the user's name for it, else the session's own title
  std::optional<bool> customTitle{};  // true when `title` is a name the user gave
  // Last activity as ISO 8601 text in UTC to the whole second ("...T...Z").
  std::string lastActivity{};
  bool running = false;                     // an agent process of the session runs now
  std::optional<bool> busy{};               // running only: the agent works on a turn
  std::optional<base::Uuid> workspaceID{};  // the workspace whose folder matches
  std::optional<Takeover> takeover{};       // present during a takeover
  std::optional<std::string> waiting{};     // running only: what the agent waits for

  // The session key: "ext:" followed by the canonical upper-case text of `id`.
  std::string key() const;

  bool operator==(const WireExternalSession&) const = default;
};

// Raw texts: "waiting", "stopping".
std::span<const base::EnumName<WireExternalSession::Takeover>> enumNames(
    WireExternalSession::Takeover);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireExternalSession&);
base::WireJSON wireEncode(const WireExternalSession&, const base::CodingOptions&);

}  // namespace varnel::wire
