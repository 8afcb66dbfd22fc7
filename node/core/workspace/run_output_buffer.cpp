/*
 * Keeps the tail of a byte stream within a limit while counting what was cut, and decodes chunks
 * without breaking characters at their borders. UTF8Chunks holds back an unfinished last
 * character, and RunOutputBuffer cuts its front only where a character starts.
 */
#include "node/core/workspace/run_output_buffer.h"

#include <limits>

#include "base/text/utf8.h"

namespace varnel::core {
namespace {

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// A count that stops at the largest value instead of wrapping to a negative one.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  // Compares before adding because signed overflow is undefined. b must not be negative, or the
  // subtraction itself could overflow; both callers pass positive counts.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

}  // namespace

void RunOutputBuffer::append(std::string_view text) {
  if (text.empty()) return;
  text_.append(text);
  const auto bytes = static_cast<std::int64_t>(text_.size());
  if (bytes <= limit_) return;
  // With limit 4, "a가가" is 7 bytes and the cut at 3 falls inside the first "가". It moves on to 4,
  // which keeps 3 bytes and counts 4 as dropped.
  std::size_t cut = static_cast<std::size_t>(bytes - limit_);
  while (cut < text_.size() && isContinuation(static_cast<unsigned char>(text_[cut]))) ++cut;
  text_.erase(0, cut);
  dropped_ = saturatingSum(dropped_, static_cast<std::int64_t>(cut));
}

void RunOutputBuffer::noteDropped(std::int64_t count) {
  if (count > 0) dropped_ = saturatingSum(dropped_, count);
}

std::pair<std::string, std::int64_t> RunOutputBuffer::take() {
  // Moving leaves text_ unspecified, hence the clear that follows.
  std::pair<std::string, std::int64_t> out{std::move(text_), dropped_};
  text_.clear();
  dropped_ = 0;
  return out;
}

std::string UTF8Chunks::feed(std::string_view chunk) {
  carry_.append(chunk);
  std::size_t complete = carry_.size();
  const std::size_t lookBack = carry_.size() < 4 ? carry_.size() : 4;
  // Looks for the last lead byte, k bytes from the end. "a" followed by F0 9F stops at k = 2 with
  // 4 expected, so "a" is returned and two bytes wait. If only continuation bytes are found,
  // nothing is held back.
  for (std::size_t k = 1; k <= lookBack; ++k) {
    const std::size_t at = carry_.size() - k;
    const auto byte = static_cast<unsigned char>(carry_[at]);
    if (isContinuation(byte)) continue;
    std::size_t expected = 1;
    if (byte >= 0xC0 && byte <= 0xDF) expected = 2;
    if (byte >= 0xE0 && byte <= 0xEF) expected = 3;
    if (byte >= 0xF0 && byte <= 0xF7) expected = 4;
    if (k < expected) complete = at;
    break;
  }
  std::string text = base::text::decodeUtf8Lossy(std::string_view(carry_).substr(0, complete));
  carry_.erase(0, complete);
  return text;
}

// No more bytes can complete the carried character, so it is decoded as it stands and a lone C3
// becomes U+FFFD.
std::string UTF8Chunks::finish() {
  std::string text = base::text::decodeUtf8Lossy(carry_);
  carry_.clear();
  return text;
}

}  // namespace varnel::core
