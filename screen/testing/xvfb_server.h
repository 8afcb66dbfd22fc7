#pragma once
// Tests only: a private Xvfb server. Xvfb picks a free display number itself
// (-displayfd) and reports it once it accepts connections; the server is killed
// by its pid on destruction, on every path.
//
//   XvfbServer xvfb;                       // 1920x1080x24
//   ASSERT_TRUE(xvfb.running()) << xvfb.failure();
//   setenv("DISPLAY", xvfb.display().c_str(), 1);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace varnel::screen::testing {

// Where the server's System V shared memory lives: with the tests', or in an IPC
// namespace of its own, where no segment of a client can be attached (as for a
// client in a container).
enum class XvfbIpc { Shared, Separate };

class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screenGeometry = "1920x1080x24",
                      XvfbIpc ipc = XvfbIpc::Shared) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      failure_ = "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      ::setpgid(0, 0);
      // A test process killed outright takes its server with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const char* args[] = {"unshare", "--ipc",   "Xvfb",  "-displayfd",           "3",
                            "-noreset", "-nolisten", "tcp", "-screen", "0", screenGeometry.c_str(),
                            nullptr};
      const char* const* argv = ipc == XvfbIpc::Separate ? args : args + 2;
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      failure_ = "fork";
      return;
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[32];
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (text.find('\n') == std::string::npos) {
      failure_ = "Xvfb did not report a display (is it installed?)";
      return;
    }
    display_ = ":" + text.substr(0, text.find('\n'));
  }
  ~XvfbServer() { stop(); }
  // Ends the server now (its clients lose their connections).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

// Runs a shell command with DISPLAY set; its standard output, trailing line end cut.
inline std::string runWithDisplay(const std::string& display, const std::string& command,
                                  int* exitCode = nullptr) {
  std::string full = "export DISPLAY=" + display + "; " + command;
  FILE* pipe = ::popen(full.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int status = ::pclose(pipe);
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace varnel::screen::testing
