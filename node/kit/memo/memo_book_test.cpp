/*
 * Checks memo books as plain values: placing, limits, edits and the rule for repeated picks.
 * `adding` and `applying` return a new book and leave the one they are called on as it was, so one
 * starting book serves many cases. A refused add comes back as an error, while an edit that cannot
 * be made comes back as an equal book with the same version.
 */
#include "node/kit/memo/memo_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Piece = wire::WireMemoPiece;
using Kind = Piece::Kind;
using Edit = wire::WireMemoEdit;

Piece piece(std::string id, Kind kind = Kind::Note, std::string text = "x", double at = 0) {
  return Piece{.id = std::move(id), .kind = kind, .blocks = {std::move(text)},
               .at = base::Date::fromSecondsSince1970(at)};
}

std::vector<std::string> ids(const MemoBook& book) {
  std::vector<std::string> out;
  for (const Piece& p : book.pieces) out.push_back(p.id);
  return out;
}

// Goes through `adding` from an empty book at version 0, so the version equals the number of
// names: two names give version 2.
MemoBook bookOf(std::initializer_list<const char*> names) {
  MemoBook book;
  for (const char* name : names) book = book.adding(piece(name), std::nullopt).value();
  return book;
}

TEST(MemoBook, AddingPlacesAfterTheNamedPieceOrAtTheEnd) {
  const MemoBook book = bookOf({"a", "b"});
  EXPECT_EQ(book.version, 2);
  struct Case {
    std::optional<std::string> after;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{std::nullopt, {"a", "b", "n"}}, Case{"a", {"a", "n", "b"}},
                        Case{"b", {"a", "b", "n"}}, Case{"nobody", {"a", "b", "n"}}}) {
    SCOPED_TRACE(c.after.value_or("(none)"));
    auto added = book.adding(piece("n"), c.after);
    ASSERT_TRUE(added.isOk());
    EXPECT_EQ(ids(added.value()), c.expected);
    EXPECT_EQ(added.value().version, 3);
  }
}

TEST(MemoBook, LimitsOfAPieceAndOfTheBook) {
  MemoBook empty;
  EXPECT_TRUE(empty.adding(piece("a", Kind::Text, std::string(65536, 'x')), std::nullopt).isOk());
  auto tooLong = empty.adding(piece("a", Kind::Text, std::string(65537, 'x')), std::nullopt);
  ASSERT_TRUE(tooLong.isError());
  EXPECT_EQ(tooLong.error(), MemoBook::Refusal::TooLong);

  // Bytes are counted over every block of a piece.
  Piece split = piece("s", Kind::Range, std::string(40000, 'x'));
  // 40000 + 30000 = 70000 bytes: each block fits alone, but the sum passes 65536.
  split.blocks.push_back(std::string(30000, 'y'));
  EXPECT_EQ(empty.adding(split, std::nullopt).error(), MemoBook::Refusal::TooLong);

  MemoBook many;
  // Pushed past `adding`, so no check runs and the version stays 0. One-byte pieces keep the book
  // far below its byte bound, which leaves the count of 500 as the only limit in play.
  for (int i = 0; i < 499; ++i) many.pieces.push_back(piece(std::to_string(i)));
  auto fiveHundredth = many.adding(piece("last"), std::nullopt);
  ASSERT_TRUE(fiveHundredth.isOk());
  EXPECT_EQ(fiveHundredth.value().adding(piece("over"), std::nullopt).error(),
            MemoBook::Refusal::Full);

  // 32 pieces of 64 KiB fill 2 MiB exactly; one byte more is refused.
  MemoBook big;
  for (int i = 0; i < 32; ++i) big.pieces.push_back(piece(std::to_string(i), Kind::Text, std::string(65536, 'x')));
  // 33 pieces are far from 500, so `Full` here comes from the bytes alone.
  EXPECT_EQ(big.adding(piece("one", Kind::Note, "z"), std::nullopt).error(), MemoBook::Refusal::Full);
  big.pieces.pop_back();
  EXPECT_TRUE(big.adding(piece("fits", Kind::Text, std::string(65536, 'x')), std::nullopt).isOk());
}

TEST(MemoBook, EditsMoveRemoveAndRewriteNotes) {
  const MemoBook book = bookOf({"a", "b", "c"});
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> expected;
    bool changed;
  };
  // A move's number is the wanted index, clamped to the book: with three pieces -3 acts as 0 and
  // 1000 as the last place.
  const Case cases[] = {
      {"move before the start goes first", Edit{Edit::Move{"c", -3}}, {"c", "a", "b"}, true},
      {"move past the end goes last", Edit{Edit::Move{"a", 1000}}, {"b", "c", "a"}, true},
      {"move to its own place changes nothing", Edit{Edit::Move{"b", 1}}, {"a", "b", "c"}, false},
      {"remove", Edit{Edit::Remove{"b"}}, {"a", "c"}, true},
      {"an unknown piece", Edit{Edit::Remove{"zz"}}, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoBook next = book.applying(c.edit);
    EXPECT_EQ(ids(next), c.expected);
    // `MemoEditor::edit` compares books to decide whether to write, so an edit without effect must
    // not raise the version.
    EXPECT_EQ(next.version, book.version + (c.changed ? 1 : 0));
  }

  const MemoBook noted = book.applying(Edit{Edit::Note{"b", "새 글"}});
  EXPECT_EQ(noted.pieces[1].blocks, (std::vector<std::string>{"새 글"}));
  EXPECT_EQ(noted.version, book.version + 1);
  // `applying` has no error to return, so a text one byte too long leaves the book equal to the
  // old one.
  EXPECT_EQ(book.applying(Edit{Edit::Note{"b", std::string(65537, 'x')}}), book);

  MemoBook withText = book.adding(piece("t", Kind::Text, "passage"), std::nullopt).value();
  EXPECT_EQ(withText.applying(Edit{Edit::Note{"t", "other"}}), withText);
}

// The book's bound holds for rewritten notes as for added pieces: small notes grown one by
// one stop at it, and a note that shrinks is still rewritten.
TEST(MemoBook, NoteEditsStayWithinTheBooksBound) {
  MemoBook book;
  for (int i = 0; i < 40; ++i) book = book.adding(piece("n" + std::to_string(i)), std::nullopt).value();
  const std::string full(MemoBook::kMaxNoteBytes, 'x');
  // 31 full notes and 9 of one byte fit; a 32nd full note would pass 2 MiB by 8 bytes.
  for (int i = 0; i < 31; ++i) {
    const MemoBook next = book.applying(Edit{Edit::Note{"n" + std::to_string(i), full}});
    ASSERT_EQ(next.version, book.version + 1) << i;
    book = next;
  }
  // 31 x 65536 + 9 = 2031625 bytes so far; swapping one byte for 65536 gives 2097160, and the
  // bound is 2097152.
  EXPECT_EQ(book.applying(Edit{Edit::Note{"n31", full}}), book);
  // Back at one byte, `n0` frees 65535 bytes, so the same rewrite of `n31` that was just turned
  // down now fits.
  const MemoBook shrunk = book.applying(Edit{Edit::Note{"n0", "y"}});
  EXPECT_EQ(shrunk.version, book.version + 1);
  EXPECT_EQ(shrunk.applying(Edit{Edit::Note{"n31", full}}).version, shrunk.version + 1);
}

TEST(MemoBook, RepeatsLooksAtTheLastRangeWithinFiveSecondsAndAtEveryAnswer) {
  Piece range = piece("r1", Kind::Range, "lines", 100);
  range.segment = "s1";
  MemoBook book = MemoBook{}.adding(range, std::nullopt).value();

  Piece again = range;
  again.id = "r2";
  again.at = base::Date::fromSecondsSince1970(104.9);
  // The id does not count. 104.9 is 4.9 s after the range and still a repeat; at exactly 5 s it is
  // a new pick.
  EXPECT_TRUE(MemoBook::repeats(again, book));
  again.at = base::Date::fromSecondsSince1970(105);
  EXPECT_FALSE(MemoBook::repeats(again, book));
  again.at = base::Date::fromSecondsSince1970(101);
  again.segment = "s2";
  EXPECT_FALSE(MemoBook::repeats(again, book));

  Piece answer = piece("a1", Kind::Answer, "reply", 0);
  answer.segment = "s9";
  book = book.adding(answer, std::nullopt).value();
  book = book.adding(piece("n", Kind::Note, "later", 10000), std::nullopt).value();
  Piece sameAnswer = answer;
  sameAnswer.id = "a2";
  sameAnswer.at = base::Date::fromSecondsSince1970(99999);
  // Unlike a range, an answer is matched at any distance: a note follows it and the times lie
  // 99999 s apart.
  EXPECT_TRUE(MemoBook::repeats(sameAnswer, book));
  // The range is no longer the last piece.
  range.at = base::Date::fromSecondsSince1970(100.5);
  EXPECT_FALSE(MemoBook::repeats(range, book));
  // The note is compared with itself as the last piece and still is no repeat, so writing the same
  // note twice is allowed.
  EXPECT_FALSE(MemoBook::repeats(book.pieces.back(), book));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
