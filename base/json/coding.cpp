/*
 * Converts the built-in types to and from WireJSON and builds the paths that say where decoding
 * failed. The scalar decoders check the JSON kind first and write the target last, so a throw
 * leaves it unchanged. A failure starts with an empty path; each enclosing decoder that catches it
 * puts its own key or index in front and rethrows, so the path grows from the innermost step
 * outwards. Dates are the one type here whose form depends on CodingOptions, and they round-trip
 * only when both directions use the same form.
 */
#include "base/json/coding.h"

#include <cmath>
#include <limits>

namespace varnel::base {

std::string DecodeError::description() const {
  // An empty path means the outermost value itself failed, or the text did not parse.
  if (path.empty()) return message;
  return path + ": " + message;
}

// For a bad "size" in the second element of "items", the path grows from "size" to "[1].size" and
// then to "items[1].size".
void DecodeFailure::prependKey(std::string_view key) {
  std::string& path = error_.path;
  if (path.empty() || path.front() == '[') {
    path.insert(0, key);
  } else {
    // Both inserts go to position 0, so the dot goes in before the key: "id" becomes ".id", then
    // "hello.id".
    path.insert(0, ".");
    path.insert(0, key);
  }
}

void DecodeFailure::prependIndex(std::size_t index) {
  std::string step = "[" + std::to_string(index) + "]";
  // The dot is needed only before a key; nested arrays give "[2][0]" without one.
  if (!error_.path.empty() && error_.path.front() != '[') step += ".";
  error_.path.insert(0, step);
}

void throwDecodeFailure(std::string_view message) { throw DecodeFailure(std::string(message)); }

// ---- built-in types --------------------------------------------------------

void wireDecode(const WireJSON& value, const CodingOptions&, bool& out) {
  const std::optional<bool> b = value.boolValue();
  if (!b) throwDecodeFailure(decode_messages::kWrongKind);
  out = *b;
}

void wireDecode(const WireJSON& value, const CodingOptions&, std::int64_t& out) {
  const std::optional<std::int64_t> n = value.integerValue();
  if (!n) throwDecodeFailure(decode_messages::kWrongKind);
  out = *n;
}

void wireDecode(const WireJSON& value, const CodingOptions&, int& out) {
  const std::optional<std::int64_t> n = value.integerValue();
  // The range is checked in 64 bits before narrowing: with a 32-bit int, 2147483648 fails here
  // instead of wrapping to a negative number.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    throwDecodeFailure(decode_messages::kWrongKind);
  }
  out = static_cast<int>(*n);
}

void wireDecode(const WireJSON& value, const CodingOptions&, double& out) {
  const std::optional<double> n = value.numberValue();
  if (!n) throwDecodeFailure(decode_messages::kWrongKind);
  out = *n;
}

void wireDecode(const WireJSON& value, const CodingOptions&, std::string& out) {
  const std::string* text = value.stringValue();
  if (!text) throwDecodeFailure(decode_messages::kWrongKind);
  out = *text;
}

void wireDecode(const WireJSON& value, const CodingOptions&, Uuid& out) {
  const std::string* text = value.stringValue();
  if (!text) throwDecodeFailure(decode_messages::kWrongKind);
  const std::optional<Uuid> id = Uuid::parse(*text);
  // A string that does not parse gets its own message, so logs tell it from a value that is not a
  // string.
  if (!id) throwDecodeFailure("not a UUID");
  out = *id;
}

void wireDecode(const WireJSON& value, const CodingOptions& options, Date& out) {
  // The form decides which JSON kind is accepted: a number for the first two, a string for ISO
  // 8601. A number under Iso8601 fails rather than being guessed at.
  switch (options.dateForm) {
    case DateForm::Milliseconds1970: {
      const std::optional<double> n = value.numberValue();
      if (!n) throwDecodeFailure(decode_messages::kWrongKind);
      out = Date::fromMilliseconds(*n);
      return;
    }
    case DateForm::Seconds2001: {
      const std::optional<double> n = value.numberValue();
      if (!n) throwDecodeFailure(decode_messages::kWrongKind);
      out = Date::fromSecondsSince2001(*n);
      return;
    }
    case DateForm::Iso8601: {
      const std::string* text = value.stringValue();
      if (!text) throwDecodeFailure(decode_messages::kWrongKind);
      const std::optional<Date> date = Date::parseIso8601(*text);
      if (!date) throwDecodeFailure("not an ISO 8601 date");
      out = *date;
      return;
    }
  }
}

void wireDecode(const WireJSON& value, const CodingOptions&, WireJSON& out) { out = value; }

WireJSON wireEncode(bool value, const CodingOptions&) { return WireJSON::boolean(value); }
WireJSON wireEncode(std::int64_t value, const CodingOptions&) { return WireJSON::integer(value); }
WireJSON wireEncode(int value, const CodingOptions&) { return WireJSON::integer(value); }
WireJSON wireEncode(double value, const CodingOptions&) { return WireJSON::number(value); }
WireJSON wireEncode(const std::string& value, const CodingOptions&) {
  return WireJSON::string(value);
}
WireJSON wireEncode(const Uuid& value, const CodingOptions&) {
  return WireJSON::string(value.text());
}

WireJSON wireEncode(const Date& value, const CodingOptions& options) {
  switch (options.dateForm) {
    case DateForm::Milliseconds1970:
      return WireJSON::number(value.milliseconds());
    case DateForm::Seconds2001:
      return WireJSON::number(value.secondsSince2001());
    case DateForm::Iso8601:
      return WireJSON::string(value.iso8601());
  }
  // Reached only when dateForm holds none of the listed values.
  return WireJSON();
}

WireJSON wireEncode(const WireJSON& value, const CodingOptions&) { return value; }

// ---- ObjectReader / ObjectWriter ----------------------------------------------

ObjectReader::ObjectReader(const WireJSON& object, const CodingOptions& options)
    : object_(object), options_(options) {
  if (!object.isObject()) throwDecodeFailure(decode_messages::kWrongKind);
}

const WireJSON* ObjectReader::member(std::string_view key) const {
  const WireJSON* value = object_[key];
  // Null and absent become the same here, which is why need reports a null member as missing while
  // maybe and lenient give nothing.
  if (!value || value->isNull()) return nullptr;
  return value;
}

void ObjectReader::failAt(std::string_view key, std::string_view message) {
  // No decoder has run for a missing member, so no handler will add the key; it has to be put into
  // the path here.
  DecodeFailure failure{std::string(message)};
  failure.prependKey(key);
  throw failure;
}

ObjectWriter& ObjectWriter::putJSON(std::string_view key, WireJSON value) {
  object_.set(std::string(key), std::move(value));
  return *this;
}

ObjectWriter& ObjectWriter::merge(const WireJSON& object) {
  // A value that is not an object adds nothing and raises no error.
  if (const WireJSON::Object* members = object.objectValue()) {
    for (const WireJSONMember& m : *members) object_.set(m.key, m.value);
  }
  return *this;
}

}  // namespace varnel::base
