// Fuzzes the WireJSON parser and writer.
//
// For every input: a parse with a field tree must fail exactly like the plain
// parse (same offset, same reason) or give the plain result filtered by the
// tree; an accepted value must survive every writer layout (write, re-read,
// compare) and the sorted compact form must be a fixed point.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_utf8.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "fuzz/fuzz_check.h"

using varnel::base::KeyOrder;
using varnel::base::Layout;
using varnel::base::SlashStyle;
using varnel::base::WireJSON;
using varnel::base::WireJSONMember;
using varnel::base::WriteOptions;
using Fields = WireJSON::Fields;

namespace {

// What a parse with the tree must give: the plain result, filtered.
WireJSON filtered(const WireJSON& value, const Fields& tree) {
  // An array does not use up a level of the tree. The same tree applies to each element, so the
  // tree {a} turns [{"a":1,"b":2}] into [{"a":1}].
  if (const WireJSON::Array* elements = value.arrayValue()) {
    WireJSON::Array out;
    for (const WireJSON& element : *elements) out.push_back(filtered(element, tree));
    return WireJSON::array(std::move(out));
  }
  if (const WireJSON::Object* members = value.objectValue()) {
    WireJSON::Object out;
    for (const WireJSONMember& member : *members) {
      // A key missing from the tree drops its member. A key without a subtree keeps its value
      // whole, and one with a subtree filters the value again, so an empty subtree reduces {"x":1}
      // to {}.
      const auto entry = tree.keys.find(member.key);
      if (entry == tree.keys.end()) continue;
      out.push_back({member.key, entry->second ? filtered(member.value, *entry->second)
                                               : member.value});
    }
    return WireJSON::object(std::move(out));
  }
  // Scalars pass whatever the tree says: under {a:{b}} the input {"a":5} keeps its 5.
  return value;
}

void checkInvariants(const WireJSON& value) {
  if (const std::string* text = value.stringValue()) {
    FUZZ_CHECK(varnel::base::validUtf8Prefix(*text) == text->size());
  } else if (const WireJSON::Number* number = value.numberPayload()) {
    FUZZ_CHECK(std::isfinite(number->value));
    // Equality is asked after the cast, so an exact value that a double cannot hold has to match
    // its rounded form.
    if (number->hasExact) FUZZ_CHECK(number->value == static_cast<double>(number->exact));
  } else if (const WireJSON::Array* elements = value.arrayValue()) {
    for (const WireJSON& element : *elements) checkInvariants(element);
  } else if (const WireJSON::Object* members = value.objectValue()) {
    for (const WireJSONMember& member : *members) {
      FUZZ_CHECK(varnel::base::validUtf8Prefix(member.key) == member.key.size());
      // Comparing addresses, not values, is what proves uniqueness: of two members with one key,
      // the lookup could return just one, and the other would fail here.
      FUZZ_CHECK(value[member.key] == &member.value);  // keys are unique
      checkInvariants(member.value);
    }
  }
}

// A plain reading of the table of well-formed UTF-8 sequences, to hold the
// library's vectorised check to.
bool isWellFormedUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned lead = s[i];
    std::size_t length = 1;
    // Bounds for the second byte, narrowed for four leads: E0 and F0 raise the low end to refuse
    // overlong forms, ED lowers the high end to refuse surrogates, F4 to refuse code points past
    // U+10FFFF. So E0 80 80 fails, since 80 is below A0.
    unsigned low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before s[i + 1] is read. A lone C2 as the last byte leaves n - i = 1, less than
    // the length 2.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

const Fields& tree(int which) {
  // Built once, on the first call, and shared by later inputs. The loop in LLVMFuzzerTestOneInput
  // runs over exactly these four indexes, so a new tree needs a higher bound there.
  static const Fields trees[] = {
      Fields(),
      Fields({{"a", std::nullopt}}),
      Fields({{"a", Fields({{"b", std::nullopt}})}, {"type", std::nullopt}}),
      Fields({{"type", std::nullopt},
              {"message", Fields({{"content", std::nullopt}})},
              {"", Fields()}}),
  };
  return trees[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool wellFormed = isWellFormedUtf8(bytes);
  FUZZ_CHECK((varnel::base::validUtf8Prefix(bytes) == size) == wellFormed);
  std::string repaired;
  varnel::base::appendUtf8Repaired(repaired, bytes);
  FUZZ_CHECK(isWellFormedUtf8(repaired));
  // Holds the repair to both directions: well-formed input comes back unchanged, and ill-formed
  // input must come back different.
  FUZZ_CHECK(wellFormed == (repaired == bytes));

  auto plain = WireJSON::parse(bytes);

  for (int which = 0; which < 4; ++which) {
    auto withTree = WireJSON::parse(bytes, tree(which));
    FUZZ_CHECK(withTree.isOk() == plain.isOk());
    if (plain.isError()) {
      FUZZ_CHECK(withTree.error() == plain.error());
    } else {
      FUZZ_CHECK(withTree.value() == filtered(plain.value(), tree(which)));
    }
  }
  if (plain.isError()) {
    // An offset equal to the size is allowed, for an error found at the end of the input.
    FUZZ_CHECK(plain.error().offset >= 0 &&
               plain.error().offset <= static_cast<std::int64_t>(size));
    return 0;
  }

  const WireJSON& value = plain.value();
  checkInvariants(value);
  FUZZ_CHECK(value == value);
  std::string canonical;
  for (KeyOrder order : {KeyOrder::Sorted, KeyOrder::AsWritten}) {
    for (SlashStyle slashes : {SlashStyle::Plain, SlashStyle::Escaped}) {
      for (Layout layout : {Layout::Compact, Layout::Pretty}) {
        const WriteOptions options{.keyOrder = order, .slashes = slashes, .layout = layout};
        auto text = varnel::base::writeJson(value, options);
        FUZZ_CHECK(text.isOk());
        auto back = WireJSON::parse(text.value());
        FUZZ_CHECK(back.isOk());
        // This must hold for Sorted too, where the text may list the members in another order than
        // the input did.
        FUZZ_CHECK(back.value() == value);
        if (order == KeyOrder::Sorted && slashes == SlashStyle::Plain &&
            layout == Layout::Compact) {
          canonical = text.value();
          auto again = varnel::base::writeJson(back.value(), options);
          FUZZ_CHECK(again.isOk() && again.value() == canonical);
        }
      }
    }
  }
  return 0;
}
