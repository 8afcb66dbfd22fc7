// Socket::dial: a name looked up off the calling thread, then its addresses tried in order.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/async/detached_thread.h"
#include "http/io/socket.h"

namespace varnel::http {

namespace {

using DialSteady = std::chrono::steady_clock;

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// One lookup, shared by the caller and the thread that runs it: a caller that gives up at
// its deadline leaves the thread to free what it finds.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;  // guarded by lock
  bool abandoned = false;  // guarded by lock: the dial was cancelled
  int code = 0;           // guarded by lock
  int systemError = 0;    // guarded by lock: errno when code is EAI_SYSTEM
  AddressList found;      // guarded by lock
};

constexpr std::string_view kDialCancelled = "연결을 그만뒀어요";

base::Result<AddressList, std::string> lookUp(const std::string& host, std::uint16_t port,
                                              DialSteady::time_point deadline, double seconds, DialCancel* cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it hides "localhost" from a machine whose only addresses are loopback.
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  // An address literal needs no lookup (and no thread).
  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;
  addrinfo* literal = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numericHints, &literal) == 0) return AddressList(literal);

  auto lookup = std::make_shared<Lookup>();
  auto started = base::DetachedThread::start("name-lookup", [lookup, host, service, hints] {
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    const int systemError = errno;
    std::lock_guard guard(lookup->lock);
    lookup->finished = true;
    lookup->code = code;
    lookup->systemError = systemError;
    lookup->found.reset(list);
    lookup->done.notify_all();
  });
  if (started.isError()) return "주소를 찾지 못했어요: " + host + " (스레드를 만들지 못했어요)";
  if (cancel && !cancel->setWake([lookup] {
        std::lock_guard guard(lookup->lock);
        lookup->abandoned = true;
        lookup->done.notify_all();
      })) {
    return std::string(kDialCancelled);
  }
  std::unique_lock lock(lookup->lock);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished || lookup->abandoned; })) {
    return "주소를 찾지 못했어요: " + host + " (" + std::to_string(static_cast<long>(seconds)) + "초 안에 답이 없어요)";
  }
  if (lookup->abandoned) return std::string(kDialCancelled);
  if (lookup->code != 0 || !lookup->found) {
    const char* why = lookup->code == EAI_SYSTEM ? std::strerror(lookup->systemError) : ::gai_strerror(lookup->code);
    return "주소를 찾지 못했어요: " + host + " (" + why + ")";
  }
  return std::move(lookup->found);
}

// A non-blocking connect to one address, waited for until the deadline; the descriptor, or
// minus the errno that ended it (ETIMEDOUT at the deadline).
int connectOne(const addrinfo& address, DialSteady::time_point deadline, DialCancel* cancel) {
  const int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // A shutdown wakes the poll below, also while the connect is under way.
  if (cancel && !cancel->setWake([fd] { ::shutdown(fd, SHUT_RDWR); })) {
    ::close(fd);
    return -ECANCELED;
  }
  const auto fail = [fd, cancel](int code) {
    // Unnamed first: a cancel must never reach the number once it is closed and reused.
    if (cancel) cancel->setWake({});
    ::close(fd);
    return -(cancel && cancel->cancelled() ? ECANCELED : code);
  };
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DialSteady::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
      const int rc = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(errno);
      if (rc == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) return fail(error);
      break;
    }
  }
  if (!setNonBlocking(fd, false)) return fail(errno);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (cancel) cancel->setWake({});
  return fd;
}

}  // namespace

void DialCancel::cancel() {
  std::lock_guard guard(lock_);
  if (cancelled_) return;
  cancelled_ = true;
  if (wake_) wake_();
  wake_ = {};
}

bool DialCancel::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

bool DialCancel::setWake(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  if (cancelled_) return false;
  wake_ = std::move(wake);
  return true;
}

base::Result<std::shared_ptr<Socket>, std::string> Socket::dial(const std::string& host, std::uint16_t port,
                                                                double seconds, DialCancel* cancel) {
  const auto deadline =
      DialSteady::now() + std::chrono::duration_cast<DialSteady::duration>(std::chrono::duration<double>(seconds));
  auto found = lookUp(host, port, deadline, seconds, cancel);
  if (found.isError()) return found.releaseError();
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(port);
  int lastError = ETIMEDOUT;
  for (const addrinfo* address = found.value().get(); address; address = address->ai_next) {
    if (DialSteady::now() >= deadline) {
      lastError = ETIMEDOUT;
      break;
    }
    const int connected = connectOne(*address, deadline, cancel);
    if (connected >= 0) return adopt(connected, host);
    if (connected == -ECANCELED) return std::string(kDialCancelled);
    lastError = -connected;
  }
  return authority + "에 연결하지 못했어요 (" + std::strerror(lastError) + ")";
}

}  // namespace varnel::http
