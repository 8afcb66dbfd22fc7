#pragma once
// The JSON writer: turns a WireJSON into text with the options a caller needs.
//
//   auto text = writeJson(value, {.keyOrder = KeyOrder::Sorted});   // the wire form
//
// Numbers integral in value are written without a fraction ("5", not "5.0"); an
// exact integer is written from its digits, an integral double below 2^63 with
// all its digits (negative zero as "-0"), other doubles in the shortest form
// that reads back to the same double ("0.1", "1e+300"). NaN and infinities
// cannot be written: the call fails with WriteError.
//
// Strings: quotation mark, backslash and control characters are escaped (\n,
// \t, ..., others as \u00XX), the slash only with SlashStyle::Escaped; other
// bytes are written as they are, except that ill-formed UTF-8 (which only a
// built value can hold) is written as U+FFFD, so the output is always UTF-8.
//
// Thread safety: pure functions; safe from any thread.

#include <string>

#include "base/json/wire_json.h"
#include "base/result.h"

namespace varnel::base {

enum class KeyOrder { Sorted, AsWritten };   // sorted: by UTF-8 byte order
enum class SlashStyle { Plain, Escaped };    // escaped writes "\/"
enum class Layout { Compact, Pretty };       // pretty: two-space indent, one member a line

struct WriteOptions {
  KeyOrder keyOrder = KeyOrder::Sorted;
  SlashStyle slashes = SlashStyle::Plain;
  Layout layout = Layout::Compact;
};

struct WriteError {
  std::string message;  // e.g. "NaN cannot be written as JSON"
  bool operator==(const WriteError&) const = default;
};

Result<std::string, WriteError> writeJson(const WireJSON& value, const WriteOptions& options = {});
// Appends to out; on failure out holds a partial text the caller must discard.
Result<void, WriteError> appendJson(std::string& out, const WireJSON& value,
                                    const WriteOptions& options = {});

}  // namespace varnel::base
