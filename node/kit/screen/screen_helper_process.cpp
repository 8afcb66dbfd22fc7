/*
 * Runs the screen helper as a child process served by three detached threads. Senders put lines in
 * a bounded queue that the writer empties into the child's input, the logger copies its error
 * output to the log, and the reader turns its output into frames for the callbacks. The reader
 * also waits for the exit and reports it. The threads and stop() meet through closing_ and
 * exited_, both announced on changed_: the first refuses new lines and lets the writer finish, the
 * second says that the child needs no more signals.
 */
#include "node/kit/screen/screen_helper_process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/async/detached_thread.h"
#include "base/text/utf8.h"
#include "platform/instance/node_paths.h"

namespace varnel::kit {

namespace {

// A pipe may take only part of the bytes, so this goes on with the rest. False means an error
// other than an interrupted call, such as EPIPE once the reading end is closed.
bool writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One read; empty at the end of the pipe (or on an error).
std::string readSome(int fd) {
  std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return chunk;
  }
}

// Callers pass whole lines, so a character split between two reads is joined again before it is
// decoded. A line of nothing but white space comes back empty.
std::string trimmedLine(std::string_view bytes) {
  std::string text = base::text::decodeUtf8Lossy(bytes);
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

platform::NodePaths::HelperSearch ScreenHelper::search(const std::optional<std::string>& configured,
                                                      const std::map<std::string, std::string>& environment,
                                                      const std::optional<std::filesystem::path>& nodeProgram) {
  return platform::NodePaths::findHelper(configured, environment, "VARNEL_SCREEN_PATH", kProgramName,
                                         kBuildFolder, nodeProgram);
}

std::optional<std::string> ScreenHelper::locate(const std::optional<std::string>& configured,
                                                const std::map<std::string, std::string>& environment,
                                                const std::optional<std::filesystem::path>& nodeProgram) {
  return search(configured, environment, nodeProgram).found;
}

// pid_ is declared before child_ and so is set first, while the parameter still holds the child;
// the other order would read a moved-from pointer.
ScreenHelperProcess::ScreenHelperProcess(std::shared_ptr<platform::Child> child, platform::LogLines log)
    : pid_(child->pid()), child_(std::move(child)), log_(std::move(log)) {}

base::Result<std::shared_ptr<ScreenHelperProcess>> ScreenHelperProcess::launch(
    platform::ProcessSpawner& spawner, const std::string& path,
    const std::map<std::string, std::string>& environment, Callbacks callbacks, platform::LogLines log) {
  std::vector<std::string> env;
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  auto started = spawner.launch({.program = path,
                                 .arguments = {},
                                 .environment = std::move(env),
                                 .input = platform::StreamMode::Pipe,
                                 .output = platform::StreamMode::Pipe,
                                 .error = platform::StreamMode::Pipe});
  if (started.isError()) return started.releaseError();
  auto child = std::make_shared<platform::Child>(started.releaseValue());
  base::UniqueFd input = child->takeInput();
  base::UniqueFd output = child->takeOutput();
  base::UniqueFd error = child->takeError();
  auto helper = std::make_shared<ScreenHelperProcess>(child, log);
  // Each thread holds the helper until it ends. Without threads nothing could read or end
  // the child: kill it and report the failure.
  auto writer = base::DetachedThread::start(
      "screen-writer", [helper, fd = std::make_shared<base::UniqueFd>(std::move(input))]() mutable {
        helper->writeLoop(std::move(*fd));
      });
  // This thread holds just the descriptor and the log, not the helper.
  auto logger = base::DetachedThread::start(
      "screen-log", [fd = std::make_shared<base::UniqueFd>(std::move(error)), log]() mutable {
        readLog(std::move(*fd), log);
      });
  if (writer.isError() || logger.isError()) {
    helper->kill();
    (void)child->wait();
    return base::Error::fromErrno("pthread_create", EAGAIN);
  }
  // The reader starts last, so on the failure paths no other thread is waiting for the child. Once
  // it runs, a callback may come before launch has returned.
  auto reader = base::DetachedThread::start(
      "screen-reader",
      [helper, fd = std::make_shared<base::UniqueFd>(std::move(output)), callbacks = std::move(callbacks)]() mutable {
        helper->readFrames(std::move(*fd), std::move(callbacks));
      });
  if (reader.isError()) {
    // stop(0) sets closing_ as well as killing, which lets the writer already running wake and
    // return.
    helper->stop(0);
    (void)child->wait();
    return base::Error::fromErrno("pthread_create", EAGAIN);
  }
  return helper;
}

void ScreenHelperProcess::send(std::string line, Delivery delivery) {
  {
    std::lock_guard guard(mutex_);
    if (closing_) return;
    // Counts the new line in. Eight lines of 1 MiB come to exactly kMaxBytes and fit; a ninth is
    // over.
    const auto over = [&] { return lines_.size() >= kMaxLines || queuedBytes_ + line.size() > kMaxBytes; };
    if (over()) {
      // A droppable line gives way itself rather than pushing out older ones.
      if (delivery == Delivery::Droppable) return;
      // A line that is never dropped makes room by dropping the oldest lines that may be.
      while (over()) {
        // The search starts anew each time because erasing from a deque invalidates its iterators.
        // One long line may need several short ones removed.
        auto droppable = std::find_if(lines_.begin(), lines_.end(),
                                      [](const Line& l) { return l.delivery == Delivery::Droppable; });
        if (droppable == lines_.end()) break;
        queuedBytes_ -= droppable->text.size();
        lines_.erase(droppable);
      }
      // Still over: only releases and control lines wait. What the control lines come to
      // is the last "start" or "stop" (a "start" carries every parameter set so far, a
      // "stop" ends whatever ran), so that one stands for those before it; a key frame
      // asked while one waits is moot (a start begins with one).
      if (delivery == Delivery::Control && over()) {
        const bool waiting = std::any_of(lines_.begin(), lines_.end(),
                                         [](const Line& l) { return l.delivery == Delivery::Control; });
        if (line == kKeyframeLine && waiting) return;
        // The predicate also keeps queuedBytes_ in step, as the sizes are gone once the lines are
        // erased.
        std::erase_if(lines_, [&](const Line& l) {
          if (l.delivery != Delivery::Control) return false;
          queuedBytes_ -= l.text.size();
          return true;
        });
      }
      // One "releaseAll" stands for every release.
      if (delivery == Delivery::Always && lines_.size() >= kMaxLines) {
        // Only the line count leads here, not the bytes. With 1024 releases waiting, one more
        // leaves two lines: the releaseAll and the new one.
        std::erase_if(lines_, [&](const Line& l) {
          if (l.delivery != Delivery::Always) return false;
          queuedBytes_ -= l.text.size();
          return true;
        });
        const std::string releaseAll = R"({"t":"releaseAll"})";
        lines_.push_back({releaseAll, Delivery::Always});
        queuedBytes_ += releaseAll.size();
        // The line just queued already says the same, so a second copy is not added.
        if (line == releaseAll) {
          changed_.notify_one();
          return;
        }
      }
    }
    // The size is added before the move empties the line. Lines that may not be dropped get here
    // even when no room was found, so the count can pass kMaxLines: 1024 waiting releases and a
    // control line make 1025.
    queuedBytes_ += line.size();
    lines_.push_back({std::move(line), delivery});
  }
  // Waking one thread is enough: until closing_ is set, only the writer waits on changed_.
  changed_.notify_one();
}

std::size_t ScreenHelperProcess::queuedLines() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

void ScreenHelperProcess::writeLoop(base::UniqueFd input) {
  // A helper gone away must not end the node with SIGPIPE: the signal stays blocked on this
  // thread (a pending one dies with the thread) and the write fails with EPIPE.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  for (;;) {
    std::deque<Line> taken;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !lines_.empty() || closing_; });
      // The queue is tested, not closing_, so lines sent before a stop are still written before
      // the input closes.
      if (lines_.empty()) return;  // closing: `input` closes here, the helper's signal to end
      // Taking the whole queue lets senders go on while the write blocks. Lines taken no longer
      // count towards the bounds.
      taken.swap(lines_);
      queuedBytes_ = 0;
    }
    std::string bytes;
    for (const Line& line : taken) {
      bytes += line.text;
      bytes += '\n';
    }
    // The child no longer reads. With closing_ set, later sends are ignored instead of filling a
    // queue that nobody empties.
    if (!writeAllTo(input.get(), bytes)) {
      std::lock_guard guard(mutex_);
      closing_ = true;
      lines_.clear();
      queuedBytes_ = 0;
      return;
    }
  }
}

void ScreenHelperProcess::readLog(base::UniqueFd error, platform::LogLines log) {
  std::string buffer;
  for (;;) {
    std::string chunk = readSome(error.get());
    if (chunk.empty()) break;
    buffer += chunk;
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = trimmedLine(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + 1);
      if (!line.empty()) log.info("varnel-screen: " + line);
    }
  }
  // Output that ended without a newline still makes a last line.
  std::string last = trimmedLine(buffer);
  if (!last.empty()) log.info("varnel-screen: " + last);
}

void ScreenHelperProcess::readFrames(base::UniqueFd output, Callbacks callbacks) {
  ScreenFrameParser parser;
  for (;;) {
    std::string chunk = readSome(output.get());
    if (chunk.empty()) break;
    auto frames = parser.append(chunk);
    if (frames.isError()) {
      log_.error("화면 도우미가 알 수 없는 것을 보냈어요 (" + frames.error().text() + "). 끝낼게요");
      kill();
      break;
    }
    for (ScreenFrame& frame : frames.value()) {
      // The next read waits for this callback, so a slow one holds back the helper's output.
      if (callbacks.onFrame) callbacks.onFrame(std::move(frame));
    }
  }
  // Closing the read end first makes a helper that still writes fail rather than block on a full
  // pipe while it is waited for.
  output.reset();
  // The output ended: the helper gets a moment to leave by itself, then it is killed.
  auto ended = child_->waitFor(std::chrono::milliseconds(static_cast<int>(kExitAfterOutput * 1000)));
  // A result without a value is taken as a child that still runs.
  if (ended.isError() || !ended.value()) {
    kill();
    ended = child_->waitFor(std::chrono::milliseconds(5000));
  }
  // A child ended by SIGKILL gives 128 + 9 = 137; 1 stands in when no exit status could be had.
  const int code = ended.isOk() && ended.value() ? ended.value()->shellCode() : 1;
  {
    std::lock_guard guard(mutex_);
    closing_ = true;
    // Set after the waits, so that later calls to kill() send nothing to a process id the system
    // may have given to another process.
    exited_ = true;
  }
  changed_.notify_all();
  // This comes after the last onFrame and without the lock, so the callback may call send or stop;
  // stop then returns without waiting.
  if (callbacks.onExit) callbacks.onExit(code);
}

void ScreenHelperProcess::kill() {
  {
    std::lock_guard guard(mutex_);
    if (exited_) return;
  }
  // The signal goes to the whole process group, so processes the helper started there end too.
  child_->signalGroup(SIGKILL);
}

// Ends the child, waiting up to `grace` seconds for it to leave once its input closes; zero or
// less kills at once. The reader thread is what sets exited_, so a call from onFrame waits out the
// full grace.
void ScreenHelperProcess::stop(double grace) {
  {
    std::lock_guard guard(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (grace > 0) {
    // The lock must end with this block: kill() takes mutex_ again, and a std::mutex cannot be
    // locked twice by one thread.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(grace), [&] { return exited_; });
    if (exited_) return;
  }
  kill();
}

}  // namespace varnel::kit
