/*
 * Builds the folder list from two fixed system paths plus per-user paths derived from an
 * environment map passed in by the caller, with both variables read through the same case-blind
 * lookup.
 */
#include "node/core/fonts/font_folders.h"

#include "base/text/case_mapping.h"

namespace varnel::core {

std::optional<std::string> fontEnvironmentValue(const FontEnvironment& environment,
                                                std::string_view name) {
  const std::string wanted = base::text::asciiLowercased(name);
  for (const auto& [key, value] : environment) {
    if (base::text::asciiLowercased(key) != wanted) continue;
    // An empty first match ends the search, so a later key differing only in case is not
    // consulted.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

namespace FontFolders {

std::vector<std::filesystem::path> system(const FontEnvironment& environment) {
  std::vector<std::filesystem::path> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
  const auto home = fontEnvironmentValue(environment, "HOME");
  // A set XDG_DATA_HOME replaces only the .local/share folder; $HOME/.fonts is still added below.
  if (auto data = fontEnvironmentValue(environment, "XDG_DATA_HOME")) {
    folders.push_back(std::filesystem::path(*data) / "fonts");
  } else if (home) {
    folders.push_back(std::filesystem::path(*home) / ".local" / "share" / "fonts");
  }
  if (home) folders.push_back(std::filesystem::path(*home) / ".fonts");
  return folders;
}

}  // namespace FontFolders

}  // namespace varnel::core
