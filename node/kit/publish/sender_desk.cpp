/*
 * Follows a text from the moment it is sent to a name on disk. Sending notes it in sent_, a later
 * chat update matches the notes against the chat and moves the pairs into book_, and a change
 * there starts a write of that session's names. Each write is a separate coroutine with its own
 * copy of the names, and writes_ hands out turns so that writes of one session do not overlap.
 * Loading merges the stored names into the same book, and flushing queues behind the writes
 * already waiting.
 */
#include "node/kit/publish/sender_desk.h"

#include <chrono>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"
#include "node/kit/session/session_host.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/message/guest_input.h"

namespace varnel::kit {

std::shared_ptr<SenderDesk> SenderDesk::create(Services services, std::filesystem::path directory) {
  return std::shared_ptr<SenderDesk>(new SenderDesk(std::move(services), std::move(directory)));
}

std::shared_ptr<SenderDesk> SenderDesk::create(base::Executor& executor, base::Clock& clock,
                                               platform::LogLines log, SessionHub& sessions,
                                               std::function<bool(const base::Uuid&)> shared,
                                               const std::filesystem::path& dataFolder) {
  return create(Services{.executor = executor,
                         .clock = clock,
                         .log = std::move(log),
                         .sessions = sessions,
                         .shared = std::move(shared)},
                dataFolder / std::string(SenderBook::kFolderName));
}

SenderDesk::SenderDesk(Services services, std::filesystem::path directory)
    : services_(std::move(services)) {
  book_.directory = std::move(directory);
}

base::Task<void> SenderDesk::load() {
  // Moves to the executor before book_ is touched. The pool's function gets a copy of the path and
  // so uses no member of the desk. The task itself goes on using the desk after the read, so the
  // caller keeps the desk alive until it ends.
  co_await services_.executor;
  auto reading = base::offThread([folder = book_.directory] { return SenderBook::load(folder); });
  auto loaded = co_await reading;
  book_.adopt(loaded);
}

void SenderDesk::noteSent(const std::string& text, const base::Uuid& session,
                          const std::optional<std::string>& guest) {
  SessionHost* host = services_.sessions.host(session);
  // An empty `shared` function counts as not shared, so nothing is noted then.
  if (!host || !services_.shared || !services_.shared(session)) return;
  if (wire::GuestInput::switchesInputMode(text)) return;
  std::optional<std::string> after;
  const auto& items = host->core().chat().items();
  // Walks back from the newest item to the latest user message, whose id records where the chat
  // stood. With items user u1, reply, user u2, reply, `after` is u2; with no user message yet it
  // stays empty.
  for (auto item = items.rbegin(); item != items.rend(); ++item)
    if (const auto* user = item->as<core::ChatItem::User>()) {
      after = user->id;
      break;
    }
  sent_[session].sent(text, guest, std::move(after), services_.clock.wallDate());
}

void SenderDesk::matchSenders(const base::Uuid& session) {
  SessionHost* host = services_.sessions.host(session);
  const auto noted = sent_.find(session);
  if (!host || noted == sent_.end() || noted->second.isEmpty()) return;
  const std::map<std::string, std::string> pairs =
      noted->second.match(host->core().chat(), services_.clock.wallDate());
  // A save is asked for only when there are pairs and the book's add returns true, so other chat
  // updates start no write.
  if (!pairs.empty() && book_.add(pairs, session)) saveSenders(session);
}

const SenderBook::Names& SenderDesk::names(const base::Uuid& session) const {
  // The method returns a reference, so sessions without names share this one empty value.
  static const SenderBook::Names none;
  const auto found = book_.names.find(session);
  return found == book_.names.end() ? none : found->second;
}

std::vector<std::optional<std::string>> SenderDesk::queuedNames(const base::Uuid& session) const {
  const auto noted = sent_.find(session);
  SessionHost* host = services_.sessions.host(session);
  // Here the result is an empty list, not one empty name per queued input, so callers cannot count
  // on its length matching the queue.
  if (!host || noted == sent_.end() || noted->second.isEmpty()) return {};
  std::vector<std::string> texts;
  for (const core::PendingInput& input : host->core().chat().queuedInputs()) texts.push_back(input.text);
  return noted->second.names(texts);
}

void SenderDesk::forgetSenders(const base::Uuid& session) {
  // The unmatched notes go even when the book has no names for the session; in that case no write
  // is started.
  sent_.erase(session);
  if (!book_.names.contains(session)) return;
  book_.forget(session);
  saveSenders(session);
}

void SenderDesk::saveSenders(const base::Uuid& session) {
  const auto found = book_.names.find(session);
  // The copy fixes the names as they are now, because the write may run after the book has
  // changed. After forgetSenders the session is not found, so an empty set is what gets written.
  SenderBook::Names copy = found == book_.names.end() ? SenderBook::Names{} : found->second;
  // The roots start in the order asked for and claim their turns in that order.
  base::spawn(services_.executor, write, weak_from_this(), session, std::move(copy));
}

base::Task<void> SenderDesk::write(std::weak_ptr<SenderDesk> weak, base::Uuid session,
                                   SenderBook::Names names) {
  std::optional<WriteTurns::Turn> turn;
  std::filesystem::path file;
  platform::LogLines log;
  {
    // The desk is held only long enough to copy the path and log and to ask for a turn. It is
    // released before the wait, so a queued write does not keep the desk alive.
    auto desk = weak.lock();
    if (!desk) co_return;
    file = SenderBook::fileOf(desk->book_.directory, session);
    log = desk->services_.log;
    auto claiming = desk->writes_[session].take(desk->services_.clock);
    desk.reset();
    turn.emplace(co_await claiming);
  }
  if (*turn) {
    // Everything the pool thread needs is moved or copied in, so the file can still be written if
    // the desk goes away meanwhile.
    auto writing = base::offThread([names = std::move(names), file, log] {
      SenderBook::write(names, file, log);
    });
    co_await writing;
  }
  // The turn is given up before busy() is asked, so this write no longer holds it during the
  // check. An entry that is not busy is erased, which keeps writes_ from growing with every
  // session ever saved.
  turn.reset();
  auto desk = weak.lock();
  if (!desk) co_return;
  if (const auto turns = desk->writes_.find(session); turns != desk->writes_.end() && !turns->second.busy())
    desk->writes_.erase(turns);
}

base::Task<void> SenderDesk::flush() {
  co_await services_.executor;
  // Each write runs on this executor between its steps: a turn taken after every one asked
  // for ends only once they all did.
  std::vector<base::Uuid> sessions;
  // The keys are copied first because finishing writes erase entries from writes_ while this task
  // waits, which could invalidate an iterator held across the wait. Each session is looked up
  // again below for the same reason.
  for (const auto& [session, turns] : writes_) sessions.push_back(session);
  for (const base::Uuid& session : sessions) {
    const auto turns = writes_.find(session);
    if (turns == writes_.end()) continue;
    auto claiming = turns->second.take(services_.clock);
    // The turn is released at the end of each pass, before the next session is waited for.
    WriteTurns::Turn last = co_await claiming;
  }
}

}  // namespace varnel::kit
