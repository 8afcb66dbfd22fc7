#pragma once
// Big transcripts for benchmarks, made at run time from the recorded CLI transcripts: each
// repetition of the recorded lines gets fresh uuids, so its records are new records.
// Benchmark support only.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnel::bench {

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every 8-4-4-4-12 hex uuid in the line replaced by one derived from it and the round.
inline void freshUuids(std::string& line, std::uint64_t round) {
  for (std::size_t i = 0; i + 36 <= line.size(); ++i) {
    bool uuid = true;
    for (std::size_t k = 0; k < 36 && uuid; ++k) {
      const char c = line[i + k];
      uuid = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : isHexDigit(c);
    }
    if (!uuid) continue;
    std::uint64_t h = round * 0x9E3779B97F4A7C15ull;
    for (std::size_t k = 0; k < 36; ++k) h = (h ^ static_cast<unsigned char>(line[i + k])) * 0x100000001B3ull;
    static const char* hex = "0123456789abcdef";
    for (std::size_t k = 0; k < 36; ++k) {
      if (line[i + k] == '-') continue;
      line[i + k] = hex[(h >> ((k * 4) % 60)) & 15];
      if (k % 15 == 14) h = h * 6364136223846793005ull + 1442695040888963407ull;
    }
    i += 35;
  }
}

// The non-empty lines of every recorded transcript (main and sub-agent files); exits when
// there are none.
inline std::vector<std::string> recordedLines() {
  namespace fs = std::filesystem;
  const fs::path corpus = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) {
    std::fprintf(stderr, "no corpus transcripts under %s\n", corpus.c_str());
    std::exit(1);
  }
  return lines;
}

// Writes the recorded lines, repeated with fresh uuids, until the file holds at least
// `targetBytes`.
inline void writeTranscript(const std::string& path, std::size_t targetBytes) {
  const std::vector<std::string> lines = recordedLines();
  std::ofstream out(path, std::ios::binary);
  std::string buffer;
  std::size_t written = 0;
  for (std::uint64_t round = 0; written < targetBytes; ++round) {
    for (const std::string& original : lines) {
      std::string line = original;
      freshUuids(line, round);
      buffer += line;
      buffer += '\n';
    }
    written += buffer.size();
    out << buffer;
    buffer.clear();
  }
}

}  // namespace varnel::bench
