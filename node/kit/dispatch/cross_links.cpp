#include "node/kit/dispatch/cross_links.h"

#include <utility>

#include "node/kit/books/books_desk.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/dispatch/area_links.h"
#include "node/kit/received/received_desk.h"
#include "node/kit/session/publish_schedule.h"

namespace varnel::kit {

namespace {

// Takes the links by value: the share book (and its way here) may go before it runs.
base::Task<void> leaveThrough(std::shared_ptr<const AreaLinks> links, base::Uuid session,
                              std::shared_ptr<ClientConnection> client) {
  if (auto desk = links->received.lock()) desk->leave(session, std::move(client));
  co_return;
}

}  // namespace

void CrossMarks::cardsChanged(const base::Uuid& caller) {
  const auto owner = owner_.lock();
  if (!owner) return;
  marks_.markState();
  marks_.markChat(caller);
  marks_.markDetails(caller);
  marks_.publishNow();
}

void CrossMarks::childrenChanged(const base::Uuid& caller) {
  if (const auto owner = owner_.lock()) marks_.markDetails(caller);
}

void CrossMarks::stateChanged() {
  if (const auto owner = owner_.lock()) marks_.markState();
}

void CrossMarks::sharesChanged(const base::Uuid& session) {
  const auto owner = owner_.lock();
  if (!owner) return;
  marks_.markState();
  marks_.markDetails(session);
}

std::function<base::Task<void>(base::Uuid, std::shared_ptr<ClientConnection>)> receivedLeave(
    std::shared_ptr<const AreaLinks> links) {
  return [links = std::move(links)](base::Uuid session, std::shared_ptr<ClientConnection> client) {
    return leaveThrough(links, session, std::move(client));
  };
}

std::function<bool(const base::Uuid&)> ownerMuted(std::weak_ptr<BooksDesk> books) {
  return [books = std::move(books)](const base::Uuid& session) {
    auto desk = books.lock();
    return desk && desk->ownerMutes(session);
  };
}

}  // namespace varnel::kit
