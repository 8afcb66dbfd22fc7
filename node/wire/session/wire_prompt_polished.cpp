/*
 * Gives the polish answer its JSON form through one field table used in both directions. Only
 * `request` is required, and the table does not enforce a single outcome: a record with both
 * `text` and `failure`, or with neither, still decodes.
 */
#include "node/wire/session/wire_prompt_polished.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::CodingOptions;
using base::maybe;
using base::need;
using base::recordFields;
using base::WireJSON;

namespace {
const auto kPolishedFields = recordFields<WirePromptPolished>(
    need("request", &WirePromptPolished::request), maybe("text", &WirePromptPolished::text),
    maybe("failure", &WirePromptPolished::failure));
}  // namespace

void wireDecode(const WireJSON& value, const CodingOptions& options, WirePromptPolished& out) {
  kPolishedFields.decode(value, options, out);
}
WireJSON wireEncode(const WirePromptPolished& value, const CodingOptions& options) {
  return kPolishedFields.encode(value, options);
}

}  // namespace varnel::wire
