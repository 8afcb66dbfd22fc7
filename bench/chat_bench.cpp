// The chat delta of one appended transcript line on a 100 MB transcript, beside parsing that
// line alone; and the segment cache's memory beside the transcript window it shows.
//
// The transcript is made at start in a temporary folder from the recorded CLI transcripts
// (fresh uuids per repetition) and removed at exit. The node's reader takes its tail into a
// chat log with the node's limit; the session's chat stream is built from it and a paged
// client (page 200) focuses it. Then each iteration appends one more recorded line:
//
//   BM_Baseline_ParseLine   TranscriptParser::parseLine of the line
//   BM_ChatDelta            parse, append to the log (trimmed with the node's limit, as the
//                           reader's batches are), the stream's rebuild and the client's
//                           catch-up: the delta that goes to the client
//
// The memory figures are printed once: the heap the segment cache takes for the log (a
// fresh build, measured with mallinfo2) beside the transcript bytes the log's items stand
// for, and beside the estimated size of the client's page.
//
//   chat_bench                       # 100 MB
//   chat_bench --transcript_mb=16    # a quick run

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/recorded_transcript.h"
#include "node/core/chat/chat_log.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/core/transcript/transcript_reader.h"
#include "node/kit/chat/chat_stream.h"

namespace {

namespace fs = std::filesystem;
using varnel::core::ChatLog;
namespace TranscriptParser = varnel::core::TranscriptParser;
using varnel::kit::ChatStream;
using varnel::kit::ChatWindow;

std::size_t gTargetBytes = std::size_t{100} << 20;
fs::path gDir;
std::string gPath;
ChatLog gLog;
ChatStream gStream;
std::optional<ChatWindow> gWindow;
constexpr std::int64_t kPage = 200;
// Lines to append: the recorded assistant and tool lines with fresh uuids, one per iteration.
std::vector<std::string> gAppended;
std::size_t gNext = 0;
const std::optional<std::string> kFolder = "/home/me/project";

void prepare() {
  gDir = fs::temp_directory_path() / ("varnel-chat-bench-" + std::to_string(::getpid()));
  fs::create_directories(gDir);
  gPath = (gDir / "big.jsonl").string();
  varnel::bench::writeTranscript(gPath, gTargetBytes);
  varnel::core::TranscriptReader reader;
  auto batch = reader.read(gPath);
  if (!batch) {
    std::fprintf(stderr, "the reader read nothing\n");
    std::exit(1);
  }
  gLog.apply(std::move(*batch), ChatLog::Limit::node);
  gStream.rebuild(gLog, kFolder, {}, {});
  gWindow = gStream.focus(std::nullopt, std::nullopt, kPage).window;

  std::vector<std::string> kinds;
  for (const std::string& line : varnel::bench::recordedLines())
    if (line.find("\"type\":\"assistant\"") != std::string::npos) kinds.push_back(line);
  for (std::uint64_t round = 1'000'000; gAppended.size() < 200'000; ++round)
    for (const std::string& line : kinds) {
      std::string fresh = line;
      varnel::bench::freshUuids(fresh, round);
      gAppended.push_back(std::move(fresh));
      if (gAppended.size() >= 200'000) break;
    }
}

const std::string& nextLine() { return gAppended[gNext++ % gAppended.size()]; }

void BM_Baseline_ParseLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TranscriptParser::parseLine(nextLine()));
}
BENCHMARK(BM_Baseline_ParseLine)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_ChatDelta(benchmark::State& state) {
  std::int64_t sent = 0;
  for (auto _ : state) {
    const std::string& line = nextLine();
    gLog.append({ChatLog::Line{.entries = TranscriptParser::parseLine(line),
                               .bytes = static_cast<std::int64_t>(line.size() + 1)}});
    gLog.trim(ChatLog::Limit::node);
    auto update = gStream.rebuild(gLog, kFolder, {}, {});
    if (update) {
      ChatStream::Answer answer = gStream.catchUp(std::move(gWindow), *update, kPage);
      gWindow = std::move(answer.window);
      if (answer.delta) sent += static_cast<std::int64_t>(answer.delta->segments.size());
      benchmark::DoNotOptimize(answer.delta);
    }
  }
  state.counters["segments_sent"] = static_cast<double>(sent);
  state.counters["log_items"] = static_cast<double>(gLog.items().size());
}
BENCHMARK(BM_ChatDelta)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void printMemory() {
  const std::size_t before = mallinfo2().uordblks;
  auto cache = std::make_unique<varnel::kit::ChatSegmentCache>();
  cache->update(gLog, kFolder, {});
  const std::size_t after = mallinfo2().uordblks;
  const double cacheBytes = static_cast<double>(after - before);
  const double windowBytes = static_cast<double>(gLog.bytes());
  std::int64_t page = 0;
  for (std::size_t i = static_cast<std::size_t>(gWindow->older.value_or(0)); i < gStream.segments().size(); ++i)
    page += varnel::kit::ChatPaging::estimatedBytes(gStream.segments()[i]);
  std::fprintf(stderr,
               "segment cache: %zu segments, %.2f MiB heap; the log's transcript window: %zu "
               "items, %.2f MiB; ratio %.2f\n"
               "client page: %zu segments, %.1f KiB estimated\n",
               cache->segments().size(), cacheBytes / 1048576.0, gLog.items().size(),
               windowBytes / 1048576.0, cacheBytes / windowBytes,
               gStream.segments().size() - static_cast<std::size_t>(gWindow->older.value_or(0)),
               static_cast<double>(page) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--transcript_mb="))
      gTargetBytes = std::stoul(std::string(arg.substr(16))) << 20;
    else
      rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  prepare();
  std::fprintf(stderr, "transcript: %.1f MiB\n",
               static_cast<double>(fs::file_size(gPath)) / 1048576.0);
  printMemory();
  benchmark::RunSpecifiedBenchmarks();
  printMemory();
  benchmark::Shutdown();
  fs::remove_all(gDir);
  return 0;
}
