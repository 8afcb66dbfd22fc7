#include "node/core/power/auto_login_lock.h"

#include <cmath>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "platform/instance/node_paths.h"
#include "platform/instance/state_files.h"

namespace varnel::core {

std::optional<base::Date> AutoLoginLock::due(bool lockOnAutoLogin,
                                             const std::optional<AutoLoginStatus>& status,
                                             std::optional<double> uptime,
                                             const std::optional<std::string>& bootId,
                                             const std::optional<Marker>& marker, base::Date now) {
  if (!lockOnAutoLogin || !status || !status->on || !uptime) return std::nullopt;
  if (!std::isfinite(*uptime) || *uptime < 0 || *uptime > 300) return std::nullopt;
  base::Date boot = now.adding(-*uptime);
  if (marker) {
    if (bootId && marker->bootId) {
      if (*marker->bootId == *bootId) return std::nullopt;
    } else if (std::fabs(marker->boot.secondsSince(boot)) < 120) {
      return std::nullopt;
    }
  }
  return boot;
}

std::optional<AutoLoginLock::Marker> AutoLoginLock::read(const std::filesystem::path& folder) {
  auto text = platform::readStateFile(folder / kFileName);
  if (text.isError() || !text.value()) return std::nullopt;
  auto parsed = base::WireJSON::parse(*text.value());
  if (parsed.isError()) return std::nullopt;
  const auto* boot = parsed.value()["boot"];
  if (!boot || !boot->stringValue()) return std::nullopt;
  auto date = base::Date::parseIso8601(*boot->stringValue());
  if (!date) return std::nullopt;
  Marker marker{.boot = *date};
  const auto* id = parsed.value()["bootId"];
  if (id && id->stringValue() && !id->stringValue()->empty()) marker.bootId = *id->stringValue();
  return marker;
}

void AutoLoginLock::remember(const Marker& marker, const std::filesystem::path& folder) {
  base::WireJSON object = base::WireJSON::object();
  object.set("boot", base::WireJSON::string(marker.boot.iso8601()));
  if (marker.bootId) object.set("bootId", base::WireJSON::string(*marker.bootId));
  auto text = base::writeJson(object, {});
  if (text.isError()) return;
  (void)platform::replaceStateFile(folder / kFileName, text.value(), platform::FileSecrecy::OwnerOnly);
}

}  // namespace varnel::core
