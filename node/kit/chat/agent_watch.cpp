/*
 * Resolves a sub-agent's id, then its transcript path, then polls the feed, returning early with
 * what it has when either is missing.
 */
#include "node/kit/chat/agent_watch.h"

#include "node/core/transcript/subagent_records.h"

namespace varnel::kit {

AgentPoll::Found AgentPoll::read(const Ask& ask) {
  Found out{.agentID = ask.agentID};
  if (ask.lookUp && ask.toolUseID && ask.mainTranscript)
    out.agentID = core::SubagentLookup::agentID(*ask.toolUseID, *ask.mainTranscript);
  if (!out.agentID) return out;
  out.path = ask.knownPath;
  if (!out.path && ask.mainTranscript)
    out.path = core::SubagentPaths::transcript(*out.agentID, *ask.mainTranscript);
  if (!out.path) return out;
  // With nothing followed yet the empty optional differs from any path, so the first read follows.
  if (out.path != ask.followed) out.followed = ask.feed->follow(*out.path);
  out.polled = ask.feed->poll();
  return out;
}

}  // namespace varnel::kit
