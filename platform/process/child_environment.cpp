/*
 * Merges in three layers through one map, where a later write replaces an earlier one: terminal
 * defaults, session environment, then the terminal's own keys again.
 */
#include "platform/process/child_environment.h"

#include <algorithm>

namespace varnel::platform {

const std::set<std::string>& ChildEnvironment::terminalOwnedKeys() {
  static const std::set<std::string> keys = {"TERM", "COLORTERM"};
  return keys;
}

std::vector<std::string> ChildEnvironment::merged(
    const std::vector<std::string>& terminalDefaults,
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> pairs;
  for (const std::string& text : terminalDefaults) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    pairs[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Saved before the session's values overwrite them. A key missing from the defaults is not
  // saved, so the session's TERM then stands.
  std::map<std::string, std::string> terminalOwn;
  for (const std::string& key : terminalOwnedKeys()) {
    if (auto it = pairs.find(key); it != pairs.end()) terminalOwn.insert(*it);
  }
  for (const auto& [key, value] : environment) pairs[key] = value;
  for (const auto& [key, value] : terminalOwn) pairs[key] = value;
  std::vector<std::string> result;
  result.reserve(pairs.size());
  for (const auto& [key, value] : pairs) result.push_back(key + "=" + value);
  // The map's key order is not enough: it puts A before A1, but "A1=y" sorts before "A=x" because
  // '1' is less than '='.
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace varnel::platform
