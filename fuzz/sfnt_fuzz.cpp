// Fuzzes the font file reader over hostile font files: any bytes give a face or a
// failure for that file, never a crash or a hang. A face always has a known format and
// a weight the rules can produce.
//
//   sfnt_fuzz fuzz/corpus/sfnt -max_len=65536

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "node/core/fonts/sfnt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto face = varnel::core::SFNT::parse(bytes);
  if (face.isError()) return 0;
  FUZZ_CHECK(face.value().format == "ttf" || face.value().format == "otf");
  FUZZ_CHECK(face.value().weight >= 1);
  FUZZ_CHECK(!face.value().bold || face.value().weight >= 600);
  return 0;
}
