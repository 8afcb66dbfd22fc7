/*
 * Builds a child's environment by layering assignments into one map, where a later write replaces
 * an earlier one: the locale, then chosen node variables, then the caller's, then the terminal's
 * own.
 */
#include "platform/pty/pty_environment.h"

#include <locale.h>

#include <map>

namespace varnel::platform::PtyEnvironment {

std::string utf8Locale() {
  // Loading the locale is only a probe: the handle is freed at once and this process's locale
  // stays as it was.
  if (locale_t loaded = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0))) {
    freelocale(loaded);
    return "en_US.UTF-8";
  }
  return "C.UTF-8";
}

std::vector<std::string> merged(const std::vector<std::string>& nodeEnvironment,
                                const std::vector<std::string>& callerEnvironment,
                                std::string_view locale) {
  std::map<std::string, std::string> values;
  values["LANG"] = std::string(locale);
  for (const std::string& entry : nodeEnvironment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // Other node variables are dropped, LANG and PATH among them.
    for (std::string_view copied : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"}) {
      if (name == copied) values[name] = entry.substr(eq + 1);
    }
  }
  for (const std::string& entry : callerEnvironment) {
    const std::size_t eq = entry.find('=');
    // An entry without a name or without '=' is skipped. The split is at the first '=', so "A=b=c"
    // gives A the value "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The terminal decides what it is, whatever the caller asked for.
  values["TERM"] = "xterm-256color";
  values["COLORTERM"] = "truecolor";
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

}  // namespace varnel::platform::PtyEnvironment
