#include "http/io/io_reactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace varnel::http {

namespace {
constexpr std::uint64_t kWakeToken = 0;
}

SocketResult<std::unique_ptr<IoReactor>> IoReactor::create(const base::Clock* clock) {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return SocketError{"epoll_create1", errno};
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int code = errno;
    ::close(epollFd);
    return SocketError{"eventfd", code};
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    const int code = errno;
    ::close(wakeFd);
    ::close(epollFd);
    return SocketError{"epoll_ctl", code};
  }
  std::unique_ptr<IoReactor> reactor(new IoReactor(epollFd, wakeFd, clock));
  IoReactor* raw = reactor.get();
  reactor->thread_ = std::thread([raw] { raw->run(); });
  return reactor;
}

IoReactor::IoReactor(int epollFd, int wakeFd, const base::Clock* clock)
    : epollFd_(epollFd), wakeFd_(wakeFd), clock_(clock ? clock : &systemClock_) {}

IoReactor::~IoReactor() {
  stop();
  ::close(wakeFd_);
  ::close(epollFd_);
}

bool IoReactor::post(Job job) {
  bool first;
  {
    std::lock_guard guard(postLock_);
    if (stopping_) return false;
    first = posted_.empty();
    posted_.push_back(std::move(job));
  }
  // One wake-up per batch: a job posted behind others that are not taken yet runs with
  // them, as the wake-up of the first (or, posted by the reactor thread itself, the look
  // at the queue before it waits) already brings the loop round. A terminal's frame posts
  // a flush for each of its clients, and a write per post was a system call per client
  // per frame.
  if (first && !isReactorThread()) wake();
  return true;
}

void IoReactor::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void IoReactor::stop() {
  {
    std::lock_guard guard(postLock_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

bool IoReactor::isReactorThread() const { return std::this_thread::get_id() == threadId_; }

std::uint64_t IoReactor::watch(int fd, std::uint32_t events, IoCallback callback) {
  const std::uint64_t token = nextToken_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watches_.emplace(token, Watch{fd, std::move(callback)});
  return token;
}

bool IoReactor::modify(std::uint64_t token, std::uint32_t events) {
  const auto found = watches_.find(token);
  if (found == watches_.end()) return false;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, found->second.fd, &event) == 0;
}

void IoReactor::unwatch(std::uint64_t token) {
  const auto found = watches_.find(token);
  if (found == watches_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  graveyard_.push_back(std::move(found->second.callback));
  watches_.erase(found);
}

void IoReactor::forgetClosing(std::uint64_t token) {
  const auto found = watches_.find(token);
  if (found == watches_.end()) return;
  graveyard_.push_back(std::move(found->second.callback));
  watches_.erase(found);
}

std::uint64_t IoReactor::addTimer(TimePoint due, Job job) {
  const std::uint64_t id = nextTimer_++;
  timers_.emplace(std::pair(due, id), std::move(job));
  timerDue_.emplace(id, due);
  return id;
}

void IoReactor::cancelTimer(std::uint64_t id) {
  const auto found = timerDue_.find(id);
  if (found == timerDue_.end()) return;
  timers_.erase(std::pair(found->second, id));
  timerDue_.erase(found);
}

int IoReactor::waitMilliseconds() {
  {
    std::lock_guard guard(postLock_);
    if (!posted_.empty()) return 0;  // posted from this thread during the last turn
  }
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void IoReactor::run() {
  threadId_ = std::this_thread::get_id();
  // Named, so that a profile tells its time from the threads around it.
  pthread_setname_np(pthread_self(), "reactor");
  epoll_event events[256];
  while (true) {
    const int count = ::epoll_wait(epollFd_, events, 256, waitMilliseconds());
    for (int i = 0; i < count; ++i) {
      const std::uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
        continue;
      }
      const auto found = watches_.find(token);
      if (found == watches_.end()) continue;  // unwatched earlier in this turn
      found->second.callback(events[i].events);
    }
    // Timers due now, then the posted jobs; a timer set by a job waits for the next turn.
    const TimePoint current = now();
    while (!timers_.empty() && timers_.begin()->first.first <= current) {
      auto node = timers_.extract(timers_.begin());
      timerDue_.erase(node.key().second);
      node.mapped()();
    }
    std::vector<Job> jobs;
    bool stopping;
    {
      std::lock_guard guard(postLock_);
      jobs.swap(posted_);
      stopping = stopping_;
    }
    for (Job& job : jobs) job();
    jobs.clear();
    graveyard_.clear();
    if (stopping) {
      std::lock_guard guard(postLock_);
      if (posted_.empty()) break;
    }
  }
  // Whatever is still watched belongs to owners that close it themselves.
  timers_.clear();
  timerDue_.clear();
  watches_.clear();
  graveyard_.clear();
}

}  // namespace varnel::http
