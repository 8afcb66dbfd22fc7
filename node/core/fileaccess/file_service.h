#pragma once
// FileService: which files and folders of this PC may be listed, walked, read and written,
// and by whom, and the reading itself. Roots are the user's home folder and each `--root`;
// the workspace folders, the WSL home folders, the files attached to sessions by path and
// the sending grants of cross-machine copies are run-time sets the node keeps current.
//
//   FileService files({home, "/srv/data"}, FileService::kMaxReadBytes, {dataFolder, stateFolder});
//   files.workspaces().set({"/home/me/app"});
//   auto part = files.readRange("/home/me/app/video.mp4", 0, 1 << 20);   // at most 8 MiB
//
// Whatever the roots say, the node's own data, state and settings folders and the agent
// CLI's secrets are never served nor written, nor named in a listing or a tree (the
// `hidden` places); "/" is never a root; and only regular files are read: a FIFO or a
// device is refused, never opened blocking. A hidden file is known by its device and inode
// too, so a hard link to it inside a root is refused like the file itself. A path is judged
// by where its links lead; one whose links cannot be followed (a component too long, a loop)
// is refused, and a path holding a NUL is no absolute path.
//
// Threading contract: a value; copies share the four sets, which are thread-safe (each
// with its own lock, never two held together). The fixed fields are immutable after
// construction. Every operation but the pure ones does blocking I/O: call it off an actor.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/unique_fd.h"
#include "base/result.h"
#include "node/wire/files/wire_file_entry.h"
#include "node/wire/files/wire_folder_scan.h"

namespace varnel::core {

// Who asks a file service and how far a read may reach (`FileService::Reach`).
struct FileReach {
  bool peer = false;      // another PC's request in the shell scope
  bool anywhere = false;  // peer only: this PC allows shells from other devices
  std::string home;       // peer only: relative and "~" paths are taken from here
  std::string machine;    // peer only: the asking PC's device-network id (its grants)
  static FileReach screen() { return {}; }
  static FileReach fromPeer(bool anywhere, std::string home, std::string machine = {}) {
    return {true, anywhere, std::move(home), std::move(machine)};
  }
};

class FileService {
 public:
  static constexpr std::int64_t kMaxRangeBytes = 8388608;
  static constexpr std::int64_t kMaxReadBytes = 67108864;

  // Why a request was refused, or the platform's own error (`Other`).
  struct Problem {
    enum class Kind { NotAbsolute, OutsideRoots, TooLarge, NotFound, Other };
    Kind kind = Kind::Other;
    std::string detail;  // Other: the error's own text
    static Problem of(Kind kind) { return {kind, {}}; }
    static Problem other(const base::Error& error) { return {Kind::Other, error.text()}; }
    // 403 for OutsideRoots, 400 for the rest.
    int httpStatus() const;
    // The Korean text for this PC's clients, the English one for requests in the shell scope.
    std::string text() const;
    std::string shellText() const;
    bool operator==(const Problem&) const = default;
  };
  template <class T>
  using Outcome = base::Result<T, Problem>;

  using Reach = FileReach;

  // Folder lists fed by the node: the workspace folders and the WSL home folders.
  class WorkspaceRoots {
   public:
    // Thread-safe. An equal list changes nothing; canonical forms are computed under the lock.
    void set(const std::vector<std::string>& folders);
    std::vector<std::string> real() const;

   private:
    mutable std::mutex lock_;
    std::vector<std::string> folders_;
    std::vector<std::string> real_;
  };
  // Files of this PC attached to sessions by path: readable one by one, never their folders.
  class AttachedPaths {
   public:
    void set(const std::vector<std::string>& paths);  // thread-safe
    bool contains(const std::string& key) const;

   private:
    mutable std::mutex lock_;
    std::vector<std::string> paths_;
    std::set<std::string> real_;
  };
  // What other PCs may read while this PC sends them files: each grant is one transfer's,
  // to the one PC that receives it, so a third PC never reads through another's grant.
  class SendingPaths {
   public:
    // The paths `machine` (a device-network id) may read for `transfer`; an empty list ends
    // the transfer's grant. Thread-safe.
    void set(const std::string& transfer, const std::string& machine, const std::vector<std::string>& paths);
    // True for a path granted to `machine` and everything below it; an empty machine is
    // granted nothing.
    bool contains(std::string_view path, std::string_view machine) const;

   private:
    struct Grant {
      std::string machine;
      std::vector<std::string> keys;
    };
    mutable std::mutex lock_;
    std::map<std::string, Grant> grants_;
  };

  struct WholeRead {
    std::string data;
    std::string contentType;
  };
  struct RangeRead {
    std::string data;
    std::int64_t total = 0;
    std::string contentType;
    std::int64_t modified = 0;  // the file's last change, nanoseconds since 1970
  };
  // An opened range: the file and which bytes of it to send, for callers that stream it in
  // small pieces instead of holding the range in memory.
  struct OpenRange {
    std::shared_ptr<base::UniqueFd> file;
    std::int64_t start = 0;
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::string contentType;
    std::int64_t modified = 0;  // the file's last change, nanoseconds since 1970
  };

  // The home folder: the node adds each `--root` after it. Never "/" by itself.
  static std::vector<std::string> defaultRoots(const std::string& home);
  // True for a root that stands for the whole disk ("/", "/srv/..", a link to "/"), which
  // holds every other account's files and the system's own. Reads the file system.
  static bool isWholeDisk(std::string_view root);

  // `hidden`: places never served nor written nor listed, even inside a root (the node's
  // data, state and settings folders, the agent CLI's credentials and session keys). A root
  // of "/" is dropped.
  FileService(const std::vector<std::string>& roots, std::int64_t maxReadBytes,
              const std::vector<std::string>& hidden = {});

  const std::vector<std::string>& roots() const { return roots_; }
  // The roots, then the WSL home folders not among them.
  std::vector<std::string> shownRoots() const;

  // The canonical form of a path inside a root or a workspace folder (never attached files
  // nor grants): NotAbsolute or OutsideRoots otherwise.
  Outcome<std::string> resolve(std::string_view path) const;
  // As `resolve`, and attached files for this PC's clients; for a peer, "~" and relative
  // paths from its home, anywhere when allowed, or under a sending grant to that peer
  // (judged by the canonical form: ".." and links that leave the granted folder do not count).
  Outcome<std::string> resolveForReading(std::string_view path, const Reach& reach = {}) const;

  // A folder's entries for the file browser (hidden and version-control items left out).
  Outcome<std::vector<wire::WireFileEntry>> list(std::string_view folder) const;
  // Everything below a folder, at most 100000 files; `all` walks the heavy folders too.
  // Hidden places below it are left out without a mention.
  Outcome<wire::WireFolderTree> tree(std::string_view folder, bool all, const Reach& reach = {}) const;
  // A whole file of at most `maxReadBytes` (TooLarge above).
  Outcome<WholeRead> read(std::string_view path) const;
  // At most 8 MiB from `offset` (clamped to the file); any file size; `total` and `modified`
  // are the file's size and last change now.
  Outcome<RangeRead> readRange(std::string_view path, std::int64_t offset, std::int64_t length,
                               const Reach& reach = {}) const;
  // As `readRange`, but opens the range without reading it.
  Outcome<OpenRange> openRange(std::string_view path, std::int64_t offset, std::int64_t length,
                               const Reach& reach = {}) const;
  // The whole file opened as `openRange` opens it (for `reach`), for a caller
  // that streams it: every byte from 0 to its size when opened, at most `maxReadBytes`
  // (TooLarge above).
  Outcome<OpenRange> openWhole(std::string_view path, const Reach& reach = {}) const;
  // Replaces a file atomically; an existing file keeps its mode. The file is made in its
  // folder as resolved, opened without passing any link (a link put in the way since is
  // refused), so a write never lands outside the roots or in a hidden place.
  Outcome<void> write(std::string_view path, std::string_view bytes) const;
  // Makes one folder (its parent must exist), in its parent opened as for `write`.
  Outcome<void> makeDirectory(std::string_view path) const;

  static std::string contentType(std::string_view path);
  // True for content a browser would run as a page of the node's origin (html, svg, js).
  static bool isActiveContent(std::string_view contentType);

  WorkspaceRoots& workspaces() const { return *workspaces_; }
  WorkspaceRoots& extraRoots() const { return *extraRoots_; }
  AttachedPaths& attached() const { return *attached_; }
  SendingPaths& sending() const { return *sending_; }

  // The key attached files and grants compare by: the canonical form; drive and UNC forms
  // also in NFC and lower-cased.
  static std::string pathKey(std::string_view path);

 private:
  bool isHidden(const std::string& canonicalForm) const;
  // True for an opened file that is a hidden file under another name (a hard link).
  bool isHiddenFile(const struct stat& opened) const;
  // Where a write or a new folder goes: its folder opened without links, and its name there.
  struct PlaceInFolder {
    base::UniqueFd folder;
    std::string name;
  };
  Outcome<PlaceInFolder> resolveForMaking(std::string_view path) const;
  Outcome<std::string> resolveForScreen(std::string_view path) const;

  std::vector<std::string> roots_;
  std::int64_t maxReadBytes_ = kMaxReadBytes;
  std::vector<std::string> realRoots_;
  std::vector<std::string> hidden_;
  // Shared by every copy of the service: the node's changes reach all of them at once.
  std::shared_ptr<WorkspaceRoots> workspaces_ = std::make_shared<WorkspaceRoots>();
  std::shared_ptr<WorkspaceRoots> extraRoots_ = std::make_shared<WorkspaceRoots>();
  std::shared_ptr<AttachedPaths> attached_ = std::make_shared<AttachedPaths>();
  std::shared_ptr<SendingPaths> sending_ = std::make_shared<SendingPaths>();
};

}  // namespace varnel::core
