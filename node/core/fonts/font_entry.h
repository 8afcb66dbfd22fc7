#pragma once
// FontEntry: one usable font file as the font index found it: where it is, its size and
// modification time when it was read, and the face it holds. The picker chooses among
// these; the index (node/kit/fonts) makes them.
//
// Thread safety: a plain value.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "node/core/fonts/sfnt.h"

namespace varnel::core {

struct FontEntry {
  using Time = std::chrono::system_clock::time_point;
  // The time of a file whose system gives none.
  static constexpr Time distantPast = Time::min();

  std::filesystem::path url;
  std::int64_t size = 0;  // 1 to 16,777,216
  Time modified = distantPast;
  SFNTFace face;  // families never empty
  bool operator==(const FontEntry&) const = default;
};

}  // namespace varnel::core
