/*
 * Turns the two records into JSON and back through one field table each, so reading and writing
 * share the same key names. The decode and encode overloads only hand their arguments to the table
 * of their type.
 */
#include "node/wire/files/wire_file_entry.h"

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;

// `maybe` goes with the optional members: an empty `size` is left out of the JSON, while a size of
// 0 is written as 0.
const auto kEntryFields = base::recordFields<WireFileEntry>(
    need("name", &WireFileEntry::name), need("path", &WireFileEntry::path),
    need("isDirectory", &WireFileEntry::isDirectory), maybe("size", &WireFileEntry::size),
    maybe("modifiedAt", &WireFileEntry::modifiedAt));

const auto kSuggestionFields = base::recordFields<WireSuggestion>(
    need("name", &WireSuggestion::name), need("detail", &WireSuggestion::detail),
    need("isBuiltin", &WireSuggestion::isBuiltin));

}  // namespace

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireFileEntry& out) {
  kEntryFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireFileEntry& value, const base::CodingOptions& options) {
  return kEntryFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireSuggestion& out) {
  kSuggestionFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireSuggestion& value, const base::CodingOptions& options) {
  return kSuggestionFields.encode(value, options);
}

}  // namespace varnel::wire
