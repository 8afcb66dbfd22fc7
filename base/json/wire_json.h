#pragma once
// WireJSON: an untyped JSON value, the only JSON value of the code base.
//
// Six cases: string, number, bool, array, object, null. A number keeps its
// double and, when the text was an integer that fits in 64 bits (or the value was
// built from one), the exact integer beside it, so sizes and offsets never pass
// through a double. Objects keep their members in the order they were read or
// added (first occurrence of a key wins); equality ignores that order.
//
//   auto value = WireJSON::parse(R"({"a":[1,2]})");   // Result<WireJSON, ParseError>
//   const WireJSON* a = value.value()["a"];            // nullptr when absent
//
// Thread safety: a plain value; const access from several threads is safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace varnel::base {

struct WireJSONMember;

class WireJSON {
 public:
  enum class Kind : std::uint8_t { String, Number, Bool, Array, Object, Null };

  using Array = std::vector<WireJSON>;
  using Object = std::vector<WireJSONMember>;

  // A JSON number: the double, and the exact integer when there is one. A
  // parsed integer text (no fraction, no exponent) within int64 has one, so
  // 9007199254740993 keeps its last digit; "-0" has none: it is negative zero
  // (integerValue() still reads it as 0, and the writer gives back "-0").
  struct Number {
    double value = 0;
    std::int64_t exact = 0;
    bool hasExact = false;
  };

  // Where and why a parse stopped: a 0-based byte offset and one of the parser's
  // Korean reasons.
  struct ParseError {
    std::int64_t offset = 0;
    std::string reason;
    // "JSON을 읽지 못했어요 (<offset>바이트, <reason>)"
    std::string description() const;
    bool operator==(const ParseError&) const = default;
  };

  // A field tree: which members of an object to build. A name mapped to no tree
  // keeps that member whole; a name mapped to a tree keeps it, filtered by that
  // tree. Members not named are validated but not built. A tree given to an array
  // applies to each element.
  struct Fields {
    std::map<std::string, std::optional<Fields>, std::less<>> keys;
    Fields() = default;
    explicit Fields(std::map<std::string, std::optional<Fields>, std::less<>> k)
        : keys(std::move(k)) {}
  };

  // Nothing here may build a variant inline (a constructor body, a default
  // argument `{}`, a member initializer): that needs WireJSONMember complete
  // inside this class, which clang enforces. Hence the out-of-line null
  // constructor and the overloads of array() and object().
  WireJSON() = default;      // null
  WireJSON(std::nullptr_t);  // NOLINT: null
  static WireJSON string(std::string text);
  static WireJSON number(double value);
  static WireJSON integer(std::int64_t value);
  static WireJSON boolean(bool value);
  static WireJSON array();
  static WireJSON array(Array elements);
  static WireJSON object();
  static WireJSON object(Object members);

  // Strict parse of UTF-8 bytes (see wire_json_parser.cpp for the rules): the
  // value, or the byte offset and Korean reason of the first fault. With a field
  // tree, members it does not name are validated but not built. Ill-formed
  // UTF-8 inside strings becomes U+FFFD. Pure; never throws; any thread.
  static Result<WireJSON, ParseError> parse(std::string_view bytes);
  static Result<WireJSON, ParseError> parse(std::string_view bytes, const Fields& fields);
  // How a \u escape of an unpaired surrogate reads: a fault (strict JSON), or U+FFFD,
  // as ill-formed UTF-8 is. Text another program writes, where one bad escape must not
  // cost the whole record (transcript lines, hook bodies), takes Replace.
  enum class LoneSurrogates : std::uint8_t { Refuse, Replace };
  static Result<WireJSON, ParseError> parse(std::string_view bytes, const Fields& fields,
                                            LoneSurrogates surrogates);

  Kind kind() const {
    constexpr Kind kinds[] = {Kind::Null,  Kind::String, Kind::Number,
                              Kind::Bool,  Kind::Array,  Kind::Object};
    return kinds[storage_.index()];
  }
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // The member with that key; nullptr when this is not an object or has no such
  // member.
  const WireJSON* operator[](std::string_view key) const;
  WireJSON* find(std::string_view key);

  // The payload when the value is of that case, else nothing.
  const std::string* stringValue() const;
  std::optional<double> numberValue() const;
  // The exact integer: an integer text that fits in 64 bits, or a double that is
  // integral and in range. Nothing for 12.5, for non-numbers, for out of range.
  std::optional<std::int64_t> integerValue() const;
  const Number* numberPayload() const;
  std::optional<bool> boolValue() const;
  const Array* arrayValue() const;
  const Object* objectValue() const;
  Array* mutableArray();
  Object* mutableObject();

  // Object only: sets key to value, replacing an existing member in place or
  // appending a new one. Turns a null into an empty object first.
  void set(std::string key, WireJSON value);
  // Array only: appends. Turns a null into an empty array first.
  void push(WireJSON value);

  // Same case and equal payload; numbers compare as doubles (so -0 == 0), objects
  // by key set, whatever their member order.
  friend bool operator==(const WireJSON& a, const WireJSON& b);

 private:
  // Null is the first alternative, so a default-constructed value is null
  // without a member initializer.
  enum Slot : std::size_t { NullSlot, StringSlot, NumberSlot, BoolSlot, ArraySlot, ObjectSlot };
  std::variant<std::monostate, std::string, Number, bool, Array, Object> storage_;
  friend class WireJSONParser;
};

struct WireJSONMember {
  std::string key;
  WireJSON value;
  bool operator==(const WireJSONMember&) const = default;
};

}  // namespace varnel::base
