/*
 * Translates key names, such as "KeyA" or "ArrowUp", to Linux evdev key codes and tells which
 * names are modifiers. Letters go through a table, digits and function keys are computed from
 * their number, and the remaining names are looked up in a list. Names must match exactly,
 * including case, and an unknown one gives no code.
 */
#include "screen/key_codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace varnel::screen {
namespace {

// An unsigned decimal with an optional "+" and leading zeros; nothing otherwise.
std::optional<unsigned> readKeyNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the plus sign is removed, so "+" alone is no number. Six digits at most keep the
  // value at 999999 or below, so the sum can't overflow.
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Indexed by the letter's distance from A: "KeyC" is entry 2, code 46. The codes follow the rows
// of the keyboard and not the alphabet, so they can't be computed from the letter.
constexpr std::array<std::uint8_t, 26> kLetterCodes = {30, 48, 46, 32, 18, 33, 34, 35, 23,
                                                       36, 37, 38, 50, 49, 24, 25, 16, 19,
                                                       31, 20, 22, 47, 17, 45, 21, 44};

// Several names may share a code, such as "Lang1" and "HangulMode" with 122, so the table can't be
// turned round into a unique name for each code.
constexpr std::pair<std::string_view, std::uint16_t> kNamedCodes[] = {
    {"Escape", 1},
    {"Minus", 12},
    {"Equal", 13},
    {"Backspace", 14},
    {"Tab", 15},
    {"BracketLeft", 26},
    {"BracketRight", 27},
    {"Enter", 28},
    {"ControlLeft", 29},
    {"Semicolon", 39},
    {"Quote", 40},
    {"Backquote", 41},
    {"ShiftLeft", 42},
    {"Backslash", 43},
    {"Comma", 51},
    {"Period", 52},
    {"Slash", 53},
    {"ShiftRight", 54},
    {"NumpadMultiply", 55},
    {"AltLeft", 56},
    {"Space", 57},
    {"CapsLock", 58},
    {"NumLock", 69},
    {"ScrollLock", 70},
    {"Numpad7", 71},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"NumpadSubtract", 74},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"NumpadAdd", 78},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad0", 82},
    {"NumpadDecimal", 83},
    {"IntlBackslash", 86},
    {"NumpadEqual", 117},
    {"KanaMode", 93},
    {"IntlRo", 89},
    {"Convert", 92},
    {"NonConvert", 94},
    {"IntlYen", 124},
    {"NumpadComma", 121},
    {"Lang1", 122},
    {"Lang2", 123},
    {"HangulMode", 122},
    {"Hanja", 123},
    {"Pause", 119},
    {"MediaTrackPrevious", 165},
    {"MediaTrackNext", 163},
    {"NumpadEnter", 96},
    {"ControlRight", 97},
    {"AudioVolumeMute", 113},
    {"LaunchApp2", 140},
    {"MediaPlayPause", 164},
    {"MediaStop", 166},
    {"AudioVolumeDown", 114},
    {"AudioVolumeUp", 115},
    {"BrowserHome", 172},
    {"NumpadDivide", 98},
    {"PrintScreen", 99},
    {"AltRight", 100},
    {"Home", 102},
    {"ArrowUp", 103},
    {"PageUp", 104},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"End", 107},
    {"ArrowDown", 108},
    {"PageDown", 109},
    {"Insert", 110},
    {"Delete", 111},
    {"MetaLeft", 125},
    {"MetaRight", 126},
    {"OSLeft", 125},
    {"OSRight", 126},
    {"ContextMenu", 127},
    {"BrowserSearch", 217},
    {"BrowserFavorites", 156},
    {"BrowserRefresh", 173},
    {"BrowserStop", 128},
    {"BrowserForward", 159},
    {"BrowserBack", 158},
    {"LaunchApp1", 144},
    {"LaunchMail", 155},
    {"MediaSelect", 171},
};

}  // namespace

std::optional<std::uint16_t> keyCodeToLinux(std::string_view code) {
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z') {
    return kLetterCodes[static_cast<std::size_t>(code[3] - 'A')];
  }
  if (code.starts_with("Digit")) {
    auto n = readKeyNumber(code.substr(5));
    if (!n || *n > 9) return std::nullopt;
    // On the keyboard 0 comes after 9: "Digit1" is 2, "Digit9" is 10 and "Digit0" is 11.
    return static_cast<std::uint16_t>(*n == 0 ? 11 : *n + 1);
  }
  if (code.size() > 1 && code.front() == 'F') {
    // A name like "Fn" has no number after the F and goes on to the table, whereas "F0" or "F25"
    // ends here without a code.
    if (auto n = readKeyNumber(code.substr(1))) {
      // The codes come in separate runs: F1 to F10 are 59 to 68, F11 and F12 are 87 and 88, and
      // F13 to F24 are 183 to 194.
      if (*n >= 1 && *n <= 10) return static_cast<std::uint16_t>(58 + *n);
      if (*n == 11) return 87;
      if (*n == 12) return 88;
      if (*n >= 13 && *n <= 24) return static_cast<std::uint16_t>(170 + *n);
      return std::nullopt;
    }
  }
  for (const auto& [name, evdev] : kNamedCodes) {
    if (name == code) return evdev;
  }
  return std::nullopt;
}

// The lock keys count as modifiers here. "Fn" does too, although keyCodeToLinux() has no code for
// it, so a true result doesn't mean the key can be translated.
bool isModifierKey(std::string_view code) {
  constexpr std::string_view kModifiers[] = {
      "Fn",      "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
      "AltLeft", "AltRight",  "MetaLeft",   "MetaRight",   "OSLeft",
      "OSRight", "CapsLock",  "NumLock",    "ScrollLock"};
  return std::find(std::begin(kModifiers), std::end(kModifiers), code) != std::end(kModifiers);
}

}  // namespace varnel::screen
