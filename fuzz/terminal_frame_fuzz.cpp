// Fuzzes TerminalFrame decoding: every binary frame a client sends. A frame
// shorter than the 16-byte session prefix decodes to nothing; any other decodes,
// and encoding what it gave yields the frame's bytes again.
//
//   terminal_frame_fuzz fuzz/corpus/terminal_frame

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "fuzz/fuzz_check.h"
#include "node/wire/message/terminal_frame.h"

namespace TerminalFrame = varnel::wire::TerminalFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const auto decoded = TerminalFrame::decode(frame);
  FUZZ_CHECK(decoded.has_value() == (size >= TerminalFrame::kPrefixSize));
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->data.size() == size - TerminalFrame::kPrefixSize);
  const auto again = TerminalFrame::encode(decoded->session, decoded->data);
  FUZZ_CHECK(again.size() == size);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), frame.begin()));
  return 0;
}
