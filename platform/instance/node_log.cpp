/*
 * Formats events as single lines and appends them to a file from a thread of its own.
 * NodeLog::write stamps and escapes a message, then offers the line to the current LogFile, whose
 * write() only adds it to a bounded buffer. The writer thread in run() swaps that buffer out,
 * appends it without holding the lock and rotates the file when it has grown past its limit. Lines
 * that the queue refuses or the file does not take go to the fallback descriptor.
 */
#include "platform/instance/node_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/instance/node_paths.h"

namespace varnel::platform {

namespace fs = std::filesystem;

fs::path LogFile::defaultPath(const Environment& environment) {
  return NodePaths::stateDirectoryFor(environment) / "node.log";
}

base::Result<std::unique_ptr<LogFile>> LogFile::open(fs::path path, std::uint64_t limit, int fallbackFd) {
  TRY(makePrivateDirectories(path.parent_path()));
  std::unique_ptr<LogFile> file(new LogFile(std::move(path), limit, fallbackFd));
  file->fd_.reset(::open(file->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file->fd_.isValid()) return base::Error::fromErrno("open", errno);
  // Rotation touches fd_, which belongs to the writer once that thread runs, so it has to come
  // before the thread starts.
  file->rotateIfNeeded();
  // The raw pointer stays valid because the destructor joins the thread before any member goes
  // away.
  file->writer_ = std::thread([raw = file.get()] { raw->run(); });
  return file;
}

LogFile::~LogFile() {
  {
    std::lock_guard guard(queueLock_);
    // Set under the lock, so the writer cannot check its condition, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  queued_.notify_one();
  // There is no thread to join when open() failed before starting it.
  if (writer_.joinable()) writer_.join();
}

bool LogFile::write(std::string_view bytes) {
  {
    std::lock_guard guard(queueLock_);
    // Only waiting bytes count, not the batch being written. With 1048500 bytes pending, a line of
    // 76 still fits (exactly 1048576) and one of 77 is refused.
    if (stopping_ || pending_.size() + bytes.size() > queueLimit) return false;
    pending_.append(bytes);
  }
  queued_.notify_one();
  return true;
}

void LogFile::flush() {
  std::unique_lock guard(queueLock_);
  // What is pending now goes out in the next batch taken; what is in flight, in this one.
  const std::uint64_t until = takenBatches_ + (pending_.empty() ? 0 : 1);
  // Example: 5 batches taken, 4 done. With nothing pending this waits for batch 5; with lines
  // pending it waits for batch 6, which will hold them all.
  written_.wait(guard, [&] { return doneBatches_ >= until || !writer_.joinable(); });
}

void LogFile::run() {
  std::unique_lock guard(queueLock_);
  for (;;) {
    queued_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
    // The stop flag alone does not end the loop: whatever was queued before it is written first.
    if (pending_.empty()) break;  // stopping, and everything is written
    std::string batch;
    batch.swap(pending_);
    ++takenBatches_;
    guard.unlock();
    // A batch the file did not take goes to standard error whole: lines are never lost
    // silently, and one write keeps them from interleaving with others there.
    if (!append(batch)) (void)!::write(fallbackFd_, batch.data(), batch.size());
    guard.lock();
    // Counted even when the batch went to the fallback, otherwise flush() would wait forever on a
    // failing disk.
    ++doneBatches_;
    written_.notify_all();
  }
}

bool LogFile::append(std::string_view bytes) {
  // The descriptor is missing when the reopening after a rotation failed; each new batch tries
  // again.
  if (!fd_.isValid()) reopen();
  if (!fd_.isValid()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  rotateIfNeeded();
  return true;
}

void LogFile::reopen() {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

void LogFile::rotateIfNeeded() {
  struct stat info;
  const std::uint64_t size = ::stat(path_.c_str(), &info) == 0 ? info.st_size : 0;
  // A file of exactly the limit stays; one that cannot be examined counts as empty.
  if (size <= limit_) return;
  // An open descriptor follows the file through a rename, so keeping it would send new lines to
  // node.log.1.
  fd_.reset();
  fs::path previous = path_;
  previous += ".1";
  // rename() replaces node.log.1 in one step; a failure leaves node.log, reopened below.
  (void)::rename(path_.c_str(), previous.c_str());
  reopen();
}

NodeLog::NodeLog(const base::Clock& clock, int fallbackFd) : clock_(clock), fallbackFd_(fallbackFd) {}

void NodeLog::use(std::unique_ptr<LogFile> file) {
  std::lock_guard guard(mutex_);
  file_ = std::move(file);
}

void NodeLog::flush() {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard guard(mutex_);
    // The shared copy keeps the file alive while flush() waits without the mutex, even if use()
    // replaces it meanwhile.
    file = file_;
  }
  if (file) file->flush();
}

std::string_view NodeLog::levelText(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string NodeLog::escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  // Unsigned on purpose: as signed chars, the bytes of UTF-8 text (0x80 and up) would be negative,
  // pass the `< 0x20` test and be escaped.
  for (unsigned char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two digits and the closing null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string NodeLog::formatLine(base::Clock::WallTime at, LogLevel level, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(at));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = stamp;
  line += ' ';
  line += levelText(level);
  line += ' ';
  line += escapeControls(message);
  line += '\n';
  return line;
}

void NodeLog::write(LogLevel level, std::string_view message) {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard guard(mutex_);
    file = file_;
  }
  const std::string line = formatLine(clock_.wallNow(), level, message);
  if (file && file->write(line)) return;
  (void)!::write(fallbackFd_, line.data(), line.size());  // one write: lines never interleave
}

}  // namespace varnel::platform
