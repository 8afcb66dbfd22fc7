#pragma once
// ScreenStartConfig: the capture and encoding parameters viewers ask for in their "start"
// messages, merged key by key (only known keys, whole numbers within fixed ranges, a known
// quality), and the helper's "start" command line made from them.
//
//   ScreenStartConfig config;
//   bool changed = config.merge(message);   // {"t":"start","fps":30,...}
//   helper.send(config.line());             // {"fps":30,"t":"start"}
//
// Nothing resets it: each viewer inherits what the viewers before it set.
//
// Threading contract: a value; guarded by its owner.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/wire_json.h"

namespace varnel::kit {

struct ScreenStartConfig {
  std::map<std::string, std::int64_t> values;
  std::optional<std::string> quality;

  struct Range {
    std::int64_t least;
    std::int64_t greatest;
  };
  static const std::map<std::string, Range>& limits();
  static bool isQuality(const std::string& text);

  // Takes the usable keys of a viewer's message; true when `values` or `quality` changed.
  bool merge(const base::WireJSON& message);
  // The "start" command line (compact JSON, keys sorted).
  std::string line() const;
  // A whole number, or nothing (fractions, strings, magnitudes of 1e9 and above as doubles).
  static std::optional<std::int64_t> integer(const base::WireJSON& value);

  bool operator==(const ScreenStartConfig&) const = default;
};

// Compact JSON with sorted keys; "{}" when the value cannot be written.
std::string screenLine(const base::WireJSON& object);

}  // namespace varnel::kit
