/*
 * Gives the memo book, its pieces and the client requests their JSON form. Plain records are read
 * and written through field tables. The add and edit requests hold a variant instead, so their
 * decoders choose the case by which key is present, and their encoders visit the variant and write
 * the keys of the case it holds. Some cases contain smaller records, which go through the tables
 * here in turn. The hash at the end lets chosen lines serve as keys in unordered containers.
 */
#include "node/wire/session/wire_memo.h"
#include "base/overloaded.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::ObjectReader;
using base::ObjectWriter;
using base::WireJSON;
using PieceKind = WireMemoPiece::Kind;

std::span<const base::EnumName<PieceKind>> enumNames(PieceKind) {
  // Static storage, since the span handed out does not own the names.
  static constexpr base::EnumName<PieceKind> kNames[] = {
      {PieceKind::Range, "range"}, {PieceKind::Text, "text"}, {PieceKind::Answer, "answer"}, {PieceKind::Note, "note"}};
  return kNames;
}

namespace {

// An unknown kind such as "quote" reads as Text and is written back as "text", so the first name
// is lost after one round trip. A kind that is not text at all still fails.
const auto kPieceFields = base::recordFields<WireMemoPiece>(
    need("id", &WireMemoPiece::id), need("kind", &WireMemoPiece::kind).unknownAs(PieceKind::Text),
    need("blocks", &WireMemoPiece::blocks), need("at", &WireMemoPiece::at),
    maybe("segment", &WireMemoPiece::segment), maybe("conversation", &WireMemoPiece::conversation),
    maybe("question", &WireMemoPiece::question));

const auto kMemoFields = base::recordFields<WireMemo>(need("version", &WireMemo::version),
                                                      need("pieces", &WireMemo::pieces));

const auto kLineFields = base::recordFields<WireMemoLine>(need("segment", &WireMemoLine::segment),
                                                          need("line", &WireMemoLine::line));

const auto kTextFields = base::recordFields<WireMemoText>(need("segment", &WireMemoText::segment),
                                                          need("text", &WireMemoText::text));

// Covers only the object under "range". The texts of a range sit beside that object, not in it, so
// the add request reads and writes them itself.
const auto kEndsFields = base::recordFields<WireMemoAdd::Ends>(
    need("from", &WireMemoAdd::Ends::from), need("to", &WireMemoAdd::Ends::to));

// Move and Note have tables because their values are objects. Remove needs none: its value is the
// bare piece id.
const auto kMoveFields = base::recordFields<WireMemoEdit::Move>(
    need("piece", &WireMemoEdit::Move::piece), need("index", &WireMemoEdit::Move::index));

const auto kEditNoteFields = base::recordFields<WireMemoEdit::Note>(
    need("piece", &WireMemoEdit::Note::piece), need("text", &WireMemoEdit::Note::text));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoPiece& out) {
  kPieceFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoPiece& r, const CodingOptions& o) {
  return kPieceFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemo& out) {
  kMemoFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemo& r, const CodingOptions& o) { return kMemoFields.encode(r, o); }
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoLine& out) {
  kLineFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoLine& r, const CodingOptions& o) {
  return kLineFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoText& out) {
  kTextFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoText& r, const CodingOptions& o) {
  return kTextFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoAdd::Ends& out) {
  kEndsFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoAdd::Ends& r, const CodingOptions& o) {
  return kEndsFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoEdit::Move& out) {
  kMoveFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoEdit::Move& r, const CodingOptions& o) {
  return kMoveFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoEdit::Note& out) {
  kEditNoteFields.decode(v, o, out);
}
WireJSON wireEncode(const WireMemoEdit::Note& r, const CodingOptions& o) {
  return kEditNoteFields.encode(r, o);
}

// A key holding null counts as absent here too, as for every optional member.
void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoAdd& out) {
  const ObjectReader reader(v, o);
  // The order of these checks decides when several case keys are present, whatever their order in
  // the JSON. With both "note" and "text" the result is a Note, and the text is ignored. Once a
  // key is chosen there is no falling back: a bad value under it fails the whole request.
  if (reader.member("range")) {
    // The ends are read into their own record first, then copied into the flat Range. The variant
    // is assigned only after the whole case has been built, so a read that throws leaves it as it
    // was.
    const auto ends = reader.need<WireMemoAdd::Ends>("range");
    out.value = WireMemoAdd::Range{
        .from = ends.from,
        .to = ends.to,
        .texts =
            reader.maybe<std::vector<WireMemoText>>("texts").value_or(std::vector<WireMemoText>{})};
  } else if (reader.member("answer")) {
    out.value = WireMemoAdd::Answer{.segment = reader.need<std::string>("answer")};
  } else if (reader.member("note")) {
    out.value = WireMemoAdd::Note{.text = reader.need<std::string>("note"),
                                  .after = reader.maybe<std::string>("after")};
  } else if (reader.member("text")) {
    // Both keys are required here: {"text":"t"} selects this case and then fails for want of a
    // segment.
    out.value = WireMemoAdd::Text{.text = reader.need<std::string>("text"),
                                  .segment = reader.need<std::string>("segment")};
  } else {
    // Reached also when only companion keys such as "after" or "texts" are present, since they
    // select no case.
    base::throwDecodeFailure(kUnknownMemoAdd);
  }
}

WireJSON wireEncode(const WireMemoAdd& r, const CodingOptions& o) {
  ObjectWriter writer(o);
  // The visitor needs a lambda for each alternative; a new case in the variant does not compile
  // until it is handled here.
  std::visit(base::Overloaded{
                 [&](const WireMemoAdd::Range& range) {
                   // Range has no JSON form of its own, so its two ends are packed into an Ends
                   // and "texts" goes next to it.
                   writer.put("range", WireMemoAdd::Ends{.from = range.from, .to = range.to});
                   writer.put("texts", range.texts);
                 },
                 [&](const WireMemoAdd::Answer& answer) { writer.put("answer", answer.segment); },
                 [&](const WireMemoAdd::Text& text) {
                   writer.put("text", text.text);
                   writer.put("segment", text.segment);
                 },
                 [&](const WireMemoAdd::Note& note) {
                   writer.put("note", note.text);
                   // An unset value writes no key, so a plain note encodes as {"note":"n"}.
                   writer.put("after", note.after);
                 },
             },
             r.value);
  return writer.finish();
}

void wireDecode(const WireJSON& v, const CodingOptions& o, WireMemoEdit& out) {
  const ObjectReader reader(v, o);
  // As with the add request, the first key found wins:
  // {"remove":"p","move":{"piece":"q","index":0}} is a Move, and nothing is removed.
  if (reader.member("move")) {
    // The nested record is decoded under its key, so a missing index is reported with the path
    // "move.index".
    out.value = reader.need<WireMemoEdit::Move>("move");
  } else if (reader.member("remove")) {
    // Remove is built by hand from the string under the key.
    out.value = WireMemoEdit::Remove{.piece = reader.need<std::string>("remove")};
  } else if (reader.member("note")) {
    out.value = reader.need<WireMemoEdit::Note>("note");
  } else {
    base::throwDecodeFailure(kUnknownMemoEdit);
  }
}

WireJSON wireEncode(const WireMemoEdit& r, const CodingOptions& o) {
  ObjectWriter writer(o);
  // Move and Note are written as nested objects through their own encoders, Remove as a plain
  // string.
  std::visit(base::Overloaded{
                 [&](const WireMemoEdit::Move& move) { writer.put("move", move); },
                 [&](const WireMemoEdit::Remove& remove) { writer.put("remove", remove.piece); },
                 [&](const WireMemoEdit::Note& note) { writer.put("note", note); },
             },
             r.value);
  return writer.finish();
}

}  // namespace varnel::wire

// Uses both members that equality compares, so equal lines get equal hashes, as unordered
// containers require. A member added to the line's equality may be left out here without breaking
// that, but a member that equality ignores must not be mixed in.
std::size_t std::hash<varnel::wire::WireMemoLine>::operator()(
    const varnel::wire::WireMemoLine& line) const noexcept {
  const std::size_t a = std::hash<std::string>{}(line.segment);
  const std::size_t b = std::hash<std::int64_t>{}(line.line);
  // Shifting the first hash makes the mix depend on which member a value came from; a plain XOR
  // would give 0 whenever the two hashes were equal. The arithmetic is unsigned, so overflow
  // simply wraps.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
