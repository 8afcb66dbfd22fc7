#include "screen/desktop.h"

namespace varnel::screen {

std::vector<std::uint8_t> cursorShapePayload(const CursorImage& image) {
  std::vector<std::uint8_t> payload;
  payload.reserve(8 + image.pixels.size());
  for (std::uint32_t v : {image.width, image.height, image.hotX, image.hotY}) {
    payload.push_back(static_cast<std::uint8_t>(v));
    payload.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  payload.insert(payload.end(), image.pixels.begin(), image.pixels.end());
  return payload;
}

}  // namespace varnel::screen
