#pragma once
// A session's memo book and the changes to it, between the clients and the node:
//
//   WireMemo      the book as the node sends it ("memo")
//   WireMemoPiece one kept piece; the same JSON form on the wire and in the memo files
//   WireMemoAdd   a client's request to add a piece ("memo.add"): one of four cases
//   WireMemoEdit  a client's request to change the book ("memo.edit"): one of three cases
//
//   WireMemoAdd add{WireMemoAdd::Note{.text = "다음에 볼 것"}};
//   // {"note":"다음에 볼 것"}
//
// A piece's `at` is a date: milliseconds since 1970 on the wire and in the memo
// files alike (kMemoFileOptions). An unknown piece kind reads as Text.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

// The date form of the memo files: the wire's.
inline constexpr base::CodingOptions kMemoFileOptions{base::DateForm::Milliseconds1970};

struct WireMemoPiece {
  enum class Kind {
    Range,   // "range": chosen lines of one or more segments
    Text,    // "text": a passage the user selected
    Answer,  // "answer": a whole assistant answer
    Note,    // "note": a note the user wrote
  };

  std::string id{};  // a random UUID in lower-case text, given by the node
  Kind kind = Kind::Text;
  std::vector<std::string> blocks{};         // the kept text, one block per segment or answer
  base::Date at{};                           // when the piece was added
  std::optional<std::string> segment{};      // the chat segment it comes from
  std::optional<base::Uuid> conversation{};  // the conversation the session ran
  std::optional<std::string> question{};     // first line of the prompt, ≤ 80 characters

  bool operator==(const WireMemoPiece&) const = default;
};

struct WireMemo {
  std::int64_t version = 0;  // up by one with every change of the book
  std::vector<WireMemoPiece> pieces{};
  bool operator==(const WireMemo&) const = default;
};

// One chosen line: `line` counts from 0 over the markdown units of the segment.
struct WireMemoLine {
  std::string segment{};
  std::int64_t line = 0;
  bool operator==(const WireMemoLine&) const = default;
};

// The text a client shows for one chosen segment.
struct WireMemoText {
  std::string segment{};
  std::string text{};
  bool operator==(const WireMemoText&) const = default;
};

// The cases of WireMemoAdd and WireMemoEdit stand outside their records so that
// the records' variants see them complete; use them by their nested names.

// The object under "range".
struct WireMemoAddEnds {
  WireMemoLine from{};
  WireMemoLine to{};
  bool operator==(const WireMemoAddEnds&) const = default;
};
// {"range": {"from", "to"}, "texts": [...]}; "texts" reads as [] when absent.
struct WireMemoAddRange {
  WireMemoLine from{};
  WireMemoLine to{};
  std::vector<WireMemoText> texts{};
  bool operator==(const WireMemoAddRange&) const = default;
};
// {"answer": segment id}
struct WireMemoAddAnswer {
  std::string segment{};
  bool operator==(const WireMemoAddAnswer&) const = default;
};
// {"text": text, "segment": segment id}
struct WireMemoAddText {
  std::string text{};
  std::string segment{};
  bool operator==(const WireMemoAddText&) const = default;
};
// {"note": text, "after": piece id}; "after" only when present.
struct WireMemoAddNote {
  std::string text{};
  std::optional<std::string> after{};
  bool operator==(const WireMemoAddNote&) const = default;
};

struct WireMemoAdd {
  using Ends = WireMemoAddEnds;
  using Range = WireMemoAddRange;
  using Answer = WireMemoAddAnswer;
  using Text = WireMemoAddText;
  using Note = WireMemoAddNote;

  std::variant<Range, Answer, Text, Note> value{};

  bool operator==(const WireMemoAdd&) const = default;
};

// {"move": {"piece", "index"}}
struct WireMemoEditMove {
  std::string piece{};
  std::int64_t index = 0;
  bool operator==(const WireMemoEditMove&) const = default;
};
// {"remove": piece id}
struct WireMemoEditRemove {
  std::string piece{};
  bool operator==(const WireMemoEditRemove&) const = default;
};
// {"note": {"piece", "text"}}
struct WireMemoEditNote {
  std::string piece{};
  std::string text{};
  bool operator==(const WireMemoEditNote&) const = default;
};

struct WireMemoEdit {
  using Move = WireMemoEditMove;
  using Remove = WireMemoEditRemove;
  using Note = WireMemoEditNote;

  std::variant<Move, Remove, Note> value{};

  bool operator==(const WireMemoEdit&) const = default;
};

// The failure messages of an object that holds none of the case keys.
inline constexpr std::string_view kUnknownMemoAdd = "unknown memo add";
inline constexpr std::string_view kUnknownMemoEdit = "unknown memo edit";

// Raw texts: "range", "text", "answer", "note".
std::span<const base::EnumName<WireMemoPiece::Kind>> enumNames(WireMemoPiece::Kind);

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoPiece&);
base::WireJSON wireEncode(const WireMemoPiece&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemo&);
base::WireJSON wireEncode(const WireMemo&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoLine&);
base::WireJSON wireEncode(const WireMemoLine&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoText&);
base::WireJSON wireEncode(const WireMemoText&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoAdd::Ends&);
base::WireJSON wireEncode(const WireMemoAdd::Ends&, const base::CodingOptions&);
// Takes the first present key of "range", "answer", "note", "text"; none of
// them fails with kUnknownMemoAdd.
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoAdd&);
base::WireJSON wireEncode(const WireMemoAdd&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoEdit::Move&);
base::WireJSON wireEncode(const WireMemoEdit::Move&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoEdit::Note&);
base::WireJSON wireEncode(const WireMemoEdit::Note&, const base::CodingOptions&);
// Takes the first present key of "move", "remove", "note"; none of them fails
// with kUnknownMemoEdit.
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireMemoEdit&);
base::WireJSON wireEncode(const WireMemoEdit&, const base::CodingOptions&);

}  // namespace varnel::wire

template <>
struct std::hash<varnel::wire::WireMemoLine> {
  std::size_t operator()(const varnel::wire::WireMemoLine& line) const noexcept;
};
