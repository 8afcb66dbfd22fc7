#pragma once
// ScreenEarlyInbox: the texts a viewer sends before the stream knows the viewer (its socket
// is open while the stream registers it), kept in order and handed over once it is known.
//
//   ScreenEarlyInbox inbox;
//   inbox.push(text);                           // each early text message
//   for (auto& text : inbox.take()) stream->received(viewer, text);
//
// The inbox holds at most kMaxMessages texts. What may be lost when it is full, and what
// never is:
//   - a "start" and a let-go (a key or button released, "releaseAll") are kept: a lost
//     let-go would leave a key held on the PC, a lost "start" the viewer's parameters;
//   - to keep one, the oldest other text is dropped; when every text is a start or a let-go,
//     the let-goes give way to one "releaseAll" (which lets go of every key), and when only
//     starts are left, the oldest start;
//   - any other text that finds the inbox full is dropped.
//
// Threading contract: not thread-safe; the caller guards it (the route's mutex).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::kit {

class ScreenEarlyInbox {
 public:
  static constexpr std::size_t kMaxMessages = 16;

  void push(std::string text);
  // The texts in arrival order; the inbox is empty afterwards.
  std::vector<std::string> take();

 private:
  enum class Kind { Start, LetGo, Other };
  struct Entry {
    Kind kind;
    std::string text;
  };
  static Kind kindOf(std::string_view text);

  std::vector<Entry> entries_;
};

}  // namespace varnel::kit
