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
// stat() for the poll, grep for the search.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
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

void BM_SearchWholeFile(benchmark::State& state) {
  auto search = TranscriptSearch::create(kQuery);
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    auto done = search->scan(gPath, 4194304, [] { return false; },
                             [&](std::vector<TranscriptHit> found) { hits += found.size(); });
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(state.iterations() * gSize);
  state.counters["hits"] = static_cast<double>(hits);
  peakRss(state);
}
BENCHMARK(BM_SearchWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_GrepCountIgnoreCase(benchmark::State& state) {
  const std::string command = std::string("grep -c -i -F ") + kQuery + " " + gPath;
  long count = 0;
  for (auto _ : state) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%ld", &count) != 1) count = -1;
    if (pipe) ::pclose(pipe);
  }
  state.SetBytesProcessed(state.iterations() * gSize);
  state.counters["lines"] = static_cast<double>(count);
}
BENCHMARK(BM_Baseline_GrepCountIgnoreCase)->Unit(benchmark::kMillisecond)->UseRealTime();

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
