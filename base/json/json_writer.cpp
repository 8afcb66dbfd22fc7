#include "base/json/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/json/json_utf8.h"

namespace varnel::base {
namespace {

// Bytes that a JSON string cannot hold as they are, plus the slash when it is to
// be escaped. Bytes 0x80 and above are written as they are (the text is made
// well-formed UTF-8 first).
struct EscapeTable {
  bool plain[256];
  explicit constexpr EscapeTable(bool escapeSlash) : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    if (escapeSlash) plain[int{'/'}] = false;
  }
};
constexpr EscapeTable kPlainSlash(false);
constexpr EscapeTable kEscapedSlash(true);

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options)
      : out_(out),
        options_(options),
        escapes_(options.slashes == SlashStyle::Escaped ? kEscapedSlash : kPlainSlash) {}

  // Writes value; on failure returns false with error_ set.
  bool write(const WireJSON& value, int level) {
    switch (value.kind()) {
      case WireJSON::Kind::String:
        writeString(*value.stringValue());
        return true;
      case WireJSON::Kind::Number:
        return writeNumber(*value.numberPayload());
      case WireJSON::Kind::Bool:
        out_ += *value.boolValue() ? "true" : "false";
        return true;
      case WireJSON::Kind::Null:
        out_ += "null";
        return true;
      case WireJSON::Kind::Array:
        return writeArray(*value.arrayValue(), level);
      case WireJSON::Kind::Object:
        return writeObject(*value.objectValue(), level);
    }
    return true;
  }

  WriteError takeError() { return std::move(error_); }

 private:
  bool pretty() const { return options_.layout == Layout::Pretty; }

  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool writeArray(const WireJSON::Array& elements, int level) {
    if (elements.empty()) {
      out_ += "[]";
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const WireJSON& element : elements) {
      if (!first) out_.push_back(',');
      first = false;
      if (pretty()) newline(level + 1);
      if (!write(element, level + 1)) return false;
    }
    if (pretty()) newline(level);
    out_.push_back(']');
    return true;
  }

  bool writeObject(const WireJSON::Object& members, int level) {
    if (members.empty()) {
      out_ += "{}";
      return true;
    }
    // The order of this object's members lives on order_ in [base, base + n);
    // nested objects push theirs above it, so it is read by index.
    const std::size_t base = order_.size();
    for (const WireJSONMember& member : members) order_.push_back(&member);
    if (options_.keyOrder == KeyOrder::Sorted) sortByKey(base);
    out_.push_back('{');
    for (std::size_t i = base; i < base + members.size(); ++i) {
      if (i != base) out_.push_back(',');
      if (pretty()) newline(level + 1);
      const WireJSONMember& member = *order_[i];
      writeString(member.key);
      out_ += pretty() ? ": " : ":";
      if (!write(member.value, level + 1)) return false;
    }
    order_.resize(base);
    if (pretty()) newline(level);
    out_.push_back('}');
    return true;
  }

  // Stable, so that of two members with the same key (possible in a built
  // object) the first stays first, as a reader that keeps the first expects.
  void sortByKey(std::size_t base) {
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto byKey = [](const WireJSONMember* a, const WireJSONMember* b) {
      return a->key < b->key;  // char_traits<char> compares as unsigned bytes
    };
    if (order_.end() - first <= 16) {
      for (auto i = first + 1; i < order_.end(); ++i) {
        const WireJSONMember* moving = *i;
        auto j = i;
        for (; j > first && byKey(moving, *(j - 1)); --j) *j = *(j - 1);
        *j = moving;
      }
    } else {
      std::stable_sort(first, order_.end(), byKey);
    }
  }

  void writeString(const std::string& text) {
    if (validUtf8Prefix(text) == text.size()) {
      writeValidString(text);
    } else {
      std::string repaired;
      appendUtf8Repaired(repaired, text);
      writeValidString(repaired);
    }
  }

  void writeValidString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.reserve(out_.size() + text.size() + 2);
    out_.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* run = p;
      while (p < end && escapes_.plain[static_cast<unsigned char>(*p)]) ++p;
      out_.append(run, p);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p++);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          out_ += "\\/";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default: {
          const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, 6);
        }
      }
    }
    out_.push_back('"');
  }

  bool writeNumber(const WireJSON::Number& number) {
    char buffer[32];
    std::to_chars_result written;
    if (number.hasExact) {
      written = std::to_chars(buffer, buffer + sizeof buffer, number.exact);
    } else {
      const double value = number.value;
      if (std::isnan(value)) {
        error_.message = "NaN cannot be written as JSON";
        return false;
      }
      if (std::isinf(value)) {
        error_.message = "Infinity cannot be written as JSON";
        return false;
      }
      // Integral values below 2^63 are written with all their digits, never in
      // exponent form, so readers that want an integer get one. Negative zero
      // keeps its sign ("-0" reads back as negative zero).
      constexpr double kLimit = 9223372036854775808.0;
      if (std::trunc(value) == value && value > -kLimit && value < kLimit) {
        if (value == 0 && std::signbit(value)) {
          out_ += "-0";
          return true;
        }
        written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
      } else {
        written = std::to_chars(buffer, buffer + sizeof buffer, value);
      }
    }
    out_.append(buffer, written.ptr);
    return true;
  }

  std::string& out_;
  const WriteOptions& options_;
  const EscapeTable& escapes_;
  std::vector<const WireJSONMember*> order_;
  WriteError error_;
};

}  // namespace

Result<std::string, WriteError> writeJson(const WireJSON& value, const WriteOptions& options) {
  std::string out;
  Writer writer(out, options);
  if (!writer.write(value, 0)) return writer.takeError();
  return out;
}

Result<void, WriteError> appendJson(std::string& out, const WireJSON& value,
                                    const WriteOptions& options) {
  Writer writer(out, options);
  if (!writer.write(value, 0)) return writer.takeError();
  return {};
}

}  // namespace varnel::base
