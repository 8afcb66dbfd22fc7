#pragma once
// RelayCertificate: what the node reads of the hosted service's certificate for browser
// access through the relay (the device connection hands one out; the device network keeps
// it as relay.cert). The signature is the relay's business; the node reads the payload only.
//
//   RelayCertificate::payload(certificate)->key;   // the relay key it is for
//
// Thread safety: pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::kit {

// A relay certificate: its payload in URL-safe Base64 (padding optional) as JSON, ".", and
// the hosted service's signature, which the node does not examine.
namespace RelayCertificate {
inline constexpr std::size_t kLongest = 4096;
struct Payload {
  std::string typ;  // "node" for a PC
  std::string key;  // the relay key the certificate is for
  std::optional<std::string> sub, node;
  bool operator==(const Payload&) const = default;
};
// Nothing for a text longer than kLongest, not of two parts, or whose first part is no
// Base64 of a JSON object with `typ` and `key`.
std::optional<Payload> payload(std::string_view certificate);
}  // namespace RelayCertificate

}  // namespace varnel::kit
