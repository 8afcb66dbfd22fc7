#pragma once
// RunOutputBuffer: the newest output of a command run for another PC, up to a
// byte limit; older output is dropped from the front and only counted.
// UTF8Chunks: text from pipe chunks that may split a UTF-8 character.
//
//   UTF8Chunks decoder;
//   RunOutputBuffer buffer;                 // 65536 bytes
//   buffer.append(decoder.feed(chunk));
//   auto [text, dropped] = buffer.take();   // and the buffer is empty again
//
// Thread safety: plain values without locks; their owner serialises access.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::core {

class RunOutputBuffer {
 public:
  static constexpr std::int64_t kDefaultLimit = 65536;

  explicit RunOutputBuffer(std::int64_t limit = kDefaultLimit) : limit_(limit) {}

  std::int64_t limit() const { return limit_; }
  // Adds the text and drops the oldest bytes beyond the limit, cutting only at
  // the start of a character (so up to three bytes fewer may be kept).
  void append(std::string_view text);
  // Bytes dropped before the text reached this buffer; negative counts add 0.
  void noteDropped(std::int64_t count);
  // The kept text and the dropped count; the buffer is empty afterwards.
  std::pair<std::string, std::int64_t> take();
  bool isEmpty() const { return text_.empty() && dropped_ == 0; }

 private:
  std::int64_t limit_;
  std::string text_;
  std::int64_t dropped_ = 0;
};

class UTF8Chunks {
 public:
  // The text of every complete character so far; the bytes of a character cut
  // by the chunk's end wait for the next chunk. Invalid bytes become U+FFFD.
  std::string feed(std::string_view chunk);
  // What is still carried at the end of the stream, decoded the same way.
  std::string finish();

 private:
  std::string carry_;
};

}  // namespace varnel::core
