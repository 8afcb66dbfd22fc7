#pragma once
// WireFeedback: a user's feedback as a client hands it to the node in
// "feedback.send". The node forwards it (without `request`) to the hosted service
// and answers "feedbackResult", echoing `request`. Plain data: no limits, no
// checks; texts pass through unchanged.
//
// Thread safety: a plain value; safe to share read-only between threads.

#include <optional>
#include <string>

#include "base/json/coding.h"

namespace varnel::wire {

struct WireFeedback {
  std::string request{};   // the client's id for this sending, echoed in the answer
  std::string kind{};      // as the client names it
  std::string body{};      // the user's text
  std::string platform{};  // the client's platform, as the client names it
  std::optional<std::string> appVersion{};
  std::optional<std::string> os{};

  bool operator==(const WireFeedback&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireFeedback&);
base::WireJSON wireEncode(const WireFeedback&, const base::CodingOptions&);

}  // namespace varnel::wire
