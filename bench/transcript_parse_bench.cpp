// transcript_parse_bench: TranscriptParser::parseLine over real Claude Code
// transcripts and over the bulky lines that make transcripts large (an edit
// result carrying a whole file, an API request dump).
//
// Inputs: the CLI transcripts under VARNEL_SHARED_DIR/testdata/claude-code, and
// lines built here. Reports bytes per second. Each input also runs through
// RapidJSON's full DOM parse (every member built, no field tree), so the two
// read side by side: *_Entries is the parser, *_RapidJSON the yardstick.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(VARNEL_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#endif

#include "node/core/transcript/transcript_parser.h"

namespace {

using varnel::core::TranscriptParser::parseLine;

std::vector<std::string> realLines() {
  std::vector<std::string> lines;
  const std::filesystem::path root =
      std::filesystem::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";
  if (!std::filesystem::exists(root)) return lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

// A file body of about `size` bytes, as JSON string content (escaped line feeds).
std::string fileBody(std::size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) {
    body += "    let value" + std::to_string(i) + " = compute(\\\"input\\\", " + std::to_string(i) +
            ");\\n";
  }
  return body;
}

std::int64_t totalBytes(const std::vector<std::string>& lines) {
  std::int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<std::int64_t>(line.size()) + 1;
  return bytes;
}

// Lines into transcript entries, the parser's field tree skipping what no entry
// reads. The counter "entries" is how many entries one pass yields.
void entries(benchmark::State& state, const std::vector<std::string>& lines) {
  std::size_t yielded = 0;
  for (const std::string& line : lines) yielded += parseLine(line).size();
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(parseLine(line));
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(lines));
  state.counters["entries"] = static_cast<double>(yielded);
}

// The same bytes through RapidJSON's default DOM parse, a fresh document a line.
void rapidJSON(benchmark::State& state, const std::vector<std::string>& lines) {
#if defined(VARNEL_HAVE_RAPIDJSON)
  for (auto _ : state) {
    for (const std::string& line : lines) {
      rapidjson::Document document;
      document.Parse(line.data(), line.size());
      if (document.HasParseError()) state.SkipWithError("RapidJSON could not parse a line");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(lines));
#else
  (void)lines;
  state.SkipWithError("built without RapidJSON");
#endif
}

using Runner = void (*)(benchmark::State&, const std::vector<std::string>&);

template <Runner run>
void BM_RealTranscripts(benchmark::State& state) {
  static const std::vector<std::string> lines = realLines();
  if (lines.empty()) {
    state.SkipWithError("no transcripts in the shared test data");
    return;
  }
  run(state, lines);
}
BENCHMARK(BM_RealTranscripts<entries>)->Name("BM_RealTranscripts_Entries");
BENCHMARK(BM_RealTranscripts<rapidJSON>)->Name("BM_RealTranscripts_RapidJSON");

// An Edit result: the tool result text plus a toolUseResult holding the original
// file, of which only the structured patch is kept.
template <Runner run>
void BM_EditResultWithWholeFile(benchmark::State& state) {
  const std::string body = fileBody(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> lines = {
      R"({"parentUuid":"p","isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"The file has been updated."}]},"uuid":"u1","timestamp":"2026-12-16T20:43:39.745Z","toolUseResult":{"filePath":"/w/main.rs","oldString":"a","newString":"b","originalFile":")" +
      body +
      R"(","structuredPatch":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}],"userModified":false}})"};
  run(state, lines);
}
BENCHMARK(BM_EditResultWithWholeFile<entries>)
    ->Name("BM_EditResultWithWholeFile_Entries")
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK(BM_EditResultWithWholeFile<rapidJSON>)
    ->Name("BM_EditResultWithWholeFile_RapidJSON")
    ->Arg(64 << 10)
    ->Arg(1 << 20);

// A Read result: the whole file is the tool result's own content, kept.
template <Runner run>
void BM_ReadResult(benchmark::State& state) {
  const std::string body = fileBody(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
      body + R"("}]},"uuid":"u1","toolUseResult":{"type":"text","file":{"content":")" + body +
      R"("}}})"};
  run(state, lines);
}
BENCHMARK(BM_ReadResult<entries>)->Name("BM_ReadResult_Entries")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReadResult<rapidJSON>)->Name("BM_ReadResult_RapidJSON")->Arg(64 << 10)->Arg(1 << 20);

// A request dump: dropped by the noise test before any parsing.
template <Runner run>
void BM_NoiseLine(benchmark::State& state) {
  const std::vector<std::string> lines = {
      R"({"type":"api-request-blob","sessionId":"s","message":{"content":")" + fileBody(1 << 20) +
      R"("}})"};
  run(state, lines);
}
BENCHMARK(BM_NoiseLine<entries>)->Name("BM_NoiseLine_Entries");
BENCHMARK(BM_NoiseLine<rapidJSON>)->Name("BM_NoiseLine_RapidJSON");

}  // namespace

BENCHMARK_MAIN();
