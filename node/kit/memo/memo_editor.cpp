/*
 * Turns the memo requests of clients into new books and hands them to the desk. `add` and `edit`
 * both go through `openChange`, which moves to the executor, loads the session's current book and
 * keeps the editor alive; the new book is worked out from it without suspending and goes to
 * `storeChange`. A client gets no direct answer to a change that worked: once the desk has written
 * the book, its hook calls `send` for the session's viewers. A write that fails is told to the
 * client that asked last.
 */
#include "node/kit/memo/memo_editor.h"

#include <algorithm>
#include <chrono>

#include "base/async/spawn.h"
#include "base/text/whitespace.h"
#include "node/core/transcript/memo_extract.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/client_texts.h"
#include "node/wire/message/server_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using wire::ServerMessage;
using wire::WireMemoAdd;
using wire::WireMemoPiece;

namespace {

bool showsMemos(const ClientConnection& client) {
  return !client.guest() && client.features().contains(wire::WireFeature::chatMemos);
}

void sendMemoNotice(ClientConnection& client, wire::WireText::Code code) {
  const wire::WireText text = wire::WireText::memo(code);
  client.send(ServerMessage::Notice{.message = text.korean().value_or(""), .text = text});
}


// The session's current book, when the session is listed before and after the book loads.
base::Task<std::optional<MemoBook>> listedMemoBook(std::weak_ptr<MemoEditor> weak,
                                                   SessionHub& sessions, MemoDesk& desk,
                                                   base::Uuid session) {
  // The editor is held only weakly while the book loads, so a slow file does not keep it alive.
  // The session may leave the list meanwhile, hence the second look: a change stored after that
  // would bring memos back for it. A listed session without memos gives an empty book, not none.
  auto editor = weak.lock();
  if (!editor || !sessions.list().session(session)) co_return std::nullopt;
  auto loading = desk.book(session);
  editor.reset();
  MemoBook book = co_await loading;
  editor = weak.lock();
  if (!editor || !sessions.list().session(session)) co_return std::nullopt;
  co_return book;
}

}  // namespace

std::shared_ptr<MemoEditor> MemoEditor::create(Services services) {
  return std::shared_ptr<MemoEditor>(new MemoEditor(std::move(services)));
}

MemoEditor::Made MemoEditor::createWithDesk(base::Executor& executor, const std::filesystem::path& dataFolder,
                                            platform::LogLines log, base::Clock& clock, SessionHub& sessions,
                                            std::weak_ptr<ClientHub> clients, std::function<void()> countsChanged,
                                            std::function<void(const base::Uuid&)> updateChat) {
  // The desk's hooks run on the executor after both stand; the editor is set once made.
  auto editorSlot = std::make_shared<std::weak_ptr<MemoEditor>>();
  // Desk and editor need each other: the desk's hooks call the editor, and the editor is built on
  // the desk. The shared slot breaks the circle; it is empty until the editor is made, and its
  // weak pointer keeps the desk from owning the editor.
  Made made;
  made.desk = MemoDesk::create(
      executor, dataFolder / "memos", std::move(log), clock,
      MemoDesk::Hooks{.bookChanged =
                          [editorSlot, clients = std::move(clients)](const base::Uuid& session, const MemoBook&) {
                            // The hook's book is not used: `send` takes it from `shown`, which
                            // `writeAll` has set just before this call.
                            auto editor = editorSlot->lock();
                            auto viewers = clients.lock();
                            if (editor && viewers) editor->send(session, viewers->viewers(session));
                          },
                      .countsChanged = std::move(countsChanged),
                      .writeFailed =
                          [editorSlot](const base::Uuid& session) {
                            if (auto editor = editorSlot->lock()) editor->writeFailed(session);
                          }});
  made.editor = create(Services{.executor = executor,
                                .clock = clock,
                                .sessions = sessions,
                                .desk = *made.desk,
                                .updateChat = std::move(updateChat)});
  *editorSlot = made.editor;
  return made;
}

void MemoEditor::send(const base::Uuid& session,
                      const std::vector<std::shared_ptr<ClientConnection>>& clients) {
  ClientHub::Clients kept;
  for (const auto& client : clients)
    if (showsMemos(*client)) kept.push_back(client);
  if (kept.empty()) return;
  // Clients see the book as on disk; a change still being written is sent once written.
  if (const MemoBook* book = services_.desk.shown(session)) {
    ClientHub::send(ServerMessage::Memo{.session = session, .memo = book->wire()}, kept);
    return;
  }
  base::spawn(services_.executor, [](std::weak_ptr<MemoEditor> weak, base::Uuid id,
                                     ClientHub::Clients to) -> base::Task<void> {
    auto editor = weak.lock();
    if (!editor) co_return;
    auto loading = editor->services_.desk.book(id);
    editor.reset();
    // The loaded book itself is not used; the load is run because it fills `shown`, the only
    // version clients may get.
    co_await loading;
    editor = weak.lock();
    if (!editor) co_return;
    // None: the book's first write is still running, and it sends the book when done.
    const MemoBook* shown = editor->services_.desk.shown(id);
    if (!shown) co_return;
    ClientHub::send(ServerMessage::Memo{.session = id, .memo = shown->wire()}, to);
  }, weak_from_this(), session, std::move(kept));
}

base::Task<void> MemoEditor::add(wire::WireMemoAdd add, base::Uuid session,
                                 std::shared_ptr<ClientConnection> client) {
  auto opening = openChange(session);
  std::optional<Change> change = co_await opening;
  if (!change) co_return;
  // From here on nothing suspends: the book is the session's current one.
  const std::shared_ptr<MemoEditor>& self = change->editor;
  // `self` and `book` refer into `change`, which lives in this coroutine's frame to the end and so
  // keeps the editor alive too.
  const MemoBook& book = change->book;
  const std::optional<core::WorkspaceSession> entry = self->services_.sessions.list().session(session);
  if (!entry) co_return;
  // Picks are matched against the chat as it is now: the hosted session's segments after
  // the chat is brought up to date (none when the node does not host the session).
  if (self->services_.updateChat) self->services_.updateChat(session);
  const SessionHost* host = self->services_.sessions.host(session);
  const std::vector<wire::WireSegment> none;
  const std::vector<wire::WireSegment>& segments = host ? host->chat().segments() : none;
  std::unordered_map<std::string, std::string> known;
  for (const wire::WireSegment& segment : segments) {
    // A live answer may still grow, so a range is matched against finished ones only.
    if (segment.kind == wire::WireSegment::Kind::Assistant && segment.live != true && segment.text)
      known.emplace(segment.id, *segment.text);
  }
  // Id and time come from the node, not the client. `repeats` ignores the id, so a fresh one does
  // not hide a doubled pick.
  WireMemoPiece piece{.id = base::Uuid::random().lowerText(),
                      .at = self->services_.clock.wallDate()};
  std::optional<std::string> after;
  bool failed = false;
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
          std::string text = std::string(base::text::trimmingWhitespaceAndNewlines(value.text));
          // Text of nothing but blanks and line breaks counts as lines not found and gets that
          // notice, while an empty note is dropped without a word further down.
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
  if (piece.kind == WireMemoPiece::Kind::Note) {
    if (piece.blocks.front().empty()) co_return;  // an empty note is not worth a word
  } else {
    piece.conversation = entry->claudeSessionID;
    piece.question = core::MemoExtract::question(*piece.segment, segments);
  }
  // Has to come before `adding`, which takes the piece by move. It also means that a doubled pick
  // in a full book gets the present book rather than a refusal: the same range sent twice within
  // five seconds is kept once.
  if (MemoBook::repeats(piece, book)) {
    self->send(session, {client});
    co_return;
  }
  auto added = book.adding(std::move(piece), after);
  if (added.isError()) {
    sendMemoNotice(*client, added.error() == MemoBook::Refusal::TooLong
                                ? wire::WireText::Code::MemoTooLong
                                : wire::WireText::Code::MemoFull);
    co_return;
  }
  self->storeChange(session, added.releaseValue(), client);
}

base::Task<void> MemoEditor::edit(wire::WireMemoEdit edit, base::Uuid session,
                                  std::shared_ptr<ClientConnection> client) {
  auto opening = openChange(session);
  std::optional<Change> change = co_await opening;
  if (!change) co_return;
  MemoBook edited = change->book.applying(edit);
  // An edit without effect, such as moving a piece to its own place or naming an unknown one,
  // causes no write and no message. A note text over the limit ends here too.
  if (edited == change->book) co_return;
  change->editor->storeChange(session, std::move(edited), client);
}

base::Task<std::optional<MemoEditor::Change>> MemoEditor::openChange(base::Uuid session) {
  // The desk may be used only on its executor, so the switch comes before anything else.
  co_await services_.executor;
  std::weak_ptr<MemoEditor> weak = weak_from_this();
  auto loading = listedMemoBook(weak, services_.sessions, services_.desk, session);
  std::optional<MemoBook> book = co_await loading;
  auto self = weak.lock();
  if (!self || !book) co_return std::nullopt;
  // The book is a copy and stays current only until the caller suspends again; a change built
  // later could undo someone else's.
  co_return Change{std::move(self), std::move(*book)};
}

void MemoEditor::storeChange(const base::Uuid& session, MemoBook book,
                             const std::shared_ptr<ClientConnection>& client) {
  // The write's outcome goes to the client that asked for the last change.
  askers_[session] = client;
  // A session whose old file could not be read fails without any file operation, so the asker is
  // on record before the write is queued.
  services_.desk.store(std::move(book), session);
}

void MemoEditor::writeFailed(const base::Uuid& session) {
  auto asker = askers_.find(session);
  if (asker == askers_.end()) return;
  // The asker is held weakly, so a client that has left is not kept alive by its request and hears
  // nothing.
  if (auto client = asker->second.lock())
    client->send(wire::ServerMessage::Error{std::string(ClientText::memoNotSaved)});
}

bool MemoEditor::dropForClosing(const std::vector<base::Uuid>& sessions, bool discardMemos,
                                ClientConnection& client) {
  if (!discardMemos) {
    // Every session is checked before the first is dropped, so a refusal leaves all of them as
    // they were: if one of three has memos, none is touched. The counts include books still
    // waiting for their write, and no book has to be loaded.
    const bool any = std::any_of(sessions.begin(), sessions.end(),
                                 [&](const base::Uuid& s) { return services_.desk.counts().hasMemos(s); });
    if (any) {
      sendMemoNotice(client, client.features().contains(wire::WireFeature::chatMemos)
                                 ? wire::WireText::Code::MemoCloseHasMemos
                                 : wire::WireText::Code::MemoCloseNeedsUpdate);
      return false;
    }
  }
  // Sessions with no memos and no book in memory are passed over by `drop`, so the whole list can
  // go through it.
  for (const base::Uuid& session : sessions) services_.desk.drop(session);
  return true;
}

}  // namespace varnel::kit
