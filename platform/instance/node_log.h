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
// cannot be appended to the file goes to standard error instead. Lines for the file are
// handed to the file's own writer thread, so a thread that logs (the actor, the reactor)
// never waits for a slow or stuck disk; standard error is written at once, without a lock.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/async/clock.h"
#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::platform {

using Environment = std::map<std::string, std::string>;

enum class LogLevel { Info, Warn, Error };

class LogFile {
 public:
  static constexpr std::uint64_t defaultLimit = 1048576;
  // Bytes waiting for the writer past which a line is refused (it then goes to standard
  // error), so a disk that stopped taking writes cannot grow the node without end.
  static constexpr std::size_t queueLimit = 1048576;

  // "node.log" in the state folder (see NodePaths::stateDirectoryFor).
  static std::filesystem::path defaultPath(const Environment& environment);

  // Creates the parent folder (0700) and the file (0600) when missing, opens it for
  // appending and rotates it at once when it is already over `limit`, then starts the
  // writer. Fails with the failing call ("mkdir", "open"). Lines the writer cannot append
  // go to `fallbackFd` (standard error).
  static base::Result<std::unique_ptr<LogFile>> open(std::filesystem::path path,
                                                     std::uint64_t limit = defaultLimit,
                                                     int fallbackFd = 2);
  // Writes what is queued, then ends the writer.
  ~LogFile();

  // Queues `bytes` for the writer, which appends them and rotates when the file is then
  // over the limit. Never blocks on the disk. False when the queue is full (the caller
  // falls back to standard error).
  bool write(std::string_view bytes);
  // Waits until everything queued before the call is appended (or handed to the fallback).
  void flush();

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, std::uint64_t limit, int fallbackFd)
      : path_(std::move(path)), limit_(limit), fallbackFd_(fallbackFd) {}
  void run();
  bool append(std::string_view bytes);
  void reopen();
  void rotateIfNeeded();

  const std::filesystem::path path_;
  const std::uint64_t limit_;
  const int fallbackFd_;
  base::UniqueFd fd_;  // the writer thread only (and open, before it starts)

  std::mutex queueLock_;  // guards the four below; never held across I/O
  std::condition_variable queued_;
  std::condition_variable written_;
  std::string pending_;
  std::uint64_t takenBatches_ = 0, doneBatches_ = 0;
  bool stopping_ = false;
  std::thread writer_;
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
  // Waits until the lines logged so far are in the file.
  void flush();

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
