/*
 * Maps the copy request and the copy report to and from JSON and decides when a report is
 * finished. Each record's decode and encode share one field table. The items of a report are the
 * pull items from wire_attachment.h, and their rule for being final comes from there.
 */
#include "node/wire/files/wire_copy.h"

#include <algorithm>

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::WireJSON;

bool WireCopyProgress::isFinished() const {
  // Presence alone is tested, before the items, because an error ends the copy even while an item
  // is still Copying.
  if (error) return true;
  // Without the check for items, all_of would be true for an empty list and a report that has just
  // begun would count as finished.
  return !items.empty() && std::all_of(items.begin(), items.end(),
                                       [](const WireAttachPull::Item& i) { return i.isFinal(); });
}

namespace {

const auto kStartFields = base::recordFields<WireCopyStart>(
    need("copy", &WireCopyStart::copy), need("source", &WireCopyStart::source),
    need("paths", &WireCopyStart::paths), need("folders", &WireCopyStart::folders),
    maybe("to", &WireCopyStart::to), need("sourceName", &WireCopyStart::sourceName),
    maybe("includeAll", &WireCopyStart::includeAll),
    need("callerMachineName", &WireCopyStart::callerMachineName));

const auto kProgressFields = base::recordFields<WireCopyProgress>(
    need("copy", &WireCopyProgress::copy), maybe("folder", &WireCopyProgress::folder),
    need("items", &WireCopyProgress::items), maybe("error", &WireCopyProgress::error));

}  // namespace

void wireDecode(const WireJSON& v, const CodingOptions& o, WireCopyStart& out) {
  kStartFields.decode(v, o, out);
}
WireJSON wireEncode(const WireCopyStart& r, const CodingOptions& o) {
  return kStartFields.encode(r, o);
}
void wireDecode(const WireJSON& v, const CodingOptions& o, WireCopyProgress& out) {
  kProgressFields.decode(v, o, out);
}
WireJSON wireEncode(const WireCopyProgress& r, const CodingOptions& o) {
  return kProgressFields.encode(r, o);
}

}  // namespace varnel::wire
