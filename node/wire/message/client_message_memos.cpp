// The client messages about memo books, chat and history searches, prompt
// polishing, shares, agent sessions outside the node, session groups, onboarding
// and feedback.

#include <string>

#include "base/json/record_coding.h"
#include "node/wire/message/client_message_table.h"
#include "node/wire/message/message_table.h"

namespace varnel::wire::client_message_detail {
namespace {

using base::maybe;
using base::need;
using M = ClientMessage;

// Each row lists its members in the order they are read. "role" reads by the share
// role's own rule: "write", else the read role.
const auto& memoTable() {
  static const auto rows = messageTable<ClientMessage>(
      messageCase<M::AddMemo>("memo.add", need(Key::session, &M::AddMemo::session),
                              need(Key::add, &M::AddMemo::add)),
      messageCase<M::EditMemo>("memo.edit", need(Key::session, &M::EditMemo::session),
                               need(Key::edit, &M::EditMemo::edit)),
      messageCase<M::SearchChat>("chat.search", need(Key::request, &M::SearchChat::request),
                                 need(Key::session, &M::SearchChat::session),
                                 need(Key::query, &M::SearchChat::query),
                                 maybe(Key::ids, &M::SearchChat::ids)),
      messageCase<M::PolishPrompt>("prompt.polish", need(Key::request, &M::PolishPrompt::request),
                                   need(Key::session, &M::PolishPrompt::session),
                                   need(Key::text, &M::PolishPrompt::text),
                                   need(Key::language, &M::PolishPrompt::language)),
      messageCase<M::SearchHistory>("history.search",
                                    need(Key::request, &M::SearchHistory::request),
                                    need(Key::query, &M::SearchHistory::query)),
      messageCase<M::CancelHistory>("history.cancel",
                                    need(Key::request, &M::CancelHistory::request)),
      messageCase<M::OpenHistory>("history.open", need(Key::request, &M::OpenHistory::request),
                                  need(Key::conversation, &M::OpenHistory::conversation),
                                  maybe(Key::offset, &M::OpenHistory::offset),
                                  maybe(Key::segment, &M::OpenHistory::segment)),
      messageCase<M::AddShare>("share.add", need(Key::session, &M::AddShare::session),
                               need(Key::email, &M::AddShare::email),
                               need(Key::role, &M::AddShare::role)),
      messageCase<M::SetShareRole>("share.role", need(Key::session, &M::SetShareRole::session),
                                   need(Key::account, &M::SetShareRole::account),
                                   need(Key::role, &M::SetShareRole::role)),
      messageCase<M::RemoveShare>("share.remove", need(Key::session, &M::RemoveShare::session),
                                  need(Key::account, &M::RemoveShare::account)),
      messageCase<M::LeaveShare>("share.leave", need(Key::session, &M::LeaveShare::session)),
      messageCase<M::OpenExternal>("external.open", maybe(Key::id, &M::OpenExternal::id)),
      messageCase<M::ResumeExternal>("external.resume", need(Key::id, &M::ResumeExternal::id)),
      messageCase<M::TakeoverExternal>("external.takeover", need(Key::id, &M::TakeoverExternal::id),
                                       maybe(Key::whenIdle, &M::TakeoverExternal::whenIdle)),
      messageCase<M::CancelTakeover>("external.takeover.cancel",
                                     need(Key::id, &M::CancelTakeover::id)),
      messageCase<M::RenameExternal>("external.rename", need(Key::id, &M::RenameExternal::id),
                                     need(Key::title, &M::RenameExternal::title)),
      messageCase<M::SetSessionGroups>("groups.set",
                                       need(Key::groups, &M::SetSessionGroups::groups),
                                       need(Key::baseVersion, &M::SetSessionGroups::baseVersion)),
      messageCase<M::RefreshSessionGroups>("groups.refresh"),
      messageCase<M::CompleteOnboarding>("onboarding.complete",
                                         need(Key::steps, &M::CompleteOnboarding::steps)),
      messageCase<M::ResetOnboarding>("onboarding.reset"),
      messageCase<M::SendFeedback>("feedback.send",
                                   need(Key::feedback, &M::SendFeedback::feedback)));
  return rows;
}

}  // namespace

const Area& memosArea() { return areaOf<&memoTable>(); }

}  // namespace varnel::wire::client_message_detail
