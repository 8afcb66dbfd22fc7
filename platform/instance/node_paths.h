#pragma once
// NodePaths: the node's folders on Linux, chosen once at start-up and handed to whoever
// keeps files.
//
// - the data folder (every persistent file of the node): "$VARNEL_NODE_DIR" when set, else
//   "$XDG_DATA_HOME/varnel-node", else "~/.local/share/varnel-node"; private (0700).
// - the state folder ("node.log", "node.pid"): "$VARNEL_NODE_STATE_DIR" when set (one
//   trailing "/" dropped), else "$XDG_STATE_HOME/varnel-node", else
//   "~/.local/state/varnel-node"; private.
// - this run's settings folder (agent settings files of each launch): a private folder
//   "varnel-hooks-<pid>-<8 hex>" created exclusively (0700) under "$XDG_RUNTIME_DIR" when
//   set, else the temporary folder; a reused folder must be ours and private.
// - the agent's projects folder: "$CLAUDE_CONFIG_DIR/projects", else "~/.claude/projects"
//   (only read).
//
// State files: a missing file reads as empty; a file that exists but does not decode is
// moved aside ("name.broken-N", N the seconds since 1970) with an ERROR line, never
// replaced by an empty one.
//
// Threading contract: NodePaths is a plain value (immutable after standard()); its
// functions do blocking file I/O: call them off the actors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "platform/instance/node_log.h"

namespace varnel::platform {

// The process environment as a map (what start-up hands to NodePaths::standard).
Environment currentEnvironment();

// Whether an existing folder is narrowed to 0700 too.
enum class TightenExisting { No, Yes };

// Creates `path` and its missing parents, the last one 0700. With TightenExisting::Yes an
// existing folder of ours is narrowed to 0700 (the data folder). Fails with "mkdir",
// "stat" or "chmod".
base::Result<void> makePrivateDirectories(const std::filesystem::path& path,
                                          TightenExisting tighten = TightenExisting::No);

// Creates `path` exclusively with mode 0700. An existing one is accepted only if it is a
// real folder (not a link) owned by this user and closed to others; otherwise fails with
// the call "lstat" or the message naming the problem.
base::Result<void> makeOwnedPrivateDirectory(const std::filesystem::path& path);

struct NodePaths {
  std::filesystem::path dataDirectory;
  std::filesystem::path stateDirectory;
  std::filesystem::path settingsDirectory;
  std::filesystem::path claudeProjects;

  static constexpr std::string_view directoryOverrideKey = "VARNEL_NODE_DIR";
  static constexpr std::string_view stateDirectoryOverrideKey = "VARNEL_NODE_STATE_DIR";
  static constexpr std::string_view settingsPrefix = "varnel-hooks-";
  static constexpr std::string_view identityFile = "node.json";
  static constexpr std::string_view pairingFile = "devices.json";
  static constexpr std::string_view nodeSettingsFile = "settings.json";
  static constexpr std::string_view workspacesFile = "workspaces.json";

  // The account's home folder: $HOME when set and not empty, else the password entry's
  // (getpwuid_r), else "/". Reads the password database.
  static std::filesystem::path homeFor(const Environment& environment);
  // The folders alone, without creating anything.
  static std::filesystem::path dataDirectoryFor(const Environment& environment);
  static std::filesystem::path stateDirectoryFor(const Environment& environment);
  static std::filesystem::path settingsBaseFor(const Environment& environment);
  static std::filesystem::path claudeProjectsFor(const Environment& environment);

  // Where a helper program of the node's (varnel-screen, varnel-net) was looked for, in
  // order, and the first of those places that is an executable file (nothing when none is).
  struct HelperSearch {
    std::vector<std::string> looked;
    std::optional<std::string> found;
  };
  // The places, in order: the configured path, the environment's `variable`, `program`
  // beside the node's own program, and, when the node's program is the one a build put in
  // `<build>/node/main/` (a `CMakeCache.txt` in `<build>`), `<build>/<buildFolder>/<program>`,
  // where the build puts the helper. Empty values are not places. The one finder of helpers:
  // every caller that reports where it looked takes `looked` from here.
  static HelperSearch findHelper(const std::optional<std::string>& configured,
                                 const Environment& environment, std::string_view variable,
                                 std::string_view program, std::string_view buildFolder,
                                 const std::optional<std::filesystem::path>& nodeProgram);

  // Creates the data and state folders (private), removes settings folders of ended runs,
  // and creates this run's settings folder. Fails with the call that failed.
  static base::Result<NodePaths> standard(const Environment& environment);

  // Removes "varnel-hooks-<pid>-..." folders in `base` whose process has ended (or whose
  // name carries no valid process id), when they belong to this user. Returns how many.
  static int removeStaleSettingsDirectories(const std::filesystem::path& base);

  // Writes one launch's settings file "<route id>.json" (private) into the settings
  // folder, recreating the folder if it was removed. Returns the file's path.
  base::Result<std::filesystem::path> writeSettings(std::string_view bytes,
                                                    const base::Uuid& routeId) const;
  // Deletes this run's settings folder; errors are ignored.
  void removeSettingsDirectory() const;
};

// Reads a state file: nullopt when it does not exist, its bytes when it reads, an error
// ("open", "read") when it exists but cannot be read (the caller must then not overwrite it).
base::Result<std::optional<std::string>> readStateFile(const std::filesystem::path& path);

// Renames a state file that does not decode to "<name>.broken-N" beside it (N: whole
// seconds since 1970 of `now`; "-2", "-3"... appended when taken), never replacing an
// earlier copy. Returns the new path. For callers that word their own ERROR line.
base::Result<std::filesystem::path> renameBroken(const std::filesystem::path& path,
                                                 base::Clock::WallTime now);

// renameBroken, then logs the ERROR line
// "<name>을 읽지 못해 <new name>로 옮겼어요: <why>". Returns the new path.
base::Result<std::filesystem::path> moveAsideBroken(const std::filesystem::path& path,
                                                    base::Clock::WallTime now, NodeLog& log,
                                                    std::string_view why);

}  // namespace varnel::platform
