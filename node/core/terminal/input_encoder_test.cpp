/*
 * Pins the writes made for a message and the rules for cutting it up. The first test compares
 * whole write lists from submitChunks; the others call pieces and characterKinds directly to check
 * the length limit, where a cut falls near mentions, and the class each character gets.
 */
#include "node/core/terminal/input_encoder.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Writes = std::vector<std::string>;

std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

TEST(InputEncoder, Writes) {
  struct Case {
    const char* name;
    std::string message;
    Writes writes;
  };
  // Only the ESC byte of an arrow key sequence goes, and its "[A" stays as plain text. An empty
  // message is Enter alone, with no empty paste before it.
  const Case cases[] = {
      {"empty", "", {"\r"}},
      {"plain", "hello", {paste("hello"), "\r"}},
      {"line endings", "a\r\nb\rc", {paste("a\nb\nc"), "\r"}},
      {"controls dropped, tab kept", "a\x1b[A\tb\x03\x7f\u0085c", {paste("a[A\tbc"), "\r"}},
      {"open mention", "see @src/a.c", {paste("see @src/a.c"), " ", "\r"}},
      {"closed mention", "see @src/a.c ", {paste("see @src/a.c "), "\r"}},
      {"at inside a word", "mail me@host", {paste("mail me@host"), "\r"}},
      {"four line feeds", "\n\n\n\n", {paste("\n\n"), paste("\n\n"), "\r"}},
      {"third line feed starts a chunk", "x\ny\nz\nw", {paste("x\ny\nz"), paste("\nw"), "\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InputEncoder::submitChunks(c.message), c.writes);
  }
}

TEST(InputEncoder, ChunkLengthInUtf16Units) {
  EXPECT_EQ(InputEncoder::pieces(std::string(700, 'a')).size(), 1u);
  const auto two = InputEncoder::pieces(std::string(701, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  std::string astral;
  // Each emoji is two UTF-16 units, so 350 of them fill the 700 and the 351st goes alone into the
  // second piece.
  for (int i = 0; i < 351; ++i) astral += "\U0001F600";
  const auto emoji = InputEncoder::pieces(astral);
  ASSERT_EQ(emoji.size(), 2u);
  EXPECT_EQ(emoji[1], "\U0001F600");
}

TEST(InputEncoder, MentionsTravelWithTheirLine) {
  const std::string head(690, 'x');
  // 690 + 1 + 7 + 1 + 17 = 716 units, too long for one piece. The cut falls after the first line
  // feed, so "look at" stays with the mentions below it.
  const std::string message = head + "\nlook at\n@src/a.c @src/b.c";
  const auto pieces = InputEncoder::pieces(InputEncoder::normalised(message));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "look at\n@src/a.c @src/b.c");
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, message);
}

TEST(InputEncoder, MentionKinds) {
  using Kind = InputEncoder::Kind;
  // Makes one view per byte, so the texts given here must be ASCII.
  auto kinds = [](const std::string& text) {
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size(); ++i)
      chars.push_back(std::string_view(text).substr(i, 1));
    std::string out;
    for (Kind kind : InputEncoder::characterKinds(chars)) {
      out += kind == Kind::Mention ? 'm' : kind == Kind::Space ? ' ' : 't';
    }
    return out;
  };
  // A quoted mention runs across spaces and takes in the comma after its closing quote; without
  // that quote it ends at the space. An "@" inside a word or on its own is text.
  EXPECT_EQ(kinds("@\"a b\", x"), "mmmmmmm t");
  EXPECT_EQ(kinds("@\"a b"), "mmm t");
  EXPECT_EQ(kinds("a@b @ c"), "ttt t t");
}

}  // namespace
}  // namespace varnel::core
