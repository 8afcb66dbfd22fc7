#pragma once
// The chat's tail: the segments after the transcript at the end of a hosted session's
// chat, rebuilt on every chat update. In order: the node's notes (a restart onto an
// updated agent), the reply the agent is writing on its screen (`live`), the inputs the
// agent holds queued, the inputs the node typed that the transcript has not confirmed yet
// (`sent`), and the texts the node holds back behind a prompt (`held`).
//
//   auto tail = chatTail(host, updates.note(host), cwd, now, controls);
//   // [note?, live?, queued..., sent..., held...]
//
// A held or sent input carries the share guest the pipeline recorded for its id; a queued
// one the name in `queuedSenders` at its place in the agent's queue (the sender desk's, from
// what was sent into the session), as the queue no longer knows which typing it came from.
// A pending input reads `failed` when delivering it failed, else `sending` while the agent
// takes input (it has ended, has no process, or is idle without a permission request),
// else `queued`. Within the send-now lockout every queued input reads `sending`; after it
// the last queued input carries the send-now mark when send-now is allowed. A session that
// is not ready shows only its notes and held texts.
//
// Thread safety: reads the host (and its screen); call on the node actor, which owns it.

#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "node/kit/session/session_host.h"
#include "node/wire/session/wire_segment.h"

namespace varnel::kit {

class SessionControls;

std::vector<wire::WireSegment> chatTail(SessionHost& host, std::vector<wire::WireSegment> notes,
                                        const std::optional<std::string>& cwd, base::Date now,
                                        const SessionControls& controls,
                                        const std::vector<std::optional<std::string>>& queuedSenders = {});

}  // namespace varnel::kit
