#include "node/wire/state/wire_feedback.h"

#include "base/json/record_coding.h"

namespace varnel::wire {

using base::maybe;
using base::need;

namespace {

const auto kFeedbackFields = base::recordFields<WireFeedback>(
    need("request", &WireFeedback::request), need("kind", &WireFeedback::kind),
    need("body", &WireFeedback::body), need("platform", &WireFeedback::platform),
    maybe("appVersion", &WireFeedback::appVersion), maybe("os", &WireFeedback::os));

}  // namespace

std::string WireFeedback::sentLogLine(bool accepted,
                                      const std::optional<std::string>& failureCode) {
  std::string line(kSentLog);
  line += accepted ? std::string("ok") : failureCode.value_or("failed");
  return line;
}

void wireDecode(const base::WireJSON& v, const base::CodingOptions& o, WireFeedback& out) {
  kFeedbackFields.decode(v, o, out);
}
base::WireJSON wireEncode(const WireFeedback& r, const base::CodingOptions& o) {
  return kFeedbackFields.encode(r, o);
}

}  // namespace varnel::wire
