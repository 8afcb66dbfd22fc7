// "memo.add" and "memo.edit": handed to the memo editor, awaited in the client's order.
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/memo/memo_editor.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

using wire::ClientMessage;

namespace {

base::Task<void> rowAddMemo(DispatchAreas& areas, const ClientMessage& message,
                            std::shared_ptr<ClientConnection> client) {
  const auto* add = message.as<ClientMessage::AddMemo>();
  auto adding = areas.memoEditor.add(add->add, add->session, std::move(client));
  co_await adding;
}

base::Task<void> rowEditMemo(DispatchAreas& areas, const ClientMessage& message,
                             std::shared_ptr<ClientConnection> client) {
  const auto* edit = message.as<ClientMessage::EditMemo>();
  auto editing = areas.memoEditor.edit(edit->edit, edit->session, std::move(client));
  co_await editing;
}

}  // namespace

void addMemoRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::AddMemo>].awaited = rowAddMemo;
  rows[dispatchRow<ClientMessage::EditMemo>].awaited = rowEditMemo;
}

}  // namespace varnel::kit
