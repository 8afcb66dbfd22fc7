#pragma once
// WireControlReport: what the network helper's `check-control --json` found out
// about whether this PC can serve as the control PC of the device network (reached
// from the internet through its public address), and WireControlCheck: the state of
// that check as the node keeps it and sends it to the owner's clients in
// "controlCheck".
//
// The report's keys are written by the helper and read here; only `verdict` is
// compared by the node ("needsConfirmation" decides `keeping`). The Korean texts of
// reasons, advice, steps and errors are the helper's and are carried unchanged.
//
// Reading is strict: a required key missing or null, or any key of the wrong JSON
// type, fails the whole report (nothing is read leniently); optional keys may be
// absent or null; unknown keys are ignored. Writing leaves absent optionals out.
//
// Thread safety: plain values; the coding functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"

namespace varnel::wire {

struct WireControlReport {
  // A router port mapping attempt.
  struct Mapping {
    std::optional<std::string> method{};  // "upnp" or "natpmp"
    bool ok = false;
    std::optional<std::string> externalIP{};
    std::optional<std::int64_t> externalPort{};
    std::optional<std::string> error{};
    bool operator==(const Mapping&) const = default;
  };

  // The attempt to reach the check's own test server through the public address.
  struct SelfConnect {
    bool tried = false;
    bool ok = false;
    std::optional<std::string> error{};
    bool operator==(const SelfConnect&) const = default;
  };

  // "available", "unavailable" or "needsConfirmation" (see the Verdict constants).
  std::string verdict{};
  std::vector<std::string> reasons{};
  std::optional<std::vector<std::string>> advice{};
  std::optional<std::string> publicIPv4{};
  std::optional<std::vector<std::string>> localIPv4s{};
  std::optional<std::string> gateway{};
  bool mappingVariesByDestination = false;
  Mapping tcp{};
  Mapping udp{};
  SelfConnect selfConnect{};
  // Only with "needsConfirmation": "http://<public IPv4>:<port>/varnel-probe".
  std::optional<std::string> probeURL{};
  std::optional<std::int64_t> localTCPPort{};  // 0 when the test server could not listen
  std::optional<std::vector<std::string>> steps{};

  bool operator==(const WireControlReport&) const = default;
};

namespace ControlVerdict {
inline constexpr std::string_view available = "available";
inline constexpr std::string_view unavailable = "unavailable";
inline constexpr std::string_view needsConfirmation = "needsConfirmation";
}  // namespace ControlVerdict

struct WireControlCheck {
  bool running = false;
  // The check ended with "needsConfirmation" and the helper still keeps the probe
  // address open.
  bool keeping = false;
  // The last report received; kept while a later check runs or fails.
  std::optional<WireControlReport> report{};
  // The Korean text of the last failure; absent after a readable report.
  std::optional<std::string> error{};

  bool operator==(const WireControlCheck&) const = default;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlReport::Mapping& out);
base::WireJSON wireEncode(const WireControlReport::Mapping& value,
                          const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlReport::SelfConnect& out);
base::WireJSON wireEncode(const WireControlReport::SelfConnect& value,
                          const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlReport& out);
base::WireJSON wireEncode(const WireControlReport& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireControlCheck& out);
base::WireJSON wireEncode(const WireControlCheck& value, const base::CodingOptions& options);

}  // namespace varnel::wire
