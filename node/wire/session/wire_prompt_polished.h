#pragma once
// WirePromptPolished: the node's answer to one client's request to polish a dictated
// prompt. The server message "promptPolished" carries these members beside "type", and
// only to the client that asked, while that request is still its pending one.
//
// A record the node sends holds exactly one of `text` (success: the polished prompt) and
// `failure` (one of the Failure codes).
//
//   WirePromptPolished{.request = "q1", .failure = std::string(
//       WirePromptPolished::Failure::timeout)}   // {"failure":"timeout","request":"q1"}
//
// Thread safety: a plain value; the coding functions are pure and safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding.h"

namespace varnel::wire {

struct WirePromptPolished {
  // Why a polish gave no text.
  struct Failure {
    // No workspace for the session, an empty or over-long transcript, a run that did not
    // start, a non-zero exit status or an unreadable answer.
    static constexpr std::string_view failed = "failed";
    // The run reached the time limit.
    static constexpr std::string_view timeout = "timeout";
    // The cleaned text failed the acceptance test.
    static constexpr std::string_view rejected = "rejected";
    // The node has no usable agent program.
    static constexpr std::string_view unavailable = "unavailable";
  };

  std::string request{};                 // the client's request text, copied unchanged
  std::optional<std::string> text{};     // success: the polished prompt
  std::optional<std::string> failure{};  // failure: one of Failure

  bool operator==(const WirePromptPolished&) const = default;
};
// "request" is a required string; "text" and "failure" optional strings.
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WirePromptPolished& out);
base::WireJSON wireEncode(const WirePromptPolished& value, const base::CodingOptions& options);

}  // namespace varnel::wire
