/*
 * Arms handlers for fatal signals that leave a text record of the crash before the process dies by
 * that same signal. Arming prepares one shared state in advance: the record's path, two pipes and
 * a waiting writer thread. On a crash the handler stores the signal and stack frames there, wakes
 * the writer through one pipe and waits on the other. The writer does the file work on its own
 * intact stack, so the handler needs little of the crashed thread. Threads other than the arming
 * one have to prepare their own signal stack.
 */
#include "platform/instance/crash_record.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/async/detached_thread.h"
#include "platform/instance/node_paths.h"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Bounds the handler's wait, so a writer that is stuck cannot keep the crashed process from
// ending.
constexpr int kWaitMillis = 30000;

// Everything the handler touches, prepared at arming; never freed.
struct CrashState {
  char path[PATH_MAX] = {};
  int request[2] = {-1, -1};  // handler -> writer
  // The byte stays in the pipe, so one write releases every thread that polls it, early or late.
  int done[2] = {-1, -1};     // writer -> handler (never read: readable means done)
  std::atomic<int> entered{0};
  std::atomic<long> handlingThread{0};
  std::atomic<bool> written{false};
  int signal = 0;
  siginfo_t info{};
  void* frames[64] = {};
  int frameCount = 0;
  struct sigaction previous[NSIG] = {};
};

// Null until arming is complete; the handler does nothing while it is.
std::atomic<CrashState*> armed{nullptr};

// Async-signal-safe text building.
struct Text {
  // Not NUL-terminated, so users pass size along; text beyond the capacity is cut off.
  char data[PATH_MAX + 256];
  size_t size = 0;
  void add(const char* s) {
    while (*s != '\0' && size < sizeof data) data[size++] = *s++;
  }
  // Writes exactly width digits, zero-padded: 11 at width 8 gives 0000000B. The width may be 16 at
  // most, or digits overflows.
  void hex(unsigned long value, int width) {
    char digits[17];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    }
    digits[width] = '\0';
    add(digits);
  }
  // Digits are collected backwards and copied out in reverse: -6 is stored as "6-" and written as
  // "-6". Negating as unsigned keeps the smallest long from overflowing.
  void number(long value) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long v = negative ? -static_cast<unsigned long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) digits[n++] = '-';
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
}

// An interrupted poll starts over with the full timeout.
void waitDone(CrashState& state) {
  pollfd p{.fd = state.done[0], .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, kWaitMillis) < 0 && errno == EINTR) {
  }
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
  CrashState* state = armed.load();
  if (state == nullptr) return;
  const long self = ::syscall(SYS_gettid);
  int expected = 0;
  // Only the first crashing thread records. Another thread that crashes meanwhile waits below,
  // since dying at once would cut the record short; a second fault inside the handler on the
  // recording thread skips both branches and goes straight to dying.
  if (state->entered.compare_exchange_strong(expected, 1)) {
    state->handlingThread = self;
    state->signal = signal;
    if (info != nullptr) state->info = *info;
    // Taken here because the writer thread could only walk its own stack.
    state->frameCount = ::backtrace(state->frames, 64);
    writeAll(state->request[1], "x", 1);
    waitDone(*state);
    Text line;
    line.add("ERROR 노드가 처리되지 않은 예외 0x");
    line.hex(static_cast<unsigned long>(signal), 8);
    line.add(state->written ? "로 끝나요. 덤프: " : "로 끝나요. 덤프를 쓰지 못했어요: ");
    line.add(state->path);
    line.add("\n");
    writeAll(2, line.data, line.size);
  } else if (state->handlingThread != self) {
    waitDone(*state);
  }
  // Die by the same signal, through whatever handled it before us (the default: a core).
  ::sigaction(signal, &state->previous[signal], nullptr);
  ::raise(signal);
}

void writeRecord(CrashState& state) {
  const int fd = ::open(state.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Text head;
  head.add("varnel-node crash record\nsignal: ");
  head.number(state.signal);
  head.add(" (SIG");
  const char* name = ::sigabbrev_np(state.signal);
  head.add(name != nullptr ? name : "?");
  head.add(")\ncode: ");
  head.number(state.info.si_code);
  head.add("\naddress: 0x");
  head.hex(reinterpret_cast<unsigned long>(state.info.si_addr), 16);
  head.add("\npid: ");
  head.number(::getpid());
  head.add("\nthread: ");
  head.number(state.handlingThread);
  head.add("\nbacktrace:\n");
  // Flushed before the symbols, which go directly to the descriptor and would otherwise land ahead
  // of the header.
  writeAll(fd, head.data, head.size);
  ::backtrace_symbols_fd(state.frames, state.frameCount, fd);
  // Load addresses vary between runs, so the map is needed to match the raw frame addresses to
  // binaries.
  writeAll(fd, "memory map:\n", 12);
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(maps, buffer, sizeof buffer)) > 0) writeAll(fd, buffer, got);
    ::close(maps);
  }
  const bool synced = ::fsync(fd) == 0;
  // True only once the data is synced and closed. The close comes first in the expression so that
  // it also happens after a failed sync. A failed open leaves the flag false, and the handler's
  // line then reports that no record was written.
  state.written = ::close(fd) == 0 && synced;
}

}  // namespace

// The fixed-width UTC stamp makes names sort by time, which pruning relies on.
std::string CrashRecord::fileName(base::Clock::WallTime armedAt, int pid) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(armedAt));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string("varnel-node-") + stamp + "Z-" + std::to_string(pid) + ".crash";
}

void CrashRecord::prune(const fs::path& folder, int keep) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.rfind("varnel-node-", 0) == 0 && name.size() > 6 &&
        name.compare(name.size() - 6, 6, ".crash") == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // One place is left for the record this run may write: with keep 3 and four old records, the two
  // oldest are removed.
  const size_t leave = static_cast<size_t>(std::max(keep - 1, 0));
  if (names.size() <= leave) return;
  for (size_t i = 0; i < names.size() - leave; ++i) fs::remove(folder / names[i], error);
}

std::string CrashRecord::logLine(int signal, std::string_view path, bool written) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(signal));
  return std::string("ERROR 노드가 처리되지 않은 예외 ") + code +
         (written ? "로 끝나요. 덤프: " : "로 끝나요. 덤프를 쓰지 못했어요: ") + std::string(path);
}

// A signal stack belongs to one thread. Without it, a stack overflow leaves the handler no room to
// run. A thread that already has one keeps it.
void CrashRecord::prepareThread() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = 64 * 1024;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{.ss_sp = memory, .ss_flags = 0, .ss_size = size};
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, size);
}

bool CrashRecord::install(const fs::path& dataDirectory, base::Clock::WallTime now) {
  const fs::path folder = dataDirectory / folderName;
  if (makePrivateDirectories(folder).isError()) return false;
  prune(folder, 3);
  if (armed.load() != nullptr) return true;  // armed once; the first path stays

  auto* state = new CrashState();  // lives for the rest of the process
  const std::string path = (folder / fileName(now, ::getpid())).string();
  if (path.size() >= sizeof state->path || ::pipe2(state->request, O_CLOEXEC) != 0 ||
      ::pipe2(state->done, O_CLOEXEC) != 0) {
    delete state;
    return false;
  }
  std::memcpy(state->path, path.c_str(), path.size() + 1);
  void* warm[4];
  ::backtrace(warm, 4);  // loads what backtrace() needs now, not inside the handler

  auto started = base::DetachedThread::start("crash-record", [state] {
    char byte;
    while (::read(state->request[0], &byte, 1) < 0 && errno == EINTR) {
    }
    writeRecord(*state);
    writeAll(state->done[1], "x", 1);
  });
  if (started.isError()) {
    delete state;
    return false;
  }
  // Published before the handlers are installed, so a signal caught by them finds the state and a
  // running writer.
  armed = state;
  prepareThread();
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The earlier actions are saved because the handler restores them to die.
  for (int signal : kSignals) ::sigaction(signal, &action, &state->previous[signal]);
  return true;
}

void CrashRecord::crashOnPurpose() {
  // A write to a page that may not be touched: a real fault (not undefined behaviour the
  // compiler or a sanitizer could turn into something else).
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
  ::raise(SIGSEGV);
  ::abort();
}

}  // namespace varnel::platform
