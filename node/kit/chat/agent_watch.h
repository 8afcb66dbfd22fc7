#pragma once
// AgentWatch: one client's view of a sub-agent's chat. The node follows the sub-agent's own
// transcript for that client (a poll every 0.5 s, the file read on the blocking pool) and
// sends its chat as it grows: the whole chat after the file was (re)opened, then only what
// changed. A client has at most one watch; focusing another sub-agent, closing the view or
// disconnecting ends it.
//
//   auto watch = std::make_shared<AgentWatch>(sessionID, std::nullopt, "toolu_1");
//   state.setAgentWatch(watch);   // the old one is cancelled
//
// Thread safety: affine to the node actor, except `feed`, which one read at a time uses on
// the blocking pool (`reading` says when).

#include <memory>
#include <optional>
#include <string>

#include "base/async/spawn.h"
#include "base/uuid.h"
#include "node/core/transcript/transcript_feed.h"
#include "node/kit/chat/chat_stream.h"

namespace varnel::kit {

struct AgentWatch {
  AgentWatch(base::Uuid session, std::optional<std::string> agentID,
             std::optional<std::string> toolUseID)
      : session(session), toolUseID(std::move(toolUseID)), agentID(std::move(agentID)) {}

  // A poll for another key is stale.
  const base::Uuid key = base::Uuid::random();
  const base::Uuid session;
  const std::optional<std::string> toolUseID;
  std::optional<std::string> agentID;
  // The transcript file followed now.
  std::optional<std::string> path;
  std::shared_ptr<core::TranscriptFeed> feed =
      std::make_shared<core::TranscriptFeed>(core::ChatLog::Limit::node);
  ChatStream stream;
  // The whole chat was sent since the file was (re)opened.
  bool sent = false;
  base::SpawnHandle task;
};

}  // namespace varnel::kit

namespace varnel::kit {

// One poll of a watch: what the actor knew before the read (`Ask`) and what the read on the
// pool found (`Found`).
struct AgentPoll {
  struct Ask {
    std::shared_ptr<core::TranscriptFeed> feed;
    std::optional<std::string> toolUseID;
    std::optional<std::string> agentID;
    // Look the agent id up in the metadata files beside the main transcript.
    bool lookUp = false;
    std::optional<std::string> mainTranscript;
    // The sub-agent's transcript as the session's agent tree records it.
    std::optional<std::string> knownPath;
    // The file the feed follows now.
    std::optional<std::string> followed;
  };
  struct Found {
    std::optional<std::string> agentID;
    std::optional<std::string> path;
    std::optional<core::ChatLog> followed;
    std::optional<core::ChatLog> polled;
  };
  // Blocking: the lookup and the file reads. Runs on the blocking pool.
  static Found read(const Ask& ask);
};

}  // namespace varnel::kit
