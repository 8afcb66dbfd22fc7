#include "http/parse/chunked_decoder.h"

#include <algorithm>

namespace varnel::http {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Hexadecimal digits only (no sign, no "0x"); nothing on overflow.
bool parseHex(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 15) return false;
  value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}

}  // namespace

base::Result<void, ChunkedMalformed> ChunkedDecoder::fail() {
  malformed_ = true;
  return ChunkedMalformed{};
}

bool ChunkedDecoder::count(std::size_t bytes) {
  if (bytes > limit_ - counted_) return false;
  counted_ += bytes;
  return true;
}

base::Result<void, ChunkedMalformed> ChunkedDecoder::feed(std::string_view bytes) {
  if (malformed_) return ChunkedMalformed{};
  // Keep the buffer from growing with decoded bytes: drop them before appending.
  if (consumed_ > 0 && !done_) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
  if (done_) return {};
  while (true) {
    std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (!expectingLine_) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      body_.append(rest.substr(0, take));
      consumed_ += take;
      remaining_ -= take;
      if (remaining_ > 0) return {};
      expectingLine_ = true;
      expectingDataEnd_ = true;
      continue;
    }
    if (expectingDataEnd_) {
      if (rest.size() < 2) return {};
      if (rest[0] != '\r' || rest[1] != '\n') return fail();
      consumed_ += 2;
      expectingDataEnd_ = false;
      continue;
    }
    const std::size_t end = rest.find("\r\n");
    // The line's length is checked up to the end found, so a long line is refused however
    // its bytes were split (one more byte waits: it may be the CR of the end).
    if (end == std::string_view::npos) {
      if (rest.size() > kMaxLineBytes + 1) return fail();
      return {};
    }
    if (end > kMaxLineBytes) return fail();
    const std::string_view line = rest.substr(0, end);
    consumed_ += end + 2;
    if (inTrailers_) {
      if (line.empty()) {
        done_ = true;
        return {};
      }
      trailerBytes_ += end + 2;
      if (trailerBytes_ > kMaxTrailerBytes || !count(end + 2)) return fail();
      continue;
    }
    const std::size_t semicolon = line.find(';');
    std::uint64_t size = 0;
    if (!parseHex(trimmed(line.substr(0, semicolon)), size)) return fail();
    // Extensions count as body: else 1-byte chunks each with a long one would carry many
    // times the limit.
    if (semicolon != std::string_view::npos && !count(line.size() - semicolon)) return fail();
    if (size == 0) {
      inTrailers_ = true;
      continue;
    }
    if (size > limit_ || !count(static_cast<std::size_t>(size))) return fail();
    remaining_ = size;
    expectingLine_ = false;
  }
}

}  // namespace varnel::http
