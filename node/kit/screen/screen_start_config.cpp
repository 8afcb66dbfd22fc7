#include "node/kit/screen/screen_start_config.h"

#include <cmath>

#include "base/json/json_writer.h"

namespace varnel::kit {

const std::map<std::string, ScreenStartConfig::Range>& ScreenStartConfig::limits() {
  static const std::map<std::string, Range> table{
      {"monitor", {-1, 63}}, {"maxWidth", {0, 16384}}, {"kbps", {100, 200000}}, {"fps", {1, 240}}};
  return table;
}

bool ScreenStartConfig::isQuality(const std::string& text) {
  return text == "auto" || text == "sharp" || text == "smooth";
}

std::optional<std::int64_t> ScreenStartConfig::integer(const base::WireJSON& value) {
  const base::WireJSON::Number* number = value.numberPayload();
  if (number == nullptr) return std::nullopt;
  if (number->hasExact) return number->exact;
  const double d = number->value;
  if (!std::isfinite(d) || std::fabs(d) >= 1e9 || std::round(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool ScreenStartConfig::merge(const base::WireJSON& message) {
  const auto before = values;
  const auto qualityBefore = quality;
  for (const auto& [key, range] : limits()) {
    const base::WireJSON* member = message[key];
    if (member == nullptr) continue;
    auto number = integer(*member);
    if (number && *number >= range.least && *number <= range.greatest) values[key] = *number;
  }
  if (const base::WireJSON* q = message["quality"]; q != nullptr) {
    if (const std::string* text = q->stringValue(); text != nullptr && isQuality(*text)) quality = *text;
  }
  return values != before || quality != qualityBefore;
}

std::string ScreenStartConfig::line() const {
  base::WireJSON object = base::WireJSON::object();
  object.set("t", base::WireJSON::string("start"));
  for (const auto& [key, value] : values) object.set(key, base::WireJSON::integer(value));
  if (quality) object.set("quality", base::WireJSON::string(*quality));
  return screenLine(object);
}

std::string screenLine(const base::WireJSON& object) {
  auto written = base::writeJson(object, {.keyOrder = base::KeyOrder::Sorted});
  return written.isOk() ? written.releaseValue() : std::string("{}");
}

}  // namespace varnel::kit
