#pragma once
// NodeBookKeeping: what the node actor keeps beside its books (settings, model catalogue,
// mutes): the notice book with its push hand-off, the guests' seen notices, the catalogue
// and model-table refresh, the installed-version check, the usage refresh with its probe
// lane, and the owner state the notices last saw. The books desk (books_desk.h) keeps one.
//
// Thread safety: affine to the node actor, except `books.modelCatalog` (locks itself) and
// `probes` (shared with the probe runs on the blocking pool).

#include <functional>
#include <memory>
#include <optional>

#include "node/kit/books/guest_notices.h"
#include "node/kit/books/update_restart_watch.h"
#include "node/kit/agent/usage_refresh.h"
#include "node/kit/push/push_notifier.h"
#include "node/kit/settings/catalog_refresh.h"
#include "node/kit/settings/node_books.h"
#include "node/kit/settings/node_notices.h"
#include "node/kit/settings/write_turns.h"

namespace varnel::kit {

// The push subsystem as the notices reach it: the node points it at its push queue once that
// stands (held weakly); before that, and once it is gone, nothing is handed over.
class PushForwarding final : public PushHandOff {
 public:
  std::weak_ptr<PushNotifier> queue;
  void enqueue(std::vector<PushEvent> events) override {
    if (auto held = queue.lock()) held->enqueue(std::move(events));
  }
  void sendPushSeen(const base::Uuid& node, const std::string& id) override {
    if (auto held = queue.lock()) held->sendSeen(node, id);
  }
};

struct NodeBookKeeping {
  NodeBookKeeping(const std::filesystem::path& dataDirectory, base::Clock::WallTime now,
                  const platform::LogLines& log, const base::Uuid& node)
      : books(dataDirectory, now, log), notices(node, NoticeTiming{}, log, push) {}

  NodeBooks books;
  PushForwarding push;
  NodeNotices notices;
  // Which guest notices each share guest has seen.
  GuestNotices guests;
  // The owner state (without its notices) the notice book last took.
  std::optional<wire::WireState> noticedState;
  CatalogRefresh catalog;
  ClaudeVersionCheck version;
  ClaudeUpdateTiming updateTiming;
  UsageRefresh usage;
  std::shared_ptr<ProbeLane> probes = std::make_shared<ProbeLane>();
  // Settings, onboarding and mutes are written one change at a time, in order.
  WriteTurns writes;
};

}  // namespace varnel::kit
