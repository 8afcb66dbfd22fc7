#pragma once
// ClientMessage: everything a client says to a node, one value per WebSocket text
// frame. A message is one flat JSON object whose "type" names its case; the other
// members carry the case's payload. The node's socket layer decodes these; the node
// encodes them itself when it is the client of another node (its peer link sends
// exactly the bytes of encoded()).
//
//   ClientMessage auth = ClientMessage::Auth{.token = token};
//   MUST(auth.encoded())                       // {"token":"...","type":"auth"}
//   auto message = ClientMessage::decode(frameText);
//   if (message.isError()) reply(ServerMessage::Error{...});   // the connection stays
//   LOG << message.value();                    // description(): secrets redacted
//
// Each case is a struct below; its type string and members are one row of the
// envelope's case tables (client_message_sessions.cpp, _machine.cpp, _files.cpp,
// _memos.cpp). A "type" that names no case decodes as Unknown holding the received
// string (never an error) and re-encodes as {"type": that string} alone. Type
// strings match exactly (case-sensitive, no trimming). Members a case does not read
// are ignored, whatever they hold.
//
// Member rules, as each struct member's comment says:
//   required  missing, null or of the wrong kind fails the whole message;
//   optional  absent or null gives the default the struct member holds (an empty
//             std::optional, or the initialiser's value); the wrong kind fails;
//   lenient   absent, null or a value that does not read gives the default.
// Members are written by the general rule (every member; an std::optional only
// when present) except where a comment says "written ...".
//
// Exceptions to one-type-per-case:
//   - "shell.open" and "usage.refresh" each stand for two cases, told apart by
//     whether "workspace" / "request" is present (read by the optional rule, so a
//     value of the wrong kind fails rather than choosing the case without it);
//   - Net and Power take their type strings from their command (12 + 9 strings);
//   - "power.keepAwake" mode, "setup.run" action, "screen.inputSource" action and
//     "screen.permission" permission: a text outside the set makes the message
//     Unknown with that type string; a non-string still fails.
//   - "attach.fromMachine" carries its attach place flattened beside "type".
//
// Secrets: the device token of "auth", terminal input bytes, the Windows password of
// "power.setup" and the credentials of the net commands never appear in
// description() or operator<<.
//
// Thread safety: an immutable value once built; encode and compare from any thread.

#include <cstdint>
#include <iosfwd>
#include <map>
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
#include "node/wire/message/net_command.h"
#include "node/wire/message/power_command.h"
#include "node/wire/files/wire_attachment.h"
#include "node/wire/files/wire_copy.h"
#include "node/wire/state/wire_feedback.h"
#include "node/wire/session/wire_memo.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/session/wire_remote_session.h"
#include "node/wire/files/wire_run.h"
#include "node/wire/session/wire_session_groups.h"
#include "node/wire/state/wire_setup.h"
#include "node/wire/vocabulary/wire_share.h"

namespace varnel::wire {

// The cases of ClientMessage, each a struct (named as ClientMessage::Ping and so on).
struct ClientCases {
  // The answer to a permission card ("permission.answer"). On the wire: "decision"
  // holds the case's text, plus at most one more member. A decision text that is
  // none of the six (compared exactly: "Allow" is not "allow") reads as Terminal.
  struct Decision {
    struct Allow {  // "allow"
      bool operator==(const Allow&) const = default;
    };
    struct Deny {  // "deny"
      bool operator==(const Deny&) const = default;
    };
    // "answers": question text -> chosen answer label; "answers" required.
    struct Answers {
      std::map<std::string, std::string, std::less<>> answers{};
      bool operator==(const Answers&) const = default;
    };
    // "approvePlan": go on in this permission mode; "mode" required.
    struct ApprovePlan {
      std::string mode{};
      bool operator==(const ApprovePlan&) const = default;
    };
    // "keepPlanning": "feedback" optional, absent reads as "", always written.
    struct KeepPlanning {
      std::string feedback{};
      bool operator==(const KeepPlanning&) const = default;
    };
    // "terminal": leave the request to the agent's own terminal prompt.
    struct Terminal {
      bool operator==(const Terminal&) const = default;
    };

    using Value = std::variant<Allow, Deny, Answers, ApprovePlan, KeepPlanning, Terminal>;
    // A decision nobody made defers to the terminal rather than allowing anything.
    Value value = Terminal{};

    bool operator==(const Decision&) const = default;
  };

  // ---- connection ----

  // "auth": the device token the client received when it was paired (required).
  struct Auth {
    std::string token{};
    bool operator==(const Auth&) const = default;
  };
  // "ping": answered "pong" at once, before authentication too.
  struct Ping {
    bool operator==(const Ping&) const = default;
  };

  // ---- sessions, chat and terminals ----

  // "focus": the session the client looks at (none when absent), the chat it holds.
  struct Focus {
    std::optional<base::Uuid> session{};  // optional
    std::optional<WireChatHave> have{};   // lenient
    std::optional<std::int64_t> page{};   // lenient
    bool operator==(const Focus&) const = default;
  };
  // "chat.older": the page of chat before the segment `before`.
  struct OlderChat {
    base::Uuid session{};
    std::string before{};
    std::int64_t limit = 0;  // lenient
    bool operator==(const OlderChat&) const = default;
  };
  // "presence"
  struct Presence {
    bool active = false;
    std::optional<bool> attentive{};  // optional
    bool operator==(const Presence&) const = default;
  };
  // "notice.seen"
  struct NoticeSeen {
    std::string id{};
    bool operator==(const NoticeSeen&) const = default;
  };
  // "workspace.add"
  struct AddWorkspace {
    std::string path{};
    std::optional<std::string> title{};  // optional
    bool operator==(const AddWorkspace&) const = default;
  };
  // "workspace.remove"
  struct RemoveWorkspace {
    base::Uuid workspace{};
    bool discardMemos = false;  // lenient; written always
    bool operator==(const RemoveWorkspace&) const = default;
  };
  // "session.add"
  struct AddSession {
    base::Uuid workspace{};
    std::optional<std::string> title{};  // optional
    bool operator==(const AddSession&) const = default;
  };
  // "session.close"
  struct CloseSession {
    base::Uuid session{};
    bool discardMemos = false;  // lenient; written always
    bool operator==(const CloseSession&) const = default;
  };
  // "session.rename": sets (or, with "", clears) the session's own title.
  struct RenameSession {
    base::Uuid session{};
    std::string title{};
    bool operator==(const RenameSession&) const = default;
  };
  // "session.restart"
  struct RestartSession {
    base::Uuid session{};
    bool operator==(const RestartSession&) const = default;
  };
  // "session.send". Files absent and files empty are different messages; an empty
  // list is not written (so it reads back as absent).
  struct Send {
    base::Uuid session{};
    std::string text{};
    std::optional<std::vector<WireAttachedFile>> files{};  // lenient, as a whole
    bool operator==(const Send&) const = default;
  };
  // "session.interrupt"
  struct Interrupt {
    base::Uuid session{};
    bool operator==(const Interrupt&) const = default;
  };
  // "session.cancelHeld": removes the held input with this id.
  struct CancelHeld {
    base::Uuid session{};
    std::string id{};
    bool operator==(const CancelHeld&) const = default;
  };
  // "session.sendNow"
  struct SendNow {
    base::Uuid session{};
    bool operator==(const SendNow&) const = default;
  };
  // "session.permissionMode"
  struct SetPermissionMode {
    base::Uuid session{};
    std::string mode{};
    bool operator==(const SetPermissionMode&) const = default;
  };
  // "session.model"
  struct SetModel {
    base::Uuid session{};
    std::string model{};
    bool operator==(const SetModel&) const = default;
  };
  // "session.effort"
  struct SetEffort {
    base::Uuid session{};
    std::string level{};
    bool operator==(const SetEffort&) const = default;
  };
  // "session.trustFolder"
  struct TrustFolder {
    base::Uuid session{};
    bool operator==(const TrustFolder&) const = default;
  };
  // "session.hide" .. "session.unmute": `key` is a session key (SessionKey).
  struct HideSession {
    std::string key{};
    bool operator==(const HideSession&) const = default;
  };
  struct ShowSession {
    std::string key{};
    bool operator==(const ShowSession&) const = default;
  };
  struct MuteSession {
    std::string key{};
    bool operator==(const MuteSession&) const = default;
  };
  struct UnmuteSession {
    std::string key{};
    bool operator==(const UnmuteSession&) const = default;
  };
  // "permission.answer": `request` is the id of the card.
  struct Answer {
    base::Uuid session{};
    base::Uuid request{};
    Decision decision{};
    bool operator==(const Answer&) const = default;
  };
  // "terminal.attach"
  struct TerminalAttach {
    base::Uuid session{};
    bool operator==(const TerminalAttach&) const = default;
  };
  // "terminal.detach"
  struct TerminalDetach {
    base::Uuid session{};
    bool operator==(const TerminalDetach&) const = default;
  };
  // "terminal.input": raw keyboard bytes, strict standard Base64 in "data" (a text
  // that is not fails with kNotBase64); "" is no bytes.
  struct TerminalInput {
    base::Uuid session{};
    std::string data{};  // bytes; secret (may hold a typed password)
    bool operator==(const TerminalInput&) const = default;
  };
  // "terminal.resize"
  struct TerminalResize {
    base::Uuid session{};
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::optional<bool> visible{};  // optional
    bool operator==(const TerminalResize&) const = default;
  };
  // "agent.focus": follow one subagent's transcript (none: stop).
  struct FocusAgent {
    base::Uuid session{};
    std::optional<std::string> agent{};      // optional
    std::optional<std::string> toolUseID{};  // optional
    bool operator==(const FocusAgent&) const = default;
  };

  // ---- device network, power, ports, shells and node settings ----

  // The twelve "net." types; the command's members stand beside "type".
  struct Net {
    NetCommand command{};
    bool operator==(const Net&) const = default;
  };
  // The nine "power." types; the command's members stand beside "type".
  struct Power {
    PowerCommand command{PowerCommand::Wake{}};
    bool operator==(const Power&) const = default;
  };
  // "port.open"
  struct OpenPort {
    std::string machine{};
    std::int64_t port = 0;
    std::optional<std::string> label{};  // optional
    bool keep = false;                   // optional; written always
    bool operator==(const OpenPort&) const = default;
  };
  // "port.close"
  struct ClosePort {
    base::Uuid id{};
    bool operator==(const ClosePort&) const = default;
  };
  // "ports.list": answered with "listening" carrying the same request.
  struct ListPorts {
    std::string request{};
    bool operator==(const ListPorts&) const = default;
  };
  // "shell.open" with "workspace".
  struct OpenShell {
    base::Uuid workspace{};
    bool operator==(const OpenShell&) const = default;
  };
  // "shell.open" without "workspace" (absent or null): a shell of no workspace.
  struct OpenMachineShell {
    bool operator==(const OpenMachineShell&) const = default;
  };
  // "shell.close"
  struct CloseShell {
    base::Uuid id{};
    bool operator==(const CloseShell&) const = default;
  };
  // "node.rename"
  struct RenameNode {
    std::string name{};
    bool operator==(const RenameNode&) const = default;
  };
  // "node.settings.get"
  struct GetNodeSettings {
    bool operator==(const GetNodeSettings&) const = default;
  };
  // "node.settings.set": absent "settings" is the change of nothing; written always.
  struct SetNodeSettings {
    WireNodeSettingsChange settings{};  // optional
    bool operator==(const SetNodeSettings&) const = default;
  };
  // "setup.run"
  struct RunSetup {
    WireSetupAction action = WireSetupAction::Recheck;
    bool operator==(const RunSetup&) const = default;
  };
  // "control.check"
  struct CheckControl {
    bool keep = false;  // optional; written always
    bool operator==(const CheckControl&) const = default;
  };
  // "usage.refresh" with "request": phases come back in "usageRefresh".
  struct CheckUsage {
    std::string request{};
    bool operator==(const CheckUsage&) const = default;
  };
  // "usage.refresh" without "request" (absent or null).
  struct RefreshUsage {
    bool operator==(const RefreshUsage&) const = default;
  };
  // "commands": the slash-command suggestions of the workspace.
  struct Commands {
    base::Uuid workspace{};
    bool operator==(const Commands&) const = default;
  };

  // ---- files, attachments, screen, remote sessions, runs and copies ----

  // "files.list"
  struct ListFiles {
    std::string request{};
    std::string path{};
    bool operator==(const ListFiles&) const = default;
  };
  // "attach.fromMachine". The place's members stand beside "type"; a place that
  // names no subfolder ("" counts as none) and does not include all is read as no
  // place. Written: "folders" only when not empty, "subfolder" when the place has
  // one, "includeAll" only when true.
  struct AttachFromMachine {
    std::string request{};
    base::Uuid session{};
    std::string machine{};
    std::vector<std::string> paths{};
    std::vector<std::string> folders{};      // optional
    std::optional<WireAttachPlace> place{};  // optional
    bool operator==(const AttachFromMachine&) const = default;
  };
  // "attach.cancel"
  struct CancelAttach {
    std::string request{};
    bool operator==(const CancelAttach&) const = default;
  };
  // "attach.confirm"
  struct ConfirmAttach {
    std::string request{};
    bool operator==(const ConfirmAttach&) const = default;
  };
  // "screen.clipboard"
  struct ScreenClipboard {
    std::string request{};
    std::optional<std::string> text{};   // optional
    std::optional<std::int64_t> after{};  // optional
    bool operator==(const ScreenClipboard&) const = default;
  };
  // "screen.permission"
  struct ScreenPermission {
    WireScreenPermission permission = WireScreenPermission::ScreenRecording;
    bool operator==(const ScreenPermission&) const = default;
  };
  // "screen.inputSource"
  struct SwitchInputSource {
    WireInputSourceAction action = WireInputSourceAction::Next;
    bool operator==(const SwitchInputSource&) const = default;
  };
  // "screen.features": written always.
  struct ScreenFeatures {
    std::vector<std::string> features{};  // optional
    bool operator==(const ScreenFeatures&) const = default;
  };
  // "session.openRemote" (from another node)
  struct OpenRemoteSession {
    WireRemoteOpen open{};
    bool operator==(const OpenRemoteSession&) const = default;
  };
  // "session.followRemote" (from another node)
  struct FollowRemote {
    base::Uuid session{};
    bool operator==(const FollowRemote&) const = default;
  };
  // "run.start" (from another node)
  struct StartRun {
    WireRunStart start{};
    bool operator==(const StartRun&) const = default;
  };
  // "run.stop"
  struct StopRun {
    std::string run{};
    bool operator==(const StopRun&) const = default;
  };
  // "copy.start" (from another node)
  struct StartCopy {
    WireCopyStart start{};
    bool operator==(const StartCopy&) const = default;
  };
  // "copy.stop"
  struct StopCopy {
    std::string copy{};
    bool operator==(const StopCopy&) const = default;
  };

  // ---- memos, searches, history, shares, outside sessions, groups, onboarding ----

  // "memo.add"
  struct AddMemo {
    base::Uuid session{};
    WireMemoAdd add{};
    bool operator==(const AddMemo&) const = default;
  };
  // "memo.edit"
  struct EditMemo {
    base::Uuid session{};
    WireMemoEdit edit{};
    bool operator==(const EditMemo&) const = default;
  };
  // "chat.search": an empty `ids` is present (and written as []).
  struct SearchChat {
    std::string request{};
    base::Uuid session{};
    std::string query{};
    std::optional<std::vector<std::string>> ids{};  // optional
    bool operator==(const SearchChat&) const = default;
  };
  // "prompt.polish"
  struct PolishPrompt {
    std::string request{};
    base::Uuid session{};
    std::string text{};
    std::string language{};
    bool operator==(const PolishPrompt&) const = default;
  };
  // "history.search"
  struct SearchHistory {
    std::string request{};
    std::string query{};
    bool operator==(const SearchHistory&) const = default;
  };
  // "history.cancel"
  struct CancelHistory {
    std::string request{};
    bool operator==(const CancelHistory&) const = default;
  };
  // "history.open"
  struct OpenHistory {
    std::string request{};
    base::Uuid conversation{};
    std::optional<std::int64_t> offset{};  // optional
    std::optional<std::string> segment{};  // optional
    bool operator==(const OpenHistory&) const = default;
  };
  // "share.add": the role reads by its own rule ("write", else read; a non-string
  // fails).
  struct AddShare {
    base::Uuid session{};
    std::string email{};
    WireShareRole role = WireShareRole::Read;
    bool operator==(const AddShare&) const = default;
  };
  // "share.role"
  struct SetShareRole {
    base::Uuid session{};
    std::string account{};
    WireShareRole role = WireShareRole::Read;
    bool operator==(const SetShareRole&) const = default;
  };
  // "share.remove"
  struct RemoveShare {
    base::Uuid session{};
    std::string account{};
    bool operator==(const RemoveShare&) const = default;
  };
  // "share.leave"
  struct LeaveShare {
    base::Uuid session{};
    bool operator==(const LeaveShare&) const = default;
  };
  // "external.open": without an id the client stops following.
  struct OpenExternal {
    std::optional<base::Uuid> id{};  // optional
    bool operator==(const OpenExternal&) const = default;
  };
  // "external.resume"
  struct ResumeExternal {
    base::Uuid id{};
    bool operator==(const ResumeExternal&) const = default;
  };
  // "external.takeover"
  struct TakeoverExternal {
    base::Uuid id{};
    bool whenIdle = false;  // optional; written always
    bool operator==(const TakeoverExternal&) const = default;
  };
  // "external.takeover.cancel"
  struct CancelTakeover {
    base::Uuid id{};
    bool operator==(const CancelTakeover&) const = default;
  };
  // "external.rename"
  struct RenameExternal {
    base::Uuid id{};
    std::string title{};
    bool operator==(const RenameExternal&) const = default;
  };
  // "groups.set"
  struct SetSessionGroups {
    std::vector<WireSessionGroups::Group> groups{};
    std::int64_t baseVersion = 0;
    bool operator==(const SetSessionGroups&) const = default;
  };
  // "groups.refresh"
  struct RefreshSessionGroups {
    bool operator==(const RefreshSessionGroups&) const = default;
  };
  // "onboarding.complete"
  struct CompleteOnboarding {
    std::vector<std::string> steps{};
    bool operator==(const CompleteOnboarding&) const = default;
  };
  // "onboarding.reset"
  struct ResetOnboarding {
    bool operator==(const ResetOnboarding&) const = default;
  };
  // "feedback.send": answered with "feedbackResult".
  struct SendFeedback {
    WireFeedback feedback{};
    bool operator==(const SendFeedback&) const = default;
  };

  // Any type string that names no case; only the string is kept.
  struct Unknown {
    std::string type{};
    bool operator==(const Unknown&) const = default;
  };

  using Payload = std::variant<
      Auth, Ping,
      // sessions, chat and terminals
      Focus, OlderChat, Presence, NoticeSeen, AddWorkspace, RemoveWorkspace, AddSession,
      CloseSession, RenameSession, RestartSession, Send, Interrupt, CancelHeld, SendNow,
      SetPermissionMode, SetModel, SetEffort, TrustFolder, HideSession, ShowSession, MuteSession,
      UnmuteSession, Answer, TerminalAttach, TerminalDetach, TerminalInput, TerminalResize,
      FocusAgent,
      // device network, power, ports, shells and node settings
      Net, Power, OpenPort, ClosePort, ListPorts, OpenShell, OpenMachineShell, CloseShell,
      RenameNode, GetNodeSettings, SetNodeSettings, RunSetup, CheckControl, CheckUsage,
      RefreshUsage, Commands,
      // files, attachments, screen, remote sessions, runs and copies
      ListFiles, AttachFromMachine, CancelAttach, ConfirmAttach, ScreenClipboard,
      ScreenPermission, SwitchInputSource, ScreenFeatures, OpenRemoteSession, FollowRemote,
      StartRun, StopRun, StartCopy, StopCopy,
      // memos, searches, history, shares, outside sessions, groups, onboarding, feedback
      AddMemo, EditMemo, SearchChat, PolishPrompt, SearchHistory, CancelHistory, OpenHistory,
      AddShare, SetShareRole, RemoveShare, LeaveShare, OpenExternal, ResumeExternal,
      TakeoverExternal, CancelTakeover, RenameExternal, SetSessionGroups, RefreshSessionGroups,
      CompleteOnboarding, ResetOnboarding, SendFeedback,
      //
      Unknown>;
};

class ClientMessage
    : public ClientCases,
      public MessageEnvelope<ClientMessage, ClientCases::Payload, ClientCases::Unknown> {
 public:
  using Payload = ClientCases::Payload;
  using MessageEnvelope::MessageEnvelope;

  // The message of the decoding error for "data" of "terminal.input" that is not
  // strict standard Base64.
  static constexpr std::string_view kNotBase64 = "base64가 아님";

  // The wire type string of the case (of the command, for Net and Power); for
  // Unknown the stored string. Valid while the message lives.
  std::string_view type() const;
  // Every type string a node reads (98: one per case, "shell.open" and
  // "usage.refresh" once each, the twelve net and nine power types), in the order
  // of the cases. Built once; static storage.
  static std::span<const std::string_view> types();
  // The member names the envelope uses ("type" first; 69 names). The power setup's
  // own "autoLogin" object is PowerCommand's, not the envelope's.
  static std::span<const std::string_view> keys();

  // For logs and test output: the type, then the members as compact JSON, with
  // every secret (device token, terminal input, Windows password, invite codes,
  // relay certificate, sign-in key, refresh token and code) replaced by kRedacted:
  //   session.rename {"session":"…","title":"x"}      ping
  std::string description() const;
};

// Writes description(): loggers and test printers never see a secret.
std::ostream& operator<<(std::ostream& out, const ClientMessage& message);

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                ClientMessage& out);
base::WireJSON wireEncode(const ClientMessage& value, const base::CodingOptions& options);

}  // namespace varnel::wire
