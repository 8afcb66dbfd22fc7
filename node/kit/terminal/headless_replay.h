#pragma once
// HeadlessReplay: plays a recorded terminal byte stream into a HeadlessScreen and
// stops where the screen shows a given capture, so tests can hold the real
// agent's screen at the moment a capture was taken and read it with its styled
// runs.
//
//   HeadlessScreen screen(120, 40);
//   std::size_t at = 0;
//   for (const auto& capture : captures) {
//     auto found = HeadlessReplay::feedUntil(screen, stream, at, capture);
//     if (!found) break;      // the stream ended first
//     at = *found;
//   }
//
// Thread safety: as the screen; the functions keep no state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/kit/terminal/headless_screen.h"

namespace varnel::kit::HeadlessReplay {

// The rows equal, trailing empty rows of either ignored.
bool sameRows(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Feeds `stream` from `offset` on, in pieces that end before each escape
// sequence, and stops at the first piece after which the screen's lines equal
// `capture`. Returns the offset where feeding stopped; nothing when the stream
// ended without the screen showing the capture.
std::optional<std::size_t> feedUntil(HeadlessScreen& screen, std::string_view stream,
                                     std::size_t offset, const std::vector<std::string>& capture);

// A capture as the recorder wrote it: one line per row.
std::vector<std::string> readCapture(std::string_view text);

}  // namespace varnel::kit::HeadlessReplay
