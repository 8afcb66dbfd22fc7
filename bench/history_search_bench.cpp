// History search over a large projects folder: the node's whole transcript half of a search
// (listing every project folder, then the transcript scan with the search's limits, batches
// sent to a collecting callback) beside `grep -c -i -F -r` over the same folder in the same
// run, and the time until the first batch of a query that matches everywhere.
//
// The folder is made at start in a temporary folder: project folders of transcripts built by
// repeating the recorded CLI transcripts with fresh uuids, about 1 GiB in all (64 MiB per
// transcript); it is removed at exit.
//
//   history_search_bench                      # about 1 GiB
//   history_search_bench --projects_mb=128    # a quick run

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/kit/history/history_files.h"
#include "node/kit/history/history_search.h"

namespace {

namespace fs = std::filesystem;
using varnel::core::TranscriptSearch;
namespace kit = varnel::kit;

std::size_t gTargetBytes = std::size_t{1024} << 20;
constexpr std::size_t kFileBytes = std::size_t{64} << 20;
fs::path gRoot;
std::size_t gBytes = 0;
// Found in no transcript: the search reads every byte, as grep does.
const char* const kRareQuery = "zqv-history-needle";
// Found in every transcript: the first batch comes from the newest one.
const char* const kCommonQuery = "fixture";

void makeProjects() {
  const fs::path corpus = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";
  std::string block;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) block += line + "\n";
  }
  if (block.empty()) {
    std::fprintf(stderr, "no corpus transcripts under %s\n", corpus.c_str());
    std::exit(1);
  }
  gRoot = fs::temp_directory_path() / ("varnel-history-bench-" + std::to_string(::getpid()));
  for (std::size_t index = 0; gBytes < gTargetBytes; ++index) {
    const fs::path project = gRoot / ("-tmp-project-" + std::to_string(index % 16));
    fs::create_directories(project);
    std::ofstream out(project / (varnel::base::Uuid::random().lowerText() + ".jsonl"), std::ios::binary);
    std::size_t written = 0;
    while (written < kFileBytes) {
      out << block;
      written += block.size();
    }
    gBytes += written;
  }
}

struct Outcome {
  std::size_t batches = 0;
  std::size_t hits = 0;
};

Outcome searchAll(const char* query, bool stopAtFirstBatch) {
  const auto search = TranscriptSearch::create(query);
  kit::HistorySearchJob job("bench");
  Outcome outcome;
  const std::vector<kit::HistoryFile> files = kit::HistoryFiles::list({gRoot});
  kit::HistorySearch::scanTranscripts(
      files, *search, 0, job, kit::HistorySearch::scanFile,
      [](const kit::HistoryFile&) { return kit::HistoryPlace{}; },
      [&](varnel::wire::WireHistoryHits batch) {
        ++outcome.batches;
        outcome.hits += batch.hits.size();
        if (stopAtFirstBatch) job.stop();
      });
  return outcome;
}

void BM_HistorySearchNoMatch(benchmark::State& state) {
  Outcome outcome;
  for (auto _ : state) outcome = searchAll(kRareQuery, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes));
  state.counters["batches"] = static_cast<double>(outcome.batches);
}
BENCHMARK(BM_HistorySearchNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_GrepRecursiveCountIgnoreCase(benchmark::State& state) {
  const std::string command =
      std::string("grep -r -c -i -F ") + kRareQuery + " " + gRoot.string() + " | wc -l";
  long count = 0;
  for (auto _ : state) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%ld", &count) != 1) count = -1;
    if (pipe) ::pclose(pipe);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes));
  state.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_Baseline_GrepRecursiveCountIgnoreCase)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the request to the first batch: listing, then the newest transcript's first hits.
void BM_HistorySearchFirstBatch(benchmark::State& state) {
  Outcome outcome;
  for (auto _ : state) outcome = searchAll(kCommonQuery, true);
  state.counters["hits"] = static_cast<double>(outcome.hits);
}
BENCHMARK(BM_HistorySearchFirstBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--projects_mb=")) {
      gTargetBytes = std::stoul(std::string(arg.substr(14))) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  makeProjects();
  std::fprintf(stderr, "projects: %s, %.1f MiB\n", gRoot.c_str(), static_cast<double>(gBytes) / 1048576.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(gRoot);
  return 0;
}
