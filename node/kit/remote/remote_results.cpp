/*
 * Turns the state of a remote session, its tasks and its transcript segments into the short texts
 * and JSON that tool calls hand back to the agent. JSON results go through one writer, so their
 * form is the same whichever tool answers. The builders hold no state and read only what they are
 * given. Starting a new turn is the one exception: it rewrites the child's turn record from the
 * chat copy, and the later evaluation of that child relies on this to tell a new reply from an old
 * one.
 */
#include "node/kit/remote/remote_results.h"

#include "base/json/json_writer.h"
#include "base/text/grapheme.h"

namespace varnel::kit {

using base::WireJSON;
using SegmentKind = wire::WireSegment::Kind;

// A value that cannot be written, such as one holding NaN, still gives valid JSON, so callers need
// no error path.
std::string resultJson(const WireJSON& value) {
  auto text = base::writeJson(
      value, {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
  return text.isOk() ? text.releaseValue() : std::string("{}");
}

std::string pendingResult(const RemoteChild& child) {
  // The approval id is set from the moment the child is created until the user's yes is taken up,
  // so its presence alone selects the text.
  const bool approving = child.approval.has_value();
  WireJSON out = WireJSON::object();
  out.set("session", WireJSON::string(child.id.text()));
  out.set("machine", WireJSON::string(child.machineName));
  out.set("state", WireJSON::string(approving ? "waitingApproval" : "opening"));
  out.set("next",
          WireJSON::string(
              approving
                  ? "The user has not answered the approval card in this chat yet. Tell the user in "
                    "one short sentence that it waits for their approval, then call varnel_wait "
                    "with this session right away in this same turn: it returns once the session "
                    "is open (or the user declines) and then waits for the result."
                  : "The session is being opened on " + child.machineName +
                        ". Call varnel_wait with this session in this same turn to get the result."));
  return resultJson(out);
}

std::optional<std::string> taskProgress(const std::optional<std::vector<wire::WireTask>>& tasks) {
  if (!tasks || tasks->empty()) return std::nullopt;
  std::size_t completed = 0;
  std::optional<std::string> label;
  for (const wire::WireTask& task : *tasks) {
    if (task.status == wire::WireTask::Status::Completed) ++completed;
    // Only the first task in progress sets the label; the loop runs on because completed tasks may
    // come after it.
    if (!label && task.status == wire::WireTask::Status::InProgress)
      label = task.activeForm && !task.activeForm->empty() ? *task.activeForm : task.subject;
  }
  std::string line = std::to_string(completed) + "/" + std::to_string(tasks->size());
  if (label) line += " \u00B7 " + *label;
  return line;
}

MCPServer::CallResult unknownSession(const WireJSON& arguments) {
  std::string handle;
  // A missing or non-string handle leaves the name empty instead of failing.
  if (const WireJSON* session = arguments["session"]; session && session->stringValue())
    handle = *session->stringValue();
  return {"Unknown session " + handle + ". Use the handle returned by varnel_open_session.", true};
}

std::optional<std::string> readLine(const wire::WireSegment& segment) {
  const auto cut = [](const std::string& text, std::size_t limit) {
    return base::text::cutToGraphemes(text, limit);
  };
  switch (segment.kind) {
    case SegmentKind::User:
      if (!segment.text) return std::nullopt;
      // The note about an unread prompt is added after the cut, so it survives on a long text.
      return "User: " + cut(*segment.text, 2000) + (segment.pending ? " (not read yet)" : "");
    case SegmentKind::Assistant:
      if (!segment.text) return std::nullopt;
      return "Claude: " + cut(*segment.text, 2000);
    case SegmentKind::Tools:
      if (!segment.summary) return std::nullopt;
      return "[tools] " + *segment.summary;
    case SegmentKind::Edit:
    case SegmentKind::Agent:
      // The first tool is read below, so a missing list and an empty one both have to leave here.
      if (!segment.tools || segment.tools->empty()) return std::nullopt;
      return "[" + segment.tools->front().displayName + "] " + segment.tools->front().title;
    case SegmentKind::Command:
      return "[command] " + segment.label.value_or("");
    case SegmentKind::Interrupted:
      return std::string("[interrupted]");
    case SegmentKind::ApiError:
      return "[API error] " + segment.text.value_or("");
    case SegmentKind::Compact:
      return std::string("[conversation compacted]");
    case SegmentKind::Thought:
      if (!segment.text) return std::nullopt;
      return "Claude (thinking): " + cut(*segment.text, 500);
  }
  return std::nullopt;
}

void startRemoteTurn(RemoteChild& child, base::Date now) {
  // A grace of the last turn would end this one at its first reply.
  child.turn = RemoteChild::Turn{};
  // Searched from the newest end, passing over prompts still queued: with u1 delivered and u2
  // queued the baseline is u1. When no prompt was delivered it stays unset, and any delivered
  // prompt then counts as new.
  for (auto it = child.chat.rbegin(); it != child.chat.rend(); ++it)
    if (it->kind == SegmentKind::User && !it->pending) {
      child.turn.baselineUser = it->id;
      break;
    }
  child.state = RemoteChild::State::Working;
  child.lastWaited = now;
}

}  // namespace varnel::kit
