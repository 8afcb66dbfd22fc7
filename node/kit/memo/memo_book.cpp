/*
 * Builds each new book from a copy, so the book a method is called on stays as it was, also when a
 * piece is refused or an edit has no effect. Sizes are summed afresh over the pieces whenever a
 * limit is checked; no running total is kept that could drift.
 */
#include "node/kit/memo/memo_book.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace varnel::kit {

namespace {

using Piece = wire::WireMemoPiece;

// Where the first piece of id `id` sits, or nothing.
std::optional<std::size_t> memoIndexOf(const std::vector<Piece>& pieces, const std::string& id) {
  auto it = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.id == id; });
  if (it == pieces.end()) return std::nullopt;
  return static_cast<std::size_t>(it - pieces.begin());
}

// The bytes of every piece, as the book's bound counts them.
std::size_t memoBytesOf(const std::vector<Piece>& pieces) {
  std::size_t total = 0;
  for (const Piece& held : pieces) total += MemoBook::sizeOf(held);
  return total;
}

}  // namespace

std::size_t MemoBook::sizeOf(const Piece& piece) {
  std::size_t size = 0;
  for (const std::string& block : piece.blocks) size += block.size();
  return size;
}

base::Result<MemoBook, MemoBook::Refusal> MemoBook::adding(
    Piece piece, const std::optional<std::string>& after) const {
  // Measured before the piece is moved into the new book.
  const std::size_t size = sizeOf(piece);
  if (size > kMaxPieceBytes) return Refusal::TooLong;
  if (pieces.size() >= kMaxPieces) return Refusal::Full;
  // Landing exactly on the limit is allowed: a book of 2031616 bytes still takes a piece of 65536.
  if (size + memoBytesOf(pieces) > kMaxBookBytes) return Refusal::Full;

  MemoBook next = *this;
  std::optional<std::size_t> at = after ? memoIndexOf(next.pieces, *after) : std::nullopt;
  // insert puts the piece before the given position, hence the + 1: after index 1 it becomes index
  // 2.
  auto position = at ? next.pieces.begin() + static_cast<std::ptrdiff_t>(*at + 1) : next.pieces.end();
  next.pieces.insert(position, std::move(piece));
  next.version += 1;
  return next;
}

MemoBook MemoBook::applying(const wire::WireMemoEdit& edit) const {
  MemoBook next = *this;
  std::visit(
      [&](const auto& change) {
        using Change = std::decay_t<decltype(change)>;
        const std::optional<std::size_t> at = memoIndexOf(next.pieces, change.piece);
        if (!at) return;
        if constexpr (std::is_same_v<Change, wire::WireMemoEdit::Move>) {
          Piece moved = std::move(next.pieces[*at]);
          next.pieces.erase(next.pieces.begin() + static_cast<std::ptrdiff_t>(*at));
          // Counted after the erase, so the index refers to the list without the moved piece. With
          // A, B, C, moving A to 2 gives B, C, A; 9 is clamped to the same, and -1 leaves A first.
          const auto last = static_cast<std::int64_t>(next.pieces.size());
          const std::int64_t index = std::clamp<std::int64_t>(change.index, 0, last);
          next.pieces.insert(next.pieces.begin() + index, std::move(moved));
        } else if constexpr (std::is_same_v<Change, wire::WireMemoEdit::Remove>) {
          next.pieces.erase(next.pieces.begin() + static_cast<std::ptrdiff_t>(*at));
        } else {
          // The note is among the pieces summed below, so subtracting its size from the total
          // cannot wrap below zero.
          Piece& note = next.pieces[*at];
          if (note.kind != Piece::Kind::Note || change.text.size() > kMaxNoteBytes) return;
          // The book's bound holds for a rewrite as for an addition: the whole book is
          // written and sent on every change.
          if (memoBytesOf(next.pieces) - sizeOf(note) + change.text.size() > kMaxBookBytes) return;
          // The new text replaces the note's blocks with a single one.
          note.blocks = {change.text};
        }
      },
      edit.value);
  // Compares the contents instead of trusting the edit, so a rewrite with the same text keeps the
  // version.
  if (next.pieces != pieces) next.version = version + 1;
  return next;
}

bool MemoBook::repeats(const Piece& piece, const MemoBook& book) {
  switch (piece.kind) {
    case Piece::Kind::Range:
    case Piece::Kind::Text: {
      // back() on an empty vector is undefined, so this check comes first.
      if (book.pieces.empty()) return false;
      const Piece& last = book.pieces.back();
      // The limit is exclusive: 4.9 seconds apart is a repeat, 5.0 is not.
      return last.kind == piece.kind && last.segment == piece.segment &&
             last.blocks == piece.blocks && piece.at.secondsSince(last.at) < 5.0;
    }
    case Piece::Kind::Answer:
      // Searches the whole book and ignores the blocks, so a differently worded answer for the
      // same segment still counts as a repeat.
      return std::any_of(book.pieces.begin(), book.pieces.end(), [&](const Piece& held) {
        return held.kind == Piece::Kind::Answer && held.segment == piece.segment;
      });
    case Piece::Kind::Note:
      return false;
  }
  return false;
}

}  // namespace varnel::kit
