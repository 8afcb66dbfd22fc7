#include "screen/x11/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "base/overloaded.h"
#include "base/text/utf8.h"
#include "screen/key_codes.h"
#include "screen/x11/x11_display.h"

namespace varnel::screen {

std::int32_t clampPointer(std::int32_t value, std::int32_t origin, std::uint32_t extent,
                          std::uint32_t screenExtent) {
  std::int64_t inside = extent <= 1 ? 0 : std::clamp<std::int64_t>(value, 0, extent - 1);
  std::int64_t position = origin + inside;
  std::int64_t last = screenExtent <= 1 ? 0 : std::int64_t{screenExtent} - 1;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(position, 0, last));
}

std::chrono::milliseconds remapSettleTime(std::size_t borrowedStrokes) {
  // A base for the round trip through the program's event queue and a little per press
  // on a borrowed code it reads before the remap.
  constexpr std::size_t kBase = 100, kPerStroke = 3;
  const auto limit = static_cast<std::size_t>(kMaxRemapSettle.count());
  const std::size_t perStrokes = std::min<std::size_t>(borrowedStrokes, (limit - kBase) / kPerStroke);
  return std::chrono::milliseconds(kBase + kPerStroke * perStrokes);
}

std::vector<char32_t> charactersToType(const std::string& text) {
  std::vector<char32_t> characters;
  for (base::text::Scalar s : base::text::Utf8Scalars(text)) {
    if (s.value == '\r') continue;
    if (characters.size() == kMaxTypedCharacters) break;
    characters.push_back(s.value);
  }
  return characters;
}

unsigned long keysymForCharacter(char32_t c) {
  // Latin-1 characters are their own key symbols; every other one is 0x1000000
  // plus its code point.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c == '\t') return 0xFF09;  // Tab
  return 0x1000000u + c;
}

base::Result<std::unique_ptr<X11InputInjector>, std::string> X11InputInjector::create(
    const std::optional<std::string>& displayName, Logger& logger) {
  auto display = X11Display::open(displayName);
  if (!display.isOk()) return display.error();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.value()->get(), &eventBase, &errorBase, &major, &minor)) {
    return std::string("X 서버에 XTEST 확장이 없어요");
  }
  return std::unique_ptr<X11InputInjector>(
      new X11InputInjector(std::move(display).value(), logger));
}

X11InputInjector::X11InputInjector(std::unique_ptr<X11Display> display, Logger& logger)
    : display_(std::move(display)), logger_(logger) {
  Display* dpy = display_->get();
  int minKeycode = 8, maxKeycode = 255;
  XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
  minKeycode_ = minKeycode;
  maxKeycode_ = maxKeycode;
  heldProperty_ = XInternAtom(dpy, kHeldInputProperty, False);
  // The connection's screen size stays what it was at connect unless the size changes are
  // read: the pointer is clamped to the size now.
  int randrError = 0;
  if (XRRQueryExtension(dpy, &randrEventBase_, &randrError)) {
    XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
    followsScreen_ = true;
  }
  takeBackLeftovers();
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode),
                                    maxKeycode - minKeycode + 1, &perKeycode);
  if (map != nullptr) {
    // From the top down: the high codes are the ones no keyboard sends.
    for (int code = maxKeycode; code >= minKeycode && spareKeys_.size() < 32; --code) {
      bool empty = true;
      for (int i = 0; i < perKeycode; ++i) {
        if (map[(code - minKeycode) * perKeycode + i] != NoSymbol) empty = false;
      }
      if (empty) spareKeys_.push_back(SpareKey{static_cast<unsigned>(code)});
    }
    XFree(map);
  }
}

X11InputInjector::~X11InputInjector() {
  releaseAll();
  restoreSpareKeys();
}

void X11InputInjector::inject(const Command& command, const DesktopRect& area) {
  std::visit(base::Overloaded{
                 [&](const command::Move& c) { move(c.x, c.y, area); },
                 [&](const command::Button& c) { button(c, area); },
                 [&](const command::Wheel& c) { wheel(c); },
                 [&](const command::Kbd& c) { key(c); },
                 [&](const command::Text& c) { text(c.text); },
                 [&](const command::ReleaseAll&) { releaseAll(); },
                 [](const auto&) {},
             },
             command);
  XFlush(display_->get());
}

void X11InputInjector::move(std::int32_t x, std::int32_t y, const DesktopRect& area) {
  Display* dpy = display_->get();
  int screen = DefaultScreen(dpy);
  if (followsScreen_) {
    XEvent event;
    while (XCheckTypedEvent(dpy, randrEventBase_ + RRScreenChangeNotify, &event)) XRRUpdateConfiguration(&event);
  }
  std::int32_t px =
      clampPointer(x, area.left, area.width, static_cast<std::uint32_t>(DisplayWidth(dpy, screen)));
  std::int32_t py = clampPointer(y, area.top, area.height,
                                 static_cast<std::uint32_t>(DisplayHeight(dpy, screen)));
  XTestFakeMotionEvent(dpy, screen, px, py, CurrentTime);
}

namespace {
unsigned xButtonOf(std::uint32_t webButton) {
  constexpr unsigned kButtons[] = {1, 2, 3, 8, 9};
  return kButtons[std::min<std::uint32_t>(webButton, 4)];
}
}  // namespace

void X11InputInjector::button(const command::Button& c, const DesktopRect& area) {
  if (c.position) move(c.position->first, c.position->second, area);
  if (c.down) {
    pressedButtons_.insert(c.button);
  } else {
    pressedButtons_.erase(c.button);
  }
  // Recorded before the press: a helper killed in between leaves nothing unrecorded.
  recordHeld();
  XTestFakeButtonEvent(display_->get(), xButtonOf(c.button), c.down ? True : False, CurrentTime);
}

void X11InputInjector::wheel(const command::Wheel& c) {
  // A web wheel step is about 100 to 120 units: one button click per 120, at
  // least one when the delta is not 0, at most 100 for the clamped range.
  auto clicks = [](std::int32_t delta) {
    std::int64_t magnitude = std::min<std::int64_t>(std::abs(std::int64_t{delta}), 12000);
    return static_cast<int>(std::max<std::int64_t>(1, (magnitude + 60) / 120));
  };
  Display* dpy = display_->get();
  auto click = [&](unsigned button, int count) {
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  };
  if (c.dy != 0) click(c.dy > 0 ? 5 : 4, clicks(c.dy));
  if (c.dx != 0) click(c.dx > 0 ? 7 : 6, clicks(c.dx));
}

void X11InputInjector::key(const command::Kbd& c) {
  auto evdev = keyCodeToLinux(c.code);
  if (!evdev) return;  // unknown codes do nothing
  if (c.down) {
    pressedKeys_.insert(c.code);
  } else {
    pressedKeys_.erase(c.code);
  }
  recordHeld();
  XTestFakeKeyEvent(display_->get(), *evdev + 8u, c.down ? True : False, CurrentTime);
}

namespace {

// Each remap of borrowed codes after the first waits for the one before to be
// read: one text remaps at most this many times (about two seconds), so that a
// long text of characters the map lacks does not hold the serve loop; the rest
// of such a text is dropped.
constexpr int kMaxRemapsPerText = 12;

// Where each key symbol sits in the keyboard map: its code and level (0 plain,
// 1 with Shift); the lowest code and level win.
using KeyLayout = std::unordered_map<KeySym, std::pair<unsigned, int>>;

KeyLayout readKeyLayout(Display* dpy, int minKeycode, int maxKeycode,
                        const std::vector<unsigned>& skipped) {
  KeyLayout layout;
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode),
                                    maxKeycode - minKeycode + 1, &perKeycode);
  if (map == nullptr) return layout;
  for (int level = 0; level < std::min(perKeycode, 2); ++level) {
    for (int code = minKeycode; code <= maxKeycode; ++code) {
      if (std::find(skipped.begin(), skipped.end(), static_cast<unsigned>(code)) != skipped.end())
        continue;
      KeySym sym = map[(code - minKeycode) * perKeycode + level];
      if (sym != NoSymbol) layout.emplace(sym, std::make_pair(static_cast<unsigned>(code), level));
    }
  }
  XFree(map);
  return layout;
}

struct Stroke {
  unsigned code;
  bool shift;
  std::size_t spareSlot;  // SIZE_MAX: not a borrowed code
};

}  // namespace

void X11InputInjector::text(const std::string& text) {
  Display* dpy = display_->get();
  std::vector<char32_t> characters = charactersToType(text);
  if (characters.size() == kMaxTypedCharacters) {
    logger_.line("입력할 글자가 너무 많으면 " + std::to_string(kMaxTypedCharacters) +
                 "자까지만 보내요");
  }
  if (characters.empty()) return;

  // The map's own keys type the same as a keyboard would, but only while no
  // modifier is held (a held Shift or Caps Lock would change what they type);
  // Num Lock touches only the keypad, which no character here comes from.
  std::vector<unsigned> spareCodes;
  for (const SpareKey& k : spareKeys_) spareCodes.push_back(k.code);
  KeyLayout layout;
  XkbStateRec state{};
  bool noModifiers =
      XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && (state.mods & ~Mod2Mask) == 0;
  unsigned shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
  if (noModifiers) layout = readKeyLayout(dpy, minKeycode_, maxKeycode_, spareCodes);

  bool warnedNoSpare = false;
  int remapsLeft = kMaxRemapsPerText;
  std::size_t i = 0;
  while (i < characters.size()) {
    // One batch: as many characters as fit without pointing a spare code that
    // this batch already uses at another symbol.
    std::vector<Stroke> strokes;
    std::vector<bool> usedInBatch(spareKeys_.size(), false);
    std::vector<std::pair<std::size_t, unsigned long>> remaps, undo;
    for (; i < characters.size(); ++i) {
      char32_t c = characters[i];
      if (c == '\n') {
        strokes.push_back({kLinuxKeyEnter + 8u, false, SIZE_MAX});
        continue;
      }
      KeySym sym = keysymForCharacter(c);
      if (auto found = layout.find(sym);
          found != layout.end() && (found->second.second == 0 || shiftCode != 0)) {
        strokes.push_back({found->second.first, found->second.second == 1, SIZE_MAX});
        continue;
      }
      std::size_t slot = SIZE_MAX;
      for (std::size_t k = 0; k < spareKeys_.size(); ++k) {
        if (spareKeys_[k].symbol == sym) slot = k;
      }
      if (slot == SIZE_MAX) {
        // The least recently used code this batch does not need.
        for (std::size_t k = 0; k < spareKeys_.size(); ++k) {
          if (usedInBatch[k]) continue;
          if (slot == SIZE_MAX || spareKeys_[k].lastUse < spareKeys_[slot].lastUse) slot = k;
        }
        if (slot == SIZE_MAX) break;  // every code is taken by this batch
        remaps.emplace_back(slot, sym);
        undo.emplace_back(slot, spareKeys_[slot].symbol);
        spareKeys_[slot].symbol = sym;
      }
      usedInBatch[slot] = true;
      spareKeys_[slot].lastUse = ++useCounter_;
      strokes.push_back({spareKeys_[slot].code, false, slot});
    }
    if (strokes.empty()) {
      // A character the map lacks and no spare code to borrow: it is skipped.
      if (!warnedNoSpare) logger_.line("글자를 보낼 빈 키가 없어요");
      warnedNoSpare = true;
      ++i;
      continue;
    }
    if (!remaps.empty()) {
      if (remapsLeft == 0) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) spareKeys_[it->first].symbol = it->second;
        logger_.line("빈 키를 너무 여러 번 바꿔야 해서 글자 " +
                     std::to_string(characters.size() - (i - strokes.size())) + "자를 버려요");
        break;
      }
      --remapsLeft;
      remapSpareKeys(remaps);
    }
    for (const Stroke& s : strokes) {
      if (s.shift) XTestFakeKeyEvent(dpy, shiftCode, True, CurrentTime);
      XTestFakeKeyEvent(dpy, s.code, True, CurrentTime);
      XTestFakeKeyEvent(dpy, s.code, False, CurrentTime);
      if (s.shift) XTestFakeKeyEvent(dpy, shiftCode, False, CurrentTime);
      if (s.spareSlot != SIZE_MAX) {
        spareKeys_[s.spareSlot].struck = true;
        ++borrowedStrokes_;
      }
    }
    XSync(dpy, False);
    lastStroke_ = std::chrono::steady_clock::now();
  }
}

void X11InputInjector::remapSpareKeys(
    const std::vector<std::pair<std::size_t, unsigned long>>& remaps) {
  Display* dpy = display_->get();
  bool reused = false;
  for (auto& [slot, symbol] : remaps) reused = reused || spareKeys_[slot].struck;
  if (reused) {
    std::this_thread::sleep_until(lastStroke_ + remapSettleTime(borrowedStrokes_));
    for (SpareKey& k : spareKeys_) k.struck = false;
    borrowedStrokes_ = 0;
  }
  recordHeld();
  for (auto& [slot, symbol] : remaps) {
    // The symbol at both levels: a lone letter would read as its lower case
    // without Shift, and a Shift the viewer holds must not change it.
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(dpy, static_cast<int>(spareKeys_[slot].code), 2, both, 1);
  }
  // The server has taken the new map once the round trip is back; its notices
  // to this connection (nobody reads them here) are dropped.
  XSync(dpy, False);
  XEvent event;
  while (XCheckTypedEvent(dpy, MappingNotify, &event)) {
  }
}

void X11InputInjector::releaseAll() {
  Display* dpy = display_->get();
  // Taken first: whatever happens next, nothing stays recorded as held.
  std::set<std::string> keys;
  std::set<std::uint32_t> buttons;
  keys.swap(pressedKeys_);
  buttons.swap(pressedButtons_);
  for (const std::string& code : keys) {
    if (auto evdev = keyCodeToLinux(code)) XTestFakeKeyEvent(dpy, *evdev + 8u, False, CurrentTime);
  }
  for (std::uint32_t b : buttons) XTestFakeButtonEvent(dpy, xButtonOf(b), False, CurrentTime);
  recordHeld();
  XSync(dpy, False);
}

void X11InputInjector::nudgeMouse() {
  XTestFakeRelativeMotionEvent(display_->get(), 0, 0, CurrentTime);
  XFlush(display_->get());
}

void X11InputInjector::restoreSpareKeys() {
  Display* dpy = display_->get();
  bool changed = false;
  for (SpareKey& k : spareKeys_) {
    if (k.symbol == NoSymbol) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy, static_cast<int>(k.code), 2, none, 1);
    k.symbol = NoSymbol;
    changed = true;
  }
  if (changed) XSync(dpy, False);
  recordHeld();
}

void X11InputInjector::recordHeld() {
  Display* dpy = display_->get();
  std::vector<long> entries;
  for (const std::string& code : pressedKeys_) {
    if (auto evdev = keyCodeToLinux(code)) entries.push_back((1L << 16) | (*evdev + 8L));
  }
  for (std::uint32_t b : pressedButtons_) entries.push_back((2L << 16) | xButtonOf(b));
  for (const SpareKey& k : spareKeys_) {
    if (k.symbol != NoSymbol) entries.push_back((3L << 16) | k.code);
  }
  if (entries.empty()) {
    if (heldRecorded_) XDeleteProperty(dpy, display_->root(), heldProperty_);
    heldRecorded_ = false;
    return;
  }
  XChangeProperty(dpy, display_->root(), heldProperty_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(entries.data()),
                  static_cast<int>(entries.size()));
  heldRecorded_ = true;
}

void X11InputInjector::takeBackLeftovers() {
  Display* dpy = display_->get();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, display_->root(), heldProperty_, 0, 4096, True, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return;
  }
  std::vector<long> entries;
  if (type == XA_CARDINAL && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    entries.assign(values, values + count);
  }
  XFree(data);
  char keys[32];
  XQueryKeymap(dpy, keys);
  Window rootReturn, childReturn;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, display_->root(), &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &mask);
  int released = 0, restored = 0;
  for (long entry : entries) {
    long kind = entry >> 16, value = entry & 0xFFFF;
    if (kind == 1 && value >= minKeycode_ && value <= maxKeycode_ &&
        ((keys[value / 8] >> (value % 8)) & 1)) {
      XTestFakeKeyEvent(dpy, static_cast<unsigned>(value), False, CurrentTime);
      ++released;
    } else if (kind == 2 && value >= 1 && value <= 5 && (mask & (Button1Mask << (value - 1)))) {
      XTestFakeButtonEvent(dpy, static_cast<unsigned>(value), False, CurrentTime);
      ++released;
    } else if (kind == 2 && value > 5) {
      XTestFakeButtonEvent(dpy, static_cast<unsigned>(value), False, CurrentTime);
      ++released;
    } else if (kind == 3 && value >= minKeycode_ && value <= maxKeycode_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, static_cast<int>(value), 2, none, 1);
      ++restored;
    }
  }
  XSync(dpy, False);
  XEvent event;
  while (XCheckTypedEvent(dpy, MappingNotify, &event)) {
  }
  if (released > 0 || restored > 0) {
    logger_.line("앞서 끝난 도우미가 누른 채 둔 입력 " + std::to_string(released) +
                 "개를 놓고 빌린 키 " + std::to_string(restored) + "개를 되돌렸어요");
  }
}

}  // namespace varnel::screen
