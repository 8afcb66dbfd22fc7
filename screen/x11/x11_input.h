#pragma once
// Input injection on X11 through XTEST: pointer moves and buttons, the wheel as
// buttons 4 to 7, keys by their web code (evdev key numbers plus 8), and text.
// Text is typed with the keys the keyboard map already has (with Shift where
// the character sits at the second level); only the characters the map lacks
// borrow spare key codes (codes without symbols), remapped to their symbols.
// A program reads a key press with the key map it knows when it handles the
// press, so a borrowed code is remapped again only after the server has taken
// the earlier map and the presses on it have had time to be read.
// Every key and button pressed here is remembered and released by releaseAll()
// and on destruction, so a viewer that leaves never leaves a key held. What is
// held and which codes are borrowed is also recorded on the root window (the
// property kHeldInputProperty): a helper that was killed outright cannot give
// them back itself, so the next one on the display releases and restores them
// when it starts.
//
//   auto input = X11InputInjector::create(std::nullopt, logger);
//   input.value()->inject(command::Kbd{"KeyA", true}, area);
//
// Thread safety: affine to the serve loop's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screen/desktop.h"
#include "screen/options.h"

namespace varnel::screen {

class X11Display;

class X11InputInjector final : public InputInjector {
 public:
  static base::Result<std::unique_ptr<X11InputInjector>, std::string> create(
      const std::optional<std::string>& displayName, Logger& logger);
  ~X11InputInjector() override;

  void inject(const Command& command, const DesktopRect& area) override;
  void releaseAll() override;
  void nudgeMouse() override;

 private:
  X11InputInjector(std::unique_ptr<X11Display> display, Logger& logger);
  void move(std::int32_t x, std::int32_t y, const DesktopRect& area);
  void button(const command::Button& command, const DesktopRect& area);
  void wheel(const command::Wheel& command);
  void key(const command::Kbd& command);
  void text(const std::string& text);
  void restoreSpareKeys();
  // Releases what a previous helper recorded as held and gives its borrowed
  // codes back; done before the spare codes are looked for.
  void takeBackLeftovers();
  // Writes what is held and borrowed now to the root window (removes the
  // record when nothing is).
  void recordHeld();
  // Points the spare codes of `slots` at `symbols`, once the presses typed
  // with them before have had time to be read; waits until the server took it.
  void remapSpareKeys(const std::vector<std::pair<std::size_t, unsigned long>>& remaps);

  // A code borrowed for typing: its symbol now, and whether presses were typed
  // with that symbol since it was mapped.
  struct SpareKey {
    unsigned code = 0;
    unsigned long symbol = 0;  // NoSymbol while not borrowed
    bool struck = false;
    std::uint64_t lastUse = 0;
  };

  std::unique_ptr<X11Display> display_;
  Logger& logger_;
  std::set<std::string> pressedKeys_;
  std::set<std::uint32_t> pressedButtons_;
  // Key codes without symbols, borrowed for typing text; given back at the end.
  std::vector<SpareKey> spareKeys_;
  std::uint64_t useCounter_ = 0;
  // Presses typed with borrowed codes since the last wait before a remap.
  std::size_t borrowedStrokes_ = 0;
  std::chrono::steady_clock::time_point lastStroke_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  // RandR's screen change notices keep the connection's screen size current.
  int randrEventBase_ = 0;
  bool followsScreen_ = false;
  unsigned long heldProperty_ = 0;
  bool heldRecorded_ = false;
};

// The root window property that records a helper's held keys and buttons and
// its borrowed key codes: 32-bit numbers, kind << 16 | value, with kind 1 a
// held key code, 2 a held X button, 3 a borrowed key code.
inline constexpr const char* kHeldInputProperty = "_VARNEL_SCREEN_HELD_INPUT";

// A coordinate counted from the area's corner, clamped into the area and then
// into the screen: where the pointer goes on the virtual desktop.
std::int32_t clampPointer(std::int32_t value, std::int32_t origin, std::uint32_t extent,
                          std::uint32_t screenExtent);

// How long after the last press a borrowed code may point at another symbol, given the
// presses typed with borrowed codes since the last such wait: a round trip through the
// reading program's queue and a little per press, at most kMaxRemapSettle, so that the
// remaps one text may do wait about two seconds in all.
inline constexpr std::chrono::milliseconds kMaxRemapSettle{160};
std::chrono::milliseconds remapSettleTime(std::size_t borrowedStrokes);

// The characters a "text" command types: carriage returns dropped, at most
// kMaxTypedCharacters (the rest is cut: typing is slow, and a flood would hold
// the serve loop).
std::vector<char32_t> charactersToType(const std::string& text);

// The X key symbol that types one character.
unsigned long keysymForCharacter(char32_t character);

}  // namespace varnel::screen
