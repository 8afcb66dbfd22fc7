// Fuzzes the transcript parser: every line the agent CLI appends to its transcript,
// which the node reads while the CLI may still be writing it (a torn last line, a
// newer CLI's records).
//
// Any bytes give entries, never a crash. Reading a line with the parser's field
// tree must give what reading the whole record gives: the tree only skips what the
// parser never looks at.
//
//   transcript_line_fuzz fuzz/corpus/transcript_line -dict=fuzz/json.dict

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/wire_json.h"
#include "base/text/utf8.h"
#include "fuzz/fuzz_check.h"
#include "node/core/transcript/transcript_parser.h"

namespace TranscriptParser = varnel::core::TranscriptParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entries = TranscriptParser::parseLine(line);

  if (!TranscriptParser::isNoise(line) && varnel::base::text::isValidUtf8(line)) {
    if (auto whole = varnel::base::WireJSON::parse(line); whole.isOk()) {
      FUZZ_CHECK(entries == TranscriptParser::parseRecord(whole.value()));
    }
  }

  const std::vector<std::string> lines{std::string(line)};
  TranscriptParser::summary(lines);
  return 0;
}
