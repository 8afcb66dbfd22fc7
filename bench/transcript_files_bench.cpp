// Transcript files of a gigabyte: the reader's first batch and its unchanged
// poll, the search (beside `grep -c -i -F` on the same file in the same run), a
// window page, locating a record by uuid, and the process's peak resident memory.
//
// The file is made at start in a temporary folder by repeating the recorded CLI
// transcripts with fresh uuids, and removed at exit; nothing is committed.
//
//   transcript_files_bench                       # about 1 GiB
//   transcript_files_bench --transcript_mb=64    # a quick run
//
// Each figure stands beside its baseline in the same run: a raw 8 MiB read for
// the first batch (warm, and cold: the file's pages dropped from the page cache
// before each iteration, and once for the process's very first open), one
// stat() for the poll, grep for the search (both on a warm page cache, in rounds
// taken in turn: medians with their spread).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/interleaved.h"
#include "bench/recorded_transcript.h"
#include "node/core/transcript/read_only_file.h"
#include "node/core/transcript/transcript_reader.h"
#include "node/core/transcript/transcript_search.h"
#include "node/core/transcript/transcript_window.h"

namespace {

namespace fs = std::filesystem;
using namespace varnel::core;

std::size_t gTargetBytes = std::size_t{1024} << 20;
fs::path gDir;
std::string gPath;
std::int64_t gSize = 0;
std::string gLastUuid;  // a record near the end of the file
const char* const kQuery = "fixture";

void makeTranscript() {
  gDir = fs::temp_directory_path() / ("varnel-bench-" + std::to_string(::getpid()));
  fs::create_directories(gDir);
  gPath = (gDir / "big.jsonl").string();
  varnel::bench::writeTranscript(gPath, gTargetBytes);
  gSize = static_cast<std::int64_t>(fs::file_size(gPath));
  // The uuid of the last user or assistant record.
  std::ifstream in(gPath, std::ios::binary);
  in.seekg(std::max<std::int64_t>(gSize - (4 << 20), 0));
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("\"uuid\":\"");
    if (at != std::string::npos && line.find("\"type\":\"user\"") != std::string::npos) {
      gLastUuid = line.substr(at + 8, 36);
    }
  }
}

void peakRss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ---- open -> first batch, beside a raw read of the same 8 MiB ----

void BM_ReaderFirstBatch(benchmark::State& state) {
  std::size_t lines = 0;
  for (auto _ : state) {
    TranscriptReader reader;
    auto batch = reader.read(gPath);
    lines = batch ? batch->lines.size() : 0;
    benchmark::DoNotOptimize(batch);
  }
  state.counters["lines"] = static_cast<double>(lines);
  peakRss(state);
}
BENCHMARK(BM_ReaderFirstBatch)->Unit(benchmark::kMillisecond);

void BM_Baseline_Read8MiB(benchmark::State& state) {
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    auto file = ReadOnlyFile::open(gPath);
    auto n = file.value().readAt(static_cast<std::uint64_t>(gSize) - TranscriptTail::defaultInitialBytes,
                                 TranscriptTail::defaultInitialBytes, bytes);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Baseline_Read8MiB)->Unit(benchmark::kMillisecond);

// ---- the same from a cold page cache ----
//
// posix_fadvise(DONTNEED) drops the file's clean pages from the page cache
// without root, so every iteration reads the disk as a first open does.

void dropCachedPages() {
  const int fd = ::open(gPath.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_ReaderFirstBatchCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    dropCachedPages();
    state.ResumeTiming();
    TranscriptReader reader;
    benchmark::DoNotOptimize(reader.read(gPath));
  }
}
BENCHMARK(BM_ReaderFirstBatchCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_Read8MiBCold(benchmark::State& state) {
  std::string bytes;
  for (auto _ : state) {
    state.PauseTiming();
    dropCachedPages();
    state.ResumeTiming();
    bytes.clear();
    auto file = ReadOnlyFile::open(gPath);
    auto n =
        file.value().readAt(static_cast<std::uint64_t>(gSize) - TranscriptTail::defaultInitialBytes,
                            TranscriptTail::defaultInitialBytes, bytes);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Baseline_Read8MiBCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The very first open of the process, on a cold cache: nothing warmed up yet
// (allocator, code, page cache). Printed once before the benchmarks.
void firstOpenOfTheProcess() {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  dropCachedPages();
  const auto start = Clock::now();
  TranscriptReader reader;
  auto batch = reader.read(gPath);
  const auto reader_ms = ms(Clock::now() - start);
  dropCachedPages();
  const auto rawStart = Clock::now();
  std::string bytes;
  auto file = ReadOnlyFile::open(gPath);
  auto n =
      file.value().readAt(static_cast<std::uint64_t>(gSize) - TranscriptTail::defaultInitialBytes,
                          TranscriptTail::defaultInitialBytes, bytes);
  const auto raw_ms = ms(Clock::now() - rawStart);
  std::fprintf(stderr,
               "first open in this process, cold cache: first batch %.1f ms (%zu lines), "
               "raw 8 MiB read %.1f ms (%zu bytes), ratio %.2f\n",
               reader_ms, batch ? batch->lines.size() : 0, raw_ms, n.isOk() ? n.value() : 0,
               raw_ms > 0 ? reader_ms / raw_ms : 0.0);
}

// ---- polling an unchanged file, beside one stat() ----

void BM_ReaderPollUnchanged(benchmark::State& state) {
  TranscriptReader reader;
  while (reader.read(gPath)) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(std::nullopt));
}
BENCHMARK(BM_ReaderPollUnchanged);

void BM_Baseline_Stat(benchmark::State& state) {
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(gPath.c_str(), &st));
}
BENCHMARK(BM_Baseline_Stat);

// ---- search, beside grep ----
//
// Both on a warm page cache: the whole file is read once before the rounds, and the share of
// its pages resident is checked (mincore) before every timed run; counter resident_min is
// the lowest share seen (1: every run found the file wholly cached). The two take rounds in
// turn, the order alternating; figures are the medians of the rounds with their spread.

void warmPageCache() {
  const int fd = ::open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(std::size_t{4} << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

// The share of the file's pages in the page cache.
double residentShare() {
  const int fd = ::open(gPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(gSize);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  double share = 0;
  if (::mincore(map, size, pages.data()) == 0) {
    std::size_t in = 0;
    for (unsigned char p : pages) in += p & 1;
    share = static_cast<double>(in) / static_cast<double>(pages.size());
  }
  ::munmap(map, size);
  return share;
}

void BM_SearchBesideGrep(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  auto search = TranscriptSearch::create(kQuery);
  const std::string command = std::string("grep -c -i -F ") + kQuery + " " + gPath;
  std::size_t hits = 0;
  long lines = 0;
  double residentMin = 1;
  varnel::bench::Rounds figures;
  const auto timeSearch = [&] {
    residentMin = std::min(residentMin, residentShare());
    const auto start = std::chrono::steady_clock::now();
    hits = 0;
    auto done = search->scan(gPath, 4194304, [] { return false; },
                             [&](std::vector<TranscriptHit> found) { hits += found.size(); });
    benchmark::DoNotOptimize(done);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const auto timeGrep = [&] {
    residentMin = std::min(residentMin, residentShare());
    const auto start = std::chrono::steady_clock::now();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%ld", &lines) != 1) lines = -1;
    if (pipe) ::pclose(pipe);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    warmPageCache();
    for (int round = 0; round < rounds; ++round) {
      double searchMs;
      double grepMs;
      if (round % 2 == 0) {
        searchMs = timeSearch();
        grepMs = timeGrep();
      } else {
        grepMs = timeGrep();
        searchMs = timeSearch();
      }
      figures.add("search_ms", searchMs);
      figures.add("grep_ms", grepMs);
      figures.add("search_to_grep", searchMs / grepMs);
    }
  }
  figures.report(state);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["grep_lines"] = static_cast<double>(lines);
  state.counters["resident_min"] = residentMin;
  state.counters["load"] = varnel::bench::loadAverage();
  peakRss(state);
  figures.print("search beside grep, warm page cache");
}
// Arg: rounds.
BENCHMARK(BM_SearchBesideGrep)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// How soon a cancelled search returns: the stop check turns true after the
// first chunk.
void BM_SearchCancelAfterOneChunk(benchmark::State& state) {
  auto search = TranscriptSearch::create(kQuery);
  for (auto _ : state) {
    int checks = 0;
    auto done = search->scan(gPath, 4194304, [&] { return ++checks > 1; },
                             [](std::vector<TranscriptHit>) {});
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_SearchCancelAfterOneChunk)->Unit(benchmark::kMillisecond);

// ---- window pages and record lookup ----

void BM_WindowPage(benchmark::State& state) {
  std::mt19937_64 random(7);
  for (auto _ : state) {
    const auto around = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(gSize));
    auto window = TranscriptWindow::read(gPath, around, std::nullopt, TranscriptWindow::span);
    benchmark::DoNotOptimize(window);
  }
  peakRss(state);
}
BENCHMARK(BM_WindowPage)->Unit(benchmark::kMillisecond);

void BM_WindowLocateUuidNearTheEnd(benchmark::State& state) {
  bool found = false;
  for (auto _ : state) {
    auto window = TranscriptWindow::read(gPath, std::nullopt, gLastUuid, TranscriptWindow::span);
    found = window.isOk() && window.value().has_value();
  }
  state.counters["found"] = found ? 1 : 0;
  peakRss(state);
}
BENCHMARK(BM_WindowLocateUuidNearTheEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--transcript_mb=")) {
      gTargetBytes = std::stoul(std::string(arg.substr(16))) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  makeTranscript();
  std::fprintf(stderr, "transcript: %s, %.1f MiB\n", gPath.c_str(), static_cast<double>(gSize) / 1048576.0);
  firstOpenOfTheProcess();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(gDir);
  return 0;
}
