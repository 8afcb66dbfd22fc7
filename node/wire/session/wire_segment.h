#pragma once
// WireSegment: one display unit of a session's conversation as a client shows it
// (a prompt, a reply, a thought, one tool call or a run of them, a command with its
// output, an interruption, an API error, a compaction marker, or a note the node
// put into the chat). WireUserPart is one piece of a prompt that carries
// attachments.
//
// A segment is identified by `id`, which stays while its content changes (a pending
// prompt becoming the transcript's prompt, a tool call gaining its result), so a
// client keys its views by it. Equality over all eighteen fields decides which
// segments a chat delta resends (chat_delta.h).
//
//   WireSegment reply{.id = "m7", .kind = WireSegment::Kind::Assistant, .text = "네"};
//   // {"id":"m7","kind":"assistant","text":"네"}
//
// Thought segments are the newest kind: for a client that does not announce the
// feature "thoughtSegments", compatible(ThoughtSupport::Unsupported) turns a thought
// into an assistant segment with the same id, text and turnSeconds.
//
// Reading is strict: `id` and `kind` are required; a wrong JSON type in any key, or
// a kind or pending text not in the tables, fails the segment. Unknown keys are
// ignored, so a newer node's segments still read.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/uuid.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/vocabulary/wire_text.h"
#include "node/wire/session/wire_tool.h"

namespace varnel::wire {

// Whether the client a segment goes to knows thought segments (it announced the
// feature "thoughtSegments").
enum class ThoughtSupport { Unsupported, Supported };

// One piece of a prompt with attachments, in the prompt's order. The node sets
// exactly one of the two fields; a part with neither or both still reads and
// compares normally.
struct WireUserPart {
  // A piece of the prompt's plain text (or a mention that names no attachment).
  std::optional<std::string> text{};
  // 0-based position of the mentioned file in the segment's `attachments`.
  std::optional<std::int64_t> attachment{};

  bool operator==(const WireUserPart&) const = default;
};

struct WireSegment {
  enum class Kind {
    User,         // "user": a prompt, typed or still pending
    Assistant,    // "assistant": the agent's reply
    Tools,        // "tools": a run of tool calls shown as one block
    Edit,         // "edit": one file-editing call shown on its own
    Agent,        // "agent": one call that starts a sub-agent
    Command,      // "command": a slash or shell command, its output, or a node note
    Interrupted,  // "interrupted": the user interrupted the turn
    ApiError,     // "apiError": an API error the transcript recorded
    Compact,      // "compact": the agent compacted the conversation here
    Thought,      // "thought": the agent's visible thinking
  };

  // Where a prompt the node accepted stands until the transcript holds it.
  enum class Pending {
    Queued,   // "queued": waits (the agent is busy, or the node holds it back)
    Sending,  // "sending": on its way into the agent
    Failed,   // "failed": delivering it failed
  };

  std::string id{};
  Kind kind = Kind::User;
  // user: the prompt (without attachment mentions, trimmed); assistant: the reply;
  // thought: the thinking; apiError: the error.
  std::optional<std::string> text{};
  // command: the command line, or "! " and a shell command; a note: its Korean
  // rendering.
  std::optional<std::string> label{};
  // command: its output.
  std::optional<std::string> output{};
  // tools: one line that sums up the run.
  std::optional<std::string> summary{};
  // tools: the calls in order; edit and agent: the one call.
  std::optional<std::vector<WireTool>> tools{};
  // user: the attached files, in the order the prompt mentions them.
  std::optional<std::vector<WireAttachment>> attachments{};
  // user: the prompt cut into text and references into `attachments`; set
  // together with `attachments`.
  std::optional<std::vector<WireUserPart>> parts{};
  // user: absent once the transcript holds the prompt.
  std::optional<Pending> pending{};
  // user: the node holds the prompt back instead of typing it in.
  std::optional<bool> held{};
  // user: the last queued prompt, when send-now applies to it.
  std::optional<bool> sendNow{};
  // assistant: the reply still being written, read off the terminal.
  std::optional<bool> live{};
  // command: a note the node put into the chat.
  std::optional<bool> note{};
  // The duration of the turn this segment ends, in whole seconds.
  std::optional<std::int64_t> turnSeconds{};
  // A session on another PC this segment refers to.
  std::optional<base::Uuid> remote{};
  // A note as a localisable text; `label` holds its Korean rendering.
  std::optional<WireText> labelText{};
  // user: the share guest who typed the prompt; absent for the owner.
  std::optional<std::string> sender{};

  // The segment as a client with that support may see it: unchanged when the
  // client knows thoughts or this is no thought; otherwise an assistant segment
  // with the same id, text and turnSeconds and nothing else, so later deltas
  // replacing it still line up with the client's copy. Pure.
  WireSegment compatible(ThoughtSupport thoughts) const;

  bool operator==(const WireSegment&) const = default;
};

std::span<const base::EnumName<WireSegment::Kind>> enumNames(WireSegment::Kind);
std::span<const base::EnumName<WireSegment::Pending>> enumNames(WireSegment::Pending);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireUserPart&);
base::WireJSON wireEncode(const WireUserPart&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireSegment&);
base::WireJSON wireEncode(const WireSegment&, const base::CodingOptions&);

}  // namespace varnel::wire
