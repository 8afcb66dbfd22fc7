#include "node/kit/memo/memo_desk.h"

#include "base/async/blocking_pool.h"
#include "base/async/spawn.h"

namespace varnel::kit {

namespace {
// A load waits for the writes of its session and for another load of it; both end within
// one file operation, so the wait re-checks often rather than trusting a single wake-up.
constexpr auto kSettleCheck = std::chrono::milliseconds(50);
constexpr auto kSettleDeadline = std::chrono::hours(24);
}  // namespace

std::shared_ptr<MemoDesk> MemoDesk::create(base::Executor& executor, std::filesystem::path directory,
                                           platform::LogLines log, const base::Clock& clock,
                                           Hooks hooks) {
  return std::shared_ptr<MemoDesk>(
      new MemoDesk(executor, std::move(directory), log, clock, std::move(hooks)));
}

MemoDesk::MemoDesk(base::Executor& executor, std::filesystem::path directory, platform::LogLines log,
                   const base::Clock& clock, Hooks hooks)
    : executor_(executor), store_(std::move(directory)), log_(std::move(log)), clock_(clock), hooks_(std::move(hooks)) {}

MemoDesk::~MemoDesk() = default;

base::Task<void> MemoDesk::countAtStart() {
  std::weak_ptr<MemoDesk> weak = weak_from_this();
  const std::filesystem::path directory = store_.directory();
  // Closures are bound to a name before the co_await: GCC 12 destroys a lambda temporary
  // with captured paths twice inside a coroutine's await expression.
  auto counter = [directory] { return MemoStore::countFolder(directory); };
  std::map<base::Uuid, std::int64_t> counted = co_await base::offThread(std::move(counter));
  auto self = weak.lock();
  if (!self) co_return;
  self->store_.adopt(counted);
  if (!counted.empty() && self->hooks_.countsChanged) self->hooks_.countsChanged();
}

base::Task<MemoBook> MemoDesk::book(base::Uuid session) {
  std::weak_ptr<MemoDesk> weak = weak_from_this();
  const std::filesystem::path file = store_.fileFor(session);
  const platform::LogLines log = log_;
  MemoBook found;
  // Wait while another load of this session runs or its writes are pending: a load that
  // starts then would read a file that is about to change.
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return found;
    if (auto held = self->books_.find(session); held != self->books_.end()) {
      found = held->second;
      co_return found;
    }
    if (!self->loading_.contains(session) && !self->writes_.contains(session)) break;
    const base::WaitOptions options{.check = kSettleCheck, .since = self->settled_.notifiedCount()};
    const auto deadline = self->clock_.steadyNow() + kSettleDeadline;
    base::Waiters<base::Uuid>* settled = &self->settled_;
    self.reset();
    co_await settled->wait(session, deadline, options);
  }
  loading_.insert(session);
  const auto now = clock_.wallNow();
  auto reader = [file, log, now] { return MemoStore::read(file, log, now); };
  base::Result<MemoBook> read = co_await base::offThread(std::move(reader));
  auto self = weak.lock();
  if (!self) co_return found;
  self->loading_.erase(session);
  self->settled_.notify(session);
  if (auto held = self->books_.find(session); held != self->books_.end()) {
    found = held->second;
    co_return found;
  }
  if (read.isOk()) {
    found = read.releaseValue();
  } else {
    self->locked_.insert(session);  // logged by the read; never write over that file
  }
  self->books_[session] = found;
  self->shown_[session] = found;
  const std::optional<std::int64_t> count = self->store_.count(session);
  const auto pieces = static_cast<std::int64_t>(found.pieces.size());
  if ((!count && pieces > 0) || (count && *count != pieces)) {
    self->store_.remember(found, session);
    if (self->hooks_.countsChanged) self->hooks_.countsChanged();
  }
  co_return found;
}

void MemoDesk::store(MemoBook book, const base::Uuid& session) {
  // The count clients see stays the one on disk until this change is written.
  if (!shownCounts_.contains(session)) shownCounts_[session] = store_.count(session);
  books_[session] = book;
  store_.remember(book, session);
  unsaved_.insert(session);
  auto& queue = writes_[session];
  queue.push_back(std::move(book));
  if (queue.size() == 1) base::spawn(executor_, writeAll, weak_from_this(), session);
}

std::optional<std::int64_t> MemoDesk::shownCount(const base::Uuid& session) const {
  if (auto waiting = shownCounts_.find(session); waiting != shownCounts_.end()) return waiting->second;
  return store_.count(session);
}

base::Task<void> MemoDesk::writeAll(std::weak_ptr<MemoDesk> weak, base::Uuid session) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    auto queued = self->writes_.find(session);
    if (queued == self->writes_.end() || queued->second.empty()) {
      self->writes_.erase(session);
      self->settled_.notify(session);
      co_return;
    }
    // Only the newest queued book matters once it is next: each write is the whole book.
    while (queued->second.size() > 1) queued->second.pop_front();
    const MemoBook book = queued->second.front();
    const std::filesystem::path file = self->store_.fileFor(session);
    const bool locked = self->locked_.contains(session);
    self.reset();
    base::Result<void> written = base::Error::fromMessage("읽지 못한 옛 파일을 옮기지 못했어요");
    if (!locked) {
      auto writer = [book, file] { return MemoStore::write(book, file); };
      written = co_await base::offThread(std::move(writer));
    }
    self = weak.lock();
    if (!self) co_return;
    auto again = self->writes_.find(session);
    if (again != self->writes_.end() && !again->second.empty()) again->second.pop_front();
    if (written.isOk()) {
      // On disk now: this is what clients may see.
      const std::optional<std::int64_t> countBefore = self->shownCount(session);
      self->shown_[session] = book;
      const bool settled = again == self->writes_.end() || again->second.empty();
      if (settled) {
        self->unsaved_.erase(session);
        self->shownCounts_.erase(session);
      } else {
        const auto pieces = static_cast<std::int64_t>(book.pieces.size());
        self->shownCounts_[session] = pieces > 0 ? std::optional<std::int64_t>(pieces) : std::nullopt;
      }
      if (self->hooks_.bookChanged) self->hooks_.bookChanged(session, book);
      if (self->shownCount(session) != countBefore && self->hooks_.countsChanged)
        self->hooks_.countsChanged();
    } else {
      self->log_.error("메모를 저장하지 못했어요 (" + session.lowerText() + "): " + written.error().text());
      if (self->hooks_.writeFailed) self->hooks_.writeFailed(session);
    }
  }
}

base::Task<void> MemoDesk::written(base::Clock::SteadyTime deadline) {
  std::weak_ptr<MemoDesk> weak = weak_from_this();
  for (;;) {
    auto self = weak.lock();
    if (!self || self->writes_.empty() || !(self->clock_.steadyNow() < deadline)) co_return;
    const base::Uuid session = self->writes_.begin()->first;
    const base::WaitOptions options{.check = kSettleCheck, .since = self->settled_.notifiedCount()};
    base::Waiters<base::Uuid>* settled = &self->settled_;
    self.reset();
    co_await settled->wait(session, deadline, options);
  }
}

void MemoDesk::drop(const base::Uuid& session) {
  auto held = books_.find(session);
  if (!store_.hasMemos(session) && held == books_.end()) return;
  store(MemoBook{.version = held == books_.end() ? 1 : held->second.version + 1}, session);
}

void MemoDesk::dropIdle(const std::set<base::Uuid>& focused) {
  std::erase_if(books_, [&](const auto& entry) {
    const base::Uuid& session = entry.first;
    // A book whose write failed is the session's current one, newer than its file.
    return !focused.contains(session) && !writes_.contains(session) && !loading_.contains(session) &&
           !unsaved_.contains(session);
  });
  std::erase_if(shown_, [&](const auto& entry) { return !books_.contains(entry.first); });
}

}  // namespace varnel::kit
