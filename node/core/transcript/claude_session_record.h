#pragma once
// ClaudeSessionRecord: the small JSON record Claude Code keeps per running
// agent process in the "sessions" folder of its configuration folder
// (<pid>.json): which session the process runs, whether it is busy or waiting,
// and when the process started.
//
//   auto records = ClaudeSessionRecords::readFolder(home + "/.claude/sessions");
//   for (const auto& record : records)
//     if (record.isSameProcess(ForeignProcesses().row(record.pid)->startTicks) == true) ...
//
// "procStart" comes in two forms: the clock ticks since boot at which the
// process started (field 22 of /proc/<pid>/stat; what the agent writes on
// Linux) or a date text "EEE MMM d HH:mm:ss yyyy". The ticks are compared
// exactly, so a later process that reuses the pid is told apart; the date is
// compared within 2 seconds.
//
// Thread safety: pure functions and plain values, except readFolder, which
// reads files on the caller's thread (a blocking worker). Any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"

namespace varnel::core {

struct ClaudeSessionRecord {
  // The `waiting` value when the record waits but does not say for what.
  static constexpr std::string_view waitingPermission = "permission prompt";

  // Seconds east of GMT of a time zone at an instant.
  using ZoneOffset = std::function<std::int64_t(base::Date)>;

  std::int32_t pid = 0;
  std::string sessionID;
  std::optional<std::string> cwd{};
  std::optional<bool> busy{};
  std::optional<std::string> name{};
  std::optional<base::Date> updatedAt{};
  std::optional<bool> interactive{};
  // "procStart" as a date text.
  std::optional<base::Date> processStart{};
  // "procStart" as clock ticks since boot.
  std::optional<std::uint64_t> processStartTicks{};
  bool oneShot = false;
  std::optional<std::string> waiting{};
  std::optional<std::string> version{};
  // "pidDomain": the machine and pid namespace the pid belongs to
  // ("linux:<machine-id>:pid:[<inode>]"); a pid of another domain names nothing here.
  std::optional<std::string> pidDomain{};
  bool operator==(const ClaudeSessionRecord&) const = default;

  // Whether the record belongs to a process started at `startedAt`: within 2 s,
  // directly or after taking the zone's offset off the record's wall-clock
  // time. Nothing when the record has no start date.
  std::optional<bool> isSameProcess(base::Date startedAt, const ZoneOffset& zone) const;
  // Whether the record belongs to the process whose start ticks are given.
  // Nothing when the record has no start ticks.
  std::optional<bool> isSameProcess(std::uint64_t startTicks) const;
};

namespace TranscriptParser {

// The record in one file's bytes; nothing when they are not JSON or lack a
// usable "pid" (0 < pid < 2147483647) or a non-empty "sessionId".
std::optional<ClaudeSessionRecord> sessionRecord(std::string_view bytes);
// "Thu Jan  1 00:00:00 1970" (any run of spaces between the five pieces) as a
// UTC date; nothing for any other text.
std::optional<base::Date> processStart(std::string_view text);
// A text of decimal digits only, as ticks; nothing otherwise.
std::optional<std::uint64_t> processStartTicks(std::string_view text);

}  // namespace TranscriptParser

namespace ClaudeSessionRecords {

// Files larger than this are not records.
inline constexpr std::size_t maxRecordBytes = 1048576;

// The records of every regular file whose name ends in ".json" in the folder
// (name order); other files (the agent keeps a secret key file beside each
// record) are never opened. Unreadable files and files that are not records are
// passed over; a folder that cannot be listed gives nothing. Blocking I/O.
std::vector<ClaudeSessionRecord> readFolder(const std::string& folder);

}  // namespace ClaudeSessionRecords

}  // namespace varnel::core
