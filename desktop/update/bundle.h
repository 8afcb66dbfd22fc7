#pragma once
// The signed bundle: a gzip-compressed tar of the installation (bin/varnel-desktop,
// bin/varnel-node and what they need), unpacked only into its folder: absolute paths, ".."
// components, links whose target leaves the folder, hard links, devices and fifos are
// refused, and no entry writes through a link or over an earlier one. The install puts it
// in <prefix>/<version> and switches the symlink <prefix>/current to it in one rename, once
// the new program has run with "--self-check" and ended with 0 (else nothing is switched and
// the new folder is gone).
//
//   auto program = installBundle(prefix, "1.31.0", bytes);   // <prefix>/current/bin/varnel-desktop
//
// Threading contract: no state; file I/O blocks (a worker thread).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/i18n/i18n.h"

namespace varnel::desktop {

// Errors are sentences in both UI languages.
base::Result<void, TwoLanguageText> unpackBundle(std::string_view gzipped,
                                                 const std::filesystem::path& folder);
base::Result<std::filesystem::path, TwoLanguageText> installBundle(
    const std::filesystem::path& prefix, const std::string& version, std::string_view gzipped);
// Points <prefix>/current at `target` (relative to the prefix) in one rename; an empty target
// removes it. The install's way back when the switched-to program cannot be started after all.
base::Result<void, TwoLanguageText> pointCurrentAt(const std::filesystem::path& prefix,
                                                   const std::filesystem::path& target);

}  // namespace varnel::desktop
