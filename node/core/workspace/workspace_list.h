#pragma once
// WorkspaceList: the node's persistent record of its workspaces (one folder of
// this PC each) and of the agent sessions that belong to each, kept as
// `workspaces.json` in the node's data folder so sessions can be started again
// after a restart with their titles, models and efforts.
//
// The list is a value: every operation returns a new list and changes nothing in
// place; an id that matches nothing gives the list back unchanged, so callers see
// a change by comparing lists.
//
//   WorkspaceList list = WorkspaceList::empty();
//   list = list.adding("/home/ann/app", Uuid::random(), key, claudeID, std::nullopt);
//   list = list.choosing(key, "opus", "high");
//   std::string file = list.encoded();              // pretty, sorted keys, "\/"
//   auto again = WorkspaceList::decode(file);        // Result<WorkspaceList, DecodeError>
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/result.h"
#include "base/uuid.h"

namespace varnel::core {

// Which session of which PC opened a session here.
struct SessionOrigin {
  base::Uuid node;
  std::string machineName;
  base::Uuid session;
  std::optional<std::string> sessionTitle;
  base::Date at;
  bool operator==(const SessionOrigin&) const = default;
};

// One agent session of a workspace. `customTitle` is true only while `title` is
// present: the constructor and every operation keep that rule.
struct WorkspaceSession {
  static constexpr std::size_t kMaxTitleLength = 80;  // user-perceived characters

  base::Uuid id;               // the node's key of the session
  base::Uuid claudeSessionID;  // the agent's session id; replaced when the agent moves on
  std::optional<std::string> title;
  bool customTitle = false;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<SessionOrigin> openedBy;

  WorkspaceSession() = default;
  WorkspaceSession(base::Uuid id, base::Uuid claudeSessionID, std::optional<std::string> title,
                   bool customTitle, std::optional<std::string> model = std::nullopt,
                   std::optional<std::string> effort = std::nullopt,
                   std::optional<SessionOrigin> openedBy = std::nullopt);

  // A title as the user typed it, brought to one trimmed line of at most 80
  // characters; nothing when nothing is left.
  static std::optional<std::string> normalizedTitle(const std::optional<std::string>& text);
  // The title shown everywhere: the trimmed title, else the first line of the
  // first prompt cut to 40 characters and "…", else "새 세션".
  std::string displayTitle(const std::optional<std::string>& firstPrompt) const;
  // Sets the model and effort that are given; an absent one keeps the stored one.
  WorkspaceSession choosing(const std::optional<std::string>& model,
                            const std::optional<std::string>& effort) const;

  bool operator==(const WorkspaceSession&) const = default;
};

struct Workspace {
  base::Uuid id;
  std::string name;
  std::string folderPath;  // in folder normal form (see WorkspaceList::normalFolder)
  std::vector<WorkspaceSession> sessions;
  bool operator==(const Workspace&) const = default;
};

class WorkspaceList {
 public:
  static constexpr std::int64_t kCurrentVersion = 2;
  static constexpr std::string_view kFileName = "workspaces.json";

  std::int64_t version = kCurrentVersion;
  std::vector<Workspace> workspaces;

  static WorkspaceList empty() { return {}; }

  // ---- lookups ----
  std::optional<WorkspaceSession> session(const base::Uuid& id) const;
  std::optional<Workspace> workspace(const base::Uuid& containingSession) const;

  // ---- changes: each returns the whole new list ----
  // Adds a workspace with one session, unless a workspace of the same folder
  // (normal form, exact comparison) is already listed.
  WorkspaceList adding(std::string_view folderPath, const base::Uuid& id,
                       const base::Uuid& sessionKey, const base::Uuid& sessionID,
                       const std::optional<std::string>& sessionTitle) const;
  WorkspaceList removing(const base::Uuid& id) const;
  WorkspaceList addingSession(const base::Uuid& to, const base::Uuid& id,
                              const base::Uuid& claudeSessionID,
                              const std::optional<std::string>& title,
                              const std::optional<std::string>& model,
                              const std::optional<SessionOrigin>& openedBy) const;
  WorkspaceList removingSession(const base::Uuid& id) const;
  WorkspaceList updatingClaudeSession(const base::Uuid& session, const base::Uuid& to) const;
  WorkspaceList markingOpened(const base::Uuid& session, const SessionOrigin& by,
                              const std::optional<std::string>& model) const;
  WorkspaceList choosing(const base::Uuid& session, const std::optional<std::string>& model,
                         const std::optional<std::string>& effort) const;
  WorkspaceList retitlingSession(const base::Uuid& session, const std::optional<std::string>& to,
                                 bool custom) const;
  // Joins an imported list into this one: unknown sessions (by key and by agent
  // session id) go into the workspace of the same folder, or into a new one.
  // `freshID` gives the id of a new workspace whose imported id is taken.
  WorkspaceList merging(const WorkspaceList& imported,
                        const std::function<base::Uuid()>& freshID = base::Uuid::random) const;

  // ---- the file ----
  // The bytes of workspaces.json: pretty-printed, sorted keys, "/" escaped,
  // dates as seconds since 2001.
  std::string encoded() const;
  // Reads the file (any valid JSON layout); fails on bad JSON, a missing required
  // key, a wrong type or a bad UUID. Invalid models and efforts are dropped. The
  // stored "version" is kept as it is.
  static base::Result<WorkspaceList, base::DecodeError> decode(std::string_view bytes);

  // ---- folders ----
  // The folder normal form: a WSL network path as //wsl.localhost/<distro>/<path>;
  // any other path made absolute (against `currentDirectory`) with "." and ".."
  // resolved and no trailing "/".
  static std::string normalFolder(std::string_view path, std::string_view currentDirectory);
  // As above against the process's working folder (reads it: a system call).
  static std::string normalFolder(std::string_view path);
  // "ann · Ubuntu" for //wsl.localhost/Ubuntu/home/ann; else the last component.
  static std::string name(std::string_view normalFolderPath);

  bool operator==(const WorkspaceList&) const = default;

 private:
  template <class Change>
  WorkspaceList changingSessions(const base::Uuid& id, Change&& change) const;
};

}  // namespace varnel::core
