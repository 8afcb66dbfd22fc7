#pragma once
// Version texts as the update check compares them: "v1.31.2-beta+x" reads as 1, 31, 2 (a
// leading "v" dropped, a pre-release or build suffix ignored, a piece that is not all
// digits, or does not fit 64 bits, counts as 0, missing pieces as 0).
//
//   isNewerVersion("1.10.0", "1.9.9")   // true: numbers, not text
//
// Threading contract: pure functions.

#include <array>
#include <cstdint>
#include <string_view>

namespace varnel::desktop {

std::array<std::uint64_t, 3> versionNumbers(std::string_view text);
bool isNewerVersion(std::string_view a, std::string_view b);

}  // namespace varnel::desktop
