// Parse throughput of WireJSON::parse (with and without a field tree) against
// RapidJSON's DOM parse, on the same bytes:
//   Transcripts: every line of the recorded transcripts, one document a line;
//   Synthetic:   ~20 MB of generated transcript-like lines (long texts with
//                escapes and non-ASCII, nested tool inputs, numbers).
// Counters: bytes/s over the input (CPU time). RapidJSON is measured as a
// fresh Document per line (its default DOM parse) and with kept buffers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(VARNEL_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#endif

#include "base/json/wire_json.h"

namespace {

using varnel::base::WireJSON;

// The lines are views into the bytes, not copies, so the byte buffer has to stay unchanged for as
// long as the lines are in use. Any append that reallocates it leaves every view dangling until
// split() runs again.
struct Corpus {
  std::string bytes;
  std::vector<std::string_view> lines;

  // Empty lines are dropped, and a last line without a newline still counts. For "a\n\nbc" the
  // steps are: [0,1) gives "a", [2,2) is empty and skipped, then find() fails, so the end becomes
  // 5 and [3,5) gives "bc". The start moves to 6, past the size, and the loop ends.
  void split() {
    lines.clear();
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      if (end > start) lines.emplace_back(bytes.data() + start, end - start);
      start = end + 1;
    }
  }
};

const Corpus& transcripts() {
  // Built on the first call and kept until the process exits, so the benchmarks over these files
  // share one copy and read the disk once.
  static const Corpus corpus = [] {
    namespace fs = std::filesystem;
    Corpus c;
    const fs::path root = fs::path(VARNEL_SHARED_DIR) / "testdata/claude-code/transcripts";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the concatenated bytes the same
    // from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      c.bytes.append(std::istreambuf_iterator<char>(in), {});
      // Without this newline, the last line of one file would run into the first line of the next
      // and make one invalid document. The empty check comes first because back() needs at least
      // one byte.
      if (!c.bytes.empty() && c.bytes.back() != '\n') c.bytes.push_back('\n');
    }
    // Only after the last append, since growing the bytes could move them away from under the
    // views.
    c.split();
    return c;
  }();
  return corpus;
}

// Deterministic transcript-like lines.
const Corpus& synthetic() {
  static const Corpus corpus = [] {
    Corpus c;
    std::mt19937_64 random(20261216);
    // Gives 0 to n - 1, so n must not be zero.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // These go between JSON quotes unescaped, so each word must already be valid string content.
    // "\\n" is a backslash and an n here, which the parser has to decode, while the Korean, Greek
    // and emoji words are raw UTF-8.
    const char* words[] = {"the",     "file",   "build",  "test",    "한글",  "résumé",
                           "error:",  "\\n",    "\\t",    "\\\"x\\\"", "path/to", "λ",
                           "const",   "return", "{",      "}",       "😀",    "\\u00e9",
                           "cmake",   "--build"};
    const auto text = [&](std::size_t words_) {
      std::string out;
      for (std::size_t i = 0; i < words_; ++i) {
        // About one separator in twelve is an escaped newline. A real newline byte would be
        // invalid inside a JSON string and would also make split() cut the document in two.
        if (i) out += pick(12) == 0 ? "\\n" : " ";
        out += words[pick(std::size(words))];
      }
      return out;
    };
    const auto uuid = [&] {
      static const char hex[] = "0123456789abcdef";
      std::string out;
      for (int i = 0; i < 36; ++i) out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[pick(16)];
      return out;
    };
    std::int64_t clock = 1797453769033;
    // The size is checked before each line, so the corpus ends at or just past 20 * 2^20 =
    // 20,971,520 bytes, over by less than one line.
    while (c.bytes.size() < 20u << 20) {
      clock += static_cast<std::int64_t>(pick(5000));
      std::string line = "{\"parentUuid\":\"" + uuid() + "\",\"isSidechain\":false,";
      // Each kind is equally likely by line but not by bytes: a tool result holds 300 to 5,298
      // words, a prompt 5 to 34. Every case must end with a comma, because the shared tail below
      // continues the same object.
      switch (pick(3)) {
        case 0:  // assistant text and a tool call with nested input
          line += "\"type\":\"assistant\",\"message\":{\"id\":\"msg_" + uuid() +
                  "\",\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[{\"type\":\"text\","
                  "\"text\":\"" + text(40 + pick(200)) + "\"},{\"type\":\"tool_use\",\"id\":\"toolu_" +
                  uuid() + "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/tmp/work/src/" +
                  text(2) + ".cpp\",\"old_string\":\"" + text(30 + pick(100)) +
                  "\",\"new_string\":\"" + text(30 + pick(100)) +
                  "\",\"replace_all\":false,\"edits\":[{\"line\":" + std::to_string(pick(900)) +
                  ",\"col\":" + std::to_string(pick(80)) + "},{\"line\":" +
                  std::to_string(pick(900)) + ",\"col\":" + std::to_string(pick(80)) +
                  "}]}}],\"stop_reason\":null,\"usage\":{\"input_tokens\":" +
                  std::to_string(pick(100000)) + ",\"output_tokens\":" + std::to_string(pick(4000)) +
                  ",\"cache_read_input_tokens\":" + std::to_string(pick(1000000)) +
                  ",\"cost\":" + std::to_string(pick(1000) / 997.0) + "}},";
          break;
        case 1:  // a large tool result
          line += "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":"
                  "\"toolu_" + uuid() + "\",\"type\":\"tool_result\",\"content\":\"" +
                  text(200 + pick(3000)) + "\",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":\"" +
                  text(100 + pick(2000)) + "\",\"stderr\":\"\",\"interrupted\":false,\"exitCode\":0},";
          break;
        default:  // a short prompt
          line += "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" + text(5 + pick(30)) +
                  "\"},\"promptId\":\"" + uuid() + "\",\"sentAtMs\":" + std::to_string(clock) + ",";
      }
      // Closes the object opened before the switch; the newline is what split() cuts at.
      line += "\"uuid\":\"" + uuid() + "\",\"timestamp\":\"2026-12-16T20:42:49.090Z\",\"cwd\":"
              "\"/tmp/fx/wsA\",\"sessionId\":\"" + uuid() + "\",\"version\":\"2.1.348\"}\n";
      c.bytes += line;
    }
    c.split();
    return c;
  }();
  return corpus;
}

// In the generated lines these four keys sit at the top level on both sides of the long message:
// parentUuid and type before it, uuid and timestamp after it.
const WireJSON::Fields& fewMembers() {
  static const WireJSON::Fields tree{{{"type", std::nullopt},
                                      {"uuid", std::nullopt},
                                      {"parentUuid", std::nullopt},
                                      {"timestamp", std::nullopt}}};
  return tree;
}

// One iteration parses the whole corpus, line by line. A null tree selects the plain parse.
void parseWireJSON(benchmark::State& state, const Corpus& corpus, const WireJSON::Fields* tree) {
  for (auto _ : state) {
    for (std::string_view line : corpus.lines) {
      auto value = tree ? WireJSON::parse(line, *tree) : WireJSON::parse(line);
      if (!value.isOk()) state.SkipWithError("parse failed");
      // Keeps the compiler from discarding the parse. The value is destroyed at the end of each
      // pass, so the time to free it is measured too.
      benchmark::DoNotOptimize(value);
    }
  }
  // Counts the newlines as well, though they are not parsed; the RapidJSON functions count the
  // same way, so the rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.bytes.size()));
}

#if defined(VARNEL_HAVE_RAPIDJSON)
// The document is built and destroyed for each line, so its allocations are part of the measured
// time.
void parseRapidJSON(benchmark::State& state, const Corpus& corpus) {
  for (auto _ : state) {
    for (std::string_view line : corpus.lines) {
      rapidjson::Document document;
      // The length is passed because a view into the corpus has no terminating null.
      document.Parse(line.data(), line.size());
      if (document.HasParseError()) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.bytes.size()));
}

// RapidJSON at its best: every document's values and its parse stack come from
// buffers that are kept and cleared between lines, so no line allocates.
void parseRapidJSONReusingBuffers(benchmark::State& state, const Corpus& corpus) {
  using Allocator = rapidjson::MemoryPoolAllocator<>;
  // Allocated before the timed loop. A pool allocator uses the buffer it is given first and
  // allocates further chunks once that is full, so a line needing more would still parse, but with
  // allocations.
  std::vector<char> valueBuffer(8 << 20);
  std::vector<char> stackBuffer(1 << 20);
  for (auto _ : state) {
    for (std::string_view line : corpus.lines) {
      // New allocators over the same memory start again at its beginning, which is how the buffers
      // are reused. They are declared before the document so that they outlive it.
      Allocator values(valueBuffer.data(), valueBuffer.size());
      Allocator stack(stackBuffer.data(), stackBuffer.size());
      rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator> document(&values, 1024,
                                                                                    &stack);
      document.Parse(line.data(), line.size());
      if (document.HasParseError()) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.bytes.size()));
}
#endif

// The corpus is an argument, so it is built before the timed loop starts.
void BM_Transcripts_WireJSON(benchmark::State& state) { parseWireJSON(state, transcripts(), nullptr); }
void BM_Transcripts_WireJSONFewMembers(benchmark::State& state) {
  parseWireJSON(state, transcripts(), &fewMembers());
}
void BM_Synthetic_WireJSON(benchmark::State& state) { parseWireJSON(state, synthetic(), nullptr); }
void BM_Synthetic_WireJSONFewMembers(benchmark::State& state) {
  parseWireJSON(state, synthetic(), &fewMembers());
}
BENCHMARK(BM_Transcripts_WireJSON);
BENCHMARK(BM_Transcripts_WireJSONFewMembers);
BENCHMARK(BM_Synthetic_WireJSON);
BENCHMARK(BM_Synthetic_WireJSONFewMembers);

#if defined(VARNEL_HAVE_RAPIDJSON)
void BM_Transcripts_RapidJSON(benchmark::State& state) { parseRapidJSON(state, transcripts()); }
void BM_Synthetic_RapidJSON(benchmark::State& state) { parseRapidJSON(state, synthetic()); }
void BM_Transcripts_RapidJSONReusingBuffers(benchmark::State& state) {
  parseRapidJSONReusingBuffers(state, transcripts());
}
void BM_Synthetic_RapidJSONReusingBuffers(benchmark::State& state) {
  parseRapidJSONReusingBuffers(state, synthetic());
}
BENCHMARK(BM_Transcripts_RapidJSON);
BENCHMARK(BM_Transcripts_RapidJSONReusingBuffers);
BENCHMARK(BM_Synthetic_RapidJSON);
BENCHMARK(BM_Synthetic_RapidJSONReusingBuffers);
#endif

}  // namespace

// Corpora are built on demand, so a filter that selects only the synthetic benchmarks never reads
// the transcript files.
BENCHMARK_MAIN();
