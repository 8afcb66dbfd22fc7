// transcript_parse_bench: TranscriptParser::parseLine over real Claude Code
// transcripts and over the bulky lines that make transcripts large (an edit
// result carrying a whole file, an API request dump).
//
// Inputs: the CLI transcripts under VARNEL_SHARED_DIR/testdata/claude-code, and
// lines built here. Reports bytes per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/transcript_parser.h"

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
    for (std::string line; std::getline(file, line);) lines.push_back(line);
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

void runLines(benchmark::State& state, const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(parseLine(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RealTranscripts(benchmark::State& state) {
  static const std::vector<std::string> lines = realLines();
  if (lines.empty()) {
    state.SkipWithError("no transcripts in the shared test data");
    return;
  }
  runLines(state, lines);
}
BENCHMARK(BM_RealTranscripts);

// An Edit result: the tool result text plus a toolUseResult holding the original
// file, of which only the structured patch is kept.
void BM_EditResultWithWholeFile(benchmark::State& state) {
  const std::string body = fileBody(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> lines = {
      R"({"parentUuid":"p","isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"The file has been updated."}]},"uuid":"u1","timestamp":"2026-12-16T20:43:39.745Z","toolUseResult":{"filePath":"/w/main.rs","oldString":"a","newString":"b","originalFile":")" +
      body +
      R"(","structuredPatch":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}],"userModified":false}})"};
  runLines(state, lines);
}
BENCHMARK(BM_EditResultWithWholeFile)->Arg(64 << 10)->Arg(1 << 20);

// A Read result: the whole file is the tool result's own content, kept.
void BM_ReadResult(benchmark::State& state) {
  const std::string body = fileBody(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
      body + R"("}]},"uuid":"u1","toolUseResult":{"type":"text","file":{"content":")" + body +
      R"("}}})"};
  runLines(state, lines);
}
BENCHMARK(BM_ReadResult)->Arg(64 << 10)->Arg(1 << 20);

// A request dump: dropped by the noise test before any parsing.
void BM_NoiseLine(benchmark::State& state) {
  const std::vector<std::string> lines = {R"({"type":"api-request-blob","sessionId":"s","message":{"content":")" +
                                          fileBody(1 << 20) + R"("}})"};
  runLines(state, lines);
}
BENCHMARK(BM_NoiseLine);

}  // namespace

BENCHMARK_MAIN();
