#pragma once
// DispatchRows: the node's table of client-message handlers, one row per message case
// (indexed by the case's position in the payload). Each area of the node fills its own
// rows in its own file (`addSessionRows`, ...), so that adding an area is one new file and
// one call in `dispatchRows`. A message whose row is empty is ignored without an answer,
// as a message of an unknown type is.
//
// Rows run on the node's executor, after authentication and the guest check.

#include <array>
#include <cstddef>
#include <memory>
#include <variant>

#include "base/async/task.h"
#include "base/uuid.h"
#include "node/wire/message/case_index.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

class Node;
class ClientConnection;
class TerminalRegistry;

// A row either handles the message at once (`now`) or is awaited (`awaited`).
using NowRow = void (*)(Node&, const wire::ClientMessage&, const std::shared_ptr<ClientConnection>&);
using AwaitedRow = base::Task<void> (*)(Node&, const wire::ClientMessage&,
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
// "memo.add", "memo.edit" (node/kit/node/node_memos.cpp); "history.search", "history.cancel",
// "history.open" (node_history.cpp); "prompt.polish" (node_polish.cpp).
void addMemoRows(DispatchRows& rows);
void addHistoryRows(DispatchRows& rows);
void addPolishRows(DispatchRows& rows);
// Sending, held texts, send-now, model and effort switches.
void addControlRows(DispatchRows& rows);
// "session.trustFolder" (node/kit/prompt); its "permission.answer" part is reached from
// the hooks row, which tries held requests first.
void addScreenCardRows(DispatchRows& rows);
// Answers to held permission requests, interrupt and permission mode (node/kit/hooks).
void addHookRows(DispatchRows& rows);
// Older chat pages, a sub-agent's chat and the chat search (chat_rows.cpp).
void addChatRows(DispatchRows& rows);

// The client follows the terminal's output (the replay, then live frames); a client that
// may type also makes the program repaint, so it sees a whole screen. False when the
// terminal is not listed. Shared with the node's quick path.
bool attachTerminal(TerminalRegistry& terminals, const base::Uuid& terminal,
                    const ClientConnection& client);

// Every row the node has.
DispatchRows dispatchRows();

}  // namespace varnel::kit
