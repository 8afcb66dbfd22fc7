#pragma once
// MemoEditor: the clients' side of memos: "memo.add" and "memo.edit" change a session's book
// and store it through the MemoDesk, books are sent to the clients that show memos, and a
// session with memos is closed only when the client says to discard them. A failed write is
// told to the client that asked for the book's last change.
//
//   auto editor = MemoEditor::create({.executor = actor, .clock = clock, .sessions = hub,
//                                     .desk = *memoDesk});
//   co_await editor->add(add, sessionID, client);   // "memo.add"
//   editor->send(sessionID, hub.viewers(sessionID));  // the desk's bookChanged hook
//
// Thread safety: affine to the executor in its services (the node actor). A change opens on
// the actor, holds the editor weakly while the book loads and looks the session up again.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/uuid.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/session/wire_memo.h"

namespace varnel::kit {

class MemoEditor : public std::enable_shared_from_this<MemoEditor> {
 public:
  struct Services {
    base::Executor& executor;
    base::Clock& clock;
    // The workspace list (is the session listed, its conversation) and the hosted sessions
    // with their chat.
    SessionHub& sessions;
    // The books in use: loads, chained writes, counts.
    MemoDesk& desk;
    // Brings a hosted session's chat up to date before a pick is matched against it, and
    // sends the change to its viewers.
    std::function<void(const base::Uuid&)> updateChat = {};
  };

  static std::shared_ptr<MemoEditor> create(Services services);
  // The books (in the folder "memos" of `dataFolder`) and their editor as the node has
  // them: a book on disk goes to the session's viewers among `clients`, a changed count is
  // told to `countsChanged`, a failed write to the client that asked; a pick first brings the
  // chat up to date through `updateChat`. The desk reaches the editor and the clients weakly.
  struct Made {
    std::shared_ptr<MemoDesk> desk;
    std::shared_ptr<MemoEditor> editor;
  };
  static Made createWithDesk(base::Executor& executor, const std::filesystem::path& dataFolder, platform::LogLines log,
                             base::Clock& clock, SessionHub& sessions, std::weak_ptr<ClientHub> clients,
                             std::function<void()> countsChanged,
                             std::function<void(const base::Uuid&)> updateChat);

  // Sends the session's book to those of `clients` that show memos (never to guests).
  void send(const base::Uuid& session, const std::vector<std::shared_ptr<ClientConnection>>& clients);
  base::Task<void> add(wire::WireMemoAdd add, base::Uuid session,
                       std::shared_ptr<ClientConnection> client);
  base::Task<void> edit(wire::WireMemoEdit edit, base::Uuid session,
                        std::shared_ptr<ClientConnection> client);
  // A session with memos is closed (or its workspace removed) only with `discardMemos`;
  // otherwise the client is told why and false is returned. On true the memos are gone.
  bool dropForClosing(const std::vector<base::Uuid>& sessions, bool discardMemos,
                      ClientConnection& client);
  // The MemoDesk's writeFailed hook: tells the client that asked for the last change.
  void writeFailed(const base::Uuid& session);

 private:
  explicit MemoEditor(Services services) : services_(std::move(services)) {}

  // A memo add or edit opens on the actor with the session's current book (none when the
  // editor or the session went away) and stores the changed book for the asking client.
  struct Change {
    std::shared_ptr<MemoEditor> editor;
    MemoBook book;
  };
  base::Task<std::optional<Change>> openChange(base::Uuid session);
  void storeChange(const base::Uuid& session, MemoBook book,
                   const std::shared_ptr<ClientConnection>& client);

  Services services_;
  // The client whose change of a session's book was stored last: told when writing fails.
  std::map<base::Uuid, std::weak_ptr<ClientConnection>> askers_;
};

}  // namespace varnel::kit
