#pragma once
// The coding kit: how records become JSON values and back.
//
// Every type that travels as JSON has two functions found by argument-dependent
// lookup, declared next to the type:
//
//   void wireDecode(const WireJSON& value, const CodingOptions& options, Foo& out);  // throws
//   WireJSON wireEncode(const Foo& value, const CodingOptions& options);
//
// Plain records define both in their .cpp from a field table (record_coding.h),
// so a record costs one line per field:
//
//   const auto kFooFields = recordFields<Foo>(need("id", &Foo::id), maybe("note", &Foo::note));
//
// Enumerations with text raw values declare `enumNames(E)` instead (see EnumName);
// the kit then codes them as their raw text.
//
// Decoding throws DecodeFailure inside the kit only; callers get a Result from
// decodeValue / decodeJson. The member rules:
//   need    — absent or null fails; a value of the wrong kind fails.
//   maybe   — absent or null gives the default; a value of the wrong kind fails.
//   lenient — absent, null or a value that does not decode gives the default.
// An optional member that is empty is not written (never null).
//
// Thread safety: stateless functions; safe from any thread.

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/date.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "base/result.h"
#include "base/uuid.h"

namespace varnel::base {

// How dates are written and read.
enum class DateForm {
  Milliseconds1970,  // JSON number: milliseconds since 1970 (the wire)
  Iso8601,           // JSON string: "2026-12-16T20:58:29Z"
  Seconds2001,       // JSON number: seconds since 2001-01-01 (the default of state files)
};

struct CodingOptions {
  DateForm dateForm = DateForm::Seconds2001;
};

// Why a value did not decode: the member path ("hello.models[2].id") and what was
// wrong there.
struct DecodeError {
  std::string path;
  std::string message;
  // "hello.models[2].id: 값이 없어요" style, for logs.
  std::string description() const;
  bool operator==(const DecodeError&) const = default;
};

// Thrown by decoders; caught by decodeValue / decodeJson. Never crosses a thread.
class DecodeFailure : public std::exception {
 public:
  explicit DecodeFailure(std::string message) : error_{{}, std::move(message)} {}
  const char* what() const noexcept override { return error_.message.c_str(); }
  const DecodeError& error() const { return error_; }
  // Adds one path step in front: a key, or "[index]".
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);

 private:
  DecodeError error_;
};

// The messages of DecodeFailure (English: they go to logs, never to users).
namespace decode_messages {
inline constexpr std::string_view kMissing = "missing value";
inline constexpr std::string_view kWrongKind = "value of the wrong kind";
inline constexpr std::string_view kUnknownRaw = "unknown raw value";
}  // namespace decode_messages

[[noreturn]] void throwDecodeFailure(std::string_view message);

// ---- built-in types --------------------------------------------------------

void wireDecode(const WireJSON& value, const CodingOptions& options, bool& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, std::int64_t& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, int& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, double& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, std::string& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, Uuid& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, Date& out);
void wireDecode(const WireJSON& value, const CodingOptions& options, WireJSON& out);

WireJSON wireEncode(bool value, const CodingOptions& options);
WireJSON wireEncode(std::int64_t value, const CodingOptions& options);
WireJSON wireEncode(int value, const CodingOptions& options);
WireJSON wireEncode(double value, const CodingOptions& options);
WireJSON wireEncode(const std::string& value, const CodingOptions& options);
WireJSON wireEncode(const Uuid& value, const CodingOptions& options);
WireJSON wireEncode(const Date& value, const CodingOptions& options);
WireJSON wireEncode(const WireJSON& value, const CodingOptions& options);

// ---- enumerations with text raw values ---------------------------------------

template <class E>
struct EnumName {
  E value;
  std::string_view raw;
};

// An enumeration takes part by declaring, next to it,
//   std::span<const EnumName<E>> enumNames(E);
// listing every case with its raw text, in declaration order.
template <class E>
concept RawEnum = std::is_enum_v<E> && requires(E e) {
  { enumNames(e) } -> std::convertible_to<std::span<const EnumName<E>>>;
};

template <RawEnum E>
std::string_view rawValue(E value) {
  for (const auto& name : enumNames(E{})) {
    if (name.value == value) return name.raw;
  }
  return {};
}

// The case whose raw text is exactly `raw`; nothing for any other text.
template <RawEnum E>
std::optional<E> enumFromRaw(std::string_view raw) {
  for (const auto& name : enumNames(E{})) {
    if (name.raw == raw) return name.value;
  }
  return std::nullopt;
}

template <RawEnum E>
void wireDecode(const WireJSON& value, const CodingOptions&, E& out) {
  const std::string* text = value.stringValue();
  if (!text) throwDecodeFailure(decode_messages::kWrongKind);
  const std::optional<E> found = enumFromRaw<E>(*text);
  if (!found) throwDecodeFailure(decode_messages::kUnknownRaw);
  out = *found;
}

template <RawEnum E>
WireJSON wireEncode(E value, const CodingOptions&) {
  return WireJSON::string(std::string(rawValue(value)));
}

// ---- containers -------------------------------------------------------------

template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options, std::vector<T>& out);
template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options,
                std::map<std::string, T, std::less<>>& out);
template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options, std::optional<T>& out);

template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options, std::vector<T>& out) {
  const WireJSON::Array* elements = value.arrayValue();
  if (!elements) throwDecodeFailure(decode_messages::kWrongKind);
  out.clear();
  out.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    try {
      T element{};
      wireDecode((*elements)[i], options, element);
      out.push_back(std::move(element));
    } catch (DecodeFailure& failure) {
      failure.prependIndex(i);
      throw;
    }
  }
}

template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options,
                std::map<std::string, T, std::less<>>& out) {
  const WireJSON::Object* members = value.objectValue();
  if (!members) throwDecodeFailure(decode_messages::kWrongKind);
  out.clear();
  for (const WireJSONMember& member : *members) {
    try {
      T element{};
      wireDecode(member.value, options, element);
      out.emplace(member.key, std::move(element));
    } catch (DecodeFailure& failure) {
      failure.prependKey(member.key);
      throw;
    }
  }
}

template <class T>
void wireDecode(const WireJSON& value, const CodingOptions& options, std::optional<T>& out) {
  if (value.isNull()) {
    out.reset();
    return;
  }
  T inner{};
  wireDecode(value, options, inner);
  out = std::move(inner);
}

template <class T>
WireJSON wireEncode(const std::vector<T>& values, const CodingOptions& options) {
  WireJSON::Array elements;
  elements.reserve(values.size());
  for (const T& v : values) elements.push_back(wireEncode(v, options));
  return WireJSON::array(std::move(elements));
}

template <class T>
WireJSON wireEncode(const std::map<std::string, T, std::less<>>& values,
                    const CodingOptions& options) {
  WireJSON::Object members;
  members.reserve(values.size());
  for (const auto& [key, v] : values) members.push_back({key, wireEncode(v, options)});
  return WireJSON::object(std::move(members));
}

template <class T>
WireJSON wireEncode(const std::optional<T>& value, const CodingOptions& options) {
  if (!value) return WireJSON();
  return wireEncode(*value, options);
}

// ---- member access for hand-written coders ------------------------------------

// Reads the members of one JSON object by the three rules.
class ObjectReader {
 public:
  // Throws DecodeFailure when `object` is not a JSON object.
  ObjectReader(const WireJSON& object, const CodingOptions& options);

  // The member's value, or nullptr when absent or null.
  const WireJSON* member(std::string_view key) const;
  const WireJSON& object() const { return object_; }
  const CodingOptions& options() const { return options_; }

  template <class T>
  T need(std::string_view key) const {
    const WireJSON* value = member(key);
    if (!value) failAt(key, decode_messages::kMissing);
    return decodeAt<T>(key, *value);
  }

  template <class T>
  std::optional<T> maybe(std::string_view key) const {
    const WireJSON* value = member(key);
    if (!value) return std::nullopt;
    return decodeAt<T>(key, *value);
  }

  template <class T>
  std::optional<T> lenient(std::string_view key) const {
    const WireJSON* value = member(key);
    if (!value) return std::nullopt;
    try {
      T out{};
      wireDecode(*value, options_, out);
      return out;
    } catch (const DecodeFailure&) {
      return std::nullopt;
    }
  }

 private:
  template <class T>
  T decodeAt(std::string_view key, const WireJSON& value) const {
    try {
      T out{};
      wireDecode(value, options_, out);
      return out;
    } catch (DecodeFailure& failure) {
      failure.prependKey(key);
      throw;
    }
  }
  [[noreturn]] static void failAt(std::string_view key, std::string_view message);

  const WireJSON& object_;  // borrowed: must outlive the reader
  CodingOptions options_;
};

// Builds one JSON object member by member, in the order written (the JSON writer
// sorts keys when asked to).
class ObjectWriter {
 public:
  explicit ObjectWriter(const CodingOptions& options) : options_(options) {}

  template <class T>
  ObjectWriter& put(std::string_view key, const T& value) {
    object_.set(std::string(key), wireEncode(value, options_));
    return *this;
  }
  // An empty optional writes nothing.
  template <class T>
  ObjectWriter& put(std::string_view key, const std::optional<T>& value) {
    if (value) object_.set(std::string(key), wireEncode(*value, options_));
    return *this;
  }
  ObjectWriter& putJSON(std::string_view key, WireJSON value);
  // Copies every member of an encoded record into this object: the flattened form
  // in which a record's fields stand beside "type".
  ObjectWriter& merge(const WireJSON& object);

  const CodingOptions& options() const { return options_; }
  WireJSON finish() { return std::move(object_); }

 private:
  CodingOptions options_;
  WireJSON object_ = WireJSON::object();
};

// ---- entry points ---------------------------------------------------------------

template <class T>
Result<T, DecodeError> decodeValue(const WireJSON& value, const CodingOptions& options) {
  try {
    T out{};
    wireDecode(value, options, out);
    return out;
  } catch (const DecodeFailure& failure) {
    return failure.error();
  }
}

// Parses strictly, then decodes. A parse error becomes a DecodeError whose path
// is empty and whose message is the parser's description.
template <class T>
Result<T, DecodeError> decodeJson(std::string_view text, const CodingOptions& options) {
  auto parsed = WireJSON::parse(text);
  if (parsed.isError()) return DecodeError{{}, parsed.error().description()};
  return decodeValue<T>(parsed.value(), options);
}

template <class T>
Result<std::string, WriteError> encodeJson(const T& value, const CodingOptions& options,
                                           const WriteOptions& writeOptions) {
  return writeJson(wireEncode(value, options), writeOptions);
}

}  // namespace varnel::base
