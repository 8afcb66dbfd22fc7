#include "node/kit/copy/copy_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/text/whitespace.h"
#include "node/core/fileaccess/file_drop.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/wire/files/wire_copy.h"

namespace varnel::kit::CopyPaths {

namespace {

std::string pathTrimmed(std::string_view text) { return std::string(base::text::trimmingWhitespaceAndNewlines(text)); }

bool fromHome(std::string_view path) { return path == "~" || path.starts_with("~/") || path.starts_with("~\\"); }

// "~\x" reads as "~/x" here: the expansion knows only the slash.
std::string homeForm(std::string_view path) {
  std::string text(path);
  if (text.starts_with("~\\")) text[1] = '/';
  return text;
}

wire::WireRemoteRequest::File folderEntry(const std::string& path, const wire::WireFolderTree& tree) {
  return {.path = path,
          .size = tree.totalSize(),
          .isDirectory = true,
          .files = static_cast<std::int64_t>(tree.files.size())};
}

}  // namespace

std::variant<RemoteFilePick, RemoteFileFailure> pickHere(const std::vector<std::string>& paths,
                                                         const std::string& base, const std::string& home,
                                                         bool includeAll) {
  RemoteFilePick pick;
  for (const std::string& given : paths) {
    const std::string text = pathTrimmed(given);
    const std::string expanded =
        fromHome(text) ? core::PathCanon::expand(homeForm(text), home) : core::PathCanon::expand(text, base);
    struct stat info {};
    if (!core::PathCanon::isAbsolute(expanded) || ::stat(expanded.c_str(), &info) != 0)
      return RemoteFileFailure{given + " does not exist on this PC."};
    if (::access(expanded.c_str(), R_OK) != 0) return RemoteFileFailure{given + " cannot be read on this PC."};
    pick.paths.push_back(expanded);
    if (S_ISDIR(info.st_mode)) {
      auto tree = wire::WireFolderTree::scan(
          expanded, kScanLimit, includeAll ? wire::WireFolderTree::Skipping::Off : wire::WireFolderTree::Skipping::On);
      if (tree.isError()) return RemoteFileFailure{"Could not read the folder " + given + " on this PC."};
      pick.folders.push_back(expanded);
      pick.files.push_back(folderEntry(expanded, tree.value()));
    } else {
      pick.files.push_back({.path = expanded, .size = static_cast<std::int64_t>(info.st_size)});
    }
  }
  return pick;
}

RemoteFilePick pickPeer(const std::vector<std::string>& paths, const PeerTree& tree) {
  RemoteFilePick pick;
  for (const std::string& given : paths) {
    const std::string path = pathTrimmed(given);
    if (path.empty()) continue;
    pick.paths.push_back(path);
    std::optional<wire::WireFolderTree> folder = tree ? tree(path) : std::nullopt;
    if (folder) {
      pick.folders.push_back(path);
      pick.files.push_back(folderEntry(path, *folder));
    } else {
      pick.files.push_back({.path = path});
    }
  }
  return pick;
}

std::variant<std::string, RemoteFileFailure> fetchFolder(const std::optional<std::string>& to,
                                                         const std::string& sessionFolder, const std::string& home,
                                                         std::string_view machineName) {
  const std::string wanted = to ? pathTrimmed(*to) : std::string();
  if (wanted.empty())
    return core::PathCanon::join(core::PathCanon::joinRelative(sessionFolder, core::AttachmentReference::kFolder),
                                 core::FileDrop::safeName(machineName));
  if (fromHome(wanted) || isAbsolutePath(wanted)) return core::PathCanon::expand(homeForm(wanted), home);
  auto inside = core::AttachmentReference::sanitizedEntryPath(wanted);
  if (!inside || inside->empty())
    return RemoteFileFailure{
        "to must be an absolute folder on this PC or a folder inside this session's folder (without ..): " + wanted};
  return core::PathCanon::joinRelative(sessionFolder, *inside);
}

std::string receiveFolder(const std::optional<std::string>& to, std::string_view sourceName, const std::string& home) {
  const std::string wanted = to ? pathTrimmed(*to) : std::string();
  if (!wanted.empty()) return core::PathCanon::expand(homeForm(wanted), home);
  return core::PathCanon::join(core::PathCanon::join(home, wire::WireCopyStart::defaultFolder),
                               core::FileDrop::safeName(sourceName));
}

std::string entryName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  auto safe = core::AttachmentReference::sanitizedEntryPath(last);
  if (!safe || safe->empty() || safe->find('/') != std::string::npos) return "file";
  return *safe;
}

bool isAbsolutePath(std::string_view path) {
  const std::string text = pathTrimmed(path);
  if (text.starts_with('/') || text.starts_with('\\')) return true;
  if (text.size() < 3) return false;
  return text[1] == ':';
}

}  // namespace varnel::kit::CopyPaths
