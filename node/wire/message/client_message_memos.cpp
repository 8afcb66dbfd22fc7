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
using MemosRow = ClientMessage;

// Each row lists its members in the order they are read. "role" reads by the share
// role's own rule: "write", else the read role.
const auto& memoTable() {
  // A member under need must be present and of the right kind, or the message does not decode. One
  // under maybe may be absent, but a present value of the wrong kind still fails: "history.open"
  // reads without "offset", yet "offset":"4" fails it. When a maybe member is absent the field
  // keeps its default, so a takeover without "whenIdle" gets false. An optional field that holds
  // nothing is left out on writing, while a plain one such as whenIdle is written even when false.
  // Rows with no members, such as "groups.refresh", ignore whatever else the object carries.
  static const auto rows = messageTable<ClientMessage>(
      messageCase<MemosRow::AddMemo>("memo.add", need(Key::session, &MemosRow::AddMemo::session),
                              need(Key::add, &MemosRow::AddMemo::add)),
      messageCase<MemosRow::EditMemo>("memo.edit", need(Key::session, &MemosRow::EditMemo::session),
                               need(Key::edit, &MemosRow::EditMemo::edit)),
      messageCase<MemosRow::SearchChat>("chat.search", need(Key::request, &MemosRow::SearchChat::request),
                                 need(Key::session, &MemosRow::SearchChat::session),
                                 need(Key::query, &MemosRow::SearchChat::query),
                                 maybe(Key::ids, &MemosRow::SearchChat::ids)),
      messageCase<MemosRow::PolishPrompt>("prompt.polish", need(Key::request, &MemosRow::PolishPrompt::request),
                                   need(Key::session, &MemosRow::PolishPrompt::session),
                                   need(Key::text, &MemosRow::PolishPrompt::text),
                                   need(Key::language, &MemosRow::PolishPrompt::language)),
      messageCase<MemosRow::SearchHistory>("history.search",
                                    need(Key::request, &MemosRow::SearchHistory::request),
                                    need(Key::query, &MemosRow::SearchHistory::query)),
      messageCase<MemosRow::CancelHistory>("history.cancel",
                                    need(Key::request, &MemosRow::CancelHistory::request)),
      messageCase<MemosRow::OpenHistory>("history.open", need(Key::request, &MemosRow::OpenHistory::request),
                                  need(Key::conversation, &MemosRow::OpenHistory::conversation),
                                  maybe(Key::offset, &MemosRow::OpenHistory::offset),
                                  maybe(Key::segment, &MemosRow::OpenHistory::segment)),
      messageCase<MemosRow::AddShare>("share.add", need(Key::session, &MemosRow::AddShare::session),
                               need(Key::email, &MemosRow::AddShare::email),
                               need(Key::role, &MemosRow::AddShare::role)),
      messageCase<MemosRow::SetShareRole>("share.role", need(Key::session, &MemosRow::SetShareRole::session),
                                   need(Key::account, &MemosRow::SetShareRole::account),
                                   need(Key::role, &MemosRow::SetShareRole::role)),
      messageCase<MemosRow::RemoveShare>("share.remove", need(Key::session, &MemosRow::RemoveShare::session),
                                  need(Key::account, &MemosRow::RemoveShare::account)),
      messageCase<MemosRow::LeaveShare>("share.leave", need(Key::session, &MemosRow::LeaveShare::session)),
      messageCase<MemosRow::OpenExternal>("external.open", maybe(Key::id, &MemosRow::OpenExternal::id)),
      messageCase<MemosRow::ResumeExternal>("external.resume", need(Key::id, &MemosRow::ResumeExternal::id)),
      messageCase<MemosRow::TakeoverExternal>("external.takeover", need(Key::id, &MemosRow::TakeoverExternal::id),
                                       maybe(Key::whenIdle, &MemosRow::TakeoverExternal::whenIdle)),
      messageCase<MemosRow::CancelTakeover>("external.takeover.cancel",
                                     need(Key::id, &MemosRow::CancelTakeover::id)),
      messageCase<MemosRow::RenameExternal>("external.rename", need(Key::id, &MemosRow::RenameExternal::id),
                                     need(Key::title, &MemosRow::RenameExternal::title)),
      messageCase<MemosRow::SetSessionGroups>("groups.set",
                                       need(Key::groups, &MemosRow::SetSessionGroups::groups),
                                       need(Key::baseVersion, &MemosRow::SetSessionGroups::baseVersion)),
      messageCase<MemosRow::RefreshSessionGroups>("groups.refresh"),
      messageCase<MemosRow::CompleteOnboarding>("onboarding.complete",
                                         need(Key::steps, &MemosRow::CompleteOnboarding::steps)),
      messageCase<MemosRow::ResetOnboarding>("onboarding.reset"),
      messageCase<MemosRow::SendFeedback>("feedback.send",
                                   need(Key::feedback, &MemosRow::SendFeedback::feedback)));
  // The rows are a function-local static, built on the first call and shared by later ones, and
  // the language makes that first construction thread-safe. The reference returned here stays
  // valid only because of that static; a plain local would leave it dangling. The rows are const,
  // so callers can share them without a lock.
  return rows;
}

}  // namespace

// memoTable sits in the unnamed namespace and has internal linkage, so other translation units
// reach these rows through this function. The table goes in as a template argument, the address of
// the function and not its result, which gives this table its own instantiation of areaOf. Because
// memoTable has a deduced return type, its body must stand above this line; moving it below, or
// only declaring it ahead, would not compile.
const Area& memosArea() { return areaOf<&memoTable>(); }

}  // namespace varnel::wire::client_message_detail
