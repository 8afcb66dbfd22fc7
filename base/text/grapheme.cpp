#include "base/text/grapheme.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace varnel::base::text {
namespace {

struct BreakIteratorClose {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a break iterator loads and compiles the rules; a thread keeps one and
// points it at each new text instead.
UBreakIterator* threadCharacterBreaker() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> breaker;
  if (!breaker) {
    UErrorCode status = U_ZERO_ERROR;
    breaker.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status) || !breaker) {
      // Only a build without ICU's data can get here.
      std::fprintf(stderr, "ICU character break iterator unavailable: %s\n", u_errorName(status));
      std::abort();
    }
  }
  return breaker.get();
}

// The thread's break iterator bound to one UTF-8 text, whose native indices are
// byte offsets. Not reentrant: one Segmenter per thread at a time.
class Segmenter {
 public:
  explicit Segmenter(std::string_view text) : size_(static_cast<std::int32_t>(text.size())) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU ignores the pointer of an empty text, but never hand it null.
    utext_openUTF8(&utext_, text.empty() ? "" : text.data(),
                   static_cast<std::int64_t>(text.size()), &status);
    breaker_ = threadCharacterBreaker();
    ubrk_setUText(breaker_, &utext_, &status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "ICU break iterator refused a text: %s\n", u_errorName(status));
      std::abort();
    }
  }
  ~Segmenter() { utext_close(&utext_); }
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  std::int32_t size() const { return size_; }
  std::int32_t first() { return ubrk_first(breaker_); }
  std::int32_t last() { return ubrk_last(breaker_); }
  // UBRK_DONE (-1) when there is none.
  std::int32_t next() { return ubrk_next(breaker_); }
  std::int32_t previous() { return ubrk_previous(breaker_); }
  std::int32_t preceding(std::int32_t offset) { return ubrk_preceding(breaker_, offset); }
  std::int32_t following(std::int32_t offset) { return ubrk_following(breaker_, offset); }
  bool isBoundary(std::int32_t offset) { return ubrk_isBoundary(breaker_, offset) != 0; }

 private:
  UText utext_ = UTEXT_INITIALIZER;
  UBreakIterator* breaker_ = nullptr;
  std::int32_t size_;
};

// Bytes at the start that are ASCII other than "\r", looking at most `limit`
// bytes. Between two such bytes there is always a boundary (no ASCII character
// extends a cluster; only CR joins LF), so they are one cluster each, except
// that the last one may be extended by what follows it.
std::size_t simpleAsciiPrefix(std::string_view text, std::size_t limit) {
  const std::size_t end = std::min(limit, text.size());
  std::size_t i = 0;
  while (i < end) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 || byte == '\r') break;
    ++i;
  }
  return i;
}

std::size_t clampOffset(std::string_view text, std::size_t offset) {
  return std::min(offset, text.size());
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  if (simpleAsciiPrefix(text, text.size()) == text.size()) return text.size();
  Segmenter segmenter(text);
  std::size_t count = 0;
  segmenter.first();
  while (segmenter.next() != UBRK_DONE) ++count;
  return count;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  Segmenter segmenter(text);
  for (std::int32_t at = segmenter.first(); at != UBRK_DONE; at = segmenter.next()) {
    boundaries.push_back(static_cast<std::size_t>(at));
  }
  return boundaries;
}

std::vector<std::string_view> graphemes(std::string_view text) {
  const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
  std::vector<std::string_view> clusters;
  clusters.reserve(boundaries.size() - 1);
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    clusters.push_back(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
  }
  return clusters;
}

bool isGraphemeBoundary(std::string_view text, std::size_t byteOffset) {
  if (byteOffset > text.size()) return false;
  if (byteOffset == 0 || byteOffset == text.size()) return true;
  Segmenter segmenter(text);
  return segmenter.isBoundary(static_cast<std::int32_t>(byteOffset));
}

std::size_t graphemeBoundaryAtOrBefore(std::string_view text, std::size_t byteOffset) {
  const std::size_t offset = clampOffset(text, byteOffset);
  if (offset == 0 || offset == text.size()) return offset;
  Segmenter segmenter(text);
  const auto at = static_cast<std::int32_t>(offset);
  if (segmenter.isBoundary(at)) return offset;
  // ICU moves an offset inside a multi-byte scalar back to the scalar's start
  // before looking, so preceding(at) could skip the boundary we want. The next
  // boundary is always right; the one before it is the answer.
  std::int32_t after = segmenter.following(at);
  if (after == UBRK_DONE) after = segmenter.size();
  const std::int32_t before = segmenter.preceding(after);
  return before == UBRK_DONE ? 0 : static_cast<std::size_t>(before);
}

std::size_t graphemeBoundaryAtOrAfter(std::string_view text, std::size_t byteOffset) {
  const std::size_t offset = clampOffset(text, byteOffset);
  if (offset == 0 || offset == text.size()) return offset;
  Segmenter segmenter(text);
  const auto at = static_cast<std::int32_t>(offset);
  if (segmenter.isBoundary(at)) return offset;
  const std::int32_t after = segmenter.following(at);
  return after == UBRK_DONE ? text.size() : static_cast<std::size_t>(after);
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
  // With count + 1 simple ASCII bytes in front, the first count are the clusters.
  const std::size_t simple = simpleAsciiPrefix(text, count + 1);
  if (simple > count) return text.substr(0, count);
  if (simple == text.size()) return text;
  Segmenter segmenter(text);
  std::int32_t end = segmenter.first();
  for (std::size_t taken = 0; taken < count; ++taken) {
    const std::int32_t next = segmenter.next();
    if (next == UBRK_DONE) break;
    end = next;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view graphemeSuffix(std::string_view text, std::size_t count) {
  if (count == 0) return text.substr(text.size());
  Segmenter segmenter(text);
  std::int32_t start = segmenter.last();
  for (std::size_t taken = 0; taken < count; ++taken) {
    const std::int32_t previous = segmenter.previous();
    if (previous == UBRK_DONE) break;
    start = previous;
  }
  return text.substr(static_cast<std::size_t>(start));
}

std::string cutToGraphemes(std::string_view text, std::size_t limit, std::string_view marker) {
  const std::string_view kept = graphemePrefix(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  std::string out;
  out.reserve(kept.size() + marker.size());
  out.append(kept);
  out.append(marker);
  return out;
}

}  // namespace varnel::base::text
