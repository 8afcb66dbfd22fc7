#include "node/core/power/auto_login_lock.h"

#include <cmath>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/node/node_paths.h"
#include "platform/node/state_files.h"

namespace varnel::core {

std::optional<base::Date> AutoLoginLock::due(bool lockOnAutoLogin,
                                             const std::optional<AutoLoginStatus>& status,
                                             std::optional<double> uptime,
                                             std::optional<base::Date> marker, base::Date now) {
  if (!lockOnAutoLogin || !status || !status->on || !uptime) return std::nullopt;
  if (!std::isfinite(*uptime) || *uptime < 0 || *uptime > 300) return std::nullopt;
  base::Date boot = now.adding(-*uptime);
  if (marker && std::fabs(marker->secondsSince(boot)) < 120) return std::nullopt;
  return boot;
}

std::optional<base::Date> AutoLoginLock::read(const std::filesystem::path& folder) {
  auto text = platform::readStateFile(folder / kFileName);
  if (text.isError() || !text.value()) return std::nullopt;
  auto parsed = base::WireJSON::parse(*text.value());
  if (parsed.isError()) return std::nullopt;
  const auto* boot = parsed.value()["boot"];
  if (!boot || !boot->stringValue()) return std::nullopt;
  return base::Date::parseIso8601(*boot->stringValue());
}

void AutoLoginLock::remember(base::Date boot, const std::filesystem::path& folder) {
  base::WireJSON marker = base::WireJSON::object();
  marker.set("boot", base::WireJSON::string(boot.iso8601()));
  auto text = base::writeJson(marker, {});
  if (text.isError()) return;
  (void)platform::replaceStateFile(folder / kFileName, text.value(), platform::FileSecrecy::OwnerOnly);
}

}  // namespace varnel::core
