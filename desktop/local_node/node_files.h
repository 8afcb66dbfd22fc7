#pragma once
// NodeLocations and the node's files as the desktop app reads them, and the app's own log.
//
// Where each input comes from:
// - the node program: $VARNEL_NODE_PROGRAM when set and not empty (then the only place),
//   else the first executable `varnel-node` of these places, looked at again at each start:
//   beside the desktop program; where the build puts it, for a desktop program run from its
//   build folder (`<build>/desktop/varnel-desktop` with `<build>/CMakeCache.txt`):
//   `<build>/node/main/varnel-node`; each absolute folder of $PATH; the install places
//   `~/.local/lib/varnel-code/current/bin` (an installed update), `~/.local/bin`
//   (`cmake --install --prefix ~/.local`), `/usr/local/bin` and `/usr/bin`;
// - the data folder (run.json, node.json, admin.secret, app.log): the node's own rule,
//   $VARNEL_NODE_DIR, else $XDG_DATA_HOME/varnel-node, else ~/.local/share/varnel-node;
// - the state folder (node.pid, node.log): $VARNEL_NODE_STATE_DIR, else
//   $XDG_STATE_HOME/varnel-node, else ~/.local/state/varnel-node.
//
// Every reader reads its file again on each call (a node that rewrote run.json is seen at
// once) and never fails: a missing or unacceptable file gives the fallback named below.
//
// Threading contract: plain values and functions; safe from any thread at once. Every
// function but the pure ones blocks on file I/O.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::desktop {

using EnvironmentMap = std::map<std::string, std::string>;

struct NodeLocations {
  // The node's program: the first of `nodeProgramPlaces` that was an executable file when
  // the locations were found, else the first place.
  std::filesystem::path nodeProgram;
  std::filesystem::path dataDir;
  std::filesystem::path stateDir;
  // Where the program is looked for, in order, without repeats; empty: `nodeProgram` alone.
  std::vector<std::filesystem::path> nodeProgramPlaces;
};

inline constexpr std::uint16_t kDefaultNodePort = 7780;
inline constexpr std::string_view kNodeProgramName = "varnel-node";
inline constexpr std::string_view kNodeProgramVariable = "VARNEL_NODE_PROGRAM";

// `selfProgram`: the desktop program's own path (nothing: the node program is looked for
// as a bare name in the current folder).
NodeLocations findNodeLocations(const EnvironmentMap& environment,
                                const std::optional<std::filesystem::path>& selfProgram);

// The first of the program's places that is an executable file now.
std::optional<std::filesystem::path> locateNodeProgram(const NodeLocations& locations);
// The places, in order, for the log and the waiting page: "a, b, c".
std::string nodeProgramPlacesText(const NodeLocations& locations);

// The acceptance rules, on the file's bytes.
// run.json's "port": a JSON integer without fraction or exponent, 0 to 65535.
std::optional<std::uint16_t> portOfRunFile(std::string_view bytes);
// run.json's "pid": a positive integer that fits pid_t (the node removes it at a clean stop).
std::optional<pid_t> pidOfRunFile(std::string_view bytes);
// admin.secret trimmed of white space; nothing when empty or holding a character outside
// "!".."~".
std::optional<std::string> secretOfText(std::string_view text);
// node.pid: decimal, an optional "+", fits 32 bits and is not 0.
std::optional<pid_t> pidOfText(std::string_view text);
// node.json's "id".
std::optional<std::string> idOfNodeFile(std::string_view bytes);

// The files, read now.
std::uint16_t rememberedPort(const std::filesystem::path& dataDir);  // 7780 when none
std::optional<std::string> readAdminSecret(const std::filesystem::path& dataDir);
std::optional<std::string> readExpectedNodeId(const std::filesystem::path& dataDir);
// The node's process id: node.pid of the state folder ("<pid>\n<data folder>\n", written when
// install started the node) when it names this data folder and run.json names the same pid or
// none yet; else run.json's "pid". A node.pid without a folder line is not believed.
std::optional<pid_t> readNodePid(const NodeLocations& locations);
std::filesystem::path nodeLogPath(const NodeLocations& locations);

// "2025-01-31T08:05:09Z" for seconds since 1970 (negative counts as 0).
std::string formatUtcTimestamp(std::int64_t seconds);

// Appends "<time stamp> <message>\n" to app.log in the data folder, creating the folder
// (private) when missing. A file above 1 MiB is deleted first; no older copy remains.
// Never fails towards the caller: a full disk or an unwritable folder loses the line.
void writeAppLog(const NodeLocations& locations, std::string_view message);
inline constexpr std::uintmax_t kAppLogLimit = 1024 * 1024;
// Appends "<time stamp> <text>\n" to the node's node.log, only when that file exists (the
// node owns it and keeps its size). Never fails towards the caller.
void appendNodeLog(const NodeLocations& locations, std::string_view text);

// Writes a file of the app's in the node's data folder atomically. Its temporary file is
// ".<name>.desktop-<random>.part", which the node's start-up sweep of leftover temporary
// files (".<name>.<uuid>.tmp") never takes for one of its own: the app writes while the
// node may be starting. False (and no file left behind) when it could not be written.
bool replaceAppFile(const std::filesystem::path& target, std::string_view bytes);
// The temporary file replaceAppFile writes first (a new random name each call).
std::filesystem::path appTemporaryName(const std::filesystem::path& target);

}  // namespace varnel::desktop
