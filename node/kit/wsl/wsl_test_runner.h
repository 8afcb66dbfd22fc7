#pragma once
// Test support, for test programs only: LocalWSL stands in for wsl.exe. A command run
// inside a distribution ("-d", name, "--exec", program, flags, script, arguments...) runs
// here with `program -c script arguments...` (the login and interactive flags are
// dropped: this machine's shell profile is not a distribution's); the listings ("-l ...")
// answer with the bytes the test sets, in wsl.exe's UTF-16LE when asked. Every call is
// recorded.
//
//   LocalWSL wsl;
//   wsl.listings["-l --running -q"] = LocalWSL::utf16le("Ubuntu\r\n");
//   WSLDistros distros(wsl.run(), std::nullopt, std::nullopt);

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "node/kit/wsl/wsl_distros.h"

extern "C" char** environ;

namespace varnel::test_support {

struct LocalWSL {
  std::map<std::string, std::string> listings;  // "-l --running -q" → output bytes
  std::set<std::string> missing;                // distributions that do not exist
  std::mutex lock;
  std::vector<std::vector<std::string>> calls;

  static std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  }

  static std::optional<kit::WSLDistros::Output> runHere(std::vector<std::string> argv) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
      ::close(pipe[0]);
      return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, std::size_t(n));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return kit::WSLDistros::Output{WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
  }

  kit::WSLDistros::Run run() {
    return [this](const std::vector<std::string>& arguments,
                  double) -> std::optional<kit::WSLDistros::Output> {
      {
        std::lock_guard guard(lock);
        calls.push_back(arguments);
      }
      if (!arguments.empty() && arguments[0] == "-l") {
        std::string key;
        for (const auto& a : arguments) key += (key.empty() ? "" : " ") + a;
        auto found = listings.find(key);
        if (found == listings.end()) return kit::WSLDistros::Output{1, ""};
        return kit::WSLDistros::Output{0, found->second};
      }
      if (arguments.size() < 6 || arguments[0] != "-d" || arguments[2] != "--exec")
        return kit::WSLDistros::Output{1, ""};
      if (missing.count(arguments[1])) return kit::WSLDistros::Output{1, ""};
      std::vector<std::string> argv = {arguments[3], "-c"};
      argv.insert(argv.end(), arguments.begin() + 5, arguments.end());
      return runHere(argv);
    };
  }
  std::size_t callCount() {
    std::lock_guard guard(lock);
    return calls.size();
  }
};

}  // namespace varnel::test_support
