#pragma once
// ServerMessage: everything a node says to a client, one value per WebSocket text
// frame. A message is one flat JSON object whose "type" names its case; the other
// members carry the case's payload. The node encodes these for its clients and,
// when it is itself the client of another node, decodes them.
//
//   ServerMessage pong = ServerMessage::Pong{};
//   MUST(pong.encoded())                               // {"type":"pong"}
//   auto reply = ServerMessage::decode(R"({"type":"error"})");
//   reply.value().as<ServerMessage::Error>()->message  // "" (absent means empty)
//
// Each case is a struct below, in the order of the protocol's case list; its type
// string and members are one row of the envelope's table (server_message.cpp). A
// "type" that names no case decodes as Unknown holding the received string (never
// an error) and re-encodes as {"type": that string} alone. Type strings match
// exactly (case-sensitive). Members a case does not read are ignored, whatever
// they hold.
//
// Member rules, case by case: a required member that is missing, null or of the
// wrong kind fails the whole message; an optional one that is absent or null takes
// the default its struct member gives (empty text, false, nothing, Removed), and
// one of the wrong kind fails the message. The one lenient member is the WireText
// of "notice": a value that does not read leaves the notice without text.
//
// Records written flat beside "type" rather than under a key of their own: the
// chat delta of "chat" and "agentChat", the invite of "netInvite", the polished
// prompt of "promptPolished", the share result of "shareResult" and the share-ended
// notice of "shareEnded".
//
// Writing: members in ascending key order, compact, slashes as themselves, dates
// as milliseconds since 1970, UUIDs upper-case.
//
// Thread safety: an immutable value once built; encode and compare from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/coding.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/wire/message/message_envelope.h"
#include "node/wire/session/chat_delta.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/session/wire_chat_search.h"
#include "node/wire/state/wire_control_report.h"
#include "node/wire/files/wire_copy.h"
#include "node/wire/files/wire_file_entry.h"
#include "node/wire/state/wire_hello.h"
#include "node/wire/session/wire_history.h"
#include "node/wire/session/wire_memo.h"
#include "node/wire/net/wire_net.h"
#include "node/wire/net/wire_net_invite.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/net/wire_port.h"
#include "node/wire/state/wire_power.h"
#include "node/wire/session/wire_prompt_polished.h"
#include "node/wire/files/wire_run.h"
#include "node/wire/session/wire_segment.h"
#include "node/wire/session/wire_session_detail.h"
#include "node/wire/session/wire_session_groups.h"
#include "node/wire/vocabulary/wire_share.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::wire {

// The phase of a usage check a client asked for with "usage.refresh": "started",
// then "done" or "failed" when the check ends ("failed" at once when the node
// cannot check). Strict: any other text fails the "usageRefresh" message.
enum class WireUsageRefreshPhase {
  Started,  // "started"
  Done,     // "done"
  Failed,   // "failed"
};
std::span<const base::EnumName<WireUsageRefreshPhase>> enumNames(WireUsageRefreshPhase);

// The cases of ServerMessage, each a struct in the order of the protocol's case list
// (named as ServerMessage::Pong and so on).
struct ServerCases {
  // ---- the cases, in the protocol's order ----

  // "hello": the first message after a successful "auth".
  struct Hello {
    WireHello hello{};
    bool operator==(const Hello&) const = default;
  };
  // "unauthorized": authentication failed or is still missing (ConnectionText).
  struct Unauthorized {
    std::string reason{};
    bool operator==(const Unauthorized&) const = default;
  };
  // "state": the node state, under "state".
  struct State {
    WireState state{};
    bool operator==(const State&) const = default;
  };
  // "chat": a change of a session's chat; the delta's members stand beside "type"
  // ("from", "segments", "total", and "older" when the delta has it).
  struct Chat {
    base::Uuid session{};
    ChatDelta delta{};
    bool operator==(const Chat&) const = default;
  };
  // "chatOlder": a page of a session's chat before the segment `before`.
  struct OlderChat {
    base::Uuid session{};
    std::string before{};
    std::vector<WireSegment> segments{};
    bool hasMore = false;  // always written; absent reads as false
    bool operator==(const OlderChat&) const = default;
  };
  // "session": a session's detail, under "detail" (never under "session").
  struct Session {
    WireSessionDetail detail{};
    bool operator==(const Session&) const = default;
  };
  // "files": a folder listing for the client's request.
  struct Files {
    std::string request{};
    std::string path{};
    std::vector<WireFileEntry> entries{};
    std::optional<std::string> error{};
    bool operator==(const Files&) const = default;
  };
  // "commands": the slash-command suggestions of a workspace.
  struct Commands {
    base::Uuid workspace{};
    std::vector<WireSuggestion> suggestions{};
    bool operator==(const Commands&) const = default;
  };
  // "error": a client message that could not be read (ConnectionText).
  struct Error {
    std::string message{};  // always written; absent reads as empty
    bool operator==(const Error&) const = default;
  };
  // "controlCheck": the control-server check, under "check".
  struct ControlCheck {
    WireControlCheck check{};
    bool operator==(const ControlCheck&) const = default;
  };
  // "net": the device-network state, under "net".
  struct Net {
    WireNet net{};
    bool operator==(const Net&) const = default;
  };
  // "netInvite": an invite, its "code" and "expiresAt" beside "type".
  struct NetInvite {
    WireNetInvite invite{};
    bool operator==(const NetInvite&) const = default;
  };
  // "netLink": the answer to a request for a sign-in or approval link.
  struct NetLink {
    std::string request{};
    std::optional<std::string> url{};
    std::optional<std::string> error{};
    bool operator==(const NetLink&) const = default;
  };
  // "unreachable": the node cannot reach what the client asked for.
  struct Unreachable {
    std::string reason{};  // always written; absent reads as empty
    bool operator==(const Unreachable&) const = default;
  };
  // "ports": the forwarded ports.
  struct Ports {
    std::vector<WirePort> ports{};
    bool operator==(const Ports&) const = default;
  };
  // "listening": the listening ports of a machine, for the client's request.
  struct Listening {
    std::string request{};
    std::vector<WireListeningPort> ports{};
    bool operator==(const Listening&) const = default;
  };
  // "agentChat": a change of one subagent's transcript. The delta's members stand
  // beside "type" without "older": its older count is never written and is empty
  // after reading.
  struct AgentChat {
    base::Uuid session{};
    std::string agent{};
    ChatDelta delta{};
    bool operator==(const AgentChat&) const = default;
  };
  // "nodeSettings": the node's settings, under "settings".
  struct NodeSettings {
    WireNodeSettings settings{};
    bool operator==(const NodeSettings&) const = default;
  };
  // "notice": a short message to show; `text` is its coded form when it has one.
  struct Notice {
    std::string message{};         // always written; absent reads as empty
    std::optional<WireText> text{};  // read leniently: a bad value reads as absent
    bool operator==(const Notice&) const = default;
  };
  // "externalResumed": an outside session was resumed as a node session.
  struct ExternalResumed {
    base::Uuid id{};
    base::Uuid session{};
    base::Uuid workspace{};
    bool operator==(const ExternalResumed&) const = default;
  };
  // "powerSetup": the outcome of the power setup, under "result".
  struct PowerSetup {
    WirePower::SetupResult result{};
    bool operator==(const PowerSetup&) const = default;
  };
  // "sessionGroups": the account's session groups, under "groups".
  struct SessionGroups {
    WireSessionGroupsState groups{};
    bool operator==(const SessionGroups&) const = default;
  };
  // "attachPull": the progress of pulling files from another machine, under "pull".
  struct AttachPull {
    WireAttachPull pull{};
    bool operator==(const AttachPull&) const = default;
  };
  // "usageRefresh": a step of the usage check the client asked for.
  struct UsageRefresh {
    std::string request{};
    WireUsageRefreshPhase phase = WireUsageRefreshPhase::Started;
    bool operator==(const UsageRefresh&) const = default;
  };
  // "session.openedRemote": the answer to "session.openRemote".
  struct RemoteSessionOpened {
    std::string request{};
    std::optional<base::Uuid> session{};
    std::optional<base::Uuid> claudeSession{};
    std::optional<std::string> error{};
    std::optional<std::string> folder{};
    bool operator==(const RemoteSessionOpened&) const = default;
  };
  // "screen.clipboard": the screen's clipboard for the client's request.
  struct ScreenClipboard {
    std::string request{};
    std::optional<std::int64_t> version{};
    std::optional<std::string> text{};
    std::optional<std::string> error{};
    bool operator==(const ScreenClipboard&) const = default;
  };
  // "feedbackResult": the answer to "feedback.send".
  struct FeedbackResult {
    std::string request{};
    bool ok = false;
    std::optional<std::string> code{};
    std::optional<std::string> message{};
    bool operator==(const FeedbackResult&) const = default;
  };
  // "run.output": output of a remote command run.
  struct RunOutput {
    std::string run{};
    std::string text{};
    // Bytes dropped before `text`; written only when 1 or more (0 or below is left
    // out like an absent count).
    std::optional<std::int64_t> dropped{};
    bool operator==(const RunOutput&) const = default;
  };
  // "run.exit": the end of a remote command run, under "exit".
  struct RunExit {
    WireRunExit exit{};
    bool operator==(const RunExit&) const = default;
  };
  // "copy.progress": the progress of a remote copy, under "progress".
  struct CopyProgress {
    WireCopyProgress progress{};
    bool operator==(const CopyProgress&) const = default;
  };
  // "memo": a session's memo book.
  struct Memo {
    base::Uuid session{};
    WireMemo memo{};
    bool operator==(const Memo&) const = default;
  };
  // "chatSearch": a chat search result, under "result".
  struct ChatSearch {
    WireChatSearchResult result{};
    bool operator==(const ChatSearch&) const = default;
  };
  // "promptPolished": a polished prompt; its "request", "text" and "failure" stand
  // beside "type".
  struct PromptPolished {
    WirePromptPolished polished{};
    bool operator==(const PromptPolished&) const = default;
  };
  // "historyHits": a batch of history search hits, under "result".
  struct HistoryHits {
    WireHistoryHits result{};
    bool operator==(const HistoryHits&) const = default;
  };
  // "historyWindow": a window of a past conversation, under "window".
  struct HistoryWindow {
    WireHistoryWindow window{};
    bool operator==(const HistoryWindow&) const = default;
  };
  // "shareResult": the answer to "share.add"; its "session", "email", "ok" and
  // "reason" stand beside "type".
  struct ShareResult {
    WireShareResult result{};
    bool operator==(const ShareResult&) const = default;
  };
  // "shareEnded": a share with this guest ended; its "session" and "reason" stand
  // beside "type" ("reason" always written; absent or unknown reads as removed).
  struct ShareEnded {
    WireShareEnded ended{};
    bool operator==(const ShareEnded&) const = default;
  };
  // Any type string that names no case; only the string is kept.
  struct Unknown {
    std::string type{};
    bool operator==(const Unknown&) const = default;
  };
  // "pong": the answer to "ping".
  struct Pong {
    bool operator==(const Pong&) const = default;
  };

  using Payload =
      std::variant<Hello, Unauthorized, State, Chat, OlderChat, Session, Files, Commands, Error,
                   ControlCheck, Net, NetInvite, NetLink, Unreachable, Ports, Listening, AgentChat,
                   NodeSettings, Notice, ExternalResumed, PowerSetup, SessionGroups, AttachPull,
                   UsageRefresh, RemoteSessionOpened, ScreenClipboard, FeedbackResult, RunOutput,
                   RunExit, CopyProgress, Memo, ChatSearch, PromptPolished, HistoryHits,
                   HistoryWindow, ShareResult, ShareEnded, Unknown, Pong>;
};

class ServerMessage
    : public ServerCases,
      public MessageEnvelope<ServerMessage, ServerCases::Payload, ServerCases::Unknown> {
 public:
  using Payload = ServerCases::Payload;
  using MessageEnvelope::MessageEnvelope;

  // The wire type string of the case; for Unknown the stored string. Valid while the
  // message lives.
  std::string_view type() const;
  // The type strings of the cases other than Unknown, in case order (38 strings).
  static std::span<const std::string_view> types();
  // Every member name a server message uses, "type" first (45 names). Flattened
  // records' fields are among them.
  static std::span<const std::string_view> keys();
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ServerMessage& out);
base::WireJSON wireEncode(const ServerMessage& value, const base::CodingOptions& options);

}  // namespace varnel::wire
