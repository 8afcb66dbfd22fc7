#pragma once
// Web key codes (KeyboardEvent.code names) to Linux input key codes, the
// layout-independent position of a key, as scan codes are on a PC keyboard.
// X servers with the evdev key map number their keys as these codes plus 8.
//
//   keyCodeToLinux("KeyA")       // 30
//   keyCodeToLinux("F+1")        // 59 (F1: an unsigned decimal with "+" reads)
//   keyCodeToLinux("Fn")         // nothing: unknown codes are ignored
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel::screen {

std::optional<std::uint16_t> keyCodeToLinux(std::string_view code);
bool isModifierKey(std::string_view code);

// The Enter key, typed for a line feed in a text.
inline constexpr std::uint16_t kLinuxKeyEnter = 28;

}  // namespace varnel::screen
