#pragma once
// FontFolders: where this PC keeps font files, in scan order, and the environment
// lookup the font parts share (names compared without regard to case, the first match
// in the map's order wins, an empty value counts as absent).
//
//   FontFolders::system({{"HOME", "/home/me"}})
//   // {"/usr/share/fonts", "/usr/local/share/fonts", "/home/me/.local/share/fonts",
//   //  "/home/me/.fonts"}
//
// Thread safety: pure functions; nothing here touches the file system.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {

using FontEnvironment = std::map<std::string, std::string>;

// The value of `name` in `environment`; nothing when absent or empty.
std::optional<std::string> fontEnvironmentValue(const FontEnvironment& environment,
                                                std::string_view name);

namespace FontFolders {
// The system folders, then $XDG_DATA_HOME/fonts (else $HOME/.local/share/fonts), then
// $HOME/.fonts; the per-user folders only when the variables they need are set.
std::vector<std::filesystem::path> system(const FontEnvironment& environment);
}  // namespace FontFolders

}  // namespace varnel::core
