#pragma once
// MessageTable: the case table behind a message envelope (ClientMessage,
// ServerMessage). A message is one flat JSON object whose "type" names its case;
// each row of the table gives one case's type string and its members with their
// reading rules, so that adding a case is one struct in the envelope's header and
// one row here. For the envelopes' .cpp files only (it pulls in the field tables).
//
//   static const auto table = messageTable<ServerMessage>(
//       messageCase<ServerMessage::Hello>("hello", need("hello", &ServerMessage::Hello::hello)),
//       messageCase<ServerMessage::Error>("error", maybe("message", &ServerMessage::Error::message)),
//       messageCase<ServerMessage::Pong>("pong"));
//
// Members are field descriptors of record_coding.h (need / maybe / lenient, with
// .unknownAs and .omitWhen), plus flattened(&Case::record) for a record whose own
// members stand beside "type". Any type with `using Record = Case;`, decodeInto and
// encodeInto works as a member too, for the few with rules of their own.
//
// Rows with exceptions:
//   .decodedBy(f)   reading by hand: f(std::string_view type, const ObjectReader&)
//                   returns the message (for a type string that a member splits into
//                   two cases, or a value that turns the message into unknown).
//   .encodeOnly()   the row writes its case, but its type string is read by another
//                   row (the second case of a shared type string).
//   .typedBy(f)     the type string comes from the case: f(const Case&) returns it;
//   .alsoReads(ts)  together with the row's own, the type strings `ts` (a span of
//                   string_views with static storage) select this row on reading; a
//                   row whose own type is empty is read by these alone.
//
// The message is an envelope class (ServerMessage: its `Payload` variant,
// `payload()`, built from any case) or a bare std::variant of the cases. A message
// is read and written through one function per row, found by the payload's
// index() (writing) or the type string (reading): nothing visits or moves the
// whole variant here, so a table costs the build its own rows only, however many
// cases the envelope has.
//
// Thread safety: a table is immutable after construction; build it once (a
// function-local static) and use it from any thread.

#include <array>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/json/coding.h"
#include "base/json/record_coding.h"
#include "node/wire/message/case_index.h"

namespace varnel::wire {

namespace detail {

struct NoHook {};

template <class T>
inline constexpr bool isHook = !std::is_same_v<T, NoHook>;

[[noreturn]] inline void duplicateMessageType(std::string_view type) {
  std::fprintf(stderr, "message table: type \"%.*s\" has two rows\n",
               static_cast<int>(type.size()), type.data());
  std::abort();
}

}  // namespace detail

// A member whose value is a record written as members of the message itself.
template <class R, class T>
struct FlattenedField {
  using Record = R;
  T R::*member;

  void decodeInto(const base::WireJSON& object, const base::CodingOptions& options, R& out) const {
    T inner{};
    wireDecode(object, options, inner);
    out.*member = std::move(inner);
  }
  void encodeInto(const R& record, const base::CodingOptions& options,
                  base::WireJSON& object) const {
    const base::WireJSON inner = wireEncode(record.*member, options);
    if (const base::WireJSON::Object* members = inner.objectValue()) {
      for (const base::WireJSONMember& m : *members) object.set(m.key, m.value);
    }
  }
};

template <class R, class T>
FlattenedField<R, T> flattened(T R::*member) {
  return {member};
}

// How a table builds and reads its message: a bare std::variant of the cases, or an
// envelope class that holds one (`Payload`, `payload()`, built from any case).
template <class Message>
struct MessageAccess {
  using Payload = Message;
  static const Payload& payloadOf(const Message& message) { return message; }
  template <std::size_t I, class C>
  static Message make(C&& value) {
    return Message(std::in_place_index<I>, std::forward<C>(value));
  }
};

template <class Message>
  requires requires(const Message& m) { m.payload(); }
struct MessageAccess<Message> {
  using Payload = typename Message::Payload;
  static const Payload& payloadOf(const Message& message) { return message.payload(); }
  template <std::size_t I, class C>
  static Message make(C&& value) {
    return Message(std::forward<C>(value));
  }
};

template <class C, class Fields, class Decoder = detail::NoHook, class Typer = detail::NoHook>
struct MessageCase {
  using Case = C;

  std::string_view type;
  Fields fields;
  Decoder decoder{};
  Typer typer{};
  std::span<const std::string_view> otherTypes{};
  bool readsOwnType = true;

  template <class F>
  MessageCase<C, Fields, F, Typer> decodedBy(F f) const {
    return {type, fields, f, typer, otherTypes, readsOwnType};
  }
  template <class F>
  MessageCase<C, Fields, Decoder, F> typedBy(F f) const {
    return {type, fields, decoder, f, otherTypes, readsOwnType};
  }
  MessageCase alsoReads(std::span<const std::string_view> types) const {
    MessageCase copy = *this;
    copy.otherTypes = types;
    return copy;
  }
  MessageCase encodeOnly() const {
    MessageCase copy = *this;
    copy.readsOwnType = false;
    return copy;
  }

  std::string_view typeOf(const C& value) const {
    if constexpr (detail::isHook<Typer>) {
      return typer(value);
    } else {
      (void)value;
      return type;
    }
  }

  // Throws DecodeFailure when a member fails its rule. `I` is the case's position
  // in the message's payload.
  template <class Message, std::size_t I>
  Message decode(std::string_view wireType, const base::WireJSON& object,
                 const base::CodingOptions& options) const {
    if constexpr (detail::isHook<Decoder>) {
      const base::ObjectReader reader(object, options);
      return decoder(wireType, reader);
    } else {
      (void)wireType;
      C out{};
      fields.decode(object, options, out);
      return MessageAccess<Message>::template make<I>(std::move(out));
    }
  }

  base::WireJSON encode(const C& value, const base::CodingOptions& options) const {
    return fields.encode(value, options);
  }
};

// A row: the case's type string and its members.
template <class C, class... Fields>
MessageCase<C, base::RecordFields<C, Fields...>> messageCase(std::string_view type,
                                                             Fields... fields) {
  return {type, base::recordFields<C>(std::move(fields)...)};
}

template <class Message, class... Rows>
class MessageTable {
  using Access = MessageAccess<Message>;
  using Payload = typename Access::Payload;

 public:
  explicit MessageTable(Rows... rows) : rows_(std::move(rows)...) {
    index(std::index_sequence_for<Rows...>{});
  }

  // The case named `type`, its members read by the row's rules; nothing when no row
  // reads that type (the envelope then makes it unknown). Throws DecodeFailure when
  // a member fails.
  std::optional<Message> decode(std::string_view type, const base::WireJSON& object,
                                const base::CodingOptions& options) const {
    const auto found = byType_.find(type);
    if (found == byType_.end()) return std::nullopt;
    return kRowOps[found->second].decode(rows_, type, object, options);
  }

  // The type string of the message's case; nothing when the case has no row.
  std::optional<std::string_view> typeOf(const Message& message) const {
    const std::size_t row = rowOf(message);
    if (row == kNoRow) return std::nullopt;
    return kRowOps[row].typeOf(rows_, Access::payloadOf(message));
  }

  // The message's members (without "type") as a JSON object; nothing when the case
  // has no row.
  std::optional<base::WireJSON> encode(const Message& message,
                                       const base::CodingOptions& options) const {
    const std::size_t row = rowOf(message);
    if (row == kNoRow) return std::nullopt;
    return kRowOps[row].encode(rows_, Access::payloadOf(message), options);
  }

 private:
  using RowTuple = std::tuple<Rows...>;
  static constexpr std::size_t kNoRow = sizeof...(Rows);
  static constexpr std::size_t kCases = std::variant_size_v<Payload>;

  // One row's readers and writers, the row's case taken from the payload by position.
  struct RowOps {
    Message (*decode)(const RowTuple& rows, std::string_view type, const base::WireJSON& object,
                      const base::CodingOptions& options);
    std::string_view (*typeOf)(const RowTuple& rows, const Payload& payload);
    base::WireJSON (*encode)(const RowTuple& rows, const Payload& payload,
                             const base::CodingOptions& options);
  };

  template <std::size_t R>
  static constexpr RowOps opsOf() {
    constexpr std::size_t kCase =
        caseIndex<typename std::tuple_element_t<R, RowTuple>::Case, Payload>;
    static_assert(kCase < kCases, "every row's case is an alternative of the payload");
    return {
        [](const RowTuple& rows, std::string_view type, const base::WireJSON& object,
           const base::CodingOptions& options) -> Message {
          return std::get<R>(rows).template decode<Message, kCase>(type, object, options);
        },
        [](const RowTuple& rows, const Payload& payload) -> std::string_view {
          return std::get<R>(rows).typeOf(*std::get_if<kCase>(&payload));
        },
        [](const RowTuple& rows, const Payload& payload,
           const base::CodingOptions& options) -> base::WireJSON {
          return std::get<R>(rows).encode(*std::get_if<kCase>(&payload), options);
        },
    };
  }

  template <std::size_t... Rs>
  static constexpr std::array<RowOps, sizeof...(Rows)> allOps(std::index_sequence<Rs...>) {
    return {opsOf<Rs>()...};
  }

  // For each case position, its first row; kNoRow when the case has none.
  static constexpr std::array<std::size_t, kCases> rowsOfCases() {
    std::array<std::size_t, kCases> out{};
    out.fill(kNoRow);
    constexpr std::size_t cases[] = {caseIndex<typename Rows::Case, Payload>...};
    for (std::size_t row = 0; row < sizeof...(Rows); ++row) {
      if (out[cases[row]] == kNoRow) out[cases[row]] = row;
    }
    return out;
  }

  static constexpr std::array<RowOps, sizeof...(Rows)> kRowOps =
      allOps(std::index_sequence_for<Rows...>{});
  static constexpr std::array<std::size_t, kCases> kRowOfCase = rowsOfCases();

  // A payload left valueless by a throwing assignment has no row either.
  static std::size_t rowOf(const Message& message) {
    const std::size_t position = Access::payloadOf(message).index();
    return position < kCases ? kRowOfCase[position] : kNoRow;
  }

  template <std::size_t... Is>
  void index(std::index_sequence<Is...>) {
    (indexRow(std::get<Is>(rows_), Is), ...);
  }

  template <class Row>
  void indexRow(const Row& row, std::size_t position) {
    if (row.readsOwnType && !row.type.empty()) add(row.type, position);
    for (std::string_view other : row.otherTypes) add(other, position);
  }

  void add(std::string_view type, std::size_t position) {
    if (!byType_.emplace(type, position).second) detail::duplicateMessageType(type);
  }

  RowTuple rows_;
  std::unordered_map<std::string_view, std::size_t> byType_;
};

template <class Message, class... Rows>
MessageTable<Message, Rows...> messageTable(Rows... rows) {
  return MessageTable<Message, Rows...>(std::move(rows)...);
}

}  // namespace varnel::wire
