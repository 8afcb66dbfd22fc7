/*
 * Builds, reads, edits and compares the variant that holds a JSON value. The factories start from
 * null and emplace the wanted slot by index, while the readers go through std::get_if, so asking
 * for the wrong kind yields nullptr or an empty optional. Object lookup scans a plain member
 * vector from the front, and set and equality depend on that same member list. Unlike the readers,
 * set and push throw std::bad_variant_access on a value that is neither null nor their own
 * container.
 */
#include "base/json/wire_json.h"

#include <cmath>
#include <limits>

namespace varnel::base {

std::string WireJSON::ParseError::description() const {
  return "JSON을 읽지 못했어요 (" + std::to_string(offset) + "바이트, " + reason + ")";
}

WireJSON::WireJSON(std::nullptr_t) {}

WireJSON WireJSON::string(std::string text) {
  WireJSON v;
  v.storage_.emplace<StringSlot>(std::move(text));
  return v;
}

WireJSON WireJSON::number(double value) {
  WireJSON v;
  // No exact integer is recorded even for a whole value such as 3.0; integerValue derives 3 from
  // the double instead.
  v.storage_.emplace<NumberSlot>(Number{value, 0, false});
  return v;
}

WireJSON WireJSON::integer(std::int64_t value) {
  WireJSON v;
  // The cast may round above 2^53: 9007199254740993 becomes 9007199254740992 as a double, and only
  // the exact field keeps the last digit.
  v.storage_.emplace<NumberSlot>(Number{static_cast<double>(value), value, true});
  return v;
}

WireJSON WireJSON::boolean(bool value) {
  WireJSON v;
  v.storage_.emplace<BoolSlot>(value);
  return v;
}

WireJSON WireJSON::array() {
  WireJSON v;
  v.storage_.emplace<ArraySlot>();
  return v;
}

WireJSON WireJSON::object() {
  WireJSON v;
  v.storage_.emplace<ObjectSlot>();
  return v;
}

WireJSON WireJSON::array(Array elements) {
  WireJSON v;
  v.storage_.emplace<ArraySlot>(std::move(elements));
  return v;
}

WireJSON WireJSON::object(Object members) {
  WireJSON v;
  v.storage_.emplace<ObjectSlot>(std::move(members));
  return v;
}

const WireJSON* WireJSON::operator[](std::string_view key) const {
  const Object* members = std::get_if<ObjectSlot>(&storage_);
  if (!members) return nullptr;
  for (const WireJSONMember& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

WireJSON* WireJSON::find(std::string_view key) {
  // The const was added by the cast to reach the const lookup, and this object is non-const here,
  // so removing it again is legal.
  return const_cast<WireJSON*>(static_cast<const WireJSON&>(*this)[key]);
}

const std::string* WireJSON::stringValue() const { return std::get_if<StringSlot>(&storage_); }

std::optional<double> WireJSON::numberValue() const {
  if (const Number* n = std::get_if<NumberSlot>(&storage_)) return n->value;
  return std::nullopt;
}

std::optional<std::int64_t> WireJSON::integerValue() const {
  const Number* n = std::get_if<NumberSlot>(&storage_);
  if (!n) return std::nullopt;
  if (n->hasExact) return n->exact;
  const double d = n->value;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Casting a double outside the int64 range is undefined behaviour, so every bad case must leave
  // here. Infinity needs its own test because it equals its own trunc; 12.5 fails since trunc
  // gives 12, and -2^63 itself passes.
  if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

const WireJSON::Number* WireJSON::numberPayload() const { return std::get_if<NumberSlot>(&storage_); }

std::optional<bool> WireJSON::boolValue() const {
  // This tests the pointer, not the bool, so a stored false returns an optional holding false.
  if (const bool* b = std::get_if<BoolSlot>(&storage_)) return *b;
  return std::nullopt;
}

const WireJSON::Array* WireJSON::arrayValue() const { return std::get_if<ArraySlot>(&storage_); }
const WireJSON::Object* WireJSON::objectValue() const { return std::get_if<ObjectSlot>(&storage_); }
WireJSON::Array* WireJSON::mutableArray() { return std::get_if<ArraySlot>(&storage_); }
WireJSON::Object* WireJSON::mutableObject() { return std::get_if<ObjectSlot>(&storage_); }

void WireJSON::set(std::string key, WireJSON value) {
  if (isNull()) storage_.emplace<ObjectSlot>();
  Object& members = std::get<ObjectSlot>(storage_);
  for (WireJSONMember& m : members) {
    if (m.key == key) {
      // Only the value changes, so the member keeps its place in the written order.
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(WireJSONMember{std::move(key), std::move(value)});
}

void WireJSON::push(WireJSON value) {
  if (isNull()) storage_.emplace<ArraySlot>();
  std::get<ArraySlot>(storage_).push_back(std::move(value));
}

bool operator==(const WireJSON& a, const WireJSON& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case WireJSON::Kind::String:
      return *a.stringValue() == *b.stringValue();
    case WireJSON::Kind::Number:
      // Exact integers play no part, so two that round to the same double compare equal, and a NaN
      // differs even from itself.
      return a.numberPayload()->value == b.numberPayload()->value;
    case WireJSON::Kind::Bool:
      return *a.boolValue() == *b.boolValue();
    case WireJSON::Kind::Array:
      return *a.arrayValue() == *b.arrayValue();
    case WireJSON::Kind::Object: {
      const auto& x = *a.objectValue();
      const auto& y = *b.objectValue();
      // With distinct keys on each side, equal sizes let the one-way search below suffice: if each
      // member of x is found in b, b has none left over.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const WireJSONMember& m = x[i];
        // Members usually sit in the same order on both sides; look there first.
        const WireJSON* other = y[i].key == m.key ? &y[i].value : b[m.key];
        if (!other || !(*other == m.value)) return false;
      }
      return true;
    }
    case WireJSON::Kind::Null:
      return true;
  }
  return false;
}

}  // namespace varnel::base
