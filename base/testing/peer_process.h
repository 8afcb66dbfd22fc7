// Test support, for test programs only: PeerProcess, a helper program (a Python or Node
// peer, a tool) started through the shell for one test, whose standard output the test
// reads line by line. When the PeerProcess ends (also when an assertion leaves the test
// early) the program gets SIGTERM and is waited for, so no peer outlives its test.
// Header-only, like the rest of base/testing.
//
//   test_support::PeerProcess peer("python3 peer.py server");
//   const auto port = peer.readLine();      // what the peer printed first
//
// Thread safety: a plain value; make, use and end it on one thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/testing/eventually.h"

namespace varnel::test_support {

class PeerProcess {
 public:
  // Runs `command` with /bin/sh; the shell execs it, so the signal reaches the program
  // itself (a `timeout N program` wrapper passes it on).
  explicit PeerProcess(const std::string& command)
      : pipe_(::popen(("echo $$; exec " + command).c_str(), "r")) {
    // Unbuffered: what poll reports ready is all that was read.
    if (pipe_ != nullptr) ::setvbuf(pipe_, nullptr, _IONBF, 0);
    if (auto pid = readLine()) pid_ = static_cast<pid_t>(std::atoi(pid->c_str()));
  }
  ~PeerProcess() { end(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pipe_ != nullptr && pid_ > 0; }
  // The next line of the program's output without its newline; nothing at the end of the
  // output or when no line comes within kPatience.
  std::optional<std::string> readLine() {
    if (pipe_ == nullptr) return std::nullopt;
    std::string line;
    for (;;) {
      pollfd p{.fd = ::fileno(pipe_), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(kPatience.count() * 1000)) != 1) return std::nullopt;
      const int ch = std::fgetc(pipe_);
      if (ch == EOF) return line.empty() ? std::nullopt : std::optional<std::string>(line);
      if (ch == '\n') return line;
      line += static_cast<char>(ch);
    }
  }
  // Waits for the program to end by itself; its exit status as pclose reports it.
  int wait() {
    if (pipe_ == nullptr) return -1;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    pid_ = 0;
    return status;
  }
  // Asks the program to stop (SIGTERM) and waits for it. Idempotent.
  void end() {
    if (pipe_ == nullptr) return;
    // Not yet waited for, so the pid is still the program's (at worst a zombie).
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    wait();
  }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace varnel::test_support
