#pragma once
// CopyPaths: what a copy between PCs sends and where its files land. The paths of a put are
// resolved and checked on this PC (`pickHere`); the paths of a get are asked of the other PC,
// only to learn which are folders (`pickPeer`); a get lands in the calling session's folder
// (`fetchFolder`), an incoming copy in the receiving user's home (`receiveFolder`).
//
//   auto pick = CopyPaths::pickHere({"notes.txt", "~/data"}, "/home/me/proj", "/home/me", false);
//   std::string folder = CopyPaths::receiveFolder(std::nullopt, "Studio", "/home/me");
//   // "/home/me/Varnel Files/Studio"
//
// Thread safety: pure but for the file system; `pickHere` and `pickPeer` block (the disk, the
// other PC), so run them off the node's actor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/wire/files/wire_folder_scan.h"
#include "node/wire/session/wire_remote_session.h"

namespace varnel::kit {

// The chosen files of one copy: the paths in the order given, those that are folders, and
// one entry per path (a folder's with its total size and file count).
struct RemoteFilePick {
  std::vector<std::string> paths;
  std::vector<std::string> folders;
  std::vector<wire::WireRemoteRequest::File> files;
  bool operator==(const RemoteFilePick&) const = default;
};

// Why the files could not be chosen, as the agent reads it.
struct RemoteFileFailure {
  std::string text;
  bool operator==(const RemoteFileFailure&) const = default;
};

namespace CopyPaths {

// The most files one folder scan looks at.
inline constexpr std::int64_t kScanLimit = 100000;

// Each path trimmed; "~" and "~/..." from `home`, any other relative path from `base` (the
// calling session's folder); the first one missing, unreadable or a folder that cannot be
// scanned fails the pick with its text (the path as given, blanks and all).
std::variant<RemoteFilePick, RemoteFileFailure> pickHere(const std::vector<std::string>& paths,
                                                         const std::string& base, const std::string& home,
                                                         bool includeAll);

// The other PC's tree of a path: a folder's, or nothing (a file, a missing path, a PC that
// cannot be reached: every failure counts as "not a folder").
using PeerTree = std::function<std::optional<wire::WireFolderTree>(const std::string& path)>;
// Each path trimmed (blank ones left out); a path whose tree comes back is a folder, any
// other a file of unknown size. Never fails: a real failure shows when the file is read.
RemoteFilePick pickPeer(const std::vector<std::string>& paths, const PeerTree& tree);

// Where a get lands on this PC: an absolute `to` (or "~", "~/...") as it expands from home; a
// relative one as a safe path inside the session's folder (a ".." fails); no `to`: the
// session's attachment folder, in a folder named after the source PC.
std::variant<std::string, RemoteFileFailure> fetchFolder(const std::optional<std::string>& to,
                                                         const std::string& sessionFolder, const std::string& home,
                                                         std::string_view machineName);

// Where an incoming copy lands: `to` as it expands from the receiving user's home, else
// "Varnel Files" in the home, in a folder named after the sending PC.
std::string receiveFolder(const std::optional<std::string>& to, std::string_view sourceName,
                          const std::string& home);

// The name a copied path is stored under: its last component ("/" or "\\" separated) made
// safe, "file" when nothing usable is left.
std::string entryName(std::string_view path);

// After trimming: "/..." or "\..." or a drive form ("C:\x", "C:x"); a bare "C:" is not.
bool isAbsolutePath(std::string_view path);

}  // namespace CopyPaths
}  // namespace varnel::kit
