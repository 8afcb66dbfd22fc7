#pragma once
// AttachedFileBook: per session, which @-mentions of sent prompts stand for which files and
// folders of this PC, attached by their path by a client on this PC. The remembered files
// become readable through the file service (`filePaths`), and the chat shows the mentions as
// attachments (`placed`, `placedAttachment`). Saved as "attached-files.json" in the node's
// data folder (indented, sorted keys, ISO 8601 dates).
//
//   auto book = AttachedFileBook::load(dataFolder / "attached-files.json", now);
//   auto found = AttachedFileBook::entriesOf(files, text, {workspace.folder, realFolder}, now);
//   book.add(found.entries, session);
//
// A file that cannot be read or decoded is moved aside ("attached-files.unreadable-<time>.json")
// rather than read as empty and overwritten by the next save.
//
// Threading contract: a plain value, kept on the node's actor. `load`, `entriesOf` and
// `placedAttachment` do small blocking file operations.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/result.h"
#include "base/uuid.h"
#include "node/wire/files/wire_attachment.h"

namespace varnel::core {

struct AttachedFileBook {
  static constexpr std::size_t kMaxEntries = 200;   // per session, the newest kept
  static constexpr std::size_t kMaxSessions = 500;  // those with the newest entries kept
  static constexpr std::size_t kMaxFilesPerMessage = 200;

  struct Entry {
    std::string mention;  // as the client sent it
    std::string path;     // absolute, on this PC
    std::optional<bool> isDirectory;
    base::Date at;
    bool operator==(const Entry&) const = default;
  };

  // Session key (a lower-case UUID) to its entries, oldest first.
  std::map<std::string, std::vector<Entry>> sessions;

  struct Loaded;
  // A missing file is an empty book. An unreadable or undecodable one is moved aside and the
  // book starts empty; when it cannot be moved aside, the error (the caller must then not
  // save over it).
  static base::Result<Loaded> load(const std::filesystem::path& file, base::Date now);
  // Nothing for text that is not a book file.
  static std::optional<AttachedFileBook> decode(std::string_view text);
  std::string encode() const;

  void add(const std::vector<Entry>& entries, const base::Uuid& session);
  // The session's remembered files by their mention in NFC.
  std::map<std::string, wire::WireAttachedFile> placed(const base::Uuid& session) const;
  // The paths of every remembered file (never folders), sorted.
  std::vector<std::string> filePaths() const;
  // The prompt without its attachment mentions (for a session's title).
  std::string strippedPrompt(std::string_view text, const base::Uuid& session) const;

  // What a sent message's attached files give: entries for those whose mention occurs in the
  // text and matches their path against one of the workspace roots, and the mentions that did
  // not match (for the log). Checks what exists at each path.
  struct Found {
    std::vector<Entry> entries;
    std::vector<std::string> mismatched;
  };
  static Found entriesOf(const std::vector<wire::WireAttachedFile>& files, std::string_view text,
                         const std::vector<std::string>& workspaceRoots, base::Date now);

  // A remembered mention as the chat shows it, with what is at its path now.
  static wire::WireAttachment placedAttachment(const wire::WireAttachedFile& file,
                                               const std::string& mention);

  bool operator==(const AttachedFileBook&) const = default;
};

struct AttachedFileBook::Loaded {
  AttachedFileBook book;
  std::optional<std::filesystem::path> movedAside;  // where an unreadable file went
};

}  // namespace varnel::core
