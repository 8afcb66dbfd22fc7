#pragma once
// WireFeedback: a user's feedback as a client hands it to the node in
// "feedback.send". The node forwards it (without `request`) to the hosted service
// and answers "feedbackResult", echoing `request`. Plain data: no limits, no
// checks; texts pass through unchanged.
//
// Thread safety: a plain value; safe to share read-only between threads.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding.h"

namespace varnel::wire {

struct WireFeedback {
  std::string request{};   // the client's id for this sending, echoed in the answer
  std::string kind{};      // as the client names it
  std::string body{};      // the user's text
  std::string platform{};  // the client's platform, as the client names it
  std::optional<std::string> appVersion{};
  std::optional<std::string> os{};

  // The node's log line once the hosted service has answered a forwarded feedback:
  // "의견을 보냈어요: " and "ok" when it was accepted, else the service's failure
  // code, or "failed" when the failure has no code.
  static constexpr std::string_view kSentLog = "의견을 보냈어요: ";
  static std::string sentLogLine(bool accepted, const std::optional<std::string>& failureCode);

  bool operator==(const WireFeedback&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireFeedback&);
base::WireJSON wireEncode(const WireFeedback&, const base::CodingOptions&);

}  // namespace varnel::wire
