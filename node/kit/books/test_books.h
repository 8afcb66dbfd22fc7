#pragma once
// TestBooks: a real books desk over a TestHub, for the tests of the books and of the areas
// that stand on them. The books are read from the hub's data folder as a node reads them at
// its start; the update restarts find no session to restart. Test support only.
//
//   testing::TestHub sessions(clock, folder.path(), environment);
//   sessions.make();
//   ClientHub clients;
//   testing::TestBooks books(sessions, clients, clock);
//   std::shared_ptr<BooksDesk> desk = books.make();
//   ...
//   sessions.end([&] { desk.reset(); });
//
// Thread safety: make it on the test's thread; the desk is affine to the hub's executor.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/clock.h"
#include "base/uuid.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit::testing {

class TestBooks {
 public:
  TestBooks(TestHub& sessions, ClientHub& clients, base::Clock& clock)
      : sessions_(sessions), clients_(clients), clock_(clock) {}

  // A fresh desk over the data folder's books.
  std::shared_ptr<BooksDesk> make() {
    auto keeping = std::make_shared<NodeBookKeeping>(sessions_.folder() / "data", clock_.wallNow(),
                                                     platform::LogLines{}, nodeID_);
    return BooksDesk::create(std::move(keeping),
                             BooksDesk::Services{.executor = sessions_.executor,
                                                 .clock = clock_,
                                                 .log = platform::LogLines{},
                                                 .sessions = *sessions_.hub,
                                                 .clients = clients_,
                                                 .marks = *sessions_.schedule,
                                                 .updates = updates,
                                                 .spawner = sessions_.spawner,
                                                 .environment = sessions_.environment(),
                                                 .usageTiming = {},
                                                 .reach = std::make_shared<Reach>(*this),
                                                 .push = push});
  }

  // What a case gives the desk before make(): the hook of the owner's mute changes, the
  // share book, whether a writer guest could answer a card, the push decision.
  std::function<void(const OwnerMuteChange&)> ownerMuteChanged;
  std::function<const ShareBook*()> shareBook;
  std::function<bool(const base::Uuid&)> guestAnswerable;
  std::shared_ptr<PushDecision> push;

 private:
  // The case's hooks as the desk reaches them, as they were at make().
  class Reach final : public BooksReach {
   public:
    explicit Reach(const TestBooks& books)
        : ownerMuteChanged_(books.ownerMuteChanged), shareBook_(books.shareBook),
          guestAnswerable_(books.guestAnswerable) {}
    void ownerMuteChanged(const OwnerMuteChange& change) override {
      if (ownerMuteChanged_) ownerMuteChanged_(change);
    }
    const ShareBook* shareBook() const override { return shareBook_ ? shareBook_() : nullptr; }
    bool guestAnswerable(const base::Uuid& session) const override {
      return guestAnswerable_ && guestAnswerable_(session);
    }

   private:
    const std::function<void(const OwnerMuteChange&)> ownerMuteChanged_;
    const std::function<const ShareBook*()> shareBook_;
    const std::function<bool(const base::Uuid&)> guestAnswerable_;
  };

  TestHub& sessions_;
  ClientHub& clients_;
  base::Clock& clock_;
  const base::Uuid nodeID_ = base::Uuid::random();

 public:
  // No hosted sessions: the books' tests never restart an agent.
  class NoSessions final : public RestartSessions {
   public:
    std::vector<base::Uuid> sessionIDs() const override { return {}; }
    SessionHost* host(const base::Uuid&) override { return nullptr; }
    std::optional<core::WorkspaceSession> entry(const base::Uuid&) const override { return std::nullopt; }
    bool inWSL(const base::Uuid&) const override { return false; }
    std::optional<base::Date> lastKeystroke(const base::Uuid&) const override { return std::nullopt; }
    void start(const base::Uuid&, std::optional<core::PermissionMode>) override {}
  };
  UpdateRestarts updates{UpdateRestarts::Services{
      .log = platform::LogLines{},
      .sessions = std::make_shared<NoSessions>(),
      .noted = [](const base::Uuid&) {}}};
};

}  // namespace varnel::kit::testing
