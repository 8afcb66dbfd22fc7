#pragma once
// MemoBook: the memos of one session, as a value. Adding a piece checks the book's limits;
// edits move, remove or rewrite pieces and never fail (a rewrite past the limits is left out). Every change raises the version by
// one, so a client can tell a newer book from the one it shows.
//
//   MemoBook book;
//   auto added = book.adding(piece, std::nullopt);   // a MemoBook, or Refusal::TooLong/Full
//   book = added.value().applying(edit);
//
// Thread safety: a plain value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "node/wire/session/wire_memo.h"

namespace varnel::kit {

struct MemoBook {
  // Why a piece was not added.
  enum class Refusal {
    TooLong,  // the piece alone is over kMaxPieceBytes
    Full,     // the book holds kMaxPieces, or would pass kMaxBookBytes
  };

  static constexpr std::size_t kMaxPieceBytes = 65536;
  static constexpr std::size_t kMaxPieces = 500;
  static constexpr std::size_t kMaxBookBytes = 2097152;
  static constexpr std::size_t kMaxNoteBytes = 65536;

  std::int64_t version = 0;
  std::vector<wire::WireMemoPiece> pieces{};

  // The book with `piece` put right after the first piece whose id is `after` (at the end
  // when `after` is absent or names no piece), its version one higher.
  base::Result<MemoBook, Refusal> adding(wire::WireMemoPiece piece,
                                         const std::optional<std::string>& after) const;

  // The book with `edit` applied to the first piece of the edit's id. An edit that names no
  // piece, a note text over kMaxNoteBytes or one that would take the book past kMaxBookBytes,
  // or a note edit on a piece of another kind leaves the book as it is, version included; so
  // does a move to the place the piece already has.
  MemoBook applying(const wire::WireMemoEdit& edit) const;

  // Whether `piece` only repeats what the book already has: a range or text equal to the
  // last piece (kind, segment, blocks) added less than 5 seconds after it; an answer of a
  // segment the book already holds as an answer, however long ago. Notes never repeat.
  static bool repeats(const wire::WireMemoPiece& piece, const MemoBook& book);

  // The UTF-8 bytes of a piece's blocks.
  static std::size_t sizeOf(const wire::WireMemoPiece& piece);

  wire::WireMemo wire() const { return wire::WireMemo{version, pieces}; }

  bool operator==(const MemoBook&) const = default;
};

}  // namespace varnel::kit
