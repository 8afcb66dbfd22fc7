#pragma once
// MessageTable: the case table behind a message envelope (ClientMessage,
// ServerMessage). A message is one flat JSON object whose "type" names its case;
// each row of the table gives one case's type string and its members with their
// reading rules, so that adding a case is one struct in the envelope's header and
// one row here. For the envelopes' .cpp files only (it pulls in the field tables).
//
//   static const auto table = messageTable<ServerMessage::Payload>(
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
//                   returns the Payload (for a type string that a member splits into
//                   two cases, or a value that turns the message into unknown).
//   .encodeOnly()   the row writes its case, but its type string is read by another
//                   row (the second case of a shared type string).
//   .typedBy(f)     the type string comes from the case: f(const Case&) returns it;
//   .alsoReads(ts)  together with the row's own, the type strings `ts` (a span of
//                   string_views with static storage) select this row on reading; a
//                   row whose own type is empty is read by these alone.
//
// Thread safety: a table is immutable after construction; build it once (a
// function-local static) and use it from any thread.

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

  // Throws DecodeFailure when a member fails its rule.
  template <class Payload>
  Payload decode(std::string_view wireType, const base::WireJSON& object,
                 const base::CodingOptions& options) const {
    if constexpr (detail::isHook<Decoder>) {
      const base::ObjectReader reader(object, options);
      return decoder(wireType, reader);
    } else {
      (void)wireType;
      C out{};
      fields.decode(object, options, out);
      return Payload(std::move(out));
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

template <class Payload, class... Rows>
class MessageTable {
 public:
  explicit MessageTable(Rows... rows) : rows_(std::move(rows)...) {
    index(std::index_sequence_for<Rows...>{});
  }

  // The case named `type`, its members read by the row's rules; nothing when no row
  // reads that type (the envelope then makes it unknown). Throws DecodeFailure when
  // a member fails.
  std::optional<Payload> decode(std::string_view type, const base::WireJSON& object,
                                const base::CodingOptions& options) const {
    const auto found = byType_.find(type);
    if (found == byType_.end()) return std::nullopt;
    return decodeRow(found->second, type, object, options, std::index_sequence_for<Rows...>{});
  }

  // The type string of the payload's case; nothing when the case has no row.
  std::optional<std::string_view> typeOf(const Payload& payload) const {
    return std::visit(
        [&](const auto& value) -> std::optional<std::string_view> {
          constexpr std::size_t row = rowOf<std::decay_t<decltype(value)>>();
          if constexpr (row == sizeof...(Rows)) {
            return std::nullopt;
          } else {
            return std::get<row>(rows_).typeOf(value);
          }
        },
        payload);
  }

  // The payload's members (without "type") as a JSON object; nothing when the case
  // has no row.
  std::optional<base::WireJSON> encode(const Payload& payload,
                                       const base::CodingOptions& options) const {
    return std::visit(
        [&](const auto& value) -> std::optional<base::WireJSON> {
          constexpr std::size_t row = rowOf<std::decay_t<decltype(value)>>();
          if constexpr (row == sizeof...(Rows)) {
            return std::nullopt;
          } else {
            return std::get<row>(rows_).encode(value, options);
          }
        },
        payload);
  }

 private:
  using RowTuple = std::tuple<Rows...>;

  // The first row for case C; sizeof...(Rows) when there is none.
  template <class C, std::size_t I = 0>
  static constexpr std::size_t rowOf() {
    if constexpr (I == sizeof...(Rows)) {
      return I;
    } else if constexpr (std::is_same_v<typename std::tuple_element_t<I, RowTuple>::Case, C>) {
      return I;
    } else {
      return rowOf<C, I + 1>();
    }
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

  template <std::size_t... Is>
  Payload decodeRow(std::size_t position, std::string_view type, const base::WireJSON& object,
                    const base::CodingOptions& options, std::index_sequence<Is...>) const {
    std::optional<Payload> out;
    ((position == Is
          ? (out.emplace(std::get<Is>(rows_).template decode<Payload>(type, object, options)), true)
          : false) ||
     ...);
    return std::move(*out);
  }

  RowTuple rows_;
  std::unordered_map<std::string_view, std::size_t> byType_;
};

template <class Payload, class... Rows>
MessageTable<Payload, Rows...> messageTable(Rows... rows) {
  return MessageTable<Payload, Rows...>(std::move(rows)...);
}

}  // namespace varnel::wire
