#pragma once
// NodeLog: the node's one log. One line per event: the UTC time, the level, the message:
//
//   2026-12-16T00:29:18Z INFO 세션을 시작했어요
//
// Lines go to standard error until `use` hands the log a LogFile ("node.log" in the state
// folder), which rotates to "node.log.1" once the file grows past its limit (1 MiB).
// Control characters in a message are escaped ("\n", "\r", "\t", "\xNN"), so a logged
// value that holds a line break (a session name, a path) cannot forge a second line.
//
// The log is an object handed to whoever logs (no global instance): the node program
// makes one at start-up.
//
// Threading contract: Thread-safe. Logging never fails and never throws: a line that
// cannot be appended to the file goes to standard error instead.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::platform {

using Environment = std::map<std::string, std::string>;

enum class LogLevel { Info, Warn, Error };

class LogFile {
 public:
  static constexpr std::uint64_t defaultLimit = 1048576;

  // "node.log" in the state folder (see NodePaths::stateDirectoryFor).
  static std::filesystem::path defaultPath(const Environment& environment);

  // Creates the parent folder (0700) and the file (0600) when missing, opens it for
  // appending and rotates it at once when it is already over `limit`. Fails with the
  // failing call ("mkdir", "open").
  static base::Result<std::unique_ptr<LogFile>> open(std::filesystem::path path,
                                                     std::uint64_t limit = defaultLimit);

  // Appends `bytes` and rotates when the file is now over the limit. Returns false when
  // the append failed (the caller falls back to standard error). Blocking I/O.
  bool write(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  void reopen();
  void rotateIfNeeded();

  const std::filesystem::path path_;
  const std::uint64_t limit_;
  std::mutex mutex_;  // guards fd_ and the rotation
  base::UniqueFd fd_;
};

class NodeLog {
 public:
  // `clock` gives the time stamps; `fallbackFd` is standard error (a pipe in tests).
  explicit NodeLog(const base::Clock& clock, int fallbackFd = 2);

  void info(std::string_view message) { write(LogLevel::Info, message); }
  void warn(std::string_view message) { write(LogLevel::Warn, message); }
  void error(std::string_view message) { write(LogLevel::Error, message); }
  void write(LogLevel level, std::string_view message);

  // From now on lines go to `file`, or to standard error again when it is null.
  void use(std::unique_ptr<LogFile> file);

  // "INFO", "WARN", "ERROR".
  static std::string_view levelText(LogLevel level);
  // The message with control characters escaped (see above).
  static std::string escapeControls(std::string_view message);
  // One whole line, ending in a line feed.
  static std::string formatLine(base::Clock::WallTime at, LogLevel level, std::string_view message);

 private:
  const base::Clock& clock_;
  const int fallbackFd_;
  std::mutex mutex_;  // guards file_ (not held while writing)
  std::shared_ptr<LogFile> file_;
};

}  // namespace varnel::platform
