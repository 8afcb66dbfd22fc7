/*
 * Provides a reader that yields no state, holds the last state a read gave, and finds the bundle
 * around a program path by text alone.
 */
#include "node/kit/access/access_watch.h"

#include <vector>

namespace varnel::kit {

MacAccess MacAccess::inert() {
  return MacAccess{[]() -> std::optional<wire::WireAccess> { return std::nullopt; }};
}

MacAccess MacAccess::system() { return inert(); }

std::optional<std::string> MacAccess::enclosingApp(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept: "/A/B.app" splits into "", "A" and "B.app", so joining them again
  // restores the leading slash.
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? path.size() - start
                                                                       : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() <= 4 || !parts[i].ends_with(".app")) continue;
    // The first part that qualifies decides; a later bundle in the path is not tried.
    if (i + 1 >= parts.size() || parts[i + 1] != "Contents") return std::nullopt;
    std::string out;
    for (std::size_t j = 0; j <= i; ++j) {
      if (j > 0) out += '/';
      out += parts[j];
    }
    return out;
  }
  return std::nullopt;
}

bool AccessWatch::apply(const std::optional<wire::WireAccess>& read) {
  // An empty read leaves an earlier state in place.
  if (!read) return false;
  access_ = read;
  return true;
}

}  // namespace varnel::kit
