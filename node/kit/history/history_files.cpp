/*
 * Lists the transcript files under the projects folders, one entry per conversation and newest
 * first, and works out where the projects folder is. The walk goes exactly two levels down, root
 * to project to file, and passes over what it cannot read, so one bad folder does not end the
 * listing.
 */
#include "node/kit/history/history_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "node/core/files/folder_listing.h"

namespace varnel::kit {

namespace {

constexpr std::string_view kTranscriptExtension = ".jsonl";

bool isFolder(const std::string& path) {
  // `stat` follows links, so a link to a folder counts as one; a path that cannot be read does
  // not.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<HistoryFile> HistoryFiles::list(const std::vector<std::filesystem::path>& roots) {
  std::vector<HistoryFile> files;
  std::set<base::Uuid> taken;
  for (const std::filesystem::path& root : roots) {
    const auto projects = core::FolderListing::contents(root.string());
    if (!projects) continue;
    for (const std::string& project : *projects) {
      if (!isFolder(project)) continue;
      const auto entries = core::FolderListing::contents(project);
      if (!entries) continue;
      for (const std::string& entry : *entries) {
        const std::filesystem::path path(entry);
        const std::string name = path.filename().string();
        if (!name.ends_with(kTranscriptExtension)) continue;
        // The name without its ending must be a conversation id: a 42-character name leaves 36
        // characters to parse. Other .jsonl files are skipped.
        const auto conversation =
            base::Uuid::parse(std::string_view(name).substr(0, name.size() - kTranscriptExtension.size()));
        if (!conversation) continue;
        struct stat info {};
        if (::stat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Claimed only after the file proved regular, so a folder or broken link of that name
        // cannot shut out a real transcript found later.
        if (!taken.insert(*conversation).second) continue;  // the first one found wins
        // 5 s and 500000000 ns give 5.5.
        const double seconds = static_cast<double>(info.st_mtim.tv_sec) +
                               static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
        files.push_back(HistoryFile{.conversation = *conversation,
                                    .path = path,
                                    .size = static_cast<std::uint64_t>(info.st_size),
                                    .modified = base::Date::fromSecondsSince1970(seconds)});
      }
    }
  }
  std::sort(files.begin(), files.end(), [](const HistoryFile& a, const HistoryFile& b) {
    // Ids are unique here, so breaking ties by id text makes the order the same on every run.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.conversation.text() < b.conversation.text();
  });
  return files;
}

std::filesystem::path HistoryFiles::projectsFolder(
    const std::map<std::string, std::string>& environment, const std::filesystem::path& home) {
  auto configured = environment.find("CLAUDE_CONFIG_DIR");
  // A variable that is set but empty counts as unset; with "/cfg" the result is "/cfg/projects".
  if (configured != environment.end() && !configured->second.empty()) {
    return std::filesystem::path(configured->second) / "projects";
  }
  return home / ".claude" / "projects";
}

}  // namespace varnel::kit
