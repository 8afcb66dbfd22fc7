/*
 * Runs the command loop on the calling thread. LineReader cuts the input into lines, serve()
 * parses each one, and the visitor either acts on the spot (pings, clipboard, input) or pushes the
 * command to a SessionQueue that runSession() drains on a second thread. Both threads share the
 * frame writer and the input state, through which the pipeline tells the injector which screen
 * area counts. The shutdown order carries meaning: keys are released first, then writes get a
 * deadline, and only then is the queue closed and the thread joined.
 */
#include "screen/serve.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/overloaded.h"
#include "base/text/utf8.h"
#include "screen/clock.h"
#include "screen/stream_session.h"

namespace varnel::screen {
namespace {

constexpr auto kFinalWritesTime = std::chrono::seconds(1);

// Reads lines from a file descriptor; bounded in memory.
class LineReader {
 public:
  LineReader(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  // The next line without its end; nothing at the end of input, on an error or
  // when a stop signal came.
  std::optional<std::string> next(Logger& logger) {
    for (;;) {
      // The search resumes at scanned_, so bytes already known to hold no newline are not searched
      // again when a long line arrives in many chunks.
      std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        // This newline ends an over-long line whose beginning was already thrown away, so the
        // remainder goes too and reading continues with the next line.
        if (dropping_) {
          dropping_ = false;
          continue;
        }
        return line;
      }
      scanned_ = buffer_.size();
      // Bounds the memory: a 5 MiB line is cleared once just over 4 MiB is buffered, and its last
      // part is dropped at the newline. It is logged once, however often the buffer is cleared.
      if (buffer_.size() > kMaxCommandLine) {
        if (!dropping_) logger.line("명령 줄이 너무 길어 버려요");
        dropping_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (stopFd_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return std::nullopt;
        }
        // Checked before the input, so a stop signal wins over bytes that are waiting. Complete
        // lines already in the buffer are still handed out first, because poll is not reached
        // while one is there.
        if (p[1].revents & POLLIN) {
          signalfd_siginfo info{};
          if (::read(stopFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const char* name = sigabbrev_np(static_cast<int>(info.ssi_signo));
            logger.line(std::string("SIG") + (name != nullptr ? name : "?") + " 신호를 받아 끝내요");
          }
          stopped_ = true;
          return std::nullopt;
        }
        if (p[0].revents == 0) continue;
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A last line without a newline still counts as a line; the following call finds the buffer
      // empty and reports the end.
      if (n <= 0) {
        if (buffer_.empty() || dropping_) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 public:
  bool stopped() const { return stopped_; }

 private:
  int fd_;
  int stopFd_;
  bool stopped_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool dropping_ = false;
};

void sendError(FrameWriter& writer, const std::string& message,
               const std::optional<std::string>& code = std::nullopt) {
  base::WireJSON m = base::WireJSON::object();
  m.set("t", base::WireJSON::string("error"));
  m.set("message", base::WireJSON::string(message));
  if (code) m.set("code", base::WireJSON::string(*code));
  writer.writeJsonFrame(clockNow(), m);
}

}  // namespace

// A signalfd reports only signals that stay pending. Without the block, their default action would
// end the process before the loop could release keys.
int blockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return -1;
  return ::signalfd(-1, &stops, SFD_CLOEXEC);
}

int serve(const Options& options, Logger& logger, int inputFd, FrameWriter& writer,
          ServeDesktop desktop, int stopSignalFd) {
  SharedInputState inputState(desktop.initialArea);
  SessionQueue queue;
  std::unique_ptr<DesktopSource> source = std::move(desktop.source);
  std::thread pipeline;
  if (source) {
    SessionContext context{writer,  inputState,   logger,      *source,
                           options, std::nullopt, std::nullopt};
    // The thread uses queue by reference and a source owned by this frame, so it must be joined
    // before serve() returns.
    pipeline = std::thread([&queue, context]() mutable { runSession(queue, std::move(context)); });
  }
  std::unique_ptr<ClipboardService> clipboard;
  if (desktop.clipboard) clipboard = desktop.clipboard(writer, inputState);
  InputInjector* input = desktop.input.get();
  logger.line("varnel-screen " + std::string(kProgramVersion) + " 시작 (부호화기 " +
              options.encoder + ")");

  LineReader reader(inputFd, stopSignalFd);
  for (;;) {
    auto line = reader.next(logger);
    if (!line || !base::text::isValidUtf8(*line)) break;
    auto command = parseCommand(*line);
    if (!command) continue;
    std::visit(
        base::Overloaded{
            [&](const command::Start& c) { queue.push(c); },
            [&](const command::Keyframe& c) { queue.push(c); },
            [&](const command::Stop& c) {
              // Keys are released here at once, without waiting for the pipeline thread to reach
              // the Stop.
              if (input) input->releaseAll();
              queue.push(c);
            },
            [&](const command::Ping& c) {
              std::uint64_t t = clockNow();
              base::WireJSON m = base::WireJSON::object();
              m.set("t", base::WireJSON::string("pong"));
              m.set("c", c.c);
              m.set("h", base::WireJSON::integer(static_cast<std::int64_t>(clockNow())));
              writer.writeJsonFrame(t, m);
            },
            [&](const command::Clipboard& c) {
              base::Result<void, std::string> written =
                  clipboard ? clipboard->writeText(c.text)
                            : base::Result<void, std::string>(std::string("클립보드가 없어요"));
              if (!written.isOk()) {
                sendError(writer, "그 PC 클립보드에 넣지 못했어요 (" + written.error() + ")");
              }
            },
            [&](const command::Ime&) {
              // X input methods follow the focused client; nothing to switch here.
            },
            [&](const command::Sas&) {
              logger.line("Ctrl+Alt+Del을 보내지 못했거나 되돌리지 못했어요: sasUnavailable");
              sendError(writer, "이 PC(Linux)에서는 Ctrl+Alt+Del을 원격으로 보낼 수 없어요",
                        std::string("sasUnavailable"));
            },
            [&](const auto& c) {
              if (input) input->inject(c, inputState.area());
            },
        },
        *command);
  }

  // Released and given back before anything that could wait: the next helper
  // on this display must find the keyboard as it was.
  if (input) input->releaseAll();
  desktop.input.reset();
  if (!reader.stopped()) logger.line("표준 입력이 닫혀 끝내요");
  // Nobody may be reading the output any more: what the other threads still
  // write gets a short while, then fails, so they end and the helper exits.
  writer.setWriteDeadline(std::chrono::steady_clock::now() + kFinalWritesTime);
  // Commands already queued are still handed out after closing; the pipeline ends once the queue
  // is empty.
  queue.close();
  if (pipeline.joinable()) pipeline.join();
  clipboard.reset();
  return 0;
}

}  // namespace varnel::screen
