/*
 * Turns the bytes of one hook body into a HookEnvelope in three stages. HookEnvelope::decode
 * parses the bytes through a filter of wanted keys, readRaw copies the members into optional
 * fields, and eventOf picks the event by name. Only the first two stages can fail; a known event
 * that lacks a needed value becomes Other instead. What a tool response says about a subagent is
 * condensed on the way into a ToolResponseSummary, from which AgentOutcome::read derives how the
 * launch ended.
 */
#include "node/core/agent/hook_envelope.h"

#include <array>

#include "base/json/wire_json_members.h"
#include "base/text/whitespace.h"

namespace varnel::core {
namespace {

using base::DecodeError;
using base::WireJSON;
namespace decode_messages = base::decode_messages;

// The keys of a hook body that are read; everything else is skipped while
// parsing, however large (a Read's or Bash's "tool_response" may hold a whole
// file). Of "tool_response" only the members the summary reads are built.
const WireJSON::Fields& hookBodyFields() {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe, which decode relies on to be callable from any thread.
  static const WireJSON::Fields fields = [] {
    WireJSON::Fields block({{"type", std::nullopt}, {"text", std::nullopt}});
    WireJSON::Fields response({{"agentId", std::nullopt},
                               {"status", std::nullopt},
                               {"isAsync", std::nullopt},
                               {"content", block}});
    std::map<std::string, std::optional<WireJSON::Fields>, std::less<>> keys;
    // This list and readRaw must agree: an optional key that readRaw asks for but the filter drops
    // would read as absent, without an error.
    for (const char* key :
         {"hook_event_name", "session_id", "transcript_path", "cwd", "agent_id", "agent_type",
          "permission_mode", "source", "prompt", "message", "error", "tool_name", "tool_use_id",
          "tool_input", "notification_type", "agent_transcript_path", "last_assistant_message",
          "background_tasks"}) {
      keys.emplace(key, std::nullopt);
    }
    keys.emplace("tool_response", response);
    return WireJSON::Fields(std::move(keys));
  }();
  return fields;
}

// The raw body, every key checked for its JSON kind.
struct RawHookPayload {
  std::string hookEventName;
  std::string sessionID;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> cwd;
  std::optional<std::string> agentID;
  std::optional<std::string> agentType;
  std::optional<std::string> permissionMode;
  std::optional<std::string> source;
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> toolName;
  std::optional<std::string> toolUseID;
  std::optional<WireJSON> toolInput;
  std::optional<ToolResponseSummary> toolResponse;
  std::optional<std::string> notificationType;
  std::optional<std::string> agentTranscriptPath;
  std::optional<std::string> lastAssistantMessage;
  std::optional<std::vector<WireJSON>> backgroundTasks;
};

// A present, non-null member; JSON null reads as absent.
const WireJSON* present(const WireJSON& body, std::string_view key) {
  const WireJSON* member = body[key];
  if (member == nullptr || member->isNull()) return nullptr;
  return member;
}

// Reads an optional string key. A value of another kind reads as absent: a
// newer agent may send a member in a richer form, and losing the whole hook
// (a permission request, a turn's end) for one member would be worse.
void readString(const WireJSON& body, std::string_view key, std::optional<std::string>& out) {
  const WireJSON* member = present(body, key);
  if (member == nullptr) return;
  if (const std::string* text = member->stringValue()) out = *text;
}

base::Result<RawHookPayload, DecodeError> readRaw(const WireJSON& body) {
  // The path is empty because no single key is at fault.
  if (!body.isObject()) return DecodeError{"", std::string(decode_messages::kWrongKind)};
  RawHookPayload raw;
  std::optional<std::string> eventName;
  std::optional<std::string> sessionID;
  // The two required strings go to locals, since their fields in raw are plain strings and could
  // not show whether a value was read. The array size must match the rows: a spare slot would hold
  // a null pointer, which the loop below dereferences.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 16> strings{{
      {"hook_event_name", &eventName},
      {"session_id", &sessionID},
      {"transcript_path", &raw.transcriptPath},
      {"cwd", &raw.cwd},
      {"agent_id", &raw.agentID},
      {"agent_type", &raw.agentType},
      {"permission_mode", &raw.permissionMode},
      {"source", &raw.source},
      {"prompt", &raw.prompt},
      {"message", &raw.message},
      {"error", &raw.error},
      {"tool_name", &raw.toolName},
      {"tool_use_id", &raw.toolUseID},
      {"notification_type", &raw.notificationType},
      {"agent_transcript_path", &raw.agentTranscriptPath},
      {"last_assistant_message", &raw.lastAssistantMessage},
  }};
  for (const auto& [key, out] : strings) readString(body, key, *out);
  // The two members that say what the hook is and whose it is are the body's
  // shape: without them as strings there is nothing to apply.
  for (const auto& [key, value] :
       {std::pair{"hook_event_name", &eventName}, std::pair{"session_id", &sessionID}}) {
    // The second lookup tells two failures apart. A "session_id" of null or none at all is
    // reported as missing; a "session_id" of 7 is present, but readString left its value empty, so
    // it is the wrong kind. An empty string passes.
    const WireJSON* member = present(body, key);
    if (member == nullptr) return DecodeError{key, std::string(decode_messages::kMissing)};
    if (!value->has_value()) return DecodeError{key, std::string(decode_messages::kWrongKind)};
  }
  // Both dereferences rely on the loop above having returned when either value was empty.
  raw.hookEventName = std::move(*eventName);
  raw.sessionID = std::move(*sessionID);

  if (const WireJSON* input = present(body, "tool_input")) raw.toolInput = *input;
  if (const WireJSON* response = present(body, "tool_response")) {
    raw.toolResponse = ToolResponseSummary::read(*response);
  }
  if (const WireJSON* tasks = present(body, "background_tasks")) {
    // A value that is not an array leaves the field unset, and eventOf then gives a Stop with no
    // tasks, just as for a missing key.
    if (const WireJSON::Array* elements = tasks->arrayValue()) raw.backgroundTasks = *elements;
  }
  return raw;
}

// Shared by the three tool events. eventOf has already made sure that a tool name exists, so the
// empty fallback is not reached from there. Without a "tool_response" both subagent fields stay
// unset.
ToolCall toolCall(const RawHookPayload& raw) {
  ToolCall call{
      .name = raw.toolName.value_or(""),
      .toolUseID = raw.toolUseID,
      .input = raw.toolInput.value_or(WireJSON()),
      .spawnedAgentID = std::nullopt,
      .spawnedAgentOutcome = std::nullopt,
  };
  if (raw.toolResponse) {
    call.spawnedAgentID = raw.toolResponse->agentID;
    // Tests the flag and not the id: with an "agentId" of 7 the id stays unset, yet the response
    // is still one about a subagent and its outcome is read.
    if (raw.toolResponse->hasAgentID) {
      call.spawnedAgentOutcome = AgentOutcome::read(*raw.toolResponse);
    }
  }
  return call;
}

// A start needs a non-empty type, so an "agent_type" of "" turns a SubagentStart into Other, while
// isSubagentStop accepts the same value.
bool isSubagentEvent(const RawHookPayload& raw) {
  return raw.agentID.has_value() && raw.agentType.has_value() && !raw.agentType->empty();
}

// A stop may name an empty type: the agent that summarises a compaction stops
// with one (and never announced a start).
bool isSubagentStop(const RawHookPayload& raw) {
  return raw.agentID.has_value() && raw.agentType.has_value();
}

// The event of a raw body; an event without the values it needs is Other.
HookEvent eventOf(const RawHookPayload& raw) {
  const std::string& name = raw.hookEventName;
  // Prepared first so that each branch can fall back to it: "UserPromptSubmit" without a prompt
  // gives Other with that name, and so does a name that no branch matches.
  const HookEvent other = HookEvent::Other{.name = name};
  if (name == "SessionStart") return HookEvent::SessionStart{.source = raw.source};
  if (name == "UserPromptSubmit") {
    if (!raw.prompt) return other;
    return HookEvent::UserPromptSubmit{.prompt = *raw.prompt};
  }
  if (name == "PreToolUse" || name == "PostToolUse" || name == "PostToolUseFailure") {
    if (!raw.toolName) return other;
    if (name == "PreToolUse") return HookEvent::PreToolUse{.call = toolCall(raw)};
    if (name == "PostToolUse") return HookEvent::PostToolUse{.call = toolCall(raw)};
    return HookEvent::PostToolUseFailure{.call = toolCall(raw)};
  }
  if (name == "PermissionRequest") {
    // Only the tool name is required here; a request without input still comes through, with JSON
    // null in its place.
    if (!raw.toolName) return other;
    return HookEvent::PermissionRequest{.toolName = *raw.toolName,
                                        .input = raw.toolInput.value_or(WireJSON())};
  }
  if (name == "Notification") {
    return HookEvent::Notification{.message = raw.message.value_or(""),
                                   .type = raw.notificationType};
  }
  if (name == "SubagentStart") {
    if (!isSubagentEvent(raw)) return other;
    return HookEvent::SubagentStart{.agentID = *raw.agentID, .agentType = *raw.agentType};
  }
  if (name == "SubagentStop") {
    if (!isSubagentStop(raw)) return other;
    return HookEvent::SubagentStop{.agentID = *raw.agentID,
                                   .agentType = *raw.agentType,
                                   .transcriptPath = raw.agentTranscriptPath,
                                   .lastMessage = raw.lastAssistantMessage};
  }
  if (name == "Stop") {
    HookEvent::Stop stop{.lastMessage = raw.lastAssistantMessage, .backgroundTasks = {}};
    if (raw.backgroundTasks) {
      // One task is added per entry, so the list keeps the length and order of the body's array.
      stop.backgroundTasks.reserve(raw.backgroundTasks->size());
      for (const WireJSON& entry : *raw.backgroundTasks) {
        stop.backgroundTasks.push_back(BackgroundTask::fromJSON(entry));
      }
    }
    return stop;
  }
  if (name == "StopFailure") return HookEvent::StopFailure{.error = raw.error};
  if (name == "PreCompact") return HookEvent::PreCompact{};
  if (name == "PostCompact") return HookEvent::PostCompact{};
  if (name == "SessionEnd") return HookEvent::SessionEnd{};
  return other;
}

// One content block of a tool response: an object whose "type" is a string when
// present and whose "text", read only for text blocks, is a string when present.
// Nothing when the element does not read as such a block.
std::optional<std::optional<std::string>> blockText(const WireJSON& element) {
  // The outer optional says whether the block is readable, the inner one whether it has text. A
  // block of type "image" is readable without text; a "text" block whose text is 5 is unreadable,
  // and that makes ToolResponseSummary::read give up all texts.
  if (!element.isObject()) return std::nullopt;
  const WireJSON* type = present(element, "type");
  // Without a type the block counts as readable, but a "text" member in it is ignored.
  if (type == nullptr) return std::optional<std::string>();
  if (!type->isString()) return std::nullopt;
  if (*type->stringValue() != "text") return std::optional<std::string>();
  const WireJSON* text = present(element, "text");
  if (text == nullptr) return std::optional<std::string>();
  if (!text->isString()) return std::nullopt;
  return std::optional<std::string>(*text->stringValue());
}

}  // namespace

ToolResponseSummary ToolResponseSummary::read(const WireJSON& response) {
  ToolResponseSummary summary;
  // The presence of the key decides, whatever its value: even an "agentId" of null passes this
  // test and sets the flag below.
  if (!response.isObject() || response["agentId"] == nullptr) return summary;
  summary.hasAgentID = true;
  summary.agentID = base::optionalStringMember(response, "agentId");
  summary.status = base::optionalStringMember(response, "status");
  if (const WireJSON* isAsync = response["isAsync"]) {
    summary.isAsync = isAsync->boolValue().value_or(false);
  }
  if (const WireJSON* content = present(response, "content")) {
    if (const WireJSON::Array* blocks = content->arrayValue()) {
      for (const WireJSON& element : *blocks) {
        std::optional<std::optional<std::string>> text = blockText(element);
        if (!text) {
          // Drops the texts already gathered too, so that a partly read list is not taken for the
          // subagent's whole message.
          summary.texts.clear();
          break;
        }
        if (*text) summary.texts.push_back(std::move(**text));
      }
    }
  }
  return summary;
}

// The signs of a background launch are tested before the status. A response with status
// "completed" whose text begins with the launch prefix therefore counts as launched, not finished.
std::optional<AgentOutcome> AgentOutcome::read(const ToolResponseSummary& summary) {
  if (summary.isAsync) return LaunchedInBackground{};
  if (summary.status == "async_launched") return LaunchedInBackground{};
  for (const std::string& text : summary.texts) {
    // The prefix must open a block; the texts are not trimmed for this test, so a leading space is
    // enough to prevent a match.
    if (std::string_view(text).starts_with(kAsyncLaunchPrefix)) return LaunchedInBackground{};
  }
  if (!summary.status) return std::nullopt;
  // Another status, such as "failed", gives no outcome at all, which callers must keep apart from
  // a Finished without a message.
  if (*summary.status != "completed") return std::nullopt;
  std::string joined;
  // Joins with a line break between blocks only: "a" and "b" give "a\nb".
  for (std::size_t i = 0; i < summary.texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += summary.texts[i];
  }
  // The view points into joined, so it has to be copied into the result before joined goes out of
  // scope. Text of nothing but white space counts as no message.
  const std::string_view message = base::text::trimmingWhitespaceAndNewlines(joined);
  if (message.empty()) return Finished{};
  return Finished{.lastMessage = std::string(message)};
}

base::Result<HookEnvelope, DecodeError> HookEnvelope::decode(std::string_view body) {
  auto parsed = WireJSON::parse(body, hookBodyFields(), base::WireJSON::LoneSurrogates::Replace);
  if (parsed.isError()) return DecodeError{"", parsed.error().description()};
  auto read = readRaw(parsed.value());
  if (read.isError()) return read.releaseError();
  RawHookPayload raw = read.releaseValue();
  // Must run before the moves below: eventOf copies the agent's id and type out of raw, and a
  // subagent event built later would get moved-from strings.
  HookEvent event = eventOf(raw);
  return HookEnvelope{
      .sessionID = std::move(raw.sessionID),
      .transcriptPath = std::move(raw.transcriptPath),
      .cwd = std::move(raw.cwd),
      .agentID = std::move(raw.agentID),
      .agentType = std::move(raw.agentType),
      .permissionMode = std::move(raw.permissionMode),
      .event = std::move(event),
  };
}

}  // namespace varnel::core
