// The node's memo books: the "memo.add" and "memo.edit" rows, sending books to the clients
// that show memos, and the memos of sessions that are closed. The books themselves are kept
// by the MemoDesk (loads shared, writes chained per session, idle books dropped).
#include <algorithm>
#include <chrono>

#include "base/async/spawn.h"
#include "base/text/whitespace.h"
#include "node/core/transcript/memo_extract.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/dispatch/dispatch_rows.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/node/node.h"
#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ClientMessage;
using wire::ServerMessage;
using wire::WireMemoAdd;
using wire::WireMemoPiece;

namespace {

// A guest is refused even if it has announced the feature.
bool showsMemos(const ClientConnection& client) {
  return !client.guest() && client.features().contains(wire::WireFeature::chatMemos);
}

// The notice carries the text in two forms: the coded `text` and a ready Korean `message`, which
// is empty if the code has no Korean wording.
void sendMemoNotice(ClientConnection& client, wire::WireText::Code code) {
  const wire::WireText text = wire::WireText::memo(code);
  client.send(ServerMessage::Notice{.message = text.korean().value_or(""), .text = text});
}


// `client` is taken by value so that the coroutine holds its own share of the connection while
// it's suspended.
base::Task<void> rowAddMemo(DispatchAreas& node, const ClientMessage& message,
                            std::shared_ptr<ClientConnection> client) {
  const auto* add = message.as<ClientMessage::AddMemo>();
  auto adding = node.addMemo(add->add, add->session, std::move(client));
  co_await adding;
}

base::Task<void> rowEditMemo(DispatchAreas& node, const ClientMessage& message,
                             std::shared_ptr<ClientConnection> client) {
  const auto* edit = message.as<ClientMessage::EditMemo>();
  auto editing = node.editMemo(edit->edit, edit->session, std::move(client));
  co_await editing;
}

// The session's current book, when the session is listed before and after the book loads.
base::Task<std::optional<MemoBook>> listedMemoBook(std::weak_ptr<Node> weak, base::Uuid session) {
  // The strong pointer is released before the wait, so a slow load doesn't keep the node alive.
  auto node = weak.lock();
  if (!node || !node->sessions().list().session(session)) co_return std::nullopt;
  auto loading = node->memos().book(session);
  node.reset();
  MemoBook book = co_await loading;
  // The second check matters because the session can be closed during the load. Without it, a
  // change could be stored for a session whose memos were just dropped.
  node = weak.lock();
  if (!node || !node->sessions().list().session(session)) co_return std::nullopt;
  co_return book;
}

}  // namespace

// These handlers are coroutines, since a book may have to be loaded first, so they go into
// `awaited`.
void addMemoRows(DispatchRows& rows) {
  rows[dispatchRow<ClientMessage::AddMemo>].awaited = rowAddMemo;
  rows[dispatchRow<ClientMessage::EditMemo>].awaited = rowEditMemo;
}

// Sends the session's book to those of the given clients that show memos. A book already held goes
// out within this call; otherwise a spawned task loads it and sends it later.
void Node::sendMemo(const base::Uuid& session,
                    const std::vector<std::shared_ptr<ClientConnection>>& clients) {
  ClientHub::Clients kept;
  for (const auto& client : clients)
    if (showsMemos(*client)) kept.push_back(client);
  // Returning here avoids loading a book that nobody would be shown.
  if (kept.empty()) return;
  if (const MemoBook* book = memos_->held(session)) {
    ClientHub::send(ServerMessage::Memo{.session = session, .memo = book->wire()}, kept);
    return;
  }
  // The lambda captures nothing and gets its values as parameters on purpose. Parameters are kept
  // in the coroutine's frame, while captures would live in the temporary lambda object, which is
  // gone once this statement ends.
  base::spawn(*executor_, [](std::weak_ptr<Node> weak, base::Uuid id,
                             ClientHub::Clients to) -> base::Task<void> {
    auto node = weak.lock();
    if (!node) co_return;
    auto loading = node->memos_->book(id);
    node.reset();
    MemoBook found = co_await loading;
    ClientHub::send(ServerMessage::Memo{.session = id, .memo = found.wire()}, to);
  }(weak_from_this(), session, std::move(kept)));
}

// Opens the session's book, builds one piece from what the client sent, then refuses it, answers a
// repeat with the present book, or stores the enlarged book. A session that's no longer listed
// ends the call without a notice.
base::Task<void> Node::addMemo(wire::WireMemoAdd add, base::Uuid session,
                               std::shared_ptr<ClientConnection> client) {
  auto opening = openMemoChange(session);
  std::optional<MemoChange> change = co_await opening;
  if (!change) co_return;
  // From here on nothing suspends: the book is the session's current one.
  const std::shared_ptr<Node>& self = change->node;
  const MemoBook& book = change->book;
  const std::optional<core::WorkspaceSession> entry = self->sessions_->list().session(session);
  if (!entry) co_return;
  // The pick is matched against an empty segment list (the session's chat segments are the
  // host's `chat.segments()`), so only the texts the client sent count and an answer is
  // never gathered.
  const std::vector<wire::WireSegment> segments;
  std::unordered_map<std::string, std::string> known;
  for (const wire::WireSegment& segment : segments) {
    if (segment.kind == wire::WireSegment::Kind::Assistant && segment.live != true && segment.text)
      known.emplace(segment.id, *segment.text);
  }
  // The time comes from the node's clock, not from the client. The conversion to floating-point
  // seconds keeps fractions: 1500 ms becomes 1.5.
  WireMemoPiece piece{.id = base::Uuid::random().lowerText(),
                      .at = base::Date::fromSecondsSince1970(std::chrono::duration<double>(
                          self->clock_.wallNow().time_since_epoch()).count())};
  // Only a note sets `after`; for the other kinds it stays empty when it's passed to `adding`.
  std::optional<std::string> after;
  bool failed = false;
  // The visitor can't end addMemo itself, because a `co_return` inside it would make the lambda a
  // coroutine of its own. It sets `failed` instead, which is checked right after the visit.
  std::visit(
      [&](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, WireMemoAdd::Range>) {
          auto blocks = core::MemoExtract::range(value.from, value.to, value.texts, known);
          if (!blocks) return void(failed = true);
          piece.kind = WireMemoPiece::Kind::Range;
          piece.blocks = std::move(*blocks);
          piece.segment = value.from.segment;
        } else if constexpr (std::is_same_v<Case, WireMemoAdd::Answer>) {
          auto blocks = core::MemoExtract::answer(value.segment, segments);
          if (!blocks) return void(failed = true);
          piece.kind = WireMemoPiece::Kind::Answer;
          piece.blocks = std::move(*blocks);
          piece.segment = value.segment;
        } else if constexpr (std::is_same_v<Case, WireMemoAdd::Text>) {
          // Text that is only whitespace counts as a failed pick and gets a notice, unlike an
          // empty note, which is dropped silently further down.
          std::string text = std::string(base::text::trimmingWhitespaceAndNewlines(value.text));
          if (text.empty()) return void(failed = true);
          piece.kind = WireMemoPiece::Kind::Text;
          piece.blocks = {std::move(text)};
          piece.segment = value.segment;
        } else {
          piece.kind = WireMemoPiece::Kind::Note;
          piece.blocks = {std::string(base::text::trimmingWhitespaceAndNewlines(value.text))};
          after = value.after;
        }
      },
      add.value);
  if (failed) {
    sendMemoNotice(*client, wire::WireText::Code::MemoLinesMissing);
    co_return;
  }
  // A note isn't tied to a conversation. Other pieces record the one the session has now, so they
  // still point to it if the session later moves on to another.
  if (piece.kind == WireMemoPiece::Kind::Note) {
    if (piece.blocks.front().empty()) co_return;  // an empty note is not worth a word
  } else {
    piece.conversation = entry->claudeSessionID;
    piece.question = core::MemoExtract::question(*piece.segment, segments);
  }
  // Nothing is written for a repeat, but the client that asked is sent the present book again, so
  // its request isn't left without an answer.
  if (MemoBook::repeats(piece, book)) {
    self->sendMemo(session, {client});
    co_return;
  }
  // `adding` returns a new book or a refusal and leaves `change->book` as it was, so a refused
  // piece needs no undoing.
  auto added = book.adding(std::move(piece), after);
  if (added.isError()) {
    sendMemoNotice(*client, added.error() == MemoBook::Refusal::TooLong
                                ? wire::WireText::Code::MemoTooLong
                                : wire::WireText::Code::MemoFull);
    co_return;
  }
  self->storeMemoChange(session, added.releaseValue(), client);
}

base::Task<void> Node::editMemo(wire::WireMemoEdit edit, base::Uuid session,
                                std::shared_ptr<ClientConnection> client) {
  auto opening = openMemoChange(session);
  std::optional<MemoChange> change = co_await opening;
  if (!change) co_return;
  MemoBook edited = change->book.applying(edit);
  // An edit that changes nothing ends here, so it causes no write and doesn't replace the asker of
  // an earlier change.
  if (edited == change->book) co_return;
  change->node->storeMemoChange(session, std::move(edited), client);
}

// Shared first step of addMemo and editMemo. The result is empty if the node is gone or the
// session isn't listed; otherwise it holds the book together with a strong pointer to the node,
// which keeps the node alive while the caller makes its change. Callers must not suspend between
// getting the result and storing, or the book may no longer be the current one.
base::Task<std::optional<Node::MemoChange>> Node::openMemoChange(base::Uuid session) {
  // The switch to the node's executor comes first, because the session list and the memo books are
  // used after it.
  co_await executor();
  std::weak_ptr<Node> weak = weak_from_this();
  auto loading = listedMemoBook(weak, session);
  std::optional<MemoBook> book = co_await loading;
  auto self = weak.lock();
  if (!self || !book) co_return std::nullopt;
  co_return MemoChange{std::move(self), std::move(*book)};
}

void Node::storeMemoChange(const base::Uuid& session, MemoBook book,
                           const std::shared_ptr<ClientConnection>& client) {
  // The write's outcome goes to the client that asked for the last change.
  memoAskers_[session] = client;
  // The asker is recorded before the write is started, so it's already in place when the outcome
  // comes.
  memos_->store(std::move(book), session);
}

// Returns whether the closing may go ahead. It's all or nothing: if one of two sessions has memos
// and `discardMemos` is false, neither book is dropped and the client gets a notice.
bool Node::dropMemosForClosing(const std::vector<base::Uuid>& sessions, bool discardMemos,
                               ClientConnection& client) {
  if (!discardMemos) {
    const bool any = std::any_of(sessions.begin(), sessions.end(),
                                 [&](const base::Uuid& s) { return memos_->counts().hasMemos(s); });
    if (any) {
      // A client that can show memos is told that there are some; one that can't gets the text
      // about needing an update.
      sendMemoNotice(client, client.features().contains(wire::WireFeature::chatMemos)
                                 ? wire::WireText::Code::MemoCloseHasMemos
                                 : wire::WireText::Code::MemoCloseNeedsUpdate);
      return false;
    }
  }
  // This is reached only if the discard was agreed to or none of the sessions has memos.
  for (const base::Uuid& session : sessions) memos_->drop(session);
  return true;
}

}  // namespace varnel::kit
