// Fuzzes the transcript tail's line handling: the bytes after the first are
// appended to a growing file in pieces whose sizes come from the first byte's
// pattern, and the tail reads after each piece. Whatever the pieces, the lines
// read are the non-empty lines of the whole, in order, none lost or doubled, and
// the carry never holds a line feed.
//
//   transcript_tail_fuzz fuzz/corpus/transcript_tail

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "node/core/transcript/transcript_tail.h"

namespace {

std::vector<std::string> wholeLines(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t feed; (feed = bytes.find('\n', start)) != std::string_view::npos;
       start = feed + 1) {
    if (feed > start) out.emplace_back(bytes.substr(start, feed - start));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pattern = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string path = [] {
    std::string name = "/tmp/varnel-tail-fuzz-" + std::to_string(::getpid()) + ".jsonl";
    std::atexit([] { std::remove(("/tmp/varnel-tail-fuzz-" + std::to_string(::getpid()) + ".jsonl").c_str()); });
    return name;
  }();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);

  using varnel::core::TranscriptTail;
  TranscriptTail tail = TranscriptTail::open(path, TranscriptTail::defaultInitialBytes);
  std::vector<std::string> fromTail;
  std::size_t at = 0;
  for (unsigned step = 0; at < bytes.size(); ++step) {
    const std::size_t piece =
        std::min<std::size_t>(bytes.size() - at, 1 + ((pattern >> (step % 8)) & 7) * (step + 1));
    std::fwrite(bytes.data() + at, 1, piece, file);
    std::fflush(file);
    at += piece;
    auto read = tail.readBytes(TranscriptTail::defaultInitialBytes);
    tail = read.tail;
    for (auto& line : read.lines) {
      FUZZ_CHECK(!line.overlong && line.size == line.bytes.size());
      fromTail.emplace_back(line.bytes);
    }
    FUZZ_CHECK(tail.carry().find('\n') == std::string::npos);
    FUZZ_CHECK(tail.offset() == at);
  }
  std::fclose(file);
  const auto expected = wholeLines(bytes);
  FUZZ_CHECK(fromTail == expected);
  return 0;
}
