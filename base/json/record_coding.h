#pragma once
// Field tables: the JSON form of a plain record, one line per field.
//
//   struct WireChoice { std::string id; std::string label; std::optional<std::string> detail; };
//
//   // in the record's .cpp (this header is for .cpp files only):
//   const auto kChoiceFields = recordFields<WireChoice>(
//       need("id", &WireChoice::id),
//       need("label", &WireChoice::label),
//       maybe("detail", &WireChoice::detail));
//   void wireDecode(const WireJSON& v, const CodingOptions& o, WireChoice& out) {
//     kChoiceFields.decode(v, o, out);
//   }
//   WireJSON wireEncode(const WireChoice& r, const CodingOptions& o) {
//     return kChoiceFields.encode(r, o);
//   }
//
// Field rules (see coding.h for need / maybe / lenient):
//   need(key, &R::m)      required; always written.
//   maybe(key, &R::m)     optional. An std::optional member stays empty when absent and is
//                         written only when present; any other member keeps the value the
//                         record's default initialiser gave it and is always written.
//   lenient(key, &R::m)   like maybe, but a value that does not decode gives the default.
// Modifiers:
//   .unknownAs(v)         enumerations: a string that is no raw value reads as v (a value
//                         that is not a string still fails, as the rule says).
//   .omitWhen(v)          not written when the member equals v (e.g. flags written only
//                         when true).
//
// Thread safety: a field table is immutable after construction; use from any thread.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/coding.h"

namespace varnel::base {

enum class FieldRule { Need, Maybe, Lenient };

namespace detail {

template <class T>
struct IsOptional : std::false_type {
  using Inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

}  // namespace detail

template <class R, class T>
struct Field {
  using Record = R;
  using Member = T;
  using Inner = typename detail::IsOptional<T>::Inner;

  std::string_view key;
  T R::*member;
  FieldRule rule;
  std::optional<Inner> unknownFallback;
  std::optional<T> omitValue;

  Field unknownAs(Inner value) const {
    static_assert(std::is_enum_v<Inner>, "unknownAs is for enumerations");
    Field copy = *this;
    copy.unknownFallback = value;
    return copy;
  }
  Field omitWhen(T value) const {
    Field copy = *this;
    copy.omitValue = std::move(value);
    return copy;
  }

  void decodeInto(const WireJSON& object, const CodingOptions& options, R& out) const {
    const WireJSON* value = object[key];
    if (value && value->isNull()) value = nullptr;
    if (!value) {
      if (rule == FieldRule::Need) fail(decode_messages::kMissing);
      return;  // the default stays
    }
    try {
      Inner inner{};
      decodeInner(*value, options, inner);
      out.*member = std::move(inner);
    } catch (DecodeFailure& failure) {
      if (rule == FieldRule::Lenient) return;
      failure.prependKey(key);
      throw;
    }
  }

  void encodeInto(const R& record, const CodingOptions& options, WireJSON& object) const {
    const T& value = record.*member;
    if (omitValue && value == *omitValue) return;
    if constexpr (detail::IsOptional<T>::value) {
      if (!value) return;
      object.mutableObject()->push_back({std::string(key), wireEncode(*value, options)});
    } else {
      object.mutableObject()->push_back({std::string(key), wireEncode(value, options)});
    }
  }

 private:
  void decodeInner(const WireJSON& value, const CodingOptions& options, Inner& inner) const {
    if constexpr (std::is_enum_v<Inner>) {
      if (unknownFallback) {
        const std::string* text = value.stringValue();
        if (!text) throwDecodeFailure(decode_messages::kWrongKind);
        inner = enumFromRaw<Inner>(*text).value_or(*unknownFallback);
        return;
      }
    }
    wireDecode(value, options, inner);
  }
  [[noreturn]] void fail(std::string_view message) const {
    DecodeFailure failure{std::string(message)};
    failure.prependKey(key);
    throw failure;
  }
};

template <class R, class T>
Field<R, T> need(std::string_view key, T R::*member) {
  return {key, member, FieldRule::Need, std::nullopt, std::nullopt};
}
template <class R, class T>
Field<R, T> maybe(std::string_view key, T R::*member) {
  return {key, member, FieldRule::Maybe, std::nullopt, std::nullopt};
}
template <class R, class T>
Field<R, T> lenient(std::string_view key, T R::*member) {
  return {key, member, FieldRule::Lenient, std::nullopt, std::nullopt};
}

// The JSON form of record R: an object with one member per field, written in the
// order the fields are listed.
template <class R, class... Fields>
class RecordFields {
 public:
  explicit RecordFields(Fields... fields) : fields_(std::move(fields)...) {}

  // Throws DecodeFailure when `value` is not an object or a field fails its rule.
  // Members the table does not list are ignored.
  void decode(const WireJSON& value, const CodingOptions& options, R& out) const {
    if (!value.isObject()) throwDecodeFailure(decode_messages::kWrongKind);
    std::apply([&](const auto&... field) { (field.decodeInto(value, options, out), ...); },
               fields_);
  }

  WireJSON encode(const R& record, const CodingOptions& options) const {
    WireJSON object = WireJSON::object();
    object.mutableObject()->reserve(sizeof...(Fields));
    std::apply([&](const auto&... field) { (field.encodeInto(record, options, object), ...); },
               fields_);
    return object;
  }

 private:
  std::tuple<Fields...> fields_;
};

template <class R, class... Fields>
RecordFields<R, Fields...> recordFields(Fields... fields) {
  static_assert((std::is_same_v<typename Fields::Record, R> && ...),
                "every field must belong to the record");
  return RecordFields<R, Fields...>(std::move(fields)...);
}

}  // namespace varnel::base
