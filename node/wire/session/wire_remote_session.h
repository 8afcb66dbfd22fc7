#pragma once
// Remote sessions: an agent session on one PC opens, drives and closes an agent session
// on another of the user's PCs, and moves files to and from it.
//
//   WireRemoteOpen     the calling node's request to the target node ("session.openRemote",
//                      under "open")
//   WireOpenedBy       on the target PC, which session of which PC opened a session (the
//                      session record's `openedBy`)
//   WireRemoteRequest  what the user of the calling PC is asked to approve (a permission
//                      card's `remote`), with its WireRemoteRequest::File entries
//   WireRemoteChild    the calling node's view of one remote session (the session
//                      detail's `remoteChildren`), with the latest WireRemoteFiles transfer
//
// Reading never repairs a record: a missing required key or a value of the wrong JSON
// type fails the record and whatever carries it. The only lenient readings are three
// enumerations, and only for strings (a non-string still fails):
//   WireRemoteChild::State      unknown string -> Working
//   WireRemoteFiles::Direction  any string but "fetch" -> Send
//   WireRemoteFiles::State      unknown string -> Copying
//
//   WireRemoteRequest::preview("  fix the build\n", WireRemoteRequest::taskPreviewLength)
//       // "fix the build"
//
// Thread safety: plain values; every function is pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/json/coding.h"
#include "base/uuid.h"

namespace varnel::wire {

// Which session of which PC opened a session here.
struct WireOpenedBy {
  base::Uuid node{};                          // the opening PC's node
  std::string machineName{};                  // that PC's name, as its node calls itself
  base::Uuid session{};                       // the session that opened this one, on that PC
  std::optional<std::string> sessionTitle{};  // its display title, when it had one
  base::Date at{};                            // when the session was opened

  bool operator==(const WireOpenedBy&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireOpenedBy& out);
base::WireJSON wireEncode(const WireOpenedBy& value, const base::CodingOptions& options);

// The request to open a session on the target PC.
struct WireRemoteOpen {
  std::string request{};  // the caller's id of this open, echoed in "session.openedRemote"
  std::string folder{};   // the folder on the target PC
  std::string task{};     // the task for the new session, in full
  std::optional<std::string> title{};  // the target normalises it like any session title
  std::optional<std::string> model{};  // used only when the target accepts the model id
  // The caller runs with permission prompts bypassed and asks the same; the target
  // honours it only when its own setting allows it.
  bool bypassPermissions = false;
  base::Uuid callerNode{};
  std::string callerMachineName{};
  base::Uuid callerSession{};
  std::optional<std::string> callerTitle{};
  // True when files go along with the open: the target then does not queue the task as
  // the first input.
  std::optional<bool> holdTask{};

  // Who opened the session, for the target to record: the caller's node, machine name,
  // session and title, at `at`.
  WireOpenedBy openedBy(base::Date at) const;

  bool operator==(const WireRemoteOpen&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireRemoteOpen& out);
base::WireJSON wireEncode(const WireRemoteOpen& value, const base::CodingOptions& options);

// What the user of the calling PC is asked to approve: opening a session on another PC
// (task filled; no files) or moving files (files filled; task empty).
struct WireRemoteRequest {
  // One file or folder to move.
  struct File {
    std::string path{};                   // full path on the sending PC
    std::optional<std::int64_t> size{};   // bytes (a folder: of the files in it); absent if unread
    std::optional<bool> isDirectory{};    // true for a folder; absent for a file
    std::optional<std::int64_t> files{};  // a folder's file count; absent for a file

    bool operator==(const File&) const = default;
  };

  // The limit at which every producer cuts a task for display, in user-perceived
  // characters.
  static constexpr std::int64_t taskPreviewLength = 300;

  // `text` without white space and line breaks at both ends; when that is longer than
  // `limit` user-perceived characters, its first `limit` characters followed by "…"
  // (U+2026). Never splits a character (a base with its marks, an emoji sequence). A
  // negative limit counts as 0.
  static std::string preview(std::string_view text, std::int64_t limit);

  std::string machine{};            // the other PC's machine id in the device network
  std::string machineName{};        // the other PC's name
  std::optional<std::string> os{};  // the other PC's operating system, as its node reports it
  std::string folder{};             // where the session runs, or where sent files go
  std::string task{};               // already cut with preview(); empty in a file request
  std::optional<std::string> model{};
  std::optional<std::vector<File>> files{};  // absent in a session request
  std::optional<std::string> from{};         // the sending PC, when the request names one
  std::optional<bool> fetch{};  // true when the files come from the other PC to this one

  bool operator==(const WireRemoteRequest&) const = default;
};
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireRemoteRequest::File& out);
base::WireJSON wireEncode(const WireRemoteRequest::File& value, const base::CodingOptions& options);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireRemoteRequest& out);
base::WireJSON wireEncode(const WireRemoteRequest& value, const base::CodingOptions& options);

// The latest file transfer between a local session and one of its remote sessions.
struct WireRemoteFiles {
  enum class Direction {
    Send,   // "send": from the calling PC to the remote session
    Fetch,  // "fetch": from the remote session's PC
  };
  enum class State {
    Copying,  // "copying" (also while the transfer waits for approval)
    Done,     // "done"
    Failed,   // "failed"
  };

  Direction direction = Direction::Send;
  State state = State::Copying;
  std::int64_t count = 0;               // files and folders picked for the transfer
  std::int64_t bytes = 0;               // bytes moved so far
  std::optional<std::int64_t> total{};  // bytes to move in all; absent while unknown
  std::optional<std::string> error{};   // why the transfer failed

  bool operator==(const WireRemoteFiles&) const = default;
};
std::span<const base::EnumName<WireRemoteFiles::Direction>> enumNames(WireRemoteFiles::Direction);
std::span<const base::EnumName<WireRemoteFiles::State>> enumNames(WireRemoteFiles::State);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireRemoteFiles& out);
base::WireJSON wireEncode(const WireRemoteFiles& value, const base::CodingOptions& options);

// The calling node's view of one session that a local session opened on another PC.
struct WireRemoteChild {
  enum class State {
    Opening,     // "opening": requested (maybe awaiting approval), not yet reported open
    Working,     // "working": the remote agent is working on a turn
    Done,        // "done": the turn is finished; the session stays open
    NeedsHuman,  // "needsHuman": waits for a person (a prompt in its terminal)
    Closed,      // "closed"
    Failed,      // "failed": opening failed or the session was lost
  };

  base::Uuid id{};                            // the calling node's id of this remote session
  std::optional<base::Uuid> node{};           // the other PC's node, once known
  std::string machine{};                      // the other PC's machine id
  std::string machineName{};                  // the other PC's name
  std::optional<base::Uuid> session{};        // the session there, once open
  std::optional<base::Uuid> claudeSession{};  // the agent's own session id there, once known
  std::string folder{};                       // the folder on the other PC
  std::string task{};                         // cut with WireRemoteRequest::preview
  State state = State::Opening;
  base::Date startedAt{};                  // when the open was requested
  std::optional<base::Date> endedAt{};     // when it closed or failed
  std::optional<std::int64_t> tokens{};    // tokens so far; absent while not above zero
  std::optional<std::string> lastReply{};  // one-line preview of the latest reply
  std::optional<std::string> reason{};     // why it closed or failed
  std::optional<WireRemoteFiles> files{};  // the latest transfer, if there was one

  // True unless the state is Closed or Failed.
  bool isOpen() const;

  bool operator==(const WireRemoteChild&) const = default;
};
std::span<const base::EnumName<WireRemoteChild::State>> enumNames(WireRemoteChild::State);
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options,
                WireRemoteChild& out);
base::WireJSON wireEncode(const WireRemoteChild& value, const base::CodingOptions& options);

}  // namespace varnel::wire
