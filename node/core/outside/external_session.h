#pragma once
// ExternalSession and RunningClaude: what the outside-session scanner reports. An outside
// session is an agent conversation on this machine that the node did not start (a person
// runs the agent CLI in a terminal of their own, or the node once hosted it and closed it).
//
//   for (const ExternalSession& s : scanner.scan(...))
//     if (s.running && s.busy == true) ...
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/uuid.h"

namespace varnel::core {

struct ExternalSession {
  base::Uuid id;          // the agent's session id
  std::string folder;     // the working folder as the agent recorded it
  std::string folderKey;  // its comparison key (see ExternalScanner::folderKey)
  std::string title;
  base::Date lastActivity;  // the transcript's modification time, else the record's update
  bool running = false;
  std::optional<bool> busy{};  // mid-turn; absent when not running
  std::optional<std::string> transcript{};
  std::optional<std::string> waiting{};  // what the running agent waits for
  bool operator==(const ExternalSession&) const = default;
};

// One live agent process.
struct RunningClaude {
  std::int32_t pid = 0;
  std::optional<std::string> sessionID{};  // lower case
  std::optional<std::string> cwd{};
  std::optional<bool> busy{};
  std::optional<std::string> name{};
  std::optional<base::Date> updatedAt{};
  std::optional<std::string> waiting{};
  bool recorded = false;  // known from a session record file
  bool operator==(const RunningClaude&) const = default;
};

}  // namespace varnel::core
