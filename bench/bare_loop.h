#pragma once
// The baseline server of the network benchmarks: a bare epoll loop on its own thread that
// accepts every connection and hands each readable one to `readable` (which must remove it
// from the set, `forget`, once done with it). No parsing, no buffers, no timers: what a
// server cannot do with less.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "http/io/socket.h"

namespace varnel::bench {

class BareLoop {
 public:
  BareLoop() {
    listener_ = http::Socket::listen("127.0.0.1", 0, 512).releaseValue();
    port_ = listener_->localPort();
    fd_ = listener_->releaseDescriptor();
    http::setNonBlocking(fd_, true);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {}};
    event.data.fd = fd_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &event);
  }
  virtual ~BareLoop() {
    close(fd_);
    close(epoll_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  std::uint16_t port() const { return port_; }

 protected:
  // Starts the thread; the derived class calls it once it is complete.
  void startLoop() { thread_ = std::thread([this] { run(); }); }
  // Ends the thread; the derived class calls it before its own members go.
  void stopLoop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void forget(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
  virtual void readable(int fd) = 0;

 private:
  void run() {
    epoll_event events[64];
    while (!stop_) {
      const int n = epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd != fd_) {
          readable(fd);
          continue;
        }
        while (true) {
          const int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          epoll_event event{EPOLLIN, {}};
          event.data.fd = client;
          epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &event);
        }
      }
    }
  }
  std::shared_ptr<http::Socket> listener_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varnel::bench
