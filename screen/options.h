#pragma once
// The command line and environment switches of varnel-screen, and its log.
//
//   Options options = parseOptions({"--encoder", "sw", "info"}, environment);
//   // options.command == "info", options.encoder == "sw"
//
// Thread safety: Options is a plain value. Logger is thread-safe.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::screen {

inline constexpr std::string_view kProgramVersion = "0.1.0";

struct Options {
  std::string command = "serve";
  std::string encoder = "auto";
  std::optional<std::string> log;
  std::optional<std::string> out;
  std::optional<std::string> target;
  std::optional<std::string> quality;
  std::optional<std::string> switchTo;
  std::optional<std::string> testSwallow;
  std::optional<std::string> testForeign;
  std::optional<std::string> pipe;
  std::optional<std::string> user;
  std::optional<std::string> nodeDir;
  std::optional<std::uint32_t> minQp;
  std::uint32_t seconds = 6;
  bool inputCheck = false;
  bool imeCheck = false;
  bool privileged = false;
};

// Reads an environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup processEnvironment();

// The switches of the environment first, then the arguments (after the program
// name), which override them. Pure apart from the lookups.
Options parseOptions(const std::vector<std::string>& args, const EnvironmentLookup& env);

// Log lines: to standard error and, once a file is opened, to it with the helper
// clock's seconds (modulo 100000) and milliseconds in front. Thread-safe.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens (creating or emptying) the log file; false when it cannot be opened.
  bool openFile(const std::string& path);
  void line(std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace varnel::screen
