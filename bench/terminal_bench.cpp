// terminal_bench: the pseudo terminal and the headless screen.
//
// - PtyRead_Pty vs PtyRead_BareCat: `cat` of the same file through our Pty
//   (reader thread, callbacks, no screen) and through a bare pty read in a
//   plain loop; compare the bytes per second of the two.
// - ScreenFeed: the recorded agent CLI streams (testdata raw/*.bin) fed into a
//   120x40 HeadlessScreen, in bytes per second; Memcpy of the same bytes is the
//   yardstick of the run.
// - ScreenMemory: heap bytes per 120x40 screen holding its 500 lines of history
//   and a 64 KiB output ring (counter bytes_per_screen).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "node/kit/terminal/byte_ring.h"
#include "node/kit/terminal/headless_screen.h"
#include "platform/pty/pty.h"

namespace {

namespace fs = std::filesystem;

const fs::path& bigFile() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("varnel-bench-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
    line += "\n";
    for (int i = 0; i < 160000; ++i) out << line;  // about 16 MB
    return p;
  }();
  return path;
}

void PtyRead_Pty(benchmark::State& state) {
  varnel::platform::PtyLauncher launcher;
  std::size_t total = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::size_t bytes = 0;
    // The terminal turns each line feed into CR LF: that many bytes arrive.
    const std::size_t expected = fs::file_size(bigFile()) + 160000;
    auto pty = varnel::platform::Pty::start(
        launcher, {.program = "/bin/cat", .arguments = {bigFile().string()}},
        {.onOutput =
             [&](std::string_view chunk) {
               std::lock_guard lock(mutex);
               bytes += chunk.size();
               if (bytes >= expected) {
                 ended = true;
                 done.notify_all();
               }
             },
         .onExit = {}});
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ended; });
    total += bytes;
    lock.unlock();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(PtyRead_Pty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void PtyRead_BareCat(benchmark::State& state) {
  std::size_t total = 0;
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/cat", "cat", bigFile().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    while (true) {
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(master);
    waitpid(pid, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(PtyRead_BareCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::string recorded() {
  std::string all;
  const fs::path raw = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "raw";
  for (const auto& entry : fs::directory_iterator(raw)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

void ScreenFeed(benchmark::State& state) {
  const std::string bytes = recorded();
  for (auto _ : state) {
    varnel::kit::HeadlessScreen screen(120, 40);
    // In read-sized pieces, as the reader delivers them.
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      screen.feed(std::string_view(bytes).substr(at, 4096));
    }
    benchmark::DoNotOptimize(screen.generation());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ScreenFeed)->Unit(benchmark::kMillisecond);

void Memcpy(benchmark::State& state) {
  const std::string bytes = recorded();
  std::string copy(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);

void ScreenMemory(benchmark::State& state) {
  constexpr int kScreens = 20;
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += std::string(119, static_cast<char>('a' + i % 26)) + "\r\n";
  double perScreen = 0;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<varnel::kit::HeadlessScreen>> screens;
    std::vector<varnel::kit::ByteRing> rings;
    for (int i = 0; i < kScreens; ++i) {
      screens.push_back(std::make_unique<varnel::kit::HeadlessScreen>(120, 40));
      screens.back()->feed(lines);
      rings.emplace_back(65536);
      rings.back().append(lines);
    }
    const auto after = mallinfo2().uordblks;
    perScreen = static_cast<double>(after - before) / kScreens;
  }
  state.counters["bytes_per_screen"] = perScreen;
}
BENCHMARK(ScreenMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(bigFile(), ignored);
  return 0;
}
