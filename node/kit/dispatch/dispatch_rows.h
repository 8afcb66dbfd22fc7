#pragma once
// DispatchRows: the node's table of client-message handlers, one row per message case
// (indexed by the case's position in the payload). Each area of the node fills its own
// rows in its own file (`addSessionRows`, ...), so that adding an area is one new file and
// one call in `dispatchRows`. A message whose row is empty is ignored without an answer,
// as a message of an unknown type is.
//
// Rows run on the node's executor, after authentication and the guest check.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <cstddef>
#include <memory>
#include <variant>

#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "platform/instance/log_lines.h"
#include "platform/instance/node_identity.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/hooks/hook_desk.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/terminal/terminal_registry.h"
#include "node/wire/state/wire_node_settings.h"
#include "node/wire/message/case_index.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

class BooksDesk;
class ClientConnection;
class ClientDesk;
class ControlCheck;
class FileArea;
class ExternalHub;
class HistoryDesk;
class LocalRuns;
class LocalCopies;
class MemoEditor;
class NetSupervisor;
class PortRequests;
class PolishDesk;
class ReceivedDesk;
class PowerDesk;
class RemoteDesk;
class ShareDesk;
class ShareGates;
class SessionGroupsHub;

// DispatchAreas: what a row reaches, a bundle the node builds once all its areas stand:
// the areas themselves (the sessions hub, the session controls, the prompts, the hook desk,
// chat delivery, the terminals, prompt polish, the history desk, the memo editor, the books
// desk, the clients' desk, the file area) and the two things the node answers itself (the
// time as its controls read it, and renaming the node). A row never sees the node.
//
// Thread safety: on the node's executor only, as the rows.
struct DispatchAreas {
  using Rename = platform::NodeRename;
  using RenameOutcome = platform::NodeRename::Outcome;

  SessionHub& sessions;
  SessionControls& controls;
  SessionPrompts& prompts;
  HookDesk& hooks;
  ChatDelivery& chat;
  TerminalRegistry& terminals;
  PolishDesk& polish;
  HistoryDesk& history;
  MemoEditor& memoEditor;
  // Settings, onboarding, notices, mutes and usage.
  BooksDesk& books;
  ClientDesk& clients;
  // Waking other PCs, the power settings, the setup, sleep, restart and shut down.
  PowerDesk& power;
  // Folder listings, pulls of files into a session, files attached by path.
  FileArea& files;
  // Outside sessions: hiding, names, views, resuming and takeovers.
  ExternalHub& outside;
  // The owner's check of whether this PC could be the control PC.
  ControlCheck& controlCheck;
  // The device network: joining, leaving, the control server, invites, browser access.
  NetSupervisor& net;
  // Forwarded ports and this PC's listening ports.
  PortRequests& ports;
  // The commands other PCs' nodes run here.
  LocalRuns& runs;
  // The copies other PCs' nodes ask this PC to carry out.
  LocalCopies& copies;
  // The cross-machine tools: the approval cards of the sessions' agents.
  RemoteDesk& remote;
  // The sessions other accounts share with this account: their notices, leaving one.
  ReceivedDesk& received;
  // The share book: the owner's changes of a session's guests, a guest leaving.
  ShareDesk& shares;
  // The account's session groups ("groups.set", "groups.refresh").
  SessionGroupsHub& groups;
  // The wall-clock time as the node's controls read it.
  std::function<base::Date()> now;
  // Validates the name, writes node.json, then takes it in memory.
  std::function<base::Task<Rename>(std::string name)> renameNode;
  // The node's log (audit lines of what guests do).
  platform::LogLines log = {};
  // The share gates: the owner's cards of a writer-shared session's cross-PC calls.
  ShareGates* gates = nullptr;

  // A hosted session by its id; null when the node hosts no such session.
  SessionHost* session(const base::Uuid& sessionID) const { return sessions.host(sessionID); }
};

// A row either handles the message at once (`now`) or is awaited (`awaited`).
using NowRow = void (*)(DispatchAreas&, const wire::ClientMessage&, const std::shared_ptr<ClientConnection>&);
using AwaitedRow = base::Task<void> (*)(DispatchAreas&, const wire::ClientMessage&,
                                        std::shared_ptr<ClientConnection>);
struct DispatchRow {
  NowRow now = nullptr;
  AwaitedRow awaited = nullptr;
};

using DispatchRows =
    std::array<DispatchRow, std::variant_size_v<wire::ClientMessage::Payload>>;

template <class C>
constexpr std::size_t dispatchRow = wire::caseIndex<C, wire::ClientMessage::Payload>;

// The rows of the node's own messages (focus, presence, renaming the node) and of the
// sessions, shells, setup and terminals.
void addClientRows(DispatchRows& rows);
void addSessionRows(DispatchRows& rows);
// Settings, onboarding, notices seen, mutes and usage (books_rows.cpp).
void addBooksRows(DispatchRows& rows);
// "memo.add", "memo.edit" (memo_rows.cpp); "history.search", "history.cancel",
// "history.open" (history_rows.cpp); "prompt.polish" (polish_rows.cpp).
void addMemoRows(DispatchRows& rows);
void addHistoryRows(DispatchRows& rows);
void addPolishRows(DispatchRows& rows);
// Sending, held texts, send-now, model and effort switches.
void addControlRows(DispatchRows& rows);
// "session.trustFolder" (node/kit/prompt); its "permission.answer" part is reached from
// the hooks row, which tries held requests first.
void addTerminalCardRows(DispatchRows& rows);
// Answers to held permission requests, interrupt and permission mode (node/kit/hooks).
void addHookRows(DispatchRows& rows);
// Older chat pages, a sub-agent's chat and the chat search (chat_rows.cpp).
void addChatRows(DispatchRows& rows);
// The "power." messages (power_rows.cpp).
void addPowerRows(DispatchRows& rows);
// "files.list", "attach.fromMachine", "attach.confirm", "attach.cancel" (file_rows.cpp).
void addFileRows(DispatchRows& rows);
// "session.hide", "session.show" and the "external.*" messages (outside_rows.cpp).
void addOutsideRows(DispatchRows& rows);

// The "net.*" commands of a screen attached to this PC (net_rows.cpp).
void addNetRows(DispatchRows& rows);
void addPortRows(DispatchRows& rows);
// "run.start", "run.stop" of another PC's node (run_rows.cpp).
void addRunRows(DispatchRows& rows);
void addCopyRows(DispatchRows& rows);
// "share.add", "share.role", "share.remove", "share.leave" (share_rows.cpp).
void addShareRows(DispatchRows& rows);
// "session.openRemote", "session.followRemote" of another PC's node (remote_session_rows.cpp).
void addRemoteSessionRows(DispatchRows& rows);

// "groups.set", "groups.refresh" and "feedback.send": the hosted account's services
// (account_rows.cpp).
void addAccountRows(DispatchRows& rows);

// Every row the node has.
DispatchRows dispatchRows();

// Handles an authenticated client's message through its row (if it has one).
base::Task<void> dispatchMessage(DispatchAreas& areas, const wire::ClientMessage& message,
                                 std::shared_ptr<ClientConnection> client);

}  // namespace varnel::kit
