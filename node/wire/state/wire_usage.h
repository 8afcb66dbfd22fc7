#pragma once
// WireUsage: how much of the agent's usage allowance is spent, as the node read it
// from the agent (live rate limits and the usage report), copied field for field:
// the current session window, the week, and the week per model. It rides only in
// the node state's `usage`; the node leaves that out rather than send an empty
// reading.
//
//   WireUsage usage{.week = WireLimit{.usedPercent = 40}};
//   encodeWire(usage)  // {"models":[],"week":{"usedPercent":40}}
//
// Percentages are whole numbers (reading 12.5 fails); the record neither clamps nor
// checks them. Equality compares every field, models in order.
//
// Thread safety: plain values; the coding functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"

namespace varnel::wire {

// One usage window.
struct WireLimit {
  std::int64_t usedPercent = 0;
  std::optional<base::Date> resetsAt{};  // absent when the agent did not say
  bool operator==(const WireLimit&) const = default;
};

struct WireUsage {
  // One model's own seven-day window, as the usage report names the model.
  struct Model {
    std::string name{};
    WireLimit limit{};
    bool operator==(const Model&) const = default;
  };

  std::optional<WireLimit> session{};  // the five-hour window
  std::optional<WireLimit> week{};     // the seven-day window over all models
  std::vector<Model> models{};         // in the order of the usage report
  // When the figures were read: the reading behind `session`, else `week`, else the
  // usage report.
  std::optional<base::Date> checkedAt{};
  bool operator==(const WireUsage&) const = default;
};

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireLimit& out);
base::WireJSON wireEncode(const WireLimit& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireUsage::Model& out);
base::WireJSON wireEncode(const WireUsage::Model& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireUsage& out);
base::WireJSON wireEncode(const WireUsage& value, const base::CodingOptions& options);

}  // namespace varnel::wire
